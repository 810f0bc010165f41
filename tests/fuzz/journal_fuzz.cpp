// The journal's reader on any manifest.json and changes.jsonl: it never
// throws or crashes, accepts only paths on a drive of the journal's own map
// and saved copies below saved/, and what it accepts it writes back in a
// form it reads again to the same journal. The same text is also read
// from a journal directory through journal_load, which must agree.
//
// The reader of the journal of an image's blocks takes whatever bytes
// follow: it never throws or crashes, and what it accepts lies inside the
// image it names, record apart from record, with a hash for every page of
// an ended one.
//
// Input: manifest.json, then "\n====\n" and changes.jsonl, then
// "\n====\n" and a block journal (blocks-1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/journal/journal_blocks.h"
#include "host/journal/journal_read.h"
#include "host/journal/journal_store.h"

namespace {

std::string g_dir;

void check_accepted(const Journal& j)
{
    for (const JournalEntry& e : j.entries) {
        FUZZ_CHECK(journal_path_valid(e.path), "a path that is not on a drive was accepted");
        FUZZ_CHECK(e.saved.empty() || journal_saved_name_valid(e.saved), "a saved copy outside saved/");
        FUZZ_CHECK(!e.before.exists || e.before.is_dir || !e.saved.empty(), "a prior file without its copy");
        FUZZ_CHECK(!e.dir_stamp || (e.before.exists && e.before.is_dir), "an entries change not of a directory");
        FUZZ_CHECK(e.before.mode <= 07777 && e.before.mtime_nsec < 1000000000u, "a state out of range");
    }
}

// Parses as undo does: the manifest, the log of one cut short, the drives.
bool parse(const std::string& manifest, const std::string& log, Journal* j)
{
    std::string why;
    bool torn = false;
    if (!journal_parse_manifest(manifest, j, &why)) {
        FUZZ_CHECK(!why.empty(), "refused without a reason");
        return false;
    }
    if (!j->complete && !journal_parse_log(log, j, &torn, &why)) {
        FUZZ_CHECK(!why.empty(), "refused without a reason");
        return false;
    }
    if (!journal_drives_cover_paths(*j, &why)) {
        FUZZ_CHECK(!why.empty(), "refused without a reason");
        return false;
    }
    return true;
}

void check_blocks(const std::string& bytes)
{
    std::string path = g_dir + "/blocks-1";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot read a block journal back");
    BlockJournal b;
    std::string why;
    bool ok = journal_blocks_read(fd, &b, &why);
    close(fd);
    FUZZ_CHECK(ok || !why.empty(), "a block journal refused without a reason");
    if (!ok)
        return;
    FUZZ_CHECK(!b.image.empty() && b.image[0] == '/' && b.page >= 4096, "a block journal's header out of range");
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const BlockRecord& r : b.records) {
        FUZZ_CHECK(r.length > 0 && r.offset <= b.image_size && r.length <= b.image_size - r.offset,
                   "a record outside its image");
        FUZZ_CHECK(r.at + r.length <= bytes.size(), "a record's bytes outside the file");
        FUZZ_CHECK(!b.ended || r.after.size() == (r.length + b.page - 1) / b.page, "a page without its hash");
        for (const auto& o : ranges)
            FUZZ_CHECK(r.offset + r.length <= o.first || o.second <= r.offset, "two records of the same bytes");
        ranges.push_back({r.offset, r.offset + r.length});
    }
}

void put(const char* name, const std::string& text)
{
    std::string path = g_dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write a journal file");
    FUZZ_CHECK(write(fd, text.data(), text.size()) == ssize_t(text.size()), "cannot write a journal file");
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = fuzz_temp_root("journal");
    chmod(g_dir.c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts = fuzz_split(data, size, 3);
    parts.resize(3);
    Journal j;
    bool ok = parse(parts[0], parts[1], &j);
    if (ok) {
        check_accepted(j);
        // Written back, it reads again to the same journal.
        j.complete = true;
        std::string text = journal_manifest_text(&j);
        FUZZ_CHECK(!text.empty(), "an accepted journal cannot be written back");
        Journal again;
        FUZZ_CHECK(parse(text, "", &again), "a journal written back is refused");
        FUZZ_CHECK(journal_manifest_text(&again) == text, "a journal written back reads as another");
    }

    // The same files in a journal directory: journal_load agrees.
    fuzz_clear(g_dir);
    put("manifest.json", parts[0]);
    put("changes.jsonl", parts[1]);
    mkdir((g_dir + "/saved").c_str(), 0700);
    Journal loaded;
    std::string why;
    bool load_ok = journal_load(&loaded, g_dir, &why);
    FUZZ_CHECK(load_ok == ok, "journal_load and the parse disagree");
    FUZZ_CHECK(load_ok || !why.empty(), "refused without a reason");
    if (load_ok)
        FUZZ_CHECK(loaded.entries.size() == j.entries.size(), "journal_load read other changes");
    journal_close(&loaded);
    if (!parts[2].empty()) {
        put("blocks-1", parts[2]);
        check_blocks(parts[2]);
    }
    return 0;
}
