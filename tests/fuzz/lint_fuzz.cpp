// The linter against the run, in this process, on a drive tree of its own:
// whatever the profiles hold, a lint changes nothing on any drive, leaves
// no descriptor open and the pool as it was, writes a JSON document whose
// findings lie inside the file; and it agrees with a real run over the same
// profiles: a profile with an error of the content rules fails the run,
// and one without never fails it with RC_PROFILE_CONTENT.
//
// Input: as the run target's (P.DDP, Q.DDP, CONFIG.SYS, ABIOS.SYS, options;
// 'j' code page 932, 'k' 949, 'd' target C:\DRV).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "fuzz_run.h"
#include "fuzz_support.h"
#include "host/host_drives.h"
#include "lint/lint.h"
#include "pool/pool.h"
#include "run/run_state.h"

namespace {

std::string g_root;
std::string g_a;
std::string g_c;
uint32_t g_fresh_pool = 0;

// The rules whose errors are failures of the pass's reading (668).
const std::set<std::string> CONTENT_RULES = {"DDP001", "DDP002", "DDP003", "DDP004",
                                             "DDP007", "DDP009", "DDP011"};

// The lint's JSON document, as --lint --format=json writes it.
std::string lint(const char* target, int* status)
{
    g_run = RunState{};
    char* args[] = {const_cast<char*>("ddpapply"), const_cast<char*>("A:\\"), const_cast<char*>(target), nullptr};
    FUZZ_CHECK(initialise_run() && resolve_directories(3, args), "the run state cannot be made");
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    FUZZ_CHECK(out != nullptr, "no memory stream");
    LintOptions options = {g_run.source_dir, g_run.target_dir, LINT_JSON, false, true};
    *status = lint_package(&options, out);
    fclose(out);
    // As --lint ends: the drives go, their descriptors with them.
    host_release_drives();
    std::string doc(text, length);
    free(text);
    return doc;
}

size_t physical_lines(const std::string& bytes)
{
    size_t lines = 1;
    for (char c : bytes)
        lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = fuzz_temp_root("lint");
    g_a = g_root + "/a";
    g_c = g_root + "/c";
    fuzz_mkdirs(g_a + "/DRV");
    fuzz_mkdirs(g_c + "/QAL/INSTALL");
    fuzz_mkdirs(g_root + "/root");
    fuzz_write(g_a + "/X.SYS", "x driver");
    fuzz_write(g_a + "/DRV/Y.SYS", "y driver");
    fuzz_write(g_a + "/CHK.EXE", "not a program");   // never executable
    setenv("DDP_DRIVE_A", g_a.c_str(), 1);
    setenv("DDP_DRIVE_C", g_c.c_str(), 1);
    setenv("DDP_ROOT", (g_root + "/root").c_str(), 1);
    for (const char* name : {"DDP_LOG", "DDP_LIBPATH", "DDP_BOOT_DRIVE", "DDP_REPORT", "DDP_CHECK_TIMEOUT",
                             "TARGETDRIVE", "TARGETDRV", "DDP_JOURNAL", "DDP_DRY_RUN"})
        unsetenv(name);
    fuzz_write(g_a + "/P.DDP", ":TITLE\r\n");
    int status = 0;
    lint("C:\\", &status);
    fuzz_release_run_strings();
    g_fresh_pool = pool_free_bytes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzPassInput in = fuzz_pass_input(data, size);
    const std::string& options = in.options();
    auto option = [&](char c) { return options.find(c) != std::string::npos; };
    fuzz_put_pass_input(in, g_a, g_c);
    fuzz_mkdirs(g_c + "/DRV");
    fuzz_use_code_page(options);
    const char* target = option('d') ? "C:\\DRV" : "C:\\";

    std::map<std::string, std::string> package = fuzz_tree(g_a);
    std::map<std::string, std::string> tree = fuzz_tree(g_c);
    const size_t descriptors = fuzz_open_descriptors();
    int status = 0;
    std::string text = lint(target, &status);
    FUZZ_CHECK(status == LINT_EXIT_CLEAN || status == LINT_EXIT_FINDINGS, "an exit status no lint gives");
    FUZZ_CHECK(g_run.profile_handle == HOST_NO_FILE && g_run.column_map == nullptr, "the reader is left set");
    FUZZ_CHECK(!g_run.statements.head, "statements are left in the list");
    FUZZ_CHECK(fuzz_open_descriptors() == descriptors, "a descriptor is left open");
    FUZZ_CHECK(fuzz_tree(g_a) == package && fuzz_tree(g_c) == tree, "a lint changed a drive");
    fuzz_release_run_strings();
    FUZZ_CHECK(pool_check() && pool_free_bytes() == g_fresh_pool, "the pool is not back to its size");

    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.contains("findings"), "the lint wrote no JSON document");
    std::map<std::string, bool> content_error;   // by drive path
    bool any_error = false;
    for (const nlohmann::json& f : doc["findings"]) {
        std::string file = f.value("file", "");
        unsigned line = f.value("line", 0u);
        FUZZ_CHECK(line >= 1 && f.value("column", 0u) >= 1, "a finding before the first line or column");
        const std::string& bytes = file == "A:\\P.DDP" ? in.parts[0] : in.parts[1];
        if (file == "A:\\P.DDP" || file == "A:\\Q.DDP")
            FUZZ_CHECK(line <= physical_lines(bytes), "a finding past the file's last line");
        bool error = f.value("severity", "") == "error";
        any_error = any_error || error;
        if (error && CONTENT_RULES.count(f.value("rule", "")))
            content_error[file] = true;
    }
    FUZZ_CHECK((status == LINT_EXIT_FINDINGS) == any_error, "the exit status does not say whether there was an error");

    // The run over the same profiles, its outcome per profile from its report.
    std::string report = g_root + "/report.json";
    fuzz_run({"--report", report, "A:\\", target});
    nlohmann::json r = nlohmann::json::parse(fuzz_read(report), nullptr, false);
    FUZZ_CHECK(!r.is_discarded(), "the run wrote no report");
    for (const nlohmann::json& p : r["profiles"]) {
        if (!p["result"].is_object())
            continue;   // not processed
        unsigned code = p["result"].value("code", 0u);
        std::string path = p.value("path", "");
        if (content_error.count(path))
            FUZZ_CHECK(code != 0, "the lint found an error the run does not fail at");
        else
            FUZZ_CHECK(code != 668, "the run fails a profile at its content where the lint found no error");
    }
    fuzz_release_run_strings();
    return 0;
}
