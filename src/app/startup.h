// Start-up, command line, selection and the run loop.
#pragma once
#include <cstdint>

bool initialise_run();
// The whole program: the exit status.
int run_program(int argc, char** argv);

// The steps of a run, in calling order.
void resolve_directories(int argc, char** argv);
void check_directories();
bool build_requested_names(int argc, char** argv);
void select_profiles();
void apply_presence_rule();
void run_profiles();
int exit_status();
