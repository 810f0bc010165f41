// The message sink: every message is handed over as one finished text.
#pragma once

void report_message(const char* text);
// Composes a printf-style text (cut to the sink's buffer) and reports it.
void report_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Our own lines beside the system's messages, all beginning "ddpapply: ".
// A reason: "ddpapply: WHERE: WHAT", to the log only.
void report_reason(const char* where, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "ddpapply: TEXT" to the log, and to standard error as well (unless --quiet,
// or standard error gets the log anyway): what a user must see even
// without DDP_LOG.
void report_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "ddpapply: TEXT" to the log only.
void report_notice_log(const char* text);
// "ddpapply: TEXT" to standard error only, for a line the log has had
// already: nothing under --quiet, or when standard error gets the log.
void report_notice_stderr(const char* text);
