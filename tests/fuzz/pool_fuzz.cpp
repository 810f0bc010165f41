// The passes with a small pool: after the start, the pool is eaten down to
// a few bytes, so that the profiles meet its out-of-memory paths at every
// step. Whatever they hold, the passes give back every block they took,
// the pool's bookkeeping holds, nothing stays collected or open, and
// CONFIG.SYS and ABIOS.SYS hold only whole lines.
//
// Input: as for the run target (P.DDP, Q.DDP, CONFIG.SYS, ABIOS.SYS and
// options, split at "\n====\n"); the options' first two bytes say how many
// bytes of the pool are left (little-endian), a 'j' sets code page 932.
#include <cstdint>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "app/startup.h"
#include "fuzz_support.h"
#include "pool/pool.h"

namespace {

std::string g_a;
std::string g_c;

char* arg(const char* text) { return const_cast<char*>(text); }

// Takes blocks until no more than leave bytes are free.
std::vector<void*> squeeze_pool(uint32_t leave)
{
    std::vector<void*> taken;
    for (uint32_t size = 1u << 16; size > 0; size /= 2)
        while (pool_free_bytes() >= leave + size + 16) {
            void* block = pool_alloc(size);
            if (!block)
                break;
            taken.push_back(block);
        }
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string root = fuzz_temp_root("pool");
    g_a = root + "/a";
    g_c = root + "/c";
    fuzz_mkdirs(g_a + "/DRV");
    fuzz_mkdirs(g_c);
    fuzz_mkdirs(root + "/root");
    fuzz_write(g_a + "/X.SYS", "x driver");
    fuzz_write(g_a + "/DRV/Y.SYS", "y driver");
    fuzz_write(g_a + "/SCSI.SYS", "scsi driver");
    setenv("DDP_DRIVE_A", g_a.c_str(), 1);
    setenv("DDP_DRIVE_C", g_c.c_str(), 1);
    setenv("DDP_ROOT", (root + "/root").c_str(), 1);
    for (const char* name : {"DDP_LOG", "DDP_LIBPATH", "DDP_BOOT_DRIVE", "DDP_REPORT", "DDP_CHECK_TIMEOUT",
                             "TARGETDRIVE", "TARGETDRV"})
        unsetenv(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzPassInput in = fuzz_pass_input(data, size);
    const std::string& options = in.options();
    uint32_t leave = 0;
    if (options.size() >= 2)
        leave = uint8_t(options[0]) | uint32_t(uint8_t(options[1])) << 8;
    if (options.find('j') != std::string::npos)
        setenv("DDP_CODEPAGE", "932", 1);
    else
        unsetenv("DDP_CODEPAGE");

    fuzz_put_pass_input(in, g_a, g_c);

    // The start as the program makes it, then the profiles with what is left.
    g_run = RunState{};
    char* argv[] = {arg("ddpapply"), arg("A:\\"), arg("C:\\"), nullptr};
    FUZZ_CHECK(initialise_run() && resolve_directories(3, argv), "the start failed");
    check_directories();
    FUZZ_CHECK(build_requested_names(3, argv), "the start failed");
    catalogue_source();
    select_profiles();
    apply_presence_rule();
    std::vector<void*> taken = squeeze_pool(leave);
    const uint32_t free_before = pool_free_bytes();
    const size_t descriptors = fuzz_open_descriptors();

    run_profiles();

    FUZZ_CHECK(pool_check(), "the pool's bookkeeping is broken");
    FUZZ_CHECK(pool_free_bytes() == free_before, "a pass kept a pool block");
    FUZZ_CHECK(!g_run.files.head && !g_run.statements.head, "collected entries are left");
    FUZZ_CHECK(g_run.profile_handle == HOST_NO_FILE, "the profile is left open");
    FUZZ_CHECK(fuzz_open_descriptors() == descriptors, "a descriptor is left open");
    fuzz_check_config(g_c + "/CONFIG.SYS", in.has_config, in.parts[2], g_run.dbcs_lead);
    fuzz_check_abios(g_c + "/QAL/ABIOS.SYS", in.has_abios, in.parts[3], g_run.dbcs_lead);
    fuzz_check_no_temporaries(g_c);
    for (void* block : taken)
        pool_free(block);
    return 0;
}
