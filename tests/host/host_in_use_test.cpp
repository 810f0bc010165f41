// The in-use replacement never leaves the module's name empty, and the old
// module stays reachable under the backup name; a process that holds it
// keeps reading its old bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/host_files.h"
#include "host/host_test_util.h"

TEST(HostInUse, AStatLoopNeverMissesTheTarget)
{
    // Another process looks at the module's name as fast as it can while it
    // is replaced 200 times; before, the name was gone between the two
    // renames (tens of thousands of misses).
    TestDrive d;
    make_dirs(d.c + "/QAL/INSTALL");
    write_file(d.c + "/QAL.DMD", "module 0");
    const std::string target = d.c + "/QAL.DMD";
    int ready[2];
    int result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(result[0]);
        long misses = 0;
        long looks = 0;
        struct stat st;
        if (write(ready[1], "r", 1) != 1)
            _exit(2);
        // Until the parent leaves a stop file (or is gone).
        const std::string stop = target + ".stop";
        for (;;) {
            if (stat(target.c_str(), &st) != 0)
                misses++;
            if (++looks % 256 == 0 && (access(stop.c_str(), F_OK) == 0 || getppid() == 1))
                break;
        }
        std::string answer = std::to_string(misses) + " " + std::to_string(looks);
        if (write(result[1], answer.data(), answer.size()) < 0)
            _exit(3);
        _exit(0);
    }
    close(ready[1]);
    close(result[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // One holder of the old module all along, as a loaded driver would be.
    int holder = open(target.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    for (int i = 1; i <= 200; i++) {
        write_file(d.c + "/NEW.DMD", "module " + std::to_string(i));
        ASSERT_EQ(host_replace_module("C:\\QAL.DMD", "C:\\NEW.DMD", "C:\\QAL\\INSTALL\\WBT$AKB"), HOST_OK) << i;
        // The old module is reachable under the backup name.
        ASSERT_EQ(read_file(d.c + "/QAL/INSTALL/WBT$AKB"), "module " + std::to_string(i - 1));
    }
    write_file(target + ".stop", "");
    char answer[64] = {};
    ssize_t n = read(result[0], answer, sizeof answer - 1);
    ASSERT_GT(n, 0);
    int status = 0;
    waitpid(child, &status, 0);
    long misses = -1;
    long looks = 0;
    sscanf(answer, "%ld %ld", &misses, &looks);
    EXPECT_EQ(misses, 0) << "in " << looks << " looks";
    EXPECT_GT(looks, 200);
    EXPECT_EQ(read_file(target), "module 200");
    char old[16] = {};
    EXPECT_EQ(pread(holder, old, sizeof old - 1, 0), 8);
    EXPECT_STREQ(old, "module 0");
    close(holder);
    // No temporary name is left beside either.
    for (const std::string& name : list_dir(d.c))
        EXPECT_NE(name[0], '.') << name;
    for (const std::string& name : list_dir(d.c + "/QAL/INSTALL"))
        EXPECT_NE(name[0], '.') << name;
}
