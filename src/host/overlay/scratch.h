// The private scratch directory of a check run (the overlay's copies, a
// journal kept only for --diff): made under TMPDIR, removed at exit and
// when a stop signal ends the process.
#pragma once
#include <string>

// Makes the directory (once per process) and gives its path.
bool scratch_create(std::string* path);
// Removes it with everything in it; nothing when there is none.
void scratch_remove();
// Removes a directory tree below fd (left open); only async-signal-safe calls.
void scratch_remove_tree_at(int parent_fd, const char* name, int depth);
