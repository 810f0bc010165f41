// The rollback journal of an image's blocks (journal_blocks.h): the shim
// that writes it, its reader, and the undo that puts the blocks back.
#include "host/journal/journal_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>

#include "host/block/block_fd.h"
#include "host/host_internal.h"
#include "host/host_seam.h"
#include "host/host_shims.h"
#include "host/journal/journal_dir.h"
#include "host/journal/journal_shim.h"
#include "host/journal/sha256.h"

namespace {

constexpr char HEAD_MAGIC[8] = {'D', 'D', 'P', 'B', 'L', 'O', 'C', 'K'};
constexpr char RECORD_TAG[4] = {'R', 'E', 'C', '\0'};
constexpr char END_TAG[4] = {'E', 'N', 'D', '\0'};
constexpr uint32_t VERSION = 1;
constexpr uint32_t PAGE = 4096;
// The most one record holds: a longer run of pages is several records.
constexpr uint32_t MAX_RECORD = 1u << 20;
constexpr uint32_t MAX_PATH = 4095;
constexpr unsigned MAX_FILES = 10000;
constexpr size_t HEX = 64;

void put32(std::string* s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s->push_back(char(v >> (8 * i)));
}

void put64(std::string* s, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        s->push_back(char(v >> (8 * i)));
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// --- the shim that writes it ---

struct BlocksState {
    int fd;                                            // DIR/blocks-N
    uint64_t page;
    std::unordered_map<uint64_t, uint64_t> saved;      // pages journalled, 64 to a word
    std::vector<std::pair<uint64_t, uint32_t>> ranges; // the records, in order
    HostCode fault;                                    // the first failure: every later write refused
};

BlocksState* state(BlockDevice* dev) { return static_cast<BlocksState*>(dev->state); }

bool is_saved(const BlocksState* s, uint64_t page)
{
    auto it = s->saved.find(page / 64);
    return it != s->saved.end() && (it->second >> (page % 64) & 1);
}

HostCode journal_write(int fd, const std::string& bytes)
{
    HostCode forced = HOST_OK;
    if (host_seam_take_failure(HOST_SEAM_JOURNAL, &forced))
        return forced;
    return host_fd_write_all(fd, bytes.data(), bytes.size());
}

HostCode sync_fd(int fd)
{
    while (fdatasync(fd) != 0)
        if (errno != EINTR)
            return HOST_WRITE_FAULT;
    return HOST_OK;
}

// The old bytes of [offset, offset + length) as one record.
HostCode save_range(BlockDevice* dev, uint64_t offset, uint32_t length)
{
    BlocksState* s = state(dev);
    std::string record(RECORD_TAG, sizeof RECORD_TAG);
    put64(&record, offset);
    put32(&record, length);
    size_t head = record.size();
    record.resize(head + length);
    HostCode rc = block_read(dev->below, offset, &record[head], length);
    if (rc != HOST_OK)
        return rc;
    record += sha256_of(record);
    rc = journal_write(s->fd, record);
    if (rc == HOST_OK)
        s->ranges.push_back({offset, length});
    return rc;
}

// A failure of the journal refuses the write and every later one, and the
// run's journal says so (the run stops with the reason).
HostCode journal_failed(BlocksState* s, HostCode rc)
{
    s->fault = rc;
    if (Journal* j = journal_current()) {
        if (j->fault == HOST_OK) {
            j->fault = rc;
            j->fault_what = "the journal of an image's blocks";
        }
    }
    return rc;
}

// Every page of the write not yet journalled is, in records of at most
// MAX_RECORD, and the journal flushed before the write goes below.
HostCode blocks_write(BlockDevice* dev, uint64_t offset, const void* buffer, size_t count)
{
    BlocksState* s = state(dev);
    if (s->fault != HOST_OK)
        return s->fault;
    if (count == 0)
        return HOST_OK;
    uint64_t size = block_size(dev->below);
    uint64_t first = offset / s->page, last = (offset + count - 1) / s->page;
    bool wrote = false;
    for (uint64_t page = first; page <= last;) {
        if (is_saved(s, page)) {
            page++;
            continue;
        }
        uint64_t end = page + 1;
        while (end <= last && !is_saved(s, end) && (end - page) * s->page < MAX_RECORD)
            end++;
        uint64_t from = page * s->page;
        uint64_t to = end * s->page < size ? end * s->page : size;
        HostCode rc = save_range(dev, from, uint32_t(to - from));
        if (rc != HOST_OK)
            return journal_failed(s, rc);
        for (uint64_t p = page; p < end; p++)
            s->saved[p / 64] |= uint64_t(1) << (p % 64);
        wrote = true;
        page = end;
    }
    if (wrote) {
        HostCode rc = sync_fd(s->fd);
        if (rc != HOST_OK)
            return journal_failed(s, rc);
    }
    return block_write(dev->below, offset, buffer, count);
}

HostCode blocks_read(BlockDevice* dev, uint64_t offset, void* buffer, size_t count)
{
    return block_read(dev->below, offset, buffer, count);
}

HostCode blocks_flush(BlockDevice* dev) { return block_flush(dev->below); }

uint64_t blocks_size(BlockDevice* dev) { return block_size(dev->below); }

HostCode blocks_lock(BlockDevice* dev, BlockLock want)
{
    HostCode rc = block_lock(dev->below, want);
    dev->locked = dev->below->locked;
    dev->why = dev->below->why;
    return rc;
}

void blocks_start_writeback(BlockDevice* dev, uint64_t offset, uint64_t count)
{
    block_start_writeback(dev->below, offset, count);
}

// The end: what the run left in each journalled range, hashed, then flushed.
void blocks_close(BlockDevice* dev)
{
    BlocksState* s = state(dev);
    if (s->fault == HOST_OK) {
        std::string end(END_TAG, sizeof END_TAG);
        put32(&end, uint32_t(s->ranges.size()));
        std::string bytes;
        HostCode rc = HOST_OK;
        for (const auto& r : s->ranges) {
            bytes.resize(r.second);
            rc = block_read(dev->below, r.first, &bytes[0], bytes.size());
            if (rc != HOST_OK)
                break;
            for (size_t at = 0; at < bytes.size(); at += s->page)
                end += sha256_of(bytes.substr(at, s->page));
        }
        // Without its end the journal counts as one of a run cut short:
        // undo then puts the image's files back one by one.
        if (rc == HOST_OK) {
            end += sha256_of(end);
            if (journal_write(s->fd, end) == HOST_OK)
                sync_fd(s->fd);
        }
    }
    close(s->fd);
    delete s;
    delete dev;
}

const BlockOps blocks_ops = {
    .kind = "rollback journal",
    .read = blocks_read,
    .write = blocks_write,
    .flush = blocks_flush,
    .size = blocks_size,
    .lock = blocks_lock,
    .start_writeback = blocks_start_writeback,
    .close = blocks_close,
    .could_write = nullptr,   // asks below
};

// DIR/blocks-N, the first N free; its name made durable in DIR.
int create_file(const Journal* j, std::string* name)
{
    for (unsigned n = 1; n <= MAX_FILES; n++) {
        *name = "blocks-" + std::to_string(n);
        int fd = journal_open_beneath(j->dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0 && fsync(j->dir_fd) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

HostCode journal_blocks_push(BlockDevice** top, const char* image_path, const char** why)
{
    Journal* j = journal_current();
    if (!j || !j->durable || j->dir_fd < 0 || g_shim_overlay)
        return HOST_OK;
    size_t path_len = strlen(image_path);
    if (path_len > MAX_PATH) {
        *why = "the image's path is too long for the journal";
        return HOST_FILENAME_EXCED_RANGE;
    }
    std::string name;
    int fd = create_file(j, &name);
    if (fd < 0) {
        *why = "the journal cannot record the image's blocks";
        return host_code_from_errno(errno);
    }
    BlockDevice* below = *top;
    std::string head(HEAD_MAGIC, sizeof HEAD_MAGIC);
    put32(&head, VERSION);
    uint32_t page = below->min_block > PAGE ? below->min_block : PAGE;
    put32(&head, page);
    put64(&head, block_size(below));
    put32(&head, uint32_t(path_len));
    head.append(image_path, path_len);
    head += sha256_of(head);
    HostCode rc = journal_write(fd, head);
    if (rc == HOST_OK)
        rc = sync_fd(fd);
    if (rc != HOST_OK) {
        close(fd);
        *why = "the journal cannot record the image's blocks";
        return rc;
    }
    BlocksState* s = new BlocksState{fd, page, {}, {}, HOST_OK};
    block_push_shim(top, &blocks_ops, s);
    return HOST_OK;
}

// --- the reader ---

namespace {

// Reads exactly count bytes at the file's offset at; false at its end.
bool read_at(int fd, uint64_t at, void* out, size_t count)
{
    return block_fd_read(fd, at, out, count) == HOST_OK;
}

bool hex_hash(const uint8_t* p)
{
    for (size_t i = 0; i < HEX; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
            return false;
    return true;
}

bool fail(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

} // namespace

bool journal_blocks_read(int fd, BlockJournal* out, std::string* why)
{
    *out = BlockJournal{};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(why, "cannot be read");
    const uint64_t file_size = uint64_t(st.st_size);
    uint8_t fixed[sizeof HEAD_MAGIC + 20];
    if (!read_at(fd, 0, fixed, sizeof fixed) || memcmp(fixed, HEAD_MAGIC, sizeof HEAD_MAGIC) != 0)
        return fail(why, "is not a journal of an image's blocks");
    uint32_t version = get32(fixed + 8), page = get32(fixed + 12), path_len = get32(fixed + 24);
    uint64_t image_size = get64(fixed + 16);
    if (version != VERSION)
        return fail(why, "is of another version");
    if (page < PAGE || page > (1u << 20) || (page & (page - 1)) || path_len == 0 || path_len > MAX_PATH)
        return fail(why, "has a header out of range");
    std::string head(reinterpret_cast<const char*>(fixed), sizeof fixed);
    std::string path(path_len, '\0');
    uint8_t hash[HEX];
    if (!read_at(fd, sizeof fixed, &path[0], path_len) || !read_at(fd, sizeof fixed + path_len, hash, HEX))
        return fail(why, "has a header cut short");
    if (path.find('\0') != std::string::npos || path[0] != '/')
        return fail(why, "names no image");
    if (std::string(reinterpret_cast<const char*>(hash), HEX) != sha256_of(head + path))
        return fail(why, "has a header that is not as written");
    out->page = page;
    out->image_size = image_size;
    out->image = path;
    uint64_t at = sizeof fixed + path_len + HEX;
    std::map<uint64_t, uint64_t> taken;      // ranges so far, by end, to keep them apart
    std::vector<uint8_t> bytes;
    while (at < file_size) {
        uint8_t tag[4];
        if (!read_at(fd, at, tag, sizeof tag))
            return true;                     // cut short: no end
        if (memcmp(tag, END_TAG, sizeof tag) == 0) {
            uint8_t count_bytes[4];
            if (!read_at(fd, at + 4, count_bytes, 4))
                return true;
            uint64_t count = get32(count_bytes);
            if (count != out->records.size())
                return fail(why, "ends with a count that is not its records'");
            uint64_t pages = 0;
            for (const BlockRecord& r : out->records)
                pages += (r.length + page - 1) / page;
            uint64_t length = 8 + pages * HEX + HEX;
            if (file_size - at < length)
                return true;
            if (file_size - at > length)
                return fail(why, "has bytes after its end");
            std::string end(size_t(length), '\0');
            if (!read_at(fd, at, &end[0], end.size()))
                return true;
            if (end.substr(end.size() - HEX) != sha256_of(end.substr(0, end.size() - HEX)))
                return fail(why, "has an end that is not as written");
            const uint8_t* h = reinterpret_cast<const uint8_t*>(end.data()) + 8;
            for (BlockRecord& r : out->records)
                for (uint32_t p = 0; p < (r.length + page - 1) / page; p++, h += HEX) {
                    if (!hex_hash(h))
                        return fail(why, "has an end that is not as written");
                    r.after.emplace_back(reinterpret_cast<const char*>(h), HEX);
                }
            out->ended = true;
            return true;
        }
        if (memcmp(tag, RECORD_TAG, sizeof tag) != 0)
            return fail(why, "holds a record that is not one");
        uint8_t rh[12];
        if (!read_at(fd, at + 4, rh, sizeof rh))
            return true;
        BlockRecord r;
        r.offset = get64(rh);
        r.length = get32(rh + 8);
        r.at = at + 16;
        if (r.length == 0 || r.length > MAX_RECORD || r.offset > image_size || r.length > image_size - r.offset)
            return fail(why, "holds a record outside the image");
        auto next = taken.upper_bound(r.offset);
        if (next != taken.end() && next->second < r.offset + r.length)
            return fail(why, "holds two records of the same bytes");
        if (file_size - r.at < uint64_t(r.length) + HEX)
            return true;
        bytes.resize(16 + r.length + HEX);
        if (!read_at(fd, at, bytes.data(), bytes.size()))
            return true;
        std::string body(reinterpret_cast<const char*>(bytes.data()), 16 + r.length);
        if (std::string(reinterpret_cast<const char*>(bytes.data()) + 16 + r.length, HEX) != sha256_of(body)) {
            // The last record, torn as the run was cut short: its write never followed.
            if (at + bytes.size() == file_size)
                return true;
            return fail(why, "holds a record that is not as written");
        }
        r.old_sha256 = sha256_of(body.substr(16));
        taken[r.offset + r.length] = r.offset;
        out->records.push_back(r);
        at += bytes.size();
    }
    return true;
}

// --- undo ---

struct BlockUndoImage {
    std::string path;
    BlockDevice* dev = nullptr;
    std::vector<int> fds;                    // its block journals, the newest first
    std::vector<BlockJournal> journals;
    ~BlockUndoImage()
    {
        for (int fd : fds)
            close(fd);
        if (dev)
            block_close(dev);
    }
};

BlockUndoPlan::~BlockUndoPlan()
{
    for (BlockUndoImage* image : images)
        delete image;
}

namespace {

void note(FILE* err, const std::string& text)
{
    if (err)
        fprintf(err, "ddpapply: %s\n", text.c_str());
}

// The image part of a drive's map text: "IMAGE" or "IMAGE@N".
std::string image_of_map(const std::string& map)
{
    size_t at = map.rfind('@');
    if (at == std::string::npos || at + 1 == map.size())
        return map;
    for (size_t i = at + 1; i < map.size(); i++)
        if (map[i] < '0' || map[i] > '9')
            return map;
    return map.substr(0, at);
}

// A record's old bytes from the journal (checked against their hash) and
// what the image holds there now.
bool record_bytes(BlockDevice* dev, int fd, const BlockRecord& r, std::string* old, std::string* now)
{
    old->resize(r.length);
    now->resize(r.length);
    return read_at(fd, r.at, &(*old)[0], r.length) && sha256_of(*old) == r.old_sha256 &&
           block_read(dev, r.offset, &(*now)[0], r.length) == HOST_OK;
}

// Whether the image is as the journal's run left it, page by page, or
// already put back (by an undo cut short).
bool image_unchanged(BlockDevice* dev, int fd, const BlockJournal& b)
{
    if (block_size(dev) != b.image_size)
        return false;
    std::string old, now;
    for (const BlockRecord& r : b.records) {
        if (!record_bytes(dev, fd, r, &old, &now))
            return false;
        for (size_t p = 0, at = 0; at < r.length; p++, at += b.page) {
            std::string page = now.substr(at, b.page);
            if (p >= r.after.size() || (page != old.substr(at, b.page) && sha256_of(page) != r.after[p]))
                return false;
        }
    }
    return true;
}

// The pages not yet put back get their old bytes.
HostCode put_back(BlockDevice* dev, int fd, const BlockJournal& b)
{
    std::string old, now;
    for (const BlockRecord& r : b.records) {
        if (!record_bytes(dev, fd, r, &old, &now))
            return HOST_READ_FAULT;
        for (size_t at = 0; at < r.length; at += b.page) {
            size_t n = r.length - at < b.page ? r.length - at : b.page;
            if (now.compare(at, n, old, at, n) == 0)
                continue;
            HostCode rc = block_write(dev, r.offset + at, old.data() + at, n);
            if (rc != HOST_OK)
                return rc;
        }
    }
    return HOST_OK;
}

// The block journals of dir, the newest first, each read; false (with the
// reason on err) for one that cannot be had or read.
bool load_all(const Journal* j, FILE* err, std::vector<std::pair<int, BlockJournal>>* out)
{
    for (unsigned n = 1; n <= MAX_FILES; n++) {
        std::string name = "blocks-" + std::to_string(n);
        int fd = journal_open_beneath(j->dir_fd, name.c_str(), O_RDONLY, 0);
        if (fd < 0 && errno == ENOENT)
            break;
        std::string why;
        BlockJournal b;
        if (fd < 0)
            why = std::string("cannot be opened: ") + strerror(errno);
        else if (journal_fd_trusted(fd, false, &why) && journal_blocks_read(fd, &b, &why))
            why.clear();
        if (!why.empty()) {
            note(err, "journal " + j->dir + ": " + name + " " + why);
            if (fd >= 0)
                close(fd);
            return false;
        }
        out->insert(out->begin(), {fd, b});
    }
    return true;
}

// The image for writing, under the run's exclusive lock: while another
// run holds it, polled as a drive is taken.
bool open_waiting(BlockUndoImage* image, uint32_t lock_timeout, FILE* err)
{
    const struct timespec pause = {0, 20L * 1000 * 1000};
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const char* why = "";
        HostCode rc = block_open(image->path.c_str(), true, &image->dev, &why);
        if (rc == HOST_OK)
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (rc != HOST_SHARING_VIOLATION || now.tv_sec - start.tv_sec >= time_t(lock_timeout)) {
            note(err, image->path + ": cannot be had (" + std::to_string(unsigned(rc)) + "): " + why);
            return false;
        }
        nanosleep(&pause, nullptr);
    }
}

} // namespace

bool journal_blocks_check(const Journal* j, uint32_t lock_timeout, FILE* err, BlockUndoPlan* plan)
{
    std::vector<std::pair<int, BlockJournal>> all;
    bool ok = load_all(j, err, &all);
    // Grouped by image, each with the letters that name it.
    for (auto& f : all) {
        BlockUndoImage* image = nullptr;
        for (BlockUndoImage* i : plan->images)
            if (i->path == f.second.image)
                image = i;
        if (!image) {
            image = new BlockUndoImage;
            image->path = f.second.image;
            plan->images.push_back(image);
        }
        image->fds.push_back(f.first);
        image->journals.push_back(f.second);
    }
    std::vector<BlockUndoImage*> kept;
    for (BlockUndoImage* image : plan->images) {
        std::set<char> letters;
        for (const JournalDrive& d : j->drives)
            if (image_of_map(d.map) == image->path)
                letters.insert(d.letter);
        bool ended = true;
        for (const BlockJournal& b : image->journals)
            ended = ended && b.ended;
        struct stat st;
        if (!ok) {
            // Refused already: nothing more is opened.
        } else if (letters.empty()) {
            note(err, "journal " + j->dir + ": a block journal names " + image->path +
                          ", which is no drive of the journal");
            ok = false;
        } else if (!ended) {
            note(err, image->path + ": the journal of its blocks was cut short: its files are put back one by one");
        } else if (stat(image->path.c_str(), &st) != 0) {
            // Not there (moved away): the file-level undo says so.
        } else if (!open_waiting(image, lock_timeout, err)) {
            ok = false;
        } else if (!image_unchanged(image->dev, image->fds.front(), image->journals.front())) {
            for (char letter : letters)
                plan->changed[letter] = image->path;
        } else {
            plan->letters.insert(letters.begin(), letters.end());
            kept.push_back(image);
            continue;
        }
        delete image;
    }
    plan->images = kept;
    return ok;
}

bool journal_blocks_apply(BlockUndoPlan* plan, FILE* err)
{
    bool ok = true;
    for (BlockUndoImage* image : plan->images) {
        HostCode rc = HOST_OK;
        for (size_t k = 0; k < image->journals.size() && rc == HOST_OK; k++) {
            // An older journal of the same image (opened again in the run): checked before it too.
            if (k > 0 && !image_unchanged(image->dev, image->fds[k], image->journals[k])) {
                note(err, image->path + " is not as its older block journal left it");
                rc = HOST_READ_FAULT;
                break;
            }
            rc = put_back(image->dev, image->fds[k], image->journals[k]);
        }
        if (rc == HOST_OK)
            rc = block_flush(image->dev);
        if (rc != HOST_OK) {
            note(err, image->path + ": its blocks could not be put back (" + std::to_string(unsigned(rc)) +
                          "); run the undo again");
            ok = false;
        }
    }
    return ok;
}
