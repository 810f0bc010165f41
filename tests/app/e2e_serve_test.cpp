// Check programs read the drives through the run that started them
// (ddpapply --cat, --ls over DDP_SERVE_FD): on a directory and on an
// image, in a real run and in check mode, they see the drives as the run
// does, with what earlier profiles of the same run installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fat_images.h"
#include "support/test_env.h"
#include "support/vm_disks.h"

namespace {

enum Backend { DIRECTORY, IMAGE, VM_DISK };

const char* backend_name(Backend b)
{
    return b == DIRECTORY ? "directory" : b == IMAGE ? "FAT16 image" : "qcow2 VM disk";
}

// The package on A: (a directory), drive C: a directory, or an image made
// from the same tree by mkfs.fat and mcopy, or that image as a qcow2 disk.
struct ServeRun {
    TempDir t;
    Backend backend;
    std::string a = t.sub("a");
    std::string tree = t.sub("c");
    std::string image = t.sub("c.img");
    std::string log = t.sub("log");

    explicit ServeRun(Backend b) : backend(b)
    {
        make_dirs(a);
        make_dirs(tree + "/QAL/INSTALL");
        make_dirs(t.sub("root"));
        make_dirs(t.sub("tmp"));
        write_file(tree + "/CONFIG.SYS", "REM\r\n");
    }
    std::string disk = t.sub("c.qcow2");
    // Once the tree holds what the test wants: the image is made from it.
    bool seal() const
    {
        if (backend == DIRECTORY)
            return true;
        return image_from_tree(image, tree) && (backend == IMAGE || raw_to_vm(image, vm_format("qcow2"), disk));
    }
    const std::string& c_map() const { return backend == DIRECTORY ? tree : backend == IMAGE ? image : disk; }

    std::vector<std::string> env() const
    {
        return {"DDP_DRIVE_A=" + a, "DDP_DRIVE_C=" + c_map(),
                "DDP_ROOT=" + t.sub("root"), "DDP_LOG=" + log, "TMPDIR=" + t.sub("tmp"),
                "SEEN=" + t.sub("seen")};
    }
    ProgramResult run(bool check) const
    {
        std::vector<std::string> args = {"A:\\", "C:\\"};
        if (check)
            args.insert(args.begin(), "-n");
        return run_ddpapply(args, env());
    }
    // The bytes of a file of C: as the drive holds them; "<absent>" when
    // it has none.
    std::string c_file(const std::string& path) const
    {
        if (backend == DIRECTORY)
            return file_exists(tree + path) ? read_file(tree + path) : "<absent>";
        if (backend == VM_DISK && !vm_to_raw(disk, vm_format("qcow2"), image))
            return "<no raw copy>";
        ProgramResult r = mtype(image, path);
        return r.status == 0 ? r.out : "<absent>";
    }
    // The state of the whole drive, to show that check mode changed nothing.
    std::string c_state() const
    {
        if (backend != DIRECTORY)
            return read_file(c_map());
        return shell("cd " + sh_quote(tree) + " && find . | sort && cat CONFIG.SYS").out;
    }
    void script(const std::string& name, const std::string& body) const
    {
        write_file(a + "/" + name, "#!/bin/sh\n" + body);
        chmod((a + "/" + name).c_str(), 0755);
    }
};

}  // namespace

// The first profile installs C:\DATA\MARK.TXT; the second profile's check
// program reads it back and lists its directory, and only then lets its
// package apply. Same outcome on every backend, with and without -n.
TEST(E2eServe, ACheckProgramSeesWhatAnEarlierProfileOfTheRunInstalled)
{
    REQUIRE_FAT_TOOLS();
    for (Backend backend : {DIRECTORY, IMAGE, VM_DISK}) {
        if (backend == VM_DISK && !qemu_tools_present()) {
            printf("skipped the VM disk: needs qemu-img and qemu-nbd (qemu-utils, see .ci/packages)\n");
            continue;
        }
        for (bool check : {false, true}) {
            SCOPED_TRACE(std::string(backend_name(backend)) + (check ? ", check mode" : ", real run"));
            ServeRun r(backend);
            ASSERT_TRUE(r.seal());
            write_file(r.a + "/MARK.TXT", "mark 1\r\n");
            write_file(r.a + "/OK.TXT", "ok");
            write_file(r.a + "/P1.DDP", ":PRESENCECHECK\r\nYES.SH\r\n:FILES\r\nMARK.TXT \\DATA\\MARK.TXT\r\n");
            write_file(r.a + "/P2.DDP", ":PRESENCECHECK\r\nREAD.SH\r\n:FILES\r\nOK.TXT \\OK.TXT\r\n");
            r.script("YES.SH", "exit 0\n");
            r.script("READ.SH",
                     "\"$DDP_PROGRAM\" --cat 'C:\\DATA\\MARK.TXT' > \"$SEEN.cat\"; echo \"cat $?\" > \"$SEEN\"\n"
                     "\"$DDP_PROGRAM\" --ls 'C:\\DATA' >> \"$SEEN\"; echo \"ls $?\" >> \"$SEEN\"\n"
                     "grep -q 'mark 1' \"$SEEN.cat\"\n");
            std::string before = r.c_state();
            ProgramResult run = r.run(check);
            EXPECT_EQ(run.status, 0) << run.err << read_file(r.log);
            EXPECT_EQ(read_file(r.t.sub("seen")), "cat 0\nMARK.TXT\nls 0\n");
            EXPECT_EQ(read_file(r.t.sub("seen.cat")), "mark 1\r\n");
            if (check) {
                EXPECT_TRUE(r.c_state() == before) << "check mode changed the drive";
            } else {
                EXPECT_EQ(r.c_file("/DATA/MARK.TXT"), "mark 1\r\n");
                EXPECT_EQ(r.c_file("/OK.TXT"), "ok");
            }
            if (backend != DIRECTORY) {
                EXPECT_EQ(fsck_volume(r.image).status, 0);
            }
        }
    }
}

// What the client answers, the same on both backends: its exit status
// (0 answered, 2 nothing at that path, 1 anything else), its output and
// the reason it gives.
TEST(E2eServe, ClientAnswersTheSameOnEveryBackend)
{
    REQUIRE_FAT_TOOLS();
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 7919) >> 5);
    const struct Ask {
        const char* option;
        std::string path;
        int status;
        std::string out;
        std::string err;
    } asks[] = {
        {"--cat", "C:\\DATA\\MARK.TXT", 0, "mark 1\r\n", ""},
        {"--cat", "c:/data/mark.txt", 0, "mark 1\r\n", ""},
        {"--cat", "C:\\BIG.BIN", 0, big, ""},                        // more than one 64 KiB frame
        {"--cat", "C:\\EMPTY\\..\\..\\..\\DATA\\MARK.TXT", 0, "mark 1\r\n", ""},   // never above the root
        {"--cat", "C:\\NOPE.TXT", 2, "", "ddpapply: C:\\NOPE.TXT: not found (2)\n"},
        {"--cat", "C:\\NODIR\\X.TXT", 2, "", "ddpapply: C:\\NODIR\\X.TXT: path not found (3)\n"},
        {"--cat", "C:\\DATA", 1, "", "ddpapply: C:\\DATA: access denied (5)\n"},
        {"--cat", "Q:\\X.TXT", 1, "", "ddpapply: Q:\\X.TXT: drive not mapped (15)\n"},
        {"--cat", "C:\\" + std::string(257, 'A'), 1, "",
         "ddpapply: C:\\" + std::string(257, 'A') + ": not a path of 1 to 259 characters\n"},
        {"--ls", "C:\\", 0, "BIG.BIN\nCONFIG.SYS\nDATA\\\nEMPTY\\\nQAL\\\n", ""},
        {"--ls", "C:\\DATA\\", 0, "MARK.TXT\n", ""},
        {"--ls", "C:\\EMPTY", 0, "", ""},
        {"--ls", "C:\\NODIR", 2, "", "ddpapply: C:\\NODIR: path not found (3)\n"},
        {"--ls", "C:\\CONFIG.SYS", 2, "", "ddpapply: C:\\CONFIG.SYS: path not found (3)\n"},
    };
    for (Backend backend : {DIRECTORY, IMAGE}) {
        SCOPED_TRACE(backend_name(backend));
        ServeRun r(backend);
        write_file(r.tree + "/DATA/MARK.TXT", "mark 1\r\n");
        write_file(r.tree + "/BIG.BIN", big);
        make_dirs(r.tree + "/EMPTY");
        ASSERT_TRUE(r.seal());
        write_file(r.a + "/P.DDP", ":PRESENCECHECK\r\nASK.SH\r\n");
        std::string body;
        for (size_t i = 0; i < sizeof asks / sizeof asks[0]; i++) {
            std::string n = "\"$SEEN." + std::to_string(i);
            body += "\"$DDP_PROGRAM\" " + std::string(asks[i].option) + " " + sh_quote(asks[i].path) + " > " + n +
                    ".out\" 2> " + n + ".err\"; echo $? > " + n + ".status\"\n";
        }
        r.script("ASK.SH", body + "exit 1\n");
        ProgramResult run = r.run(false);
        EXPECT_EQ(run.status, 4) << run.err;
        for (size_t i = 0; i < sizeof asks / sizeof asks[0]; i++) {
            const Ask& k = asks[i];
            SCOPED_TRACE(std::string(k.option) + " " + k.path);
            std::string seen = r.t.sub("seen." + std::to_string(i));
            EXPECT_EQ(read_file(seen + ".status"), std::to_string(k.status) + "\n");
            EXPECT_TRUE(read_file(seen + ".out") == k.out) << read_file(seen + ".out").substr(0, 200);
            EXPECT_EQ(read_file(seen + ".err"), k.err);
        }
    }
}

// Requests a careless or hostile client sends by hand: the service answers
// what it can, refuses the rest, and a reader that never reads, or a
// program that leaves a reader behind, never holds up the run.
TEST(E2eServe, MalformedRequestsAndAbandonedAnswersNeverHoldUpTheRun)
{
    ServeRun r(DIRECTORY);
    write_file(r.tree + "/BIG.BIN", std::string(3 << 20, 'b'));
    write_file(r.a + "/P.DDP", ":PRESENCECHECK\r\nPROBE\r\n");
    write_file(r.a + "/PROBE", read_file(serve_probe_program()));
    chmod((r.a + "/PROBE").c_str(), 0755);
    std::vector<std::string> env = r.env();
    env.push_back("PROBE_OUT=" + r.t.sub("probe"));
    ProgramResult run = run_ddpapply({"A:\\", "C:\\"}, env);
    EXPECT_EQ(run.status, 0) << run.err << read_file(r.log);
    EXPECT_EQ(read_file(r.t.sub("probe")),
              "no-socket then cat: D 3145728 Z 0\n"
              "bad-magic: Z 87\n"
              "bad-op: Z 87\n"
              "no path: Z 87\n"
              "path of 260: Z 87\n"
              "two-sockets: D 3145728 Z 0, second closed\n"
              "unread: sent\n");
}

// Outside a check program there is nobody to ask; a command line that
// mixes the client with a run is a usage error.
TEST(E2eServe, ClientWithoutARunOrWithOtherArguments)
{
    TempDir t;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err_part;
    } cases[] = {
        {{"--cat", "C:\\X"}, {}, 1, "ddpapply: C:\\X: no run to ask: DDP_SERVE_FD names none"},
        {{"--ls", "C:\\"}, {"DDP_SERVE_FD=0"}, 1, "no run to ask"},
        {{"--ls", "C:\\"}, {"DDP_SERVE_FD=3x"}, 1, "no run to ask"},
        {{"-q", "--cat", "C:\\X"}, {}, 1, ""},
        {{"--cat", "C:\\X", "--ls", "C:\\"}, {}, 64, "--cat PATH and --ls DIR go alone"},
        {{"--cat", "C:\\X", "A:\\"}, {}, 64, "--cat PATH and --ls DIR go alone"},
        {{"--cat"}, {}, 64, "option '--cat' needs PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ProgramResult r = run_ddpapply(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}
