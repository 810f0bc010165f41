// The message sink: every message is handed over as one finished text.
#pragma once

void report_message(const char* text);
// Composes a printf-style text (cut to the sink's buffer) and reports it.
void report_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
