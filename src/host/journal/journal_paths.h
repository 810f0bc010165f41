// The paths a journal has recorded, each with the number of its record:
// one byte arena and an open-addressed table of offsets into it, so that a
// run of many files keeps a few bytes per path rather than a node and a
// string each.
#pragma once
#include <cstddef>
#include <cstdint>

struct JournalPaths {
    char* arena = nullptr;     // per path: its record number (4 bytes), its length (2), its bytes
    size_t used = 0;
    size_t room = 0;
    uint32_t* slots = nullptr; // arena offset + 1 of each path; 0 is a free slot
    size_t slot_count = 0;     // a power of two, or 0
    size_t count = 0;
};

// The record number kept with key, or 0 when key is not there.
uint32_t journal_paths_find(const JournalPaths* p, const char* key, size_t size);
// Keeps key with seq (not 0); false when memory runs out or key is too
// long (past 65,535 bytes), and then nothing is kept.
bool journal_paths_add(JournalPaths* p, const char* key, size_t size, uint32_t seq);
void journal_paths_free(JournalPaths* p);
