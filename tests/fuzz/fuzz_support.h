// What the fuzz targets share: a drive tree of their own, files, a walk of a
// directory tree, and the checks. A broken rule aborts with its reason, so
// libFuzzer keeps the input that broke it. The random pass test uses its
// rules for CONFIG.SYS lines too.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "fuzz: %s:%d: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

inline std::string fuzz_read(const std::string& path, bool* exists = nullptr)
{
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (exists)
        *exists = f != nullptr;
    if (!f)
        return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

inline void fuzz_write(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f, "cannot write a fixture file");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline void fuzz_mkdirs(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
}

inline int fuzz_remove_one(const char* path, const struct stat*, int, struct FTW* walk)
{
    return walk->level == 0 ? 0 : remove(path);
}

// Removes everything below dir; dir itself stays (a drive's root is kept
// open by the program).
inline void fuzz_clear(const std::string& dir)
{
    nftw(dir.c_str(), fuzz_remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under the temporary directory, for the whole process.
inline std::string fuzz_temp_root(const char* tag)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ddp-fuzz-" + tag + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FUZZ_CHECK(mkdtemp(name.data()), "no temporary directory");
    return name.data();
}

// Every file (its bytes) and directory (an entry "/") below root, by path
// relative to it.
inline void fuzz_walk(const std::string& root, const std::string& rel,
                      std::map<std::string, std::string>* out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string path = rel + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[path + "/"] = "";
            fuzz_walk(root, path, out);
        } else {
            (*out)[path] = fuzz_read(root + path) + "@" + std::to_string(long(st.st_mtime));
        }
    }
}

inline std::map<std::string, std::string> fuzz_tree(const std::string& root)
{
    std::map<std::string, std::string> out;
    fuzz_walk(root, "", &out);
    return out;
}

inline size_t fuzz_open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// Prints what each open descriptor names, for a report of a leak.
inline void fuzz_show_descriptors()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        char target[512] = "";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0)
            target[n] = '\0';
        fprintf(stderr, "fd %s: %s\n", e->d_name, target);
    }
    closedir(d);
}

// A temporary file of the program: ".ddp-PID-N.tmp". Only the whole
// pattern counts, since a profile may itself install a file whose name
// merely begins ".ddp-" (or one named ABIOS.$$$, a name the program no
// longer uses).
inline bool fuzz_is_temporary(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    unsigned long pid = 0, n = 0;
    int used = 0;
    return sscanf(name.c_str(), ".ddp-%lu-%lu.tmp%n", &pid, &n, &used) == 2 && size_t(used) == name.size();
}

// Whole lines only: the text is empty or ends in CR LF, and no line holds
// a lone CR or LF or a NUL outside a two-byte character (lead[] says which
// bytes begin one). The lines are cut at CR LF byte pairs: a line never
// holds one, since a CR can only be a second byte there and a LF after it
// would end the profile's line instead. A lead byte whose second byte was
// a NUL stands last in its line.
inline bool fuzz_whole_lines(const std::string& text, const bool lead[256])
{
    if (text.empty())
        return true;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        for (size_t i = from; i < end; i++) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            if (lead[b] && i + 1 < end)
                i++;
            else if (b == '\r' || b == '\n' || b == '\0')
                return false;
        }
        from = end + 2;
    }
    return true;
}

// Splits data at each "\n====\n": the parts of one input.
inline std::vector<std::string> fuzz_split(const uint8_t* data, size_t size, size_t most)
{
    static const char SEPARATOR[] = "\n====\n";
    std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() + 1 < most) {
        size_t at = all.find(SEPARATOR, from);
        if (at == std::string::npos)
            break;
        parts.push_back(all.substr(from, at - from));
        from = at + sizeof SEPARATOR - 1;
    }
    parts.push_back(all.substr(from));
    return parts;
}

// An input of the targets that run a pass: two profiles, then CONFIG.SYS
// and ABIOS.SYS when the input goes that far, then the options.
struct FuzzPassInput {
    std::vector<std::string> parts;  // always five
    bool has_config;
    bool has_abios;
    const std::string& options() const { return parts[4]; }
};

inline FuzzPassInput fuzz_pass_input(const uint8_t* data, size_t size)
{
    FuzzPassInput in;
    in.parts = fuzz_split(data, size, 5);
    in.has_config = in.parts.size() > 2;
    in.has_abios = in.parts.size() > 3;
    in.parts.resize(5, std::string());
    return in;
}

// A fresh drive c with its QAL\INSTALL and the input's files, the profiles
// P.DDP and Q.DDP on drive a.
inline void fuzz_put_pass_input(const FuzzPassInput& in, const std::string& a, const std::string& c)
{
    fuzz_clear(c);
    fuzz_mkdirs(c + "/QAL/INSTALL");
    fuzz_write(a + "/P.DDP", in.parts[0]);
    fuzz_write(a + "/Q.DDP", in.parts[1]);
    if (in.has_config)
        fuzz_write(c + "/CONFIG.SYS", in.parts[2]);
    if (in.has_abios)
        fuzz_write(c + "/QAL/ABIOS.SYS", in.parts[3]);
}

// CONFIG.SYS as its end repair leaves it before a statement is appended.
inline std::string fuzz_repaired_config(const std::string& old)
{
    if (old.empty())
        return old;
    if (old.back() == '\x1a') {
        if (old.size() >= 3 && old.compare(old.size() - 3, 2, "\r\n") == 0)
            return old.substr(0, old.size() - 1);
        return old.substr(0, old.size() - 1) + "\r\n";
    }
    if (old.size() >= 2 && old.compare(old.size() - 2, 2, "\r\n") == 0)
        return old;
    return old + "\r\n";
}

// CONFIG.SYS after a run: as it was, or its repaired self followed by
// whole lines; never gone.
inline void fuzz_check_config(const std::string& path, bool existed, const std::string& before,
                              const bool lead[256])
{
    bool exists = false;
    std::string now = fuzz_read(path, &exists);
    FUZZ_CHECK(exists || !existed, "CONFIG.SYS is gone");
    if (!exists || now == before)
        return;
    std::string base = existed ? fuzz_repaired_config(before) : "";
    FUZZ_CHECK(now.compare(0, base.size(), base) == 0, "CONFIG.SYS lost its old text");
    FUZZ_CHECK(fuzz_whole_lines(now.substr(base.size()), lead), "CONFIG.SYS holds a part of a line");
}

// ABIOS.SYS after a run: never made nor lost; its old text stays whole (a
// final end mark may have been written over), and what stands before and
// behind it are whole lines. A first appended line joins an old last line
// that has no CR LF.
inline void fuzz_check_abios(const std::string& path, bool existed, const std::string& before,
                             const bool lead[256])
{
    bool exists = false;
    std::string now = fuzz_read(path, &exists);
    FUZZ_CHECK(exists == existed, "ABIOS.SYS was made or lost");
    if (!exists || now == before)
        return;
    // The old text, or the old text less a final end mark that a line was
    // written over. A short old text may also stand inside a new line, so
    // any place where it stands between whole lines will do.
    std::vector<std::string> olds = {before};
    if (!before.empty() && (before.back() == '\x1a' || before.back() == '\xff'))
        olds.push_back(before.substr(0, before.size() - 1));
    bool found = false;
    for (const std::string& old : olds)
        for (size_t at = now.find(old); at != std::string::npos; at = now.find(old, at + 1)) {
            found = true;
            if (fuzz_whole_lines(now.substr(0, at), lead) && fuzz_whole_lines(now.substr(at + old.size()), lead))
                return;
        }
    FUZZ_CHECK(found, "ABIOS.SYS lost its old text");
    FUZZ_CHECK(false, "ABIOS.SYS: a part of a line before or behind its old text");
}

inline void fuzz_check_no_temporaries(const std::string& drive)
{
    for (const auto& entry : fuzz_tree(drive))
        if (fuzz_is_temporary(entry.first)) {
            fprintf(stderr, "left behind: %s\n", entry.first.c_str());
            FUZZ_CHECK(false, "a temporary file is left");
        }
}
