// The findings list and its three writers: text, JSON and SARIF 2.1.0.
#include "lint/lint_findings.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// Appends at the tail, so equal findings stay in the order they were found, which the stable sort
// then keeps. The file name and the formatted message are copied into fixed buffers and cut there
// if too long.
void lint_add(LintFindings* findings, const char* file, uint32_t order, uint32_t line, uint32_t column,
              LintRuleId rule, LintSeverity severity, const char* format, ...)
{
    LintFinding* f = static_cast<LintFinding*>(calloc(1, sizeof(LintFinding)));
    // Without memory the finding is dropped and neither list nor counts change; lost is the only
    // trace, and it makes the whole lint fail.
    if (!f) {
        findings->lost = true;
        return;
    }
    snprintf(f->file, sizeof f->file, "%s", file);
    f->order = order;
    // Positions count from 1, so a caller with no position may pass 0 for line or column and gets
    // 1.
    f->line = line == 0 ? 1 : line;
    f->column = column == 0 ? 1 : column;
    f->rule = rule;
    f->severity = severity;
    va_list args;
    va_start(args, format);
    vsnprintf(f->message, sizeof f->message, format, args);
    va_end(args);
    if (findings->tail)
        findings->tail->next = f;
    else
        findings->head = f;
    findings->tail = f;
    // The severity is the index here, so its values must stay within 0 to 2.
    findings->counts[severity]++;
}

// Strictly less: for two findings at the same place it is false both ways round, which the merge
// needs to keep their order.
static bool before(const LintFinding* a, const LintFinding* b)
{
    if (a->order != b->order)
        return a->order < b->order;
    if (a->line != b->line)
        return a->line < b->line;
    return a->column < b->column;
}

// A merge sort of the list: stable, and no array that could fail to come.
static LintFinding* merge_sorted(LintFinding* list, size_t length)
{
    if (length < 2)
        return list;
    LintFinding* second = list;
    // Walks to the last node of the first half: with length 5 it takes one step to the second
    // node, giving halves of 2 and 3. The length must be the true node count, or the walk runs off
    // the list.
    for (size_t i = 1; i < length / 2; i++)
        second = second->next;
    LintFinding* rest = second->next;
    // Ends the first half with a null, which the merge loop relies on to see where it stops.
    second->next = nullptr;
    LintFinding* a = merge_sorted(list, length / 2);
    LintFinding* b = merge_sorted(rest, length - length / 2);
    LintFinding head = {};
    LintFinding* tail = &head;
    while (a && b) {
        // The second half wins only when strictly earlier; a tie takes from the first half, and
        // that makes the sort stable.
        LintFinding** take = before(b, a) ? &b : &a;
        tail->next = *take;
        tail = *take;
        *take = (*take)->next;
    }
    // One half is used up here; what remains of the other is already sorted and linked, so it is
    // hung on whole.
    tail->next = a ? a : b;
    return head.next;
}

void lint_sort(LintFindings* findings)
{
    size_t length = 0;
    for (LintFinding* f = findings->head; f; f = f->next)
        length++;
    findings->head = merge_sorted(findings->head, length);
    // The old tail may now stand in the middle, and a later lint_add through it would cut off what
    // follows. An empty list leaves both ends null.
    findings->tail = findings->head;
    while (findings->tail && findings->tail->next)
        findings->tail = findings->tail->next;
}

// Also clears the counts and the lost flag, so an exit status must be worked out from them before
// this call.
void lint_free(LintFindings* findings)
{
    for (LintFinding* f = findings->head; f;) {
        LintFinding* next = f->next;
        free(f);
        f = next;
    }
    *findings = LintFindings{};
}

// Bytes go out as they are stored, with no UTF-8 replacement as in the JSON writers.
void lint_write_text(const LintFindings* findings, FILE* out)
{
    for (const LintFinding* f = findings->head; f; f = f->next)
        fprintf(out, "%s:%u:%u: %s: %s [%s]\n", f->file, unsigned(f->line), unsigned(f->column),
                lint_severity_word(f->severity), f->message, lint_rule(f->rule).id);
}

// Profile text is in the host's code page, not UTF-8: bytes that are no
// UTF-8 are written as U+FFFD rather than stopping the writer.
static bool write_json(const Json& doc, FILE* out)
{
    std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    return fwrite(text.data(), 1, text.size(), out) == text.size();
}

// The document is built completely before a byte is written, so running out of memory while
// building leaves out untouched. The ordered JSON type keeps the keys in the order given here.
bool lint_write_json(const LintFindings* findings, const char* source_dir, const char* target_dir, FILE* out)
{
    try {
        Json doc = {{"program", "ddpapply"}, {"version", DDP_VERSION},
                    {"source", source_dir}, {"target", target_dir}};
        Json list = Json::array();
        for (const LintFinding* f = findings->head; f; f = f->next)
            list.push_back({{"file", f->file}, {"line", f->line}, {"column", f->column},
                            {"severity", lint_severity_word(f->severity)}, {"rule", lint_rule(f->rule).id},
                            {"name", lint_rule(f->rule).name}, {"message", f->message}});
        doc["findings"] = list;
        doc["errors"] = findings->counts[LINT_ERROR];
        doc["warnings"] = findings->counts[LINT_WARNING];
        doc["notes"] = findings->counts[LINT_NOTE];
        return write_json(doc, out);
    } catch (...) {
        return false;
    }
}

// The file's path below the package, as a relative URI reference: "/"
// between names, and every byte but the unreserved ones percent-encoded.
static std::string package_uri(const char* file, const char* source_dir)
{
    size_t skip = strlen(source_dir);
    if (strncmp(file, source_dir, skip) != 0)
        skip = 0;
    // A leading slash would make the reference absolute; skipping backslashes here also lets
    // source_dir come with or without its last one.
    while (file[skip] == '\\')
        skip++;
    static const char HEX[] = "0123456789ABCDEF";
    std::string uri;
    for (const char* p = file + skip; *p; p++) {
        // Unsigned, so that a byte above 0x7F gives a shift result from 0 to 15 and not a negative
        // index into HEX.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\' || c == '/')
            uri += '/';
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 strchr("-._~", c))
            uri += char(c);
        else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

// The severity words double as SARIF levels, so they must remain words that SARIF defines: error,
// warning or note.
static const char* sarif_level(LintSeverity severity) { return lint_severity_word(severity); }

static const char SARIF_SCHEMA[] =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";

bool lint_write_sarif(const LintFindings* findings, const char* source_dir, FILE* out)
{
    try {
        Json rules = Json::array();
        // Rules are listed in the order of their enum values, because each result's ruleIndex is
        // that value used as a position in this array.
        for (int i = 0; i < RULE_COUNT; i++) {
            const LintRule& r = lint_rule(LintRuleId(i));
            rules.push_back({{"id", r.id}, {"name", r.name},
                             {"shortDescription", {{"text", r.summary}}},
                             {"help", {{"text", std::string("See ") + r.id + " in RULES of ddpapply(1)."}}},
                             {"defaultConfiguration", {{"level", sarif_level(r.severity)}}}});
        }
        Json results = Json::array();
        for (const LintFinding* f = findings->head; f; f = f->next) {
            Json region = {{"startLine", f->line}, {"startColumn", f->column}};
            Json location = {{"physicalLocation",
                              {{"artifactLocation", {{"uri", package_uri(f->file, source_dir)}, {"uriBaseId", "PACKAGE"}}},
                               {"region", region}}}};
            // The drive path is kept as a property beside the encoded relative URI, so the
            // spelling the host uses is not lost.
            results.push_back({{"ruleId", lint_rule(f->rule).id}, {"ruleIndex", int(f->rule)},
                               {"level", sarif_level(f->severity)}, {"message", {{"text", f->message}}},
                               {"locations", Json::array({location})},
                               {"properties", {{"drivePath", f->file}}}});
        }
        // PACKAGE is the base that each result's uriBaseId names. It carries only a description
        // and no URI, so a reader of the log has to supply the place itself.
        Json run = {{"tool", {{"driver", {{"name", "ddpapply"}, {"version", DDP_VERSION}, {"rules", rules}}}}},
                    {"originalUriBaseIds",
                     {{"PACKAGE", {{"description", {{"text", std::string("the package's directory, ") + source_dir}}}}}}},
                    {"results", results}};
        Json doc = {{"$schema", SARIF_SCHEMA}, {"version", "2.1.0"}, {"runs", Json::array({run})}};
        return write_json(doc, out);
    } catch (...) {
        return false;
    }
}
