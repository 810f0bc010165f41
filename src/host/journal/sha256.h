// SHA-256 of file contents: the journal names what a run left by it, so
// that undo can tell a file that changed since.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The hashing state, kept by the crypto library; opaque here so that its
// header (whose macros rename these functions) stays in one file.
struct Sha256 {
    alignas(16) unsigned char opaque[128];
};

void sha256_init(Sha256* h);
void sha256_update(Sha256* h, const void* data, size_t size);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(Sha256* h);
std::string sha256_of(const std::string& bytes);
