// Runs on one installation tree take turns: a run takes each drive it may
// write before it touches anything, and lets them go at its end.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

// Takes drive letter against other runs, waiting for one that holds it up
// to timeout_seconds; 32 when it is still held then, 15 when the letter is
// not mapped. Two letters that map to the same place are one drive.
HostCode host_lock_drive(char letter, uint32_t timeout_seconds);
// Lets every drive go (their locks with them); the next use opens it again.
void host_release_drives();
