// The journal's reader on any manifest.json and changes.jsonl: it never
// throws or crashes, accepts only paths on a drive of the journal's own map
// and saved copies below saved/, and what it accepts it writes back in a
// form it reads again to the same journal. The same texts are also read
// record by record, as undo reads them, held whole and from a journal
// directory: both must agree with the whole parse, change for change.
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
#include "host/journal/journal_records.h"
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

// Parses the texts whole: the manifest, the log of one cut short, the drives.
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

bool same_entry(const JournalEntry& a, const JournalEntry& b)
{
    auto same_meta = [](const HostMeta& x, const HostMeta& y) {
        return x.exists == y.exists && x.is_dir == y.is_dir && x.size == y.size && x.attributes == y.attributes &&
               x.mode == y.mode && x.mtime_sec == y.mtime_sec && x.mtime_nsec == y.mtime_nsec;
    };
    return a.seq == b.seq && a.op == b.op && a.path == b.path && a.dir_stamp == b.dir_stamp &&
           same_meta(a.before, b.before) && a.saved == b.saved && a.before_sha256 == b.before_sha256 &&
           a.has_after == b.has_after && same_meta(a.after, b.after) && a.after_sha256 == b.after_sha256 &&
           a.hidden == b.hidden;
}

// Every record forward, then each again where it stands, last first, as
// undo reads them; with whole (accepted by the whole parse) each must be
// its change. false with *why as undo refuses.
bool read_all(Journal* j, JournalRecords* r, const Journal& whole, bool accepted, std::string* why)
{
    std::vector<JournalRecordAt> places;
    JournalLetters letters;
    JournalEntry e;
    JournalRecordAt at;
    int got;
    while ((got = journal_records_next(r, j, &e, &at, why)) > 0) {
        FUZZ_CHECK(!accepted || places.size() < whole.entries.size(), "the record reader read more changes");
        if (accepted)
            FUZZ_CHECK(same_entry(e, whole.entries[places.size()]), "the record reader read another change");
        places.push_back(at);
        journal_letters_add(&letters, e);
    }
    if (got < 0) {
        FUZZ_CHECK(!why->empty(), "refused without a reason");
        return false;
    }
    for (size_t k = places.size(); k-- > 0;) {
        FUZZ_CHECK(journal_records_read_at(r, j, places[k], &e, why), "a record read again is refused");
        if (accepted)
            FUZZ_CHECK(same_entry(e, whole.entries[k]), "a record read again is another change");
    }
    if (accepted)
        FUZZ_CHECK(places.size() == whole.entries.size(), "the record reader read fewer changes");
    return journal_letters_covered(letters, *j, why);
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

    // Record by record, over the texts and over the same files in a
    // journal directory: the same changes, or refused alike.
    Journal held;
    JournalRecords records;
    std::string why;
    bool held_ok = journal_records_of_text(&held, &records, &parts[0], &parts[1], &why) &&
                   read_all(&held, &records, j, ok, &why);
    FUZZ_CHECK(held_ok == ok, "the record reader and the whole parse disagree");
    FUZZ_CHECK(held_ok || !why.empty(), "refused without a reason");
    fuzz_clear(g_dir);
    put("manifest.json", parts[0]);
    put("changes.jsonl", parts[1]);
    mkdir((g_dir + "/saved").c_str(), 0700);
    Journal loaded;
    why.clear();
    bool load_ok = journal_open_records(&loaded, &records, g_dir, &why) && read_all(&loaded, &records, j, ok, &why);
    FUZZ_CHECK(load_ok == ok, "the journal's files and the whole parse disagree");
    FUZZ_CHECK(load_ok || !why.empty(), "refused without a reason");
    journal_records_close(&records);
    journal_close(&loaded);
    if (!parts[2].empty()) {
        put("blocks-1", parts[2]);
        check_blocks(parts[2]);
    }
    return 0;
}
