// SHA-256 of file contents: the journal names what a run left by it, so
// that undo can tell a file that changed since.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
    uint32_t state[8];
    uint64_t length;          // bytes taken so far
    uint8_t block[64];
    uint32_t filled;          // bytes waiting in block
};

void sha256_init(Sha256* h);
void sha256_update(Sha256* h, const void* data, size_t size);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(Sha256* h);
std::string sha256_of(const std::string& bytes);
