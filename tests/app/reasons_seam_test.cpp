// Reasons for failures Linux does not produce on demand (a full disk, a
// short write), through the host's failure seam, in process.
#include <gtest/gtest.h>

#include "run/run_state.h"
#include "host/host_seam.h"
#include "install/file_installer.h"
#include "install/file_list.h"
#include "support/test_env.h"
#include "sysconfig/config_sys.h"
#include "sysconfig/statement_list.h"

namespace {

struct SeamTree : PackageDrives {
    SeamTree()
    {
        // As the pass has it while it reads line 7 of a profile.
        g_run.reading_path = "A:\\NET.DDP";
        g_run.line_number = 7;
    }
    ~SeamTree()
    {
        host_seam_clear();
        unsetenv("DDP_LOG");
    }
    // Index of the line, or the count of lines when it is not there.
    size_t find(const std::string& line) const
    {
        std::vector<std::string> lines = read_lines(log);
        size_t i = 0;
        while (i < lines.size() && lines[i] != line)
            i++;
        return i;
    }
};

}  // namespace

TEST(ReasonsSeam, CopyOntoAFullDisk)
{
    SeamTree t;
    write_file(t.a + "/NET.SYS", "net");
    ASSERT_EQ(add_file("NET.SYS NET.SYS"), RC_OK);
    host_seam_fail(HOST_SEAM_COPY, 0, HOST_DISK_FULL);
    EXPECT_EQ(commit_files(true), RC_WRITE_FAILED);
    size_t reason = t.find("ddpapply: A:\\NET.DDP:7: C:\\NET.SYS cannot be written: disk full (112)");
    size_t message = t.find("Error 112: A:\\NET.SYS not copied");
    ASSERT_LT(message, read_lines(t.log).size()) << read_file(t.log);
    EXPECT_EQ(reason + 1, message) << read_file(t.log);
}

TEST(ReasonsSeam, CONFIGSYSWritesThatFail)
{
    struct Case {
        const char* name;
        bool short_write;
        HostCode code;
        const char* reason;
    } cases[] = {
        {"disk full", false, HOST_DISK_FULL,
         "ddpapply: A:\\NET.DDP:7: FILES=40 cannot be written to C:\\CONFIG.SYS: disk full (112)"},
        {"write fault", false, HOST_WRITE_FAULT,
         "ddpapply: A:\\NET.DDP:7: FILES=40 cannot be written to C:\\CONFIG.SYS: write fault (29)"},
        {"short write", true, 0,
         "ddpapply: A:\\NET.DDP:7: FILES=40 cannot be written to C:\\CONFIG.SYS: the write fell short, disk "
         "full (112)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeamTree t;
        write_file(t.c + "/CONFIG.SYS", "FILES=20\r\n");
        ASSERT_EQ(add_statement("FILES=40"), RC_OK);
        if (k.short_write)
            host_seam_short_write(0, 3);
        else
            host_seam_fail(HOST_SEAM_WRITE, 0, k.code);
        EXPECT_NE(commit_config(true), RC_OK);
        EXPECT_EQ(read_file(t.c + "/CONFIG.SYS"), "FILES=20\r\n");
        EXPECT_LT(t.find(k.reason), read_lines(t.log).size()) << read_file(t.log);
    }
}
