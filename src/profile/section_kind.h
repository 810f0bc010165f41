// The section keywords and the driver-name tests, shared by the catalogue
// and both passes.
#pragma once
#include "run/run_state.h"

SectionKind section_kind_of(const char* header_line);
// Upper-case line in place (a to z), then search it for the driver name.
bool mentions_scsi_sys(char* line);
bool mentions_optical_sys(char* line);
