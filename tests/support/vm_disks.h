// VM disks made and judged by qemu-img (qemu-utils), never by our code:
// a raw disk converted to each format, converted back to raw for mtools
// and fsck.fat, and `qemu-img check` where the format has a check.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "support/fat_images.h"

inline bool qemu_tools_present()
{
    static int present = -1;
    if (present < 0)
        present = shell("command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null").status == 0;
    return present == 1;
}
#define REQUIRE_QEMU_TOOLS()                                                          \
    do {                                                                              \
        REQUIRE_FAT_TOOLS();                                                          \
        if (!qemu_tools_present())                                                    \
            GTEST_SKIP() << "needs qemu-img and qemu-nbd (qemu-utils, see .ci/packages)"; \
    } while (0)

// One way a VM keeps its disk: qemu's name and qemu-img's options for it.
struct VmFormat {
    const char* what;
    const char* format;
    const char* options;
    bool checkable;                  // qemu-img check knows the format
};

// Every format the program writes. Each disk is called disk.img whatever
// it is: the format is known by its bytes, never by its name.
const VmFormat VM_FORMATS[] = {
    {"qcow2", "qcow2", "", true},
    {"VHD dynamic", "vpc", "-o subformat=dynamic", false},
    {"VHD fixed", "vpc", "-o subformat=fixed", false},
    {"VHDX dynamic", "vhdx", "", true},
    {"VHDX fixed", "vhdx", "-o subformat=fixed", true},
    {"VMDK monolithicSparse", "vmdk", "-o subformat=monolithicSparse", true},
    {"VMDK monolithicFlat", "vmdk", "-o subformat=monolithicFlat", true},
    {"VMDK twoGbMaxExtentSparse", "vmdk", "-o subformat=twoGbMaxExtentSparse", true},
    {"VMDK twoGbMaxExtentFlat", "vmdk", "-o subformat=twoGbMaxExtentFlat", true},
    {"VDI dynamic", "vdi", "", true},
    {"VDI fixed", "vdi", "-o static=on", true},
};

// The entry of the table called `what`.
inline const VmFormat& vm_format(const std::string& what)
{
    for (const VmFormat& f : VM_FORMATS)
        if (what == f.what)
            return f;
    abort();
}

inline bool raw_to_vm(const std::string& raw, const VmFormat& f, const std::string& out)
{
    return shell(std::string("qemu-img convert -f raw -O ") + f.format + " " + f.options + " " + sh_quote(raw) + " " +
                 sh_quote(out))
               .status == 0;
}

// shared: read it although a server of a run still has it open (-U).
inline bool vm_to_raw(const std::string& disk, const VmFormat& f, const std::string& raw, bool shared = false)
{
    return shell(std::string("qemu-img convert ") + (shared ? "-U " : "") + "-f " + f.format + " -O raw " +
                 sh_quote(disk) + " " + sh_quote(raw))
               .status == 0;
}

// qemu-img check: 0 clean; leaked clusters alone are allowed when asked
// (a killed server leaves them, harmless).
inline bool vm_check_ok(const std::string& disk, const VmFormat& f, bool leaks_allowed, std::string* out)
{
    if (!f.checkable)
        return true;
    ProgramResult r = shell(std::string("qemu-img check -f ") + f.format + " " + sh_quote(disk));
    *out = r.out;
    return r.status == 0 || (leaks_allowed && r.status == 3);
}

// The qemu-nbd serving the disk (its command line names it); 0 when none.
// writing: only a server that may write it (no -r).
inline pid_t server_on(const std::string& disk, bool writing = false)
{
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (proc && !found) {
        struct dirent* e = readdir(proc);
        if (!e)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.rfind("qemu-nbd", 0) == 0 && cmdline.find(disk) != std::string::npos &&
            (!writing || cmdline.find(std::string("\0-r\0", 4)) == std::string::npos))
            found = pid_t(atol(e->d_name));
    }
    if (proc)
        closedir(proc);
    return found;
}

inline bool server_left_on(const std::string& disk) { return server_on(disk) != 0; }

// Sets a VHD's disk type in both copies of its footer, checksums mended:
// qemu-img makes no differencing VHD, so the test makes one.
inline void set_vhd_type(const std::string& path, uint32_t type)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    for (off_t at : {off_t(0), off_t(st.st_size - 512)}) {
        uint8_t f[512];
        ASSERT_EQ(pread(fd, f, sizeof f, at), 512);
        ASSERT_EQ(memcmp(f, "conectix", 8), 0);
        f[60] = uint8_t(type >> 24), f[61] = uint8_t(type >> 16), f[62] = uint8_t(type >> 8), f[63] = uint8_t(type);
        uint32_t sum = 0;
        for (int i = 0; i < 512; i++)
            if (i < 64 || i >= 68)
                sum += f[i];
        sum = ~sum;
        f[64] = uint8_t(sum >> 24), f[65] = uint8_t(sum >> 16), f[66] = uint8_t(sum >> 8), f[67] = uint8_t(sum);
        ASSERT_EQ(pwrite(fd, f, sizeof f, at), 512);
    }
    close(fd);
}

inline void set_le32(const std::string& path, off_t at, uint32_t value)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    ASSERT_EQ(pwrite(fd, b, 4, at), 4);
    close(fd);
}

// A qemu-nbd of the test's own holding a qcow2 disk open for writing, with
// qemu's lock, as a running VM holds its disk; it ends with the object.
// Ready once it greets a client on its socket, not once the socket is
// there: qemu-nbd makes the socket before it opens (and locks) the disk.
// -t keeps it serving after that first client.
struct HeldByVm {
    pid_t pid = -1;
    bool ready = false;
    HeldByVm(const std::string& disk, const std::string& socket)
    {
        pid = fork();
        if (pid == 0) {
            execl("/usr/bin/qemu-nbd", "qemu-nbd", "-t", "-f", "qcow2", "-k", socket.c_str(), disk.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Bounded: 60 s of tries; a connect fails at once until it listens.
        for (int i = 0; pid > 0 && i < 6000 && !ready; i++) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) {
                pid = -1;            // it ended (or was never ours): nothing to stop
                break;
            }
            ready = greets(socket);
            if (!ready)
                usleep(10000);
        }
    }
    // "NBDMAGIC" "IHAVEOPT" and two flag bytes; then our flags and
    // NBD_OPT_ABORT, so that the server lets us go without a complaint.
    static bool greets(const std::string& socket)
    {
        struct sockaddr_un at = {};
        at.sun_family = AF_UNIX;
        if (socket.size() >= sizeof at.sun_path)
            return false;
        memcpy(at.sun_path, socket.c_str(), socket.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool greeted = false;
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) == 0) {
            char hello[18];
            size_t got = 0;
            struct pollfd p = {fd, POLLIN, 0};
            while (got < sizeof hello && poll(&p, 1, 60000) == 1) {
                ssize_t n = read(fd, hello + got, sizeof hello - got);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            greeted = got == sizeof hello && memcmp(hello, "NBDMAGICIHAVEOPT", 16) == 0;
            static const char bye[20] = {0, 0, 0, 3, 'I', 'H', 'A', 'V', 'E', 'O', 'P', 'T', 0, 0, 0, 2, 0, 0, 0, 0};
            if (greeted && write(fd, bye, sizeof bye) == ssize_t(sizeof bye)) {
                char ack[20];
                while (poll(&p, 1, 10000) == 1 && read(fd, ack, sizeof ack) > 0) {
                }
            }
        }
        close(fd);
        return greeted;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~HeldByVm() { stop(); }
    HeldByVm(const HeldByVm&) = delete;
    HeldByVm& operator=(const HeldByVm&) = delete;
};
