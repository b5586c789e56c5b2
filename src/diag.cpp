// Error boxes the user can silence, a plain box, a debug trace, and a log
// file that folds repeated messages into a count. Not re-entrant: every
// caller is on the host's thread.
#include "diag.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "win32.h"

namespace {

constexpr char err_suffix[] = "\n\nOK = Continue\nCANCEL = Do not show anymore errors";
constexpr UINT err_report_flags = MB_OKCANCEL | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST;

int32_t err_suppressed;
char err_report_text[2048];
char err_report_caption[1024];
char err_message_text[2048];
char err_message_caption[1024];
char dbg_trace_text[2048];

FILE* dbg_log_file;
char dbg_log_current[200];
char dbg_log_previous[200];
int32_t dbg_log_repeats;

// vsnprintf cuts what does not fit; an encoding error leaves the empty text.
void format_into(char* text, size_t size, const char* format, va_list args)
{
    if (vsnprintf(text, size, format, args) < 0)
        text[0] = '\0';
}

void make_caption(char* caption, size_t size, const char* module, int32_t line)
{
    if (line < 0)
        snprintf(caption, size, "%s", module);
    else
        snprintf(caption, size, "%s : %ld", module, static_cast<long>(line));
}

int32_t err_show_report(const char* module, int32_t line)
{
    // The formatted text was cut to leave room for the suffix and the zero.
    strcat(err_report_text, err_suffix);
    make_caption(err_report_caption, sizeof err_report_caption, module, line);
    const int answer = MessageBoxA(nullptr, err_report_text, err_report_caption, err_report_flags);
    // Esc and the close box also answer IDCANCEL; 0 (no box) silences nothing.
    if (answer == IDCANCEL)
        err_suppressed = 1;
    return answer;
}

}  // namespace

int32_t err_report(const char* module, int32_t line, const char* format, ...)
{
    if (err_suppressed)
        return 1;
    va_list args;
    va_start(args, format);
    format_into(err_report_text, sizeof err_report_text - (sizeof err_suffix - 1), format, args);
    va_end(args);
    return err_show_report(module, line);
}

int32_t err_report_msg(const char* module, int32_t line, int32_t, const char* message)
{
    return err_report(module, line, "%s", message);
}

int32_t err_message(const char* module, int32_t line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    format_into(err_message_text, sizeof err_message_text, format, args);
    va_end(args);
    make_caption(err_message_caption, sizeof err_message_caption, module, line);
    return MessageBoxA(nullptr, err_message_text, err_message_caption, MB_OK);
}

void dbg_trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    format_into(dbg_trace_text, sizeof dbg_trace_text, format, args);
    va_end(args);
    OutputDebugStringA(dbg_trace_text);
}

int32_t dbg_log(int32_t level, const char* format, ...)
{
    // A log that cannot be opened must not end the host: the call fails and
    // the next one tries again.
    if (!dbg_log_file) {
        dbg_log_file = fopen("spu_log.txt", "w");
        if (!dbg_log_file)
            return -1;
    }
    va_list args;
    va_start(args, format);
    format_into(dbg_log_current, sizeof dbg_log_current, format, args);
    va_end(args);

    if (strcmp(dbg_log_current, dbg_log_previous) == 0) {
        if (dbg_log_repeats < INT32_MAX)
            ++dbg_log_repeats;
        return dbg_log_repeats;
    }
    memcpy(dbg_log_previous, dbg_log_current, sizeof dbg_log_previous);
    if (dbg_log_repeats > 0) {
        fprintf(dbg_log_file, "Last message repeated %d times\n", static_cast<int>(dbg_log_repeats));
        dbg_log_repeats = 0;
    }
    fprintf(dbg_log_file, "Level: %d msg: %s\n", static_cast<int>(level), dbg_log_current);
    return fflush(dbg_log_file) == 0 ? 0 : -1;
}
