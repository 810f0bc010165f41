// Which VM disk format an image file is, by its magic numbers alone (a
// name says nothing: disk.img may be qcow2, disk.vhd may be raw), and
// which of them are refused before qemu-nbd ever sees them: a disk that
// cannot be changed in place, one whose changes lie over a parent qemu
// cannot follow, an encrypted one, and one whose bytes lie in files
// outside its own directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/block/block_fd.h"
#include "host/block/block_sources.h"

namespace {

// The most of a VMDK descriptor that is read; real ones are a few hundred bytes.
constexpr size_t DESCRIPTOR_MAX = 64 * 1024;
constexpr uint64_t SECTOR = 512;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool read_exact(int fd, uint64_t offset, void* buffer, size_t count)
{
    return block_fd_read(fd, offset, buffer, count) == HOST_OK;
}

VmDiskVerdict refuse(char* why, size_t why_size, const char* text)
{
    if (why && why_size && snprintf(why, why_size, "%s", text) >= int(why_size))
        why[why_size - 1] = '\0';
    return VM_DISK_REFUSED;
}

VmDiskVerdict take(VmDiskFormat* out, const char* format, const char* label, bool backing)
{
    *out = VmDiskFormat{format, label, backing};
    return VM_DISK_FORMAT;
}

// qcow2's header: version, backing file, encryption, features (big-endian).
VmDiskVerdict qcow(const uint8_t* h, VmDiskFormat* out, char* why, size_t why_size)
{
    uint32_t version = be32(h + 4);
    if (version == 1)
        return refuse(why, why_size, "a qcow image of version 1, which ddpapply does not write "
                                     "(qemu-img convert -O qcow2 makes a qcow2 image of it)");
    if (version != 2 && version != 3)
        return refuse(why, why_size, "a qcow2 image of a version ddpapply does not know");
    if (be32(h + 32) != 0)
        return refuse(why, why_size, "an encrypted qcow2 image: ddpapply does not write encrypted disks");
    // Incompatible feature bit 2: the guest's bytes live in another file.
    if (version == 3 && (be64(h + 72) & 4))
        return refuse(why, why_size, "a qcow2 image whose data lies in a separate file, "
                                     "which ddpapply does not write");
    return take(out, "qcow2", "qcow2", be64(h + 8) != 0);
}

// A VHD footer (the last 512 bytes; dynamic disks have a copy in front):
// its checksum is the complement of the sum of its other bytes.
bool vhd_footer(const uint8_t* f)
{
    if (memcmp(f, "conectix", 8) != 0)
        return false;
    uint32_t sum = 0;
    for (int i = 0; i < 512; i++)
        if (i < 64 || i >= 68)
            sum += f[i];
    return ~sum == be32(f + 64);
}

VmDiskVerdict vhd(uint32_t disk_type, bool fixed_place, VmDiskFormat* out, char* why, size_t why_size)
{
    if (disk_type == 4)
        return refuse(why, why_size, "a differencing VHD: its changes lie over a parent disk that qemu "
                                     "does not follow, so writing it would damage the disk "
                                     "(merge it into its parent first)");
    if (disk_type == 2 && fixed_place)
        return take(out, "vpc", "VHD (fixed)", false);
    if (disk_type == 3 && !fixed_place)
        return take(out, "vpc", "VHD (dynamic)", false);
    if (disk_type == 3)
        return refuse(why, why_size, "a dynamic VHD without the copy of its footer in front: a damaged disk");
    return refuse(why, why_size, "a VHD whose footer names no disk type ddpapply writes");
}

// The value of key="value" in a descriptor line, or null.
const char* quoted_value(const char* line, const char* key, char* out, size_t out_size)
{
    size_t n = strlen(key);
    while (*line == ' ' || *line == '\t')
        line++;
    if (strncmp(line, key, n) != 0)
        return nullptr;
    const char* p = line + n;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p++ != '=')
        return nullptr;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p++ != '"')
        return nullptr;
    size_t len = 0;
    while (p[len] && p[len] != '"' && p[len] != '\n')
        len++;
    if (p[len] != '"' || len >= out_size)
        return nullptr;
    memcpy(out, p, len);
    out[len] = '\0';
    return out;
}

// An extent line: ACCESS SECTORS TYPE "FILE" [OFFSET]. false when the line
// is none; file is empty for an extent without one (ZERO).
bool extent_line(const char* line, char* type, size_t type_size, char* file, size_t file_size)
{
    while (*line == ' ' || *line == '\t')
        line++;
    if (strncmp(line, "RW ", 3) != 0 && strncmp(line, "RDONLY ", 7) != 0 && strncmp(line, "NOACCESS ", 9) != 0)
        return false;
    const char* p = strchr(line, ' ');
    while (*p == ' ')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    while (*p == ' ')
        p++;
    size_t t = 0;
    while (p[t] && p[t] != ' ' && p[t] != '\n' && t + 1 < type_size) {
        type[t] = p[t];
        t++;
    }
    type[t] = '\0';
    p += t;
    while (*p == ' ')
        p++;
    file[0] = '\0';
    if (*p == '"') {
        const char* end = strchr(p + 1, '"');
        size_t len = end ? size_t(end - p - 1) : 0;
        if (!end || len >= file_size)
            return true;             // an unreadable name: found unsafe below
        memcpy(file, p + 1, len);
        file[len] = '\0';
    }
    return true;
}

// An extent must be a plain file beside the descriptor: a name with a
// directory in it, or a link, could lead the writes anywhere, even to a
// device the user never named.
bool extent_beside(int dir_fd, const char* file)
{
    if (!*file || strchr(file, '/') || strcmp(file, ".") == 0 || strcmp(file, "..") == 0)
        return false;
    struct stat st;
    return fstatat(dir_fd, file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The descriptor's type and extents, whether it stands alone (text) or is
// embedded in a sparse extent (embedded true: the file is its own extent).
VmDiskVerdict vmdk_descriptor(char* text, const char* path, bool embedded, VmDiskFormat* out, char* why,
                              size_t why_size)
{
    char type[64] = "";
    bool parent = false;
    bool sparse_extent = false;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char* slash = strrchr(dir, '/');
    if (slash)
        *(slash == dir ? slash + 1 : slash) = '\0';
    else
        snprintf(dir, sizeof dir, ".");
    int dir_fd = embedded ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!embedded && dir_fd < 0)
        return refuse(why, why_size, "the VMDK descriptor's directory cannot be read");
    VmDiskVerdict verdict = VM_DISK_FORMAT;
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line && verdict == VM_DISK_FORMAT; line = strtok_r(nullptr, "\n", &save)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\r')
            line[len - 1] = '\0';
        char value[PATH_MAX];
        if (quoted_value(line, "createType", value, sizeof value) && strlen(value) < sizeof type)
            memcpy(type, value, strlen(value) + 1);
        if (quoted_value(line, "parentFileNameHint", value, sizeof value))
            parent = true;
        char extent_type[32], file[PATH_MAX];
        if (!embedded && extent_line(line, extent_type, sizeof extent_type, file, sizeof file)) {
            if (strcmp(extent_type, "ZERO") == 0)
                continue;
            if (strcmp(extent_type, "FLAT") != 0 && strcmp(extent_type, "SPARSE") != 0)
                verdict = refuse(why, why_size, "a VMDK with an extent of a kind ddpapply does not write");
            else if (!extent_beside(dir_fd, file))
                verdict = refuse(why, why_size, "a VMDK whose extent is not a plain file beside its descriptor");
            sparse_extent = sparse_extent || strcmp(extent_type, "SPARSE") == 0;
        }
    }
    if (dir_fd >= 0)
        close(dir_fd);
    if (verdict != VM_DISK_FORMAT)
        return verdict;
    if (strcmp(type, "streamOptimized") == 0)
        return refuse(why, why_size, "a streamOptimized VMDK: it is written once, as a stream, and cannot be "
                                     "changed in place (qemu-img convert -O vmdk makes a disk that can)");
    // An extent of a disk in several files has room for a descriptor, left empty.
    if (embedded && !type[0])
        return refuse(why, why_size, "one extent of a VMDK disk, not the whole disk: name its descriptor file");
    const char* label = nullptr;
    if (embedded && strcmp(type, "monolithicSparse") == 0)
        label = "VMDK (monolithicSparse)";
    else if (!embedded && strcmp(type, "monolithicFlat") == 0)
        label = "VMDK (monolithicFlat)";
    else if (!embedded && strcmp(type, "twoGbMaxExtentSparse") == 0 && sparse_extent)
        label = "VMDK (twoGbMaxExtentSparse)";
    else if (!embedded && strcmp(type, "twoGbMaxExtentFlat") == 0)
        label = "VMDK (twoGbMaxExtentFlat)";
    if (!label)
        return refuse(why, why_size, "a VMDK of a type ddpapply does not write");
    return take(out, "vmdk", label, parent);
}

// A sparse extent: compressed grains mean a stream; no embedded descriptor
// means one extent of a disk described elsewhere.
VmDiskVerdict vmdk_sparse(int fd, uint64_t size, const uint8_t* h, const char* path, VmDiskFormat* out,
                          char* why, size_t why_size)
{
    uint32_t version = le32(h + 4);
    uint32_t flags = le32(h + 8);
    if (version == 3 || (flags & 0x10000))
        return refuse(why, why_size, "a streamOptimized VMDK: it is written once, as a stream, and cannot be "
                                     "changed in place (qemu-img convert -O vmdk makes a disk that can)");
    uint64_t at = le64(h + 28), sectors = le64(h + 36);
    if (at == 0 || sectors == 0)
        return refuse(why, why_size, "one extent of a VMDK disk, not the whole disk: name its descriptor file");
    if (sectors > DESCRIPTOR_MAX / SECTOR || at > size / SECTOR || size / SECTOR - at < sectors)
        return refuse(why, why_size, "a VMDK whose embedded descriptor lies outside the file");
    size_t count = size_t(sectors * SECTOR);
    std::vector<char> text(count + 1, '\0');
    if (!read_exact(fd, at * SECTOR, text.data(), count))
        return refuse(why, why_size, "a VMDK whose embedded descriptor cannot be read");
    return vmdk_descriptor(text.data(), path, true, out, why, why_size);
}

VmDiskVerdict vmdk_text(int fd, uint64_t size, const char* path, VmDiskFormat* out, char* why, size_t why_size)
{
    if (size > DESCRIPTOR_MAX)
        return refuse(why, why_size, "a VMDK descriptor longer than any real one");
    std::vector<char> text(size_t(size) + 1, '\0');
    if (!read_exact(fd, 0, text.data(), size_t(size)))
        return refuse(why, why_size, "the VMDK descriptor cannot be read");
    // A descriptor may be padded with NULs to a whole sector; it ends at the first.
    return vmdk_descriptor(text.data(), path, false, out, why, why_size);
}

VmDiskVerdict vdi(const uint8_t* h, VmDiskFormat* out, char* why, size_t why_size)
{
    uint32_t type = le32(h + 76);
    if (type == 1)
        return take(out, "vdi", "VDI (dynamic)", false);
    if (type == 2)
        return take(out, "vdi", "VDI (fixed)", false);
    if (type == 4)
        return refuse(why, why_size, "a differencing VDI: its changes lie over a parent disk that qemu "
                                     "does not follow (merge it into its parent first)");
    return refuse(why, why_size, "a VDI of a kind ddpapply does not write");
}

} // namespace

VmDiskVerdict vm_disk_recognise(int fd, uint64_t size, const char* path, VmDiskFormat* out, char* why,
                                size_t why_size)
{
    *out = VmDiskFormat{nullptr, nullptr, false};
    if (why && why_size)
        why[0] = '\0';
    uint8_t h[512];
    memset(h, 0, sizeof h);
    if (size < 8 || !read_exact(fd, 0, h, size_t(size < sizeof h ? size : sizeof h)))
        return VM_DISK_NONE;
    if (memcmp(h, "QFI\xfb", 4) == 0)
        return qcow(h, out, why, why_size);
    if (memcmp(h, "LUKS\xba\xbe", 6) == 0)
        return refuse(why, why_size, "a LUKS-encrypted image: ddpapply does not write encrypted disks");
    if (memcmp(h, "vhdxfile", 8) == 0)
        return take(out, "vhdx", "VHDX", false);
    if (memcmp(h, "KDMV", 4) == 0)
        return vmdk_sparse(fd, size, h, path, out, why, why_size);
    static const char DESCRIPTOR[] = "# Disk DescriptorFile";
    if (memcmp(h, DESCRIPTOR, sizeof DESCRIPTOR - 1) == 0)
        return vmdk_text(fd, size, path, out, why, why_size);
    if (le32(h + 64) == 0xBEDA107Fu)
        return vdi(h, out, why, why_size);
    if (size >= 512 && vhd_footer(h))
        return vhd(be32(h + 60), false, out, why, why_size);
    // A fixed VHD is a raw disk with a footer: only a footer whose checksum
    // holds makes it one, so that a raw image is never taken for it.
    uint8_t f[512];
    if (size >= 1024 && read_exact(fd, size - 512, f, sizeof f) && vhd_footer(f))
        return vhd(be32(f + 60), true, out, why, why_size);
    return VM_DISK_NONE;
}
