// Start-up, command line, selection and the run loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct RunOptions;

// Exit statuses of a run; the first of 1, 2, 4, 3 that holds wins, else 0.
enum : int {
    EXIT_RUN_OK = 0,
    EXIT_INIT_FAILED = 1,
    EXIT_DIRECTORY_ABSENT = 2,
    EXIT_NOTHING_RUN = 3,
    EXIT_PROFILE_FAILED = 4,
    EXIT_USAGE = 64,           // the command line itself is wrong; nothing was touched
};

// The pool, the reader's buffer, the boot drive, the lead bytes, empty slots.
bool initialise_run();
// Sets lead[] from up to 8 (first, last) pairs, ended by a first byte of 0.
void apply_lead_byte_ranges(const uint8_t area[16], bool lead[256]);
// The whole program: the exit status.
int run_program(int argc, char** argv);

// The options, wherever they stand before "--". Fills *options, and
// positional (room for argc words) with the other words in their order,
// *count of them; false for a usage error, whose text (without the
// program's name) goes to error.
bool parse_options(int argc, char** argv, RunOptions* options, char** positional, int* count,
                   char* error, size_t error_size);
void write_usage(FILE* to);
void write_help(FILE* to);

// The steps of a run, in calling order. Those returning bool fail only when
// the pool has no room for a run-long string.
bool resolve_directories(int argc, char** argv);
void check_directories();
bool build_requested_names(int argc, char** argv);
void catalogue_source();
void select_profiles();
void apply_presence_rule();
// Whether the run loop hands slot to the pass.
bool profile_chosen(int slot);
void run_profiles();
int exit_status();
