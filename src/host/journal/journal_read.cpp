// The journal's reader. nlohmann's parser is called in its non-throwing
// form and no accessor that throws is used: each field is looked up with
// find() and its type tested before it is taken. The reasons name the
// field ("changes[2].before.size"), so that a damaged journal says where.
#include "host/journal/journal_read.h"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Compared for equality in journal_parse_manifest, so a manifest of a lower or a higher version is
// refused alike.
constexpr int FORMAT_VERSION = 1;
// The refusal in journal_parse_manifest spells this name out again, so the two have to change
// together.
constexpr char FORMAT_NAME[] = "ddpapply journal";

// Where a field stands, for the reason: "changes[2].before".
struct Where {
    std::string text;
    // An empty text is the manifest's top level, where the key stands alone: "format", not
    // ".format". Below it the parts are joined with a dot.
    std::string of(const char* key) const { return text.empty() ? key : text + "." + key; }
};

// The pointer reaches into object and is good only while the parsed document lives. Null means
// that the key is absent or that object is no object; a key whose value is JSON null still gives a
// pointer, which "ended" and "after" depend on.
const Json* field(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns false whatever it is given, so that a check can set its reason and leave in one
// statement. why is written through untested and must not be null.
bool fail(std::string* why, const std::string& what)
{
    *why = what;
    return false;
}

// On failure *out may already hold the refused string, so callers must not use it after false.
bool take_string(const Json& object, const Where& at, const char* key, std::string* out, std::string* why)
{
    const Json* v = field(object, key);
    if (!v || !v->is_string())
        return fail(why, at.of(key) + " is missing or not a string");
    *out = v->get_ref<const std::string&>();
    if (out->find('\0') != std::string::npos)
        return fail(why, at.of(key) + " holds a NUL");
    return true;
}

// most is the largest value accepted, itself included. Callers that narrow the result to 32 bits
// pass a bound that fits, so their casts lose nothing.
bool take_unsigned(const Json& object, const Where& at, const char* key, uint64_t most, uint64_t* out,
                   std::string* why)
{
    const Json* v = field(object, key);
    // The parser keeps whole numbers of at least 0 as unsigned, so -1 and 1.0 both fail here. So
    // does a number too large for 64 bits, which the parser turns into a floating-point one.
    if (!v || !v->is_number_unsigned())
        return fail(why, at.of(key) + " is missing or not a whole number of at least 0");
    *out = v->get_ref<const Json::number_unsigned_t&>();
    if (*out > most)
        return fail(why, at.of(key) + " is out of range");
    return true;
}

bool take_signed(const Json& object, const Where& at, const char* key, int64_t* out, std::string* why)
{
    const Json* v = field(object, key);
    // is_number_integer() is true of unsigned values too, so these are taken first, with a range
    // check: 9223372036854775808 fits uint64_t but is one past INT64_MAX. Only negative numbers go
    // on to the test below.
    if (v && v->is_number_unsigned()) {
        uint64_t u = v->get_ref<const Json::number_unsigned_t&>();
        if (u > uint64_t(INT64_MAX))
            return fail(why, at.of(key) + " is out of range");
        *out = int64_t(u);
        return true;
    }
    if (!v || !v->is_number_integer())
        return fail(why, at.of(key) + " is missing or not a whole number");
    *out = v->get_ref<const Json::number_integer_t&>();
    return true;
}

// 32 bytes at two digits each make 64 characters. Capital digits are refused, so a hash has one
// spelling and can be compared as text.
bool is_hex_sha256(const std::string& s)
{
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool take_sha256(const Json& object, const Where& at, std::string* out, std::string* why)
{
    if (!take_string(object, at, "sha256", out, why))
        return false;
    if (!is_hex_sha256(*out))
        return fail(why, at.of("sha256") + " is not a SHA-256 in hex");
    return true;
}

// A state as meta_json writes it: "absent", or a file or directory with
// its attributes, permission bits and stamp (and a file's size).
bool take_meta(const Json& object, const Where& at, HostMeta* m, std::string* why)
{
    *m = HostMeta{};
    // Tested here although field() copes with a non-object: the reason then names the value
    // itself, not its missing "state".
    if (!object.is_object())
        return fail(why, at.text + " is not an object");
    std::string state;
    if (!take_string(object, at, "state", &state, why))
        return false;
    // No other field is looked at for an absent path; the rest of *m stays as the reset above left
    // it.
    if (state == "absent")
        return true;
    if (state != "file" && state != "directory")
        return fail(why, at.of("state") + " is neither \"absent\", \"file\" nor \"directory\"");
    m->exists = true;
    m->is_dir = state == "directory";
    uint64_t n = 0;
    // n is not used for the size, which takes the full 64 bits. A directory's "size" is neither
    // required nor read.
    if (!m->is_dir) {
        if (!take_unsigned(object, at, "size", UINT64_MAX, &m->size, why))
            return false;
    }
    if (!take_unsigned(object, at, "attributes", UINT32_MAX, &n, why))
        return false;
    m->attributes = uint32_t(n);
    // The bound is octal, the JSON number decimal: 07777 is 4095, the nine permission bits with
    // set-user-ID, set-group-ID and sticky. File type bits would exceed it.
    if (!take_unsigned(object, at, "mode", 07777, &n, why))
        return false;
    m->mode = uint32_t(n);
    // Signed, since a time before 1970 is a negative count of seconds.
    if (!take_signed(object, at, "mtime", &m->mtime_sec, why))
        return false;
    if (!take_unsigned(object, at, "mtime_nsec", 999999999, &n, why))
        return false;
    m->mtime_nsec = uint32_t(n);
    return true;
}

// What the run left: its state, and for a file its size and hash.
bool take_after(const Json& object, const Where& at, JournalEntry* e, std::string* why)
{
    std::string state;
    if (!object.is_object())
        return fail(why, at.text + " is neither null nor an object");
    if (!take_string(object, at, "state", &state, why))
        return false;
    // Set only once an object with a state is found. take_entry does not call this for a null
    // "after", so has_after tells "not recorded" from "recorded as absent".
    e->has_after = true;
    e->after = HostMeta{};
    if (state == "absent")
        return true;
    if (state != "file" && state != "directory")
        return fail(why, at.of("state") + " is neither \"absent\", \"file\" nor \"directory\"");
    e->after.exists = true;
    e->after.is_dir = state == "directory";
    // For a directory the state is all that is kept; size and hash are asked of files alone.
    if (e->after.is_dir)
        return true;
    return take_unsigned(object, at, "size", UINT64_MAX, &e->after.size, why) &&
           take_sha256(object, at, &e->after_sha256, why);
}

// Fills a local entry and copies it to *out only when every check has passed, so a refused change
// leaves *out as it was.
bool take_entry(const Json& c, const std::string& where, JournalEntry* out, std::string* why)
{
    JournalEntry e{};
    Where at{where};
    if (!c.is_object())
        return fail(why, where + " is not an object");
    uint64_t seq = 0;
    if (!take_unsigned(c, at, "seq", UINT32_MAX, &seq, why) || !take_string(c, at, "op", &e.op, why) ||
        !take_string(c, at, "path", &e.path, why))
        return false;
    e.seq = uint32_t(seq);
    // Checked before the entry can leave this function: journal_drive_covers and
    // journal_letters_add index path[0] without a test of their own.
    if (!journal_path_valid(e.path))
        return fail(why, at.of("path") + " is not a path on a drive (\"C:\\NAME\\...\")");
    e.dir_stamp = e.op == "entries";
    const Json* before = field(c, "before");
    Where at_before{at.of("before")};
    // When "before" is there but wrong, take_meta has already named the exact field in *why, so
    // that reason is kept. Only a missing "before" needs one made here.
    if (!before || !take_meta(*before, at_before, &e.before, why))
        return before ? false : fail(why, at_before.text + " is missing");
    if (e.dir_stamp) {
        // A directory whose names changed: its stamp and hidden names.
        if (!e.before.exists || !e.before.is_dir)
            return fail(why, at_before.of("state") + " of an \"entries\" change is not \"directory\"");
        const Json* hidden = field(*before, "hidden");
        if (!hidden || !hidden->is_array())
            return fail(why, at_before.of("hidden") + " is missing or not an array");
        // An empty array is accepted and leaves e.hidden empty; a single bad element refuses the
        // whole change.
        for (const Json& name : *hidden) {
            if (!name.is_string() || name.get_ref<const std::string&>().find('\0') != std::string::npos)
                return fail(why, at_before.of("hidden") + " holds what is not a name");
            e.hidden.push_back(name.get_ref<const std::string&>());
        }
        *out = e;
        return true;
    }
    // A file's prior bytes are saved, with their hash.
    if (e.before.exists && !e.before.is_dir) {
        if (!take_string(*before, at_before, "saved", &e.saved, why) ||
            !take_sha256(*before, at_before, &e.before_sha256, why))
            return false;
        if (!journal_saved_name_valid(e.saved))
            return fail(why, at_before.of("saved") + " is not a saved copy of the journal (\"saved/NNNNNN\")");
    }
    // The key is required even when there is nothing to tell: null says so openly, while a missing
    // key is taken as damage.
    const Json* after = field(c, "after");
    if (!after)
        return fail(why, at.of("after") + " is missing");
    if (!after->is_null() && !take_after(*after, Where{at.of("after")}, &e, why))
        return false;
    *out = e;
    return true;
}

// Serves both the manifest's "drives" object and the drive lines of the log, which add to the same
// list. It keeps at most one entry per letter.
bool take_drive(const std::string& letter, const Json& map, const std::string& where, Journal* j, std::string* why)
{
    // The length is tested first, so letter[0] is there to read. The reason quotes at most 8
    // bytes, however long the damaged key is.
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z')
        return fail(why, where + " names \"" + letter.substr(0, 8) + "\", not a drive letter");
    if (!map.is_string() || map.get_ref<const std::string&>().find('\0') != std::string::npos)
        return fail(why, where + "." + letter + " is not a string");
    for (const JournalDrive& d : j->drives) {
        // A letter with two maps would make every path on it ambiguous, so it is refused; the same
        // map again falls to the test below and adds nothing.
        if (d.letter == letter[0] && d.map != map.get_ref<const std::string&>())
            return fail(why, where + " maps drive " + letter + ": twice, differently");
        if (d.letter == letter[0])
            return true;        // a log read again names its drives again
    }
    j->drives.push_back(JournalDrive{letter[0], map.get_ref<const std::string&>()});
    return true;
}

} // namespace

bool journal_path_valid(const std::string& path)
{
    // The size test comes first so that the three indexed bytes exist. A lower-case "c:\" is
    // refused, which gives each drive one spelling.
    if (path.size() < 3 || path[0] < 'A' || path[0] > 'Z' || path[1] != ':' || path[2] != '\\')
        return false;
    // The root has no names after it; in the loop its empty rest would be refused as an empty
    // name.
    if (path.size() == 3)
        return true;
    size_t at = 3;
    // One name a turn: in "C:\A\BC" the first is "A" (at 3, end 4), the second "BC" (at 5, no
    // further backslash), and the path is accepted. A trailing or doubled backslash yields an
    // empty name and is refused; at may equal the size there, which substr allows.
    for (;;) {
        size_t end = path.find('\\', at);
        std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
}

bool journal_saved_name_valid(const std::string& name)
{
    static const char PREFIX[] = "saved/";
    const size_t prefix = sizeof PREFIX - 1;
    // PREFIX is 6 characters without its terminator, so names of 12 to 16 characters pass: six to
    // ten digits. As only digits may follow, no further "/" or ".." can lead out of saved/.
    if (name.compare(0, prefix, PREFIX) != 0 || name.size() < prefix + 6 || name.size() > prefix + 10)
        return false;
    for (size_t i = prefix; i < name.size(); i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// Drives and changes are appended to what j already holds, and fields are stored as they are read.
// After false, j may be partly filled and must not be used.
bool journal_parse_manifest(const std::string& text, Journal* j, std::string* why)
{
    // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
    // tested before anything else is asked of it.
    Json m = Json::parse(text, nullptr, false);
    if (m.is_discarded())
        return fail(why, "manifest.json is not JSON (cut short or damaged)");
    if (!m.is_object())
        return fail(why, "manifest.json is not a JSON object");
    Where top{""};
    std::string format, program;
    uint64_t version = 0;
    if (!take_string(m, top, "format", &format, why))
        return false;
    if (format != FORMAT_NAME)
        return fail(why, "manifest.json is not a journal of this program (its format is not \"ddpapply journal\")");
    if (!take_unsigned(m, top, "version", UINT32_MAX, &version, why))
        return false;
    if (version != FORMAT_VERSION)
        return fail(why, "manifest.json is of a version this program does not read");
    // "program" must be present and a string, but its value is not kept.
    if (!take_string(m, top, "program", &program, why) || !take_string(m, top, "started", &j->started, why))
        return false;
    const Json* ended = field(m, "ended");
    if (!ended || !(ended->is_null() || ended->is_string()))
        return fail(why, "ended is missing or neither null nor a string");
    // A null end becomes an empty string in j.
    j->ended = ended->is_string() ? ended->get_ref<const std::string&>() : "";
    const Json* complete = field(m, "complete");
    if (!complete || !complete->is_boolean())
        return fail(why, "complete is missing or not true or false");
    j->complete = complete->get<bool>();
    const Json* drives = field(m, "drives");
    if (!drives || !drives->is_object())
        return fail(why, "drives is missing or not an object");
    for (auto it = drives->begin(); it != drives->end(); ++it)
        if (!take_drive(it.key(), it.value(), "drives", j, why))
            return false;
    const Json* changes = field(m, "changes");
    if (!changes || !changes->is_array())
        return fail(why, "changes is missing or not an array");
    size_t n = 0;
    // read_header in journal_records.cpp passes "changes" as [], so this loop then adds nothing
    // and the records are read one at a time instead.
    for (const Json& c : *changes) {
        JournalEntry e{};
        if (!take_entry(c, "changes[" + std::to_string(n++) + "]", &e, why))
            return false;
        j->entries.push_back(e);
    }
    return true;
}

int journal_parse_log_line(const std::string& line, const std::string& where, Journal* j, JournalEntry* e,
                           std::string* why)
{
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        fail(why, where + " is not a JSON object");
        return -1;
    }
    // The presence of "drive" alone decides the kind of line. Such a line is never tried as a
    // change, even when its drive is wrong, and leaves *e untouched.
    const Json* drive = field(parsed, "drive");
    if (drive) {
        const Json* map = field(parsed, "map");
        if (!drive->is_string() || !map) {
            fail(why, where + " names a drive wrongly");
            return -1;
        }
        return take_drive(drive->get_ref<const std::string&>(), *map, where, j, why) ? 0 : -1;
    }
    *e = JournalEntry{};
    return take_entry(parsed, where, e, why) ? 1 : -1;
}

// The text is one element cut out of the manifest, hence the manifest's name in the reason.
// Whether it is an object is left to take_entry.
bool journal_parse_change(const std::string& text, const std::string& where, JournalEntry* e, std::string* why)
{
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return fail(why, "manifest.json is not JSON (cut short or damaged)");
    *e = JournalEntry{};
    return take_entry(parsed, where, e, why);
}

bool journal_parse_log(const std::string& text, Journal* j, bool* torn, std::string* why)
{
    *torn = false;
    size_t at = 0;
    // Numbers start at 1 and count drive lines too, so they match the lines of the file. A text
    // that ends in a line end leaves the loop with *torn false; an empty line in between is not
    // JSON and is an error.
    for (size_t number = 1; at < text.size(); number++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            *torn = true;        // the line being written when the run stopped
            return true;
        }
        JournalEntry e{};
        int got = journal_parse_log_line(text.substr(at, end - at), "changes.jsonl line " + std::to_string(number), j,
                                         &e, why);
        at = end + 1;
        if (got < 0)
            return false;
        // A drive line gives 0: journal_parse_log_line has already put it into j, and there is no
        // entry to add.
        if (got > 0)
            j->entries.push_back(e);
    }
    return true;
}

// Reads only the path of e, which lets journal_letters_covered pass an entry with nothing else
// set. The path must not be empty.
bool journal_drive_covers(const Journal& j, const JournalEntry& e, std::string* why)
{
    for (const JournalDrive& d : j.drives)
        if (d.letter == e.path[0])
            return true;
    return fail(why, e.path + " is on drive " + e.path.substr(0, 2) + ", which the journal's drive map lacks");
}

// To be called once the log has been read too: its lines can add drives, and a change on one of
// those would be refused before then.
bool journal_drives_cover_paths(const Journal& j, std::string* why)
{
    for (const JournalEntry& e : j.entries)
        if (!journal_drive_covers(j, e, why))
            return false;
    return true;
}
