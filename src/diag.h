// Error reports the user can silence, a plain message box, a debug trace and
// a log file that folds repeated lines.
#pragma once

#include <cstdint>

#if defined(__MINGW32__)
#define DIAG_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define DIAG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// Shows an error box captioned "module : line" (module alone for a negative
// line). The line is the report's own documented number, which users and
// bug reports quote: it is not __LINE__ and does not move with the code. Returns IDOK, IDCANCEL, 0 when no box could be
// shown, or 1 at once once the user has answered Cancel to any report.
int32_t err_report(const char* module, int32_t line, const char* format, ...) DIAG_PRINTF(3, 4);
// err_report with a message that is shown as it stands; the third argument is unused.
int32_t err_report_msg(const char* module, int32_t line, int32_t unused, const char* message);
// A plain OK box, shown even when reports are silenced.
int32_t err_message(const char* module, int32_t line, const char* format, ...) DIAG_PRINTF(3, 4);
void dbg_trace(const char* format, ...) DIAG_PRINTF(1, 2);
// Appends "Level: N msg: ..." to spu_log.txt; a repeat of the previous message
// only counts and returns the count.
int32_t dbg_log(int32_t level, const char* format, ...) DIAG_PRINTF(2, 3);
