// The journal read one record at a time, as undo reads it, against the
// same texts parsed whole by nlohmann: the same verdict on each text, and
// where both accept, the same changes, forward and again last first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/journal/journal_read.h"
#include "host/journal/journal_records.h"

namespace {

// The hidden names hold a closing bracket, an opening brace, an escaped quote and a lone comma, so
// a reader that looks for a record's end without tracking strings would stop or split in the wrong
// place.
const char CHANGE_1[] = R"({"seq":1,"op":"entries","path":"C:\\DRV","before":{"state":"directory","attributes":16,)"
                        R"("mode":493,"mtime":5,"mtime_nsec":0,"hidden":[".a]b{c\"",","]}})";
// Brackets, braces and a comma again, this time in the path. The last piece is an ordinary
// literal, not a raw one, so its \" closes the hash string.
const char CHANGE_2[] = R"({"seq":2,"op":"copy","path":"C:\\DRV\\[X]{Y},Z.SYS","before":{"state":"absent"},)"
                        R"("after":{"state":"file","size":3,"sha256":")"
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}}";

// Pieces are joined unchecked, so a case can build broken JSON on purpose. before_changes must
// bring its own trailing comma, as "complete":true, does, and after its own leading one, as
// ,"changes":5 does.
std::string manifest(const std::string& before_changes, const std::string& changes, const std::string& after = "")
{
    return "{\"format\":\"ddpapply journal\",\"version\":1,\"program\":\"ddpapply 1.0.0\",\"started\":\"s\","
           "\"ended\":null," +
           before_changes + "\"drives\":{\"C\":\"/c\"},\"changes\":" + changes + after + "}";
}

// accepted is the verdict expected of both readers; what only labels a failure.
struct Case {
    const char* what;
    std::string manifest;
    std::string log;
    bool accepted;
};

std::vector<Case> cases()
{
    const std::string two = std::string("[") + CHANGE_1 + "," + CHANGE_2 + "]";
    const std::string complete = "\"complete\":true,";
    // With this the log is parsed too; a complete manifest stands without it.
    const std::string cut_short = "\"complete\":false,";
    return {
        {"complete, compact", manifest(complete, two), "", true},
        {"complete, spaced out",
         "\xEF\xBB\xBF \r\n" + manifest(complete, std::string("[ \n") + CHANGE_1 + " ,\t\n" + CHANGE_2 + " \n]") + "\n",
         "", true},
        {"no changes", manifest(complete, "[]"), "", true},
        {"changes before the other fields",
         std::string("{\"changes\":") + two +
             ",\"format\":\"ddpapply journal\",\"version\":1,\"program\":\"p\",\"started\":\"s\","
             "\"ended\":null,\"complete\":true,\"drives\":{\"C\":\"/c\"}}",
         "", true},
        {"a key spelt with an escape", manifest(complete, "[]", std::string(",\"chang\\u0065s\":") + two), "", true},
        {"changes twice, the last an array", manifest(complete, "5", ",\"changes\":" + two), "", true},
        {"changes twice, the last not an array", manifest(complete, two, ",\"changes\":5"), "", false},
        {"a NUL after the manifest", manifest(complete, two) + std::string("\0\0junk", 6), "", true},
        {"something after the manifest", manifest(complete, two) + " x", "", false},
        {"a trailing comma", manifest(complete, std::string("[") + CHANGE_1 + ",]"), "", false},
        {"a leading comma", manifest(complete, std::string("[,") + CHANGE_1 + "]"), "", false},
        {"two changes without a comma", manifest(complete, std::string("[") + CHANGE_1 + CHANGE_2 + "]"), "", false},
        {"a change cut short", manifest(complete, std::string("[") + CHANGE_1 + "," + std::string(CHANGE_2, 40) + "]"),
         "", false},
        {"a change that is no object", manifest(complete, "[1]"), "", false},
        {"an unclosed string", manifest(complete, "[\"x]"), "", false},
        {"an unclosed manifest", manifest(complete, two).substr(0, 200), "", false},
        {"not JSON at all", "journal", "", false},
        {"an array, not an object", "[1,2]", "", false},
        {"a missing field", "{\"format\":\"ddpapply journal\",\"changes\":[]}", "", false},
        {"cut short: the log's changes and drives",
         manifest(cut_short, "[]"),
         std::string("{\"drive\":\"D\",\"map\":\"/d\"}\n") + CHANGE_1 + "\n" + CHANGE_2 + "\n", true},
        {"cut short: a torn last line", manifest(cut_short, "[]"), std::string(CHANGE_1) + "\n" + CHANGE_2, true},
        {"cut short: a damaged line", manifest(cut_short, "[]"), std::string(CHANGE_1) + "\n{x\n", false},
        {"cut short: a drive mapped twice differently", manifest(cut_short, "[]"),
         "{\"drive\":\"C\",\"map\":\"/other\"}\n", false},
        {"cut short: a change on a drive the map lacks", manifest(cut_short, "[]"),
         R"({"seq":3,"op":"write","path":"E:\\X","before":{"state":"absent"},"after":null})"
         "\n", false},
    };
}

// Gives one answer for all the fields, so a failure names the before or after state but not the
// field that differs.
bool same_meta(const HostMeta& x, const HostMeta& y)
{
    return x.exists == y.exists && x.is_dir == y.is_dir && x.size == y.size && x.attributes == y.attributes &&
           x.mode == y.mode && x.mtime_sec == y.mtime_sec && x.mtime_nsec == y.mtime_nsec;
}

// None of these checks stops the test, so one bad record shows every field that differs.
void expect_same(const JournalEntry& a, const JournalEntry& b)
{
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.op, b.op);
    EXPECT_EQ(a.dir_stamp, b.dir_stamp);
    EXPECT_TRUE(same_meta(a.before, b.before));
    EXPECT_EQ(a.before_sha256, b.before_sha256);
    EXPECT_EQ(a.has_after, b.has_after);
    EXPECT_TRUE(same_meta(a.after, b.after));
    EXPECT_EQ(a.after_sha256, b.after_sha256);
    EXPECT_EQ(a.hidden, b.hidden);
}

}  // namespace

TEST(JournalRecords, ReadOneAtATimeTheyAreWhatTheWholeParseReads)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Journal whole;
        std::string why;
        bool torn = false;
        // The order matters: the log can add drives, so whether the paths are covered is asked
        // last. For a complete manifest torn stays false.
        bool whole_ok = journal_parse_manifest(c.manifest, &whole, &why) &&
                        (whole.complete || journal_parse_log(c.log, &whole, &torn, &why)) &&
                        journal_drives_cover_paths(whole, &why);

        Journal j;
        JournalRecords r;
        std::string reason;
        std::vector<JournalRecordAt> places;
        std::vector<JournalEntry> read;
        JournalLetters letters;
        bool ok = journal_records_of_text(&j, &r, &c.manifest, &c.log, &reason);
        int got = 0;
        JournalEntry e;
        JournalRecordAt at;
        // Above zero is a record, zero the end, below zero a failure. The entry is reused on each
        // turn, so a copy is kept.
        while (ok && (got = journal_records_next(&r, &j, &e, &at, &reason)) > 0) {
            places.push_back(at);
            read.push_back(e);
            journal_letters_add(&letters, e);
        }
        // The loop also ends on a failure, hence the test of got. Drive letters are gathered on
        // the way and checked only now, when all are known.
        ok = ok && got == 0 && journal_letters_covered(letters, j, &reason);
        // Checked against the table as well, so two readers that are wrong alike still fail.
        EXPECT_EQ(whole_ok, c.accepted) << why;
        EXPECT_EQ(ok, whole_ok) << "records: " << reason << "; whole: " << why;
        if (!ok) {
            // A refusal must say why; there are no records to compare after it.
            EXPECT_FALSE(reason.empty());
            continue;
        }
        // Must stop here on a mismatch, since the places index whole.entries below.
        ASSERT_EQ(read.size(), whole.entries.size());
        EXPECT_EQ(j.drives.size(), whole.drives.size());
        EXPECT_EQ(j.torn, torn);
        // The index is unsigned, so it is tested before it is lowered: two records give 1, then 0,
        // and none skips the loop.
        for (size_t k = places.size(); k-- > 0;) {
            ASSERT_TRUE(journal_records_read_at(&r, &j, places[k], &e, &reason)) << reason;
            expect_same(e, whole.entries[k]);
            expect_same(read[k], whole.entries[k]);
        }
        // Read again from the start, as each pass of undo does.
        journal_records_rewind(&r);
        size_t again = 0;
        // A failure midway also ends this loop, and shows as a count that is too low.
        while (journal_records_next(&r, &j, &e, &at, &reason) > 0)
            again++;
        EXPECT_EQ(again, read.size());
    }
}
