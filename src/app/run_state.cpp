/*
 * Defines the one run state that the run's steps share.
 */
#include "app/run_state.h"

RunState g_run;
