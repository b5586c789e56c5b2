// What the fuzz targets on spu-host's file readers share: a scratch
// directory of the target's own for the files it makes, removed at exit,
// and checks that say what failed, remove it and abort (libFuzzer keeps the
// failing input itself).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

inline std::string scratch_dir;

[[noreturn]] inline void fail(const char* what, const std::string& detail = "")
{
    std::fprintf(stderr, "%s: %s\n%s\n", program_invocation_short_name, what, detail.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir, ignored);
    std::abort();
}

inline void expect(bool holds, const char* what, const std::string& detail = "")
{
    if (!holds)
        fail(what, detail);
}

// Makes the scratch directory, named after the target.
inline void make_scratch_dir()
{
    const std::string name = std::string(program_invocation_short_name) + "_XXXXXX";
    std::string made = std::filesystem::temp_directory_path() / name;
    if (!mkdtemp(made.data()))
        fail("no temporary directory");
    scratch_dir = made;
    std::atexit([] { std::filesystem::remove_all(scratch_dir); });
}
