// The section keywords and the driver-name tests, shared by the catalogue
// and both passes.
#pragma once
#include <cstddef>
#include "run/run_state.h"

SectionKind section_kind_of(const char* header_line);
// The keywords of the table, in its order (":CONFIG" first); null past the last.
const char* section_keyword_at(size_t index);
// Upper-case line in place (a to z), then search it for the driver name.
bool mentions_scsi_sys(char* line);
bool mentions_optical_sys(char* line);
// The statements the processing pass adds for a ":CONFIG" line, in order
// (the line itself upper-cased in place, or BASEDEV=QALSCSI.DMD); the count.
int config_line_statements(char* line, const char* statements[2]);
