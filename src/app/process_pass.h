// The processing pass over one catalogued profile.
#pragma once
#include <cstdint>
#include "support/result_code.h"
#include "run/run_state.h"

ResultCode process_profile(int slot);
