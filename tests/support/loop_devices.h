// Loop devices over disk images made by the tests: root and the kernel's
// loop support are needed, and a test without them skips, saying why.
#pragma once
#include <unistd.h>

#include <string>

#include "support/fat_images.h"

// A loop device over an image, with its partitions; gone with the object.
struct Loop {
    std::string device;
    std::string mounted;
    explicit Loop(const std::string& image, bool read_only = false)
    {
        ProgramResult r = shell(std::string("losetup -f --show -P ") + (read_only ? "-r " : "") + sh_quote(image));
        if (r.status == 0)
            device = r.out.substr(0, r.out.find('\n'));
        // Without udev the partitions' nodes may be missing: partx makes them.
        if (!device.empty() && !file_exists(device + "p1"))
            shell("partx -a " + sh_quote(device) + " >/dev/null");
    }
    ~Loop()
    {
        if (!mounted.empty())
            shell("umount " + sh_quote(mounted));
        if (!device.empty())
            shell("losetup -d " + sh_quote(device));
    }
};

inline bool loop_devices_work(std::string* why)
{
    if (geteuid() != 0) {
        *why = "loop devices need root";
        return false;
    }
    if (shell("command -v losetup >/dev/null && test -e /dev/loop-control").status != 0) {
        *why = "no losetup or no loop support in this kernel";
        return false;
    }
    return true;
}
#define REQUIRE_LOOP_DEVICES()                  \
    do {                                        \
        REQUIRE_FAT_TOOLS();                    \
        std::string why_not;                    \
        if (!loop_devices_work(&why_not))       \
            GTEST_SKIP() << why_not;            \
    } while (0)

