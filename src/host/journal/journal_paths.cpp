#include "host/journal/journal_paths.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t HEAD = 6;           // record number and length before a path's bytes

uint64_t hash_of(const char* key, size_t size)
{
    uint64_t h = 14695981039346656037ull;      // FNV-1a
    for (size_t i = 0; i < size; i++)
        h = (h ^ uint8_t(key[i])) * 1099511628211ull;
    return h;
}

uint16_t size_at(const JournalPaths* p, uint32_t offset)
{
    uint16_t size;
    memcpy(&size, p->arena + offset + 4, sizeof size);
    return size;
}

// The slot that holds key, or the free one where it would go.
size_t slot_of(const JournalPaths* p, const char* key, size_t size)
{
    size_t mask = p->slot_count - 1;
    for (size_t i = size_t(hash_of(key, size)) & mask;; i = (i + 1) & mask) {
        uint32_t at = p->slots[i];
        if (at == 0)
            return i;
        at--;
        if (size_at(p, at) == size && memcmp(p->arena + at + HEAD, key, size) == 0)
            return i;
    }
}

// Twice the slots, every path placed again; a table never fills past 7/8
// (choice: a probe or two more on a miss, for half the table at 50,000).
bool grow_slots(JournalPaths* p)
{
    size_t count = p->slot_count ? p->slot_count * 2 : 1024;
    uint32_t* slots = static_cast<uint32_t*>(calloc(count, sizeof *slots));
    if (!slots)
        return false;
    uint32_t* old = p->slots;
    size_t old_count = p->slot_count;
    p->slots = slots;
    p->slot_count = count;
    for (size_t i = 0; i < old_count; i++) {
        if (old[i] == 0)
            continue;
        uint32_t at = old[i] - 1;
        p->slots[slot_of(p, p->arena + at + HEAD, size_at(p, at))] = old[i];
    }
    free(old);
    return true;
}

} // namespace

uint32_t journal_paths_find(const JournalPaths* p, const char* key, size_t size)
{
    if (p->slot_count == 0 || size > 0xffff)
        return 0;
    uint32_t at = p->slots[slot_of(p, key, size)];
    if (at == 0)
        return 0;
    uint32_t seq;
    memcpy(&seq, p->arena + at - 1, sizeof seq);
    return seq;
}

bool journal_paths_add(JournalPaths* p, const char* key, size_t size, uint32_t seq)
{
    if (size > 0xffff || p->used + HEAD + size >= UINT32_MAX)
        return false;
    if ((p->count + 1) * 8 > p->slot_count * 7 && !grow_slots(p))
        return false;
    if (p->used + HEAD + size > p->room) {
        // realloc moves a large block by its pages: the old ones are not copied.
        size_t room = p->room ? p->room * 2 : 16384;
        while (room < p->used + HEAD + size)
            room *= 2;
        char* arena = static_cast<char*>(realloc(p->arena, room));
        if (!arena)
            return false;
        p->arena = arena;
        p->room = room;
    }
    size_t slot = slot_of(p, key, size);
    if (p->slots[slot] != 0) {
        memcpy(p->arena + p->slots[slot] - 1, &seq, sizeof seq);
        return true;
    }
    uint16_t size16 = uint16_t(size);
    memcpy(p->arena + p->used, &seq, sizeof seq);
    memcpy(p->arena + p->used + 4, &size16, sizeof size16);
    memcpy(p->arena + p->used + HEAD, key, size);
    p->slots[slot] = uint32_t(p->used + 1);
    p->used += HEAD + size;
    p->count++;
    return true;
}

void journal_paths_free(JournalPaths* p)
{
    free(p->arena);
    free(p->slots);
    *p = JournalPaths{};
}
