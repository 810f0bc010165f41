// Drives as a whole: taking the drives a run writes, and why a drive could
// not be had. Nothing here tells what kind of drive a letter is.
#pragma once
#include "host/host_codes.h"

// Takes the drive for writing in this run, against other runs: 32 when
// another run holds it, 19 when it cannot be written. A drive that is not
// mapped is left to the operations that use it (15 there).
HostCode host_take_drive(char letter);

// Why the drive could not be had or taken ("" when nothing went wrong): a
// line naming what the drive map names, for the user.
const char* host_drive_refusal(char letter);
