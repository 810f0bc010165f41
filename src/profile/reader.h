// The profile line reader: turns the open profile into logical lines.
#pragma once
#include <cstdint>

constexpr uint16_t READER_RESET = 0xFFFF;   // read_char mode that resets
constexpr uint16_t CHAR_END = 26;           // end of profile, or a Ctrl-Z byte
constexpr uint16_t CHAR_FAILED = 0xFFFF;    // the host read failed
constexpr uint16_t READ_LINE_FAILED = 0xFFFF;

// Mode 0: the next character value. Mode READER_RESET: drop what is
// buffered; returns 0.
uint16_t read_char(uint16_t mode);
// The next logical line into buffer (room for limit + 2 bytes); 0, or
// READ_LINE_FAILED with the part read so far. An empty line ends the profile.
uint16_t read_line(char* buffer, uint16_t limit);
