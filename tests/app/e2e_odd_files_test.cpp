// Files the program writes the end of, when they are odd: past 32 bits, or
// with a mode and owner of their own. Through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/e2e_tree.h"

namespace {

const off_t HUGE_SIZE = off_t(5) << 30;   // sparse: takes no room

// Makes host_path a sparse file of HUGE_SIZE bytes that begins with head.
bool make_huge(const std::string& host_path, const std::string& head)
{
    write_file(host_path, head);
    return truncate(host_path.c_str(), HUGE_SIZE) == 0;
}

off_t size_of(const std::string& host_path)
{
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string head_of(const std::string& host_path, size_t count)
{
    std::string bytes(count, '\0');
    FILE* f = fopen(host_path.c_str(), "rb");
    if (!f)
        return "";
    bytes.resize(fread(&bytes[0], 1, count, f));
    fclose(f);
    return bytes;
}

blkcnt_t blocks_of(const std::string& host_path)
{
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

}  // namespace

TEST(E2eOddFiles, FilesPast32BitsAreNeverWrittenInTheMiddle)
{
    // Each file whose end is written to: the size a 32-bit query gave would
    // put the new line inside the file, at byte 4,294,967,295.
    const struct {
        const char* name;
        const char* file;      // below C:
        const char* profile;
        const char* reason;
    } cases[] = {
        {"ABIOS.SYS patch", "QAL/ABIOS.SYS", ":ABIOS_PATCH\r\nPATCH A\r\n",
         "ddpapply: C:\\QAL\\ABIOS.SYS: larger than 4 GiB, nothing written (223)"},
        {"ABIOS.SYS insert", "QAL/ABIOS.SYS", ":ABIOS_SYSTEM\r\nSYSTEM A\r\n",
         "ddpapply: C:\\QAL\\ABIOS.SYS: larger than 4 GiB, nothing written (223)"},
        {"CONFIG.SYS", "CONFIG.SYS", ":CONFIG\r\nSET NEW=1\r\n",
         "ddpapply: C:\\CONFIG.SYS: larger than 4 GiB, nothing written (223)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTree t;
        const std::string file = t.c + "/" + c.file;
        if (!make_huge(file, "OLD\r\n"))
            GTEST_SKIP() << "no sparse file of that size here";
        const blkcnt_t blocks = blocks_of(file);
        write_file(t.a + "/P.DDP", c.profile);
        ProgramResult r = t.run();
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(size_of(file), HUGE_SIZE);
        EXPECT_EQ(blocks_of(file), blocks);
        EXPECT_EQ(head_of(file, 5), "OLD\r\n");
        EXPECT_EQ(t.log_count(c.reason), 1u);
        // No temporary file beside it.
        for (const std::string& name : list_dir(file.substr(0, file.rfind('/'))))
            EXPECT_NE(name[0], '.') << name;
    }
}

TEST(E2eOddFiles, AbiosInsertKeepsModeAndOwner)
{
    E2eTree t;
    const std::string abios = t.c + "/QAL/ABIOS.SYS";
    write_file(abios, "OLD\r\n");
    ASSERT_EQ(chmod(abios.c_str(), 0640), 0);
    bool owned = getuid() == 0 && chown(abios.c_str(), 1000, 1000) == 0;
    write_file(t.a + "/P.DDP", ":ABIOS_SYSTEM\r\nSYSTEM A\r\n");
    ProgramResult r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.abios(), "SYSTEM A\r\nOLD\r\n");
    struct stat st;
    ASSERT_EQ(stat(abios.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (owned) {
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_gid, 1000u);
    }
}
