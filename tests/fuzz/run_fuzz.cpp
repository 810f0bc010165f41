// One whole run of the program, in this process, on a drive tree of its
// own: whatever the profiles, CONFIG.SYS and ABIOS.SYS hold, nothing
// outside the drives changes, the package stays as it is, CONFIG.SYS and
// ABIOS.SYS hold only whole lines behind what they held, no descriptor and
// no temporary file is left, and the pool, its run-long strings given
// back, is back to its size.
//
// Input: parts split at "\n====\n": P.DDP, Q.DDP, CONFIG.SYS (none when
// the part is missing), ABIOS.SYS (none when missing), and options: 'j'
// code page 932, 'k' 949, 'd' target C:\DRV, 'n' name P.DDP on the
// command line, 'e' TARGETDRIVE=C:.
#include <cstdint>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "app/startup.h"
#include "fuzz_run.h"
#include "fuzz_support.h"
#include "pool/pool.h"

namespace {

std::string g_root;     // the tree: a/ (A:), c/ (C:), outside/, root/ (DDP_ROOT)
std::string g_a;
std::string g_c;
std::map<std::string, std::string> g_outside;
std::map<std::string, std::string> g_package;
uint32_t g_fresh_pool = 0;

void put_package()
{
    fuzz_mkdirs(g_a + "/DRV");
    fuzz_write(g_a + "/X.SYS", "x driver");
    fuzz_write(g_a + "/DRV/Y.SYS", "y driver");
    fuzz_write(g_a + "/SCSI.SYS", "scsi driver");
    fuzz_write(g_a + "/OPTICAL.SYS", "optical driver");
    std::string big;
    for (int i = 0; i < 700; i++)
        big += "big driver block ";
    fuzz_write(g_a + "/BIG.SYS", big);
    fuzz_write(g_a + "/CHK.EXE", "not a program");   // never executable
}

// The package without its profiles, which each input writes.
std::map<std::string, std::string> package_now()
{
    std::map<std::string, std::string> t = fuzz_tree(g_a);
    t.erase("/P.DDP");
    t.erase("/Q.DDP");
    return t;
}

std::map<std::string, std::string> outside_now()
{
    std::map<std::string, std::string> t = fuzz_tree(g_root);
    for (auto it = t.begin(); it != t.end();) {
        if (it->first.compare(0, 3, "/a/") == 0 || it->first.compare(0, 3, "/c/") == 0)
            it = t.erase(it);
        else
            ++it;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = fuzz_temp_root("run");
    g_a = g_root + "/a";
    g_c = g_root + "/c";
    fuzz_mkdirs(g_a);
    fuzz_mkdirs(g_c + "/QAL/INSTALL");
    fuzz_mkdirs(g_root + "/root");
    fuzz_mkdirs(g_root + "/outside");
    fuzz_write(g_root + "/outside/SENT.SYS", "sentinel");
    fuzz_write(g_root + "/X.SYS", "beside the drives");
    put_package();
    setenv("DDP_DRIVE_A", g_a.c_str(), 1);
    setenv("DDP_DRIVE_C", g_c.c_str(), 1);
    setenv("DDP_ROOT", (g_root + "/root").c_str(), 1);
    unsetenv("DDP_LOG");
    unsetenv("DDP_LIBPATH");
    unsetenv("DDP_BOOT_DRIVE");
    unsetenv("DDP_REPORT");
    unsetenv("DDP_CHECK_TIMEOUT");
    unsetenv("TARGETDRIVE");
    unsetenv("TARGETDRV");
    g_outside = outside_now();
    g_package = package_now();
    // A run that does nothing opens what every run keeps open (the drives'
    // roots, so the count of descriptors holds), and shows the size of a
    // pool with nothing taken.
    fuzz_write(g_a + "/P.DDP", ":TITLE\r\n");
    fuzz_run({"A:\\", "C:\\"});
    fuzz_release_run_strings();
    g_fresh_pool = pool_free_bytes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzPassInput in = fuzz_pass_input(data, size);
    const std::string& options = in.options();
    auto option = [&](char c) { return options.find(c) != std::string::npos; };

    // A fresh C:, the profiles on A:.
    fuzz_put_pass_input(in, g_a, g_c);
    fuzz_mkdirs(g_c + "/DRV");
    fuzz_use_code_page(options);
    if (option('e'))
        setenv("TARGETDRIVE", "C:", 1);
    else
        unsetenv("TARGETDRIVE");
    std::vector<std::string> args = {"A:\\", option('d') ? "C:\\DRV" : "C:\\"};
    if (option('n'))
        args.push_back("P.DDP");

    // Counted here: libFuzzer opens descriptors of its own along the way.
    const size_t descriptors = fuzz_open_descriptors();
    int status = fuzz_run(args);

    FUZZ_CHECK(status == 0 || status == 2 || status == 3 || status == 4, "an exit status no run gives");
    FUZZ_CHECK(!g_run.files.head && !g_run.statements.head, "collected entries are left");
    FUZZ_CHECK(g_run.profile_handle == HOST_NO_FILE, "the profile is left open");
    if (fuzz_open_descriptors() != descriptors)
        fuzz_show_descriptors();
    FUZZ_CHECK(fuzz_open_descriptors() == descriptors, "a descriptor is left open");
    FUZZ_CHECK(outside_now() == g_outside, "something outside the drives changed");
    FUZZ_CHECK(package_now() == g_package, "the package changed");

    fuzz_check_config(g_c + "/CONFIG.SYS", in.has_config, in.parts[2], g_run.dbcs_lead);
    fuzz_check_abios(g_c + "/QAL/ABIOS.SYS", in.has_abios, in.parts[3], g_run.dbcs_lead);
    fuzz_check_no_temporaries(g_a);
    fuzz_check_no_temporaries(g_c);

    fuzz_release_run_strings();
    FUZZ_CHECK(pool_check(), "the pool's bookkeeping is broken");
    FUZZ_CHECK(pool_free_bytes() == g_fresh_pool, "the pool is not back to its size");
    return 0;
}
