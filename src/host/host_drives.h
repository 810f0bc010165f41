// Drives as a whole: taking the drives a run writes, and why a drive could
// not be had. Nothing here tells what kind of drive a letter is.
#pragma once
#include <cstdint>
#include "host/host_codes.h"

// Takes the drive for writing in this run, against other runs, waiting up
// to timeout_seconds for a run that holds it: 32 when it still does then,
// 19 when it cannot be written. A drive that is not mapped is left to the
// operations that use it (15 there). Two letters that map to the same
// place are one drive.
HostCode host_take_drive(char letter, uint32_t timeout_seconds);
// Who hears, once per wait, that a wait for another run has lasted a second:
// given the finished line without the program's name. Null: nobody.
typedef void (*HostLockWaitNotice)(const char* text);
void host_on_lock_wait(HostLockWaitNotice notice);
// Lets every drive go, their locks with them; the next use opens it again.
void host_release_drives();

// Why the drive could not be had or taken ("" when nothing went wrong): a
// line naming what the drive map names, for the user.
const char* host_drive_refusal(char letter);
