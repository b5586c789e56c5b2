// What an exec takes: null-terminated arrays of pointers into strings that
// the caller keeps, and an environment built from this process's own.
#pragma once

#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

inline std::vector<char*> exec_array(std::vector<std::string>& words)
{
    std::vector<char*> out;
    for (std::string& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// `first`, then this process's environment without the variables whose
// text begins with one of `dropped` ("DISPLAY=", or a prefix of names).
inline std::vector<std::string> environment_without(std::vector<std::string> first,
                                                    std::initializer_list<const char*> dropped)
{
    for (char** e = environ; *e != nullptr; e++) {
        bool keep = true;
        for (const char* d : dropped)
            keep = keep && std::strncmp(*e, d, std::strlen(d)) != 0;
        if (keep)
            first.emplace_back(*e);
    }
    return first;
}
