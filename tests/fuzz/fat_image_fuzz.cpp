// The FAT image code on corrupt images: the input is the image file itself
// (a volume, or a disk with a partition table). A fixed list of operations
// runs on it: mount, walk and read everything, then write (create, append,
// replace, rename, delete, make a directory) and mount it again. Never a
// crash, a hang or a byte outside the file; an image the mount accepted
// stays acceptable after our writes; the file never grows.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/fat/fat_internal.h"

namespace {

std::string g_image;

HostCode from_string(void* context, void* buffer, uint32_t count, uint32_t* moved)
{
    std::string* s = static_cast<std::string*>(context);
    uint32_t n = uint32_t(s->size() < count ? s->size() : count);
    memcpy(buffer, s->data(), n);
    s->erase(0, n);
    *moved = n;
    return HOST_OK;
}

// Reads every file below dir (a bounded number of them), each whole.
void walk(FatVolume* v, const std::string& dir, int depth, int* budget, std::vector<std::string>* files)
{
    std::vector<FatListed> listed;
    if (depth > 8 || fat_list_dir(v, dir.c_str(), &listed) != HOST_OK)
        return;
    for (const FatListed& l : listed) {
        if (--*budget < 0)
            return;
        std::string path = dir + "\\" + l.name;
        HostPathInfo info;
        fat_query(v, path.c_str(), &info);
        if (l.attributes & HOST_ATTR_DIRECTORY) {
            walk(v, path, depth + 1, budget, files);
            continue;
        }
        files->push_back(path);
        FatHandle* h = nullptr;
        if (fat_open(v, path.c_str(), HOST_ACCESS_READ, HOST_DENY_NONE, HOST_OPEN_EXISTING, &h, nullptr) != HOST_OK)
            continue;
        char buffer[8192];
        uint32_t moved = 0, total = 0;
        while (fat_read(h, buffer, sizeof buffer, &moved) == HOST_OK && moved > 0)
            total += moved;
        FUZZ_CHECK(total <= info.size, "read more than the file's size");
        fat_close(h);
    }
}

void writes(FatVolume* v, const std::vector<std::string>& files)
{
    std::string bytes(3000, 'w');
    fat_replace(v, "\\NEWFILE.BIN", from_string, &bytes, 3000, nullptr);
    fat_make_dir(v, "\\NEWDIR");
    bytes.assign(700, 'd');
    fat_replace(v, "\\NEWDIR\\INNER.TXT", from_string, &bytes, 700, nullptr);
    if (files.empty())
        return;
    FatHandle* h = nullptr;
    if (fat_open(v, files[0].c_str(), HOST_ACCESS_READ_WRITE, HOST_DENY_WRITE, HOST_OPEN_EXISTING, &h, nullptr) == HOST_OK) {
        uint32_t moved = 0;
        fat_seek(h, 0, HOST_SEEK_END, nullptr);
        fat_write(h, "appended\r\n", 10, &moved);
        fat_seek(h, 1, HOST_SEEK_START, nullptr);
        fat_write(h, "X", 1, &moved);
        fat_close(h);
    }
    bytes.assign(5000, 'r');
    fat_replace(v, files.back().c_str(), from_string, &bytes, 5000, nullptr);
    if (files.size() > 1) {
        fat_rename(v, files[1].c_str(), "\\RENAMED.TXT");
        if (files.size() > 2)
            fat_delete(v, files[2].c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_image = fuzz_temp_root("fat") + "/image";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (4u << 20))
        return 0;
    fuzz_write(g_image, std::string(reinterpret_cast<const char*>(data), size));
    for (int partition : {0, 5}) {
        FatVolume* v = nullptr;
        char reason[600];
        if (fat_mount(g_image.c_str(), partition, true, &v, reason, sizeof reason) != HOST_OK) {
            FUZZ_CHECK(v == nullptr, "a refused volume was handed out");
            FUZZ_CHECK(reason[0] != '\0', "a refusal without a reason");
            continue;
        }
        int budget = 200;
        std::vector<std::string> files;
        walk(v, "", 0, &budget, &files);
        writes(v, files);
        fat_unmount(v);
        struct stat st;
        FUZZ_CHECK(stat(g_image.c_str(), &st) == 0 && size_t(st.st_size) == size, "the image file changed size");
        // What we accepted and wrote is still a volume we accept.
        FUZZ_CHECK(fat_mount(g_image.c_str(), partition, false, &v, reason, sizeof reason) == HOST_OK, reason);
        budget = 200;
        files.clear();
        walk(v, "", 0, &budget, &files);
        fat_unmount(v);
        break;
    }
    return 0;
}
