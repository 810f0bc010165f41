// The FAT table: kept whole in memory, changed sectors written to every
// copy. One small table of entry operations per FAT width.
#include <cstring>

#include "host/fat/fat_internal.h"

namespace {

// Turns a byte offset in the table into its sector's mark, which fat_flush_table later looks for.
// An entry changed without its mark would stay in memory only.
void mark_sector(FatVolume* v, size_t byte)
{
    size_t sector = byte / v->g.sector_bytes;
    if (sector < v->fat_dirty.size())
        v->fat_dirty[sector] = 1;
}

// The free summary follows an entry that goes from free to taken or back.
void note_change(FatVolume* v, uint32_t n, bool was_free, bool now_free)
{
    if (was_free == now_free || n < 2 || n > v->g.cluster_count + 1 ||
        size_t(n / FAT_FREE_BLOCK) >= v->free_in_block.size())
        return;
    uint32_t& count = v->free_in_block[n / FAT_FREE_BLOCK];
    count = now_free ? count + 1 : count - 1;
}

// Two 12-bit entries share three bytes. Entry 2 is the low 12 bits of bytes 3 and 4; entry 3
// starts at 3 + 1 = 4 and is the high 12 bits of bytes 4 and 5.
uint32_t get12(const FatVolume* v, uint32_t n)
{
    size_t at = size_t(n) + n / 2;
    uint32_t pair = uint32_t(v->fat[at]) | (uint32_t(v->fat[at + 1]) << 8);
    return n & 1 ? pair >> 4 : pair & 0xFFF;
}

void set12(FatVolume* v, uint32_t n, uint32_t value)
{
    size_t at = size_t(n) + n / 2;
    value &= 0xFFF;
    note_change(v, n, get12(v, n) == 0, value == 0);
    if (n & 1) {
        v->fat[at] = uint8_t((v->fat[at] & 0x0F) | ((value & 0x0F) << 4));
        v->fat[at + 1] = uint8_t(value >> 4);
    } else {
        v->fat[at] = uint8_t(value);
        v->fat[at + 1] = uint8_t((v->fat[at + 1] & 0xF0) | (value >> 8));
    }
    mark_sector(v, at);
    mark_sector(v, at + 1);    // an entry may straddle two sectors
}

uint32_t get16(const FatVolume* v, uint32_t n)
{
    size_t at = size_t(n) * 2;
    return uint32_t(v->fat[at]) | (uint32_t(v->fat[at + 1]) << 8);
}

void set16(FatVolume* v, uint32_t n, uint32_t value)
{
    size_t at = size_t(n) * 2;
    note_change(v, n, get16(v, n) == 0, (value & 0xFFFF) == 0);
    v->fat[at] = uint8_t(value);
    v->fat[at + 1] = uint8_t(value >> 8);
    mark_sector(v, at);
}

uint32_t get32(const FatVolume* v, uint32_t n)
{
    size_t at = size_t(n) * 4;
    uint32_t raw = uint32_t(v->fat[at]) | (uint32_t(v->fat[at + 1]) << 8) |
                   (uint32_t(v->fat[at + 2]) << 16) | (uint32_t(v->fat[at + 3]) << 24);
    // Without the top four bits, the tests for free, bad and end values compare 28 bits only.
    return raw & 0x0FFFFFFFu;
}

// The top four bits are not ours: they stay as they are.
void set32(FatVolume* v, uint32_t n, uint32_t value)
{
    size_t at = size_t(n) * 4;
    note_change(v, n, get32(v, n) == 0, (value & 0x0FFFFFFFu) == 0);
    uint32_t keep = uint32_t(v->fat[at + 3] & 0xF0) << 24;
    uint32_t raw = keep | (value & 0x0FFFFFFFu);
    for (int i = 0; i < 4; i++)
        v->fat[at + i] = uint8_t(raw >> (8 * i));
    mark_sector(v, at);
}

bool is_free(const FatVolume* v, uint32_t cluster) { return v->ops->get(v, cluster) == 0; }

// Clusters are numbered from 2, so a volume of 100 clusters ends at 101.
uint32_t last_cluster(const FatVolume* v) { return v->g.cluster_count + 1; }

// Clusters of block b that are data clusters (2 .. last).
uint32_t block_span(const FatVolume* v, size_t b)
{
    uint64_t first = uint64_t(b) * FAT_FREE_BLOCK, end = first + FAT_FREE_BLOCK;
    uint64_t top = uint64_t(last_cluster(v)) + 1;
    uint64_t lo = first < 2 ? 2 : first, hi = end > top ? top : end;
    return hi > lo ? uint32_t(hi - lo) : 0;
}

// What the summary says of the block that holds c: all taken (nothing in
// it need be looked at), or all free (one run as a whole).
bool block_taken(const FatVolume* v, uint32_t c)
{
    size_t b = c / FAT_FREE_BLOCK;
    return b < v->free_in_block.size() && v->free_in_block[b] == 0;
}

bool block_free(const FatVolume* v, uint32_t c)
{
    size_t b = c / FAT_FREE_BLOCK;
    return b < v->free_in_block.size() && v->free_in_block[b] == block_span(v, b);
}

// The first cluster of the block after c's.
uint32_t next_block(uint32_t c) { return (c / FAT_FREE_BLOCK + 1) * FAT_FREE_BLOCK; }

// The first run of count free clusters from `from` on, wrapping once;
// 0 when there is none that long. Blocks wholly taken are skipped, and
// those wholly free counted whole.
uint32_t find_run(const FatVolume* v, uint32_t from, uint32_t count)
{
    uint32_t last = last_cluster(v);
    if (from < 2 || from > last)
        from = 2;
    for (int pass = 0; pass < 2; pass++) {
        uint32_t begin = pass == 0 ? from : 2;
        uint32_t end = pass == 0 ? last : from - 1;
        uint32_t run = 0;
        for (uint32_t c = begin; c <= end && c >= 2;) {
            if ((c % FAT_FREE_BLOCK == 0 || c == begin) && block_taken(v, c)) {
                run = 0;
                c = next_block(c);
                continue;
            }
            if (c % FAT_FREE_BLOCK == 0 && block_free(v, c)) {
                uint32_t stop = next_block(c) - 1 < end ? next_block(c) - 1 : end;
                if (run + (stop - c + 1) >= count)
                    return c - run;
                run += stop - c + 1;
                c = stop + 1;
                continue;
            }
            run = is_free(v, c) ? run + 1 : 0;
            if (run == count)
                return c - count + 1;
            c++;
        }
    }
    return 0;
}

} // namespace

// In order: width in bits, getter, setter, the bad-cluster value, the lowest value that ends a
// chain, and the end mark written to new chains.
const FatEntryOps FAT12_OPS = {12, get12, set12, 0xFF7, 0xFF8, 0xFFF};
const FatEntryOps FAT16_OPS = {16, get16, set16, 0xFFF7, 0xFFF8, 0xFFFF};
const FatEntryOps FAT32_OPS = {32, get32, set32, 0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF};

bool fat_in_range(const FatVolume* v, uint32_t cluster)
{
    return cluster >= 2 && cluster <= last_cluster(v);
}

bool fat_is_end(const FatVolume* v, uint32_t value) { return value >= v->ops->end_min; }

void fat_set_entry(FatVolume* v, uint32_t cluster, uint32_t value) { v->ops->set(v, cluster, value); }

// Follows the chain from first and collects its clusters. A chain of exactly limit clusters
// passes; one more step fails, which is what stops a loop. On failure out keeps the clusters
// walked so far.
HostCode fat_chain(const FatVolume* v, uint32_t first, uint32_t limit, std::vector<uint32_t>* out)
{
    out->clear();
    uint32_t c = first;
    for (;;) {
        if (!fat_in_range(v, c) || out->size() >= limit)
            return HOST_READ_FAULT;  // out of range, free, bad, or a loop
        out->push_back(c);
        uint32_t next = v->ops->get(v, c);
        if (fat_is_end(v, next))
            return HOST_OK;
        c = next;
    }
}

namespace {

// The middle of the longest free run, where it is count long (else 0):
// files fill free space from a run's start, so a directory put there
// finds the clusters after its end free when it grows again.
uint32_t middle_of_longest_run(const FatVolume* v, uint32_t count)
{
    uint32_t best = 0, best_len = 0, run = 0;
    for (uint32_t c = 2; c <= last_cluster(v);) {
        // A block wholly taken ends the run; one wholly free lengthens it whole.
        if ((c % FAT_FREE_BLOCK == 0 || c == 2) && block_taken(v, c)) {
            run = 0;
            c = next_block(c);
            continue;
        }
        if (c % FAT_FREE_BLOCK == 0 && block_free(v, c)) {
            uint32_t stop = next_block(c) - 1 < last_cluster(v) ? next_block(c) - 1 : last_cluster(v);
            run += stop - c + 1;
            c = stop + 1;
        } else {
            run = is_free(v, c) ? run + 1 : 0;
            c++;
        }
        if (run > best_len) {
            best_len = run;
            best = c - run;
        }
    }
    return best_len >= count ? best + (best_len - count) / 2 : 0;
}

// Right after the chain's end when that run is free, else (apart) the
// middle of the longest run, else the first run long enough from the
// cursor, else whatever is free, in order. Placed apart, the cursor where
// files go next stays.
HostCode allocate(FatVolume* v, uint32_t after, uint32_t count, bool apart, std::vector<uint32_t>* out)
{
    out->clear();
    if (count == 0)
        return HOST_OK;
    // The clean bit goes off before the table changes in memory, so that no
    // flush ever carries a change ahead of its turn.
    HostCode rc = fat_mark_dirty(v);
    if (rc != HOST_OK)
        return rc;
    if (v->free_count < count)
        return HOST_DISK_FULL;
    uint32_t start = 0;
    if (after && after < last_cluster(v) && find_run(v, after + 1, count) == after + 1)
        start = after + 1;
    if (!start && apart)
        start = middle_of_longest_run(v, count);
    bool keep_cursor = apart && start;
    if (!start)
        start = find_run(v, v->next_free, count);
    if (start) {
        for (uint32_t i = 0; i < count; i++)
            out->push_back(start + i);
    } else {
        uint32_t c = v->next_free;
        for (uint32_t seen = 0; out->size() < count && seen < v->g.cluster_count; seen++) {
            if (c < 2 || c > last_cluster(v))
                c = 2;
            if (is_free(v, c))
                out->push_back(c);
            c++;
        }
        if (out->size() < count) {
            out->clear();
            return HOST_DISK_FULL;
        }
    }
    for (size_t i = 0; i + 1 < out->size(); i++)
        v->ops->set(v, (*out)[i], (*out)[i + 1]);
    v->ops->set(v, out->back(), v->ops->end_mark);
    v->free_count -= count;
    if (!keep_cursor)
        v->next_free = out->back() + 1 > last_cluster(v) ? 2 : out->back() + 1;
    return HOST_OK;
}

} // namespace

HostCode fat_allocate(FatVolume* v, uint32_t after, uint32_t count, std::vector<uint32_t>* out)
{
    return allocate(v, after, count, false, out);
}

HostCode fat_allocate_dir(FatVolume* v, uint32_t after, uint32_t count, std::vector<uint32_t>* out)
{
    return allocate(v, after, count, true, out);
}

void fat_release(FatVolume* v, const std::vector<uint32_t>& clusters)
{
    for (uint32_t c : clusters) {
        // Skipping clusters that are already free keeps a duplicate in the list from raising
        // free_count twice.
        if (!fat_in_range(v, c) || is_free(v, c))
            continue;
        v->ops->set(v, c, 0);
        v->free_count++;
    }
}

// The clusters stay taken in the table until fat_io_sync has succeeded, so no new file can get
// them while entries on the disk may still name them.
void fat_release_later(FatVolume* v, const std::vector<uint32_t>& clusters)
{
    v->pending_free.insert(v->pending_free.end(), clusters.begin(), clusters.end());
}

HostCode fat_flush_table(FatVolume* v)
{
    const size_t bps = v->g.sector_bytes;
    const size_t sectors = v->fat_dirty.size();
    for (size_t s = 0; s < sectors;) {
        if (!v->fat_dirty[s]) {
            s++;
            continue;
        }
        // Neighbouring changed sectors go out in one write per copy: marks on 3, 4 and 5 give one
        // write of three sectors.
        size_t run = 1;
        while (s + run < sectors && v->fat_dirty[s + run])
            run++;
        for (uint32_t copy = 0; copy < v->g.fat_count; copy++) {
            uint64_t at = v->g.fat_offset + copy * v->g.fat_bytes + s * bps;
            HostCode rc = fat_io_write(v, at, v->fat.data() + s * bps, run * bps);
            if (rc != HOST_OK)
                return rc;
        }
        // The marks are cleared only after every copy has the run. After a failed write they
        // remain, and the next flush writes the run again.
        memset(&v->fat_dirty[s], 0, run);
        s += run;
    }
    return HOST_OK;
}

uint32_t fat_count_free(FatVolume* v)
{
    v->free_in_block.assign(size_t(last_cluster(v)) / FAT_FREE_BLOCK + 1, 0);
    uint32_t n = 0;
    for (uint32_t c = 2; c <= last_cluster(v); c++) {
        bool free = is_free(v, c);
        n += free;
        v->free_in_block[c / FAT_FREE_BLOCK] += free;
    }
    return n;
}
