// What the tests of the FAT code itself share (the tools' side is
// support/fat_images.h): a volume mounted as a run mounts it, and bytes
// handed to a replacement from a string.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/fat/fat_internal.h"

// The volume of an image (partition 0: the whole image, or its first FAT
// partition); null, with the reason in the test's output, when it cannot
// be mounted.
inline FatVolume* mount_image(const std::string& path, int partition = 0, bool writable = true)
{
    FatVolume* v = nullptr;
    char reason[512] = "";
    HostCode rc = fat_mount(path.c_str(), partition, writable, &v, reason, sizeof reason);
    EXPECT_EQ(rc, HOST_OK) << reason;
    return v;
}

// A FatSource for fat_replace: the string given as context, taken from its
// front.
inline HostCode from_string(void* context, void* buffer, uint32_t count, uint32_t* moved)
{
    std::string* s = static_cast<std::string*>(context);
    uint32_t n = uint32_t(s->size() < count ? s->size() : count);
    memcpy(buffer, s->data(), n);
    s->erase(0, n);
    *moved = n;
    return HOST_OK;
}
