// The journal's directory as root may meet it: made 0700, or taken only
// when it is ours and no one else may write it; and every file in it
// opened through a descriptor of it, with no symbolic link followed at any
// level. A block-level journal kept beside this one may use the same calls.
#pragma once
#include <sys/types.h>

#include <string>

// Opens rel ("saved/000001"; names separated by '/', none "." or "..")
// below dir_fd following no symbolic link: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW open per
// name. O_CLOEXEC is added. -1 with errno set, ELOOP for a link.
int journal_open_beneath(int dir_fd, const char* rel, int flags, mode_t mode);

// For tests: take the name-by-name way even where openat2 is there.
void journal_set_name_walk(bool always);

// fd is owned by the user running the program, is not writable by group
// or others, and is a directory (want_dir) or a regular file. false with
// *why saying which of these fails.
bool journal_fd_trusted(int fd, bool want_dir, std::string* why);

// A file below dir_fd opened for reading when it is ours and no one else
// may write it: -1 with *why naming it by label ("manifest.json").
int journal_open_trusted(int dir_fd, const std::string& rel, const std::string& label, std::string* why);

// Opens DIR itself for a journal (a symbolic link as its last name is
// refused) and checks it as journal_fd_trusted does. With make, a missing
// DIR is made 0700 first (its parent must exist). -1 with *why.
int journal_open_dir(const std::string& dir, bool make, std::string* why);

// Whether the directory fd holds nothing but "." and "..".
bool journal_dir_empty(int fd);
