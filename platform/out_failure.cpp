// The record of the output's failures: the session's first one, read with
// pl_get_output_error (pl_control.h).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "out_backend.h"
#include "pl_control.h"

namespace {

struct failure_record {
    std::mutex lock;      // the real-time thread may fail a write
    std::string text;     // the session's first failure
    bool failed = false;  // since the last choice or session start
    bool quiet = false;   // the host chose with pl_set_output
};

// Made at its first use, which output.cpp's unloading makes as the library
// loads: so the record outlives the unloading, which may record failures,
// whatever order the files' objects are destroyed in.
failure_record& record()
{
    static failure_record r;
    return r;
}

// Keeps `message` unless a failure came before it, on standard error too
// when `tell` and the host did not choose its output itself.
void keep(const std::string& message, bool tell)
{
    failure_record& r = record();
    std::lock_guard<std::mutex> held(r.lock);
    if (r.failed)
        return;
    r.failed = true;
    r.text = message;
    if (tell && !r.quiet)
        std::fprintf(stderr, "spu_platform: %s\n", message.c_str());
}

}  // namespace

void out_fail_clear(void)
{
    failure_record& r = record();
    std::lock_guard<std::mutex> held(r.lock);
    r.failed = false;
    r.text.clear();
}

void out_fail_quiet(void)
{
    failure_record& r = record();
    std::lock_guard<std::mutex> held(r.lock);
    r.quiet = true;
}

void out_fail(const std::string& message)
{
    keep(message, true);
}

void out_fail_untold(const std::string& message)
{
    keep(message, false);
}

void out_fail_errno(const std::string& path, const char* doing, int error)
{
    out_fail(path + ": " + doing + ": " + std::strerror(error));
}

bool out_has_failed(void)
{
    failure_record& r = record();
    std::lock_guard<std::mutex> held(r.lock);
    return r.failed;
}

std::string out_shown(const char* text)
{
    return text != nullptr ? std::string(text, strnlen(text, 200)) : "";
}

extern "C" int32_t pl_get_output_error(char* text, int32_t size)
{
    failure_record& r = record();
    std::lock_guard<std::mutex> held(r.lock);
    if (!r.failed)
        return 0;
    if (text != nullptr && size > 0)
        std::snprintf(text, static_cast<size_t>(size), "%s", r.text.c_str());
    return static_cast<int32_t>(r.text.size());
}
