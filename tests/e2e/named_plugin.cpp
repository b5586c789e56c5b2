// A library with every export of a plug-in, none of which does anything,
// whose name is the value of SPU_FAKE_NAME, or none when that is not set:
// for spu-host's showing of a plug-in's name.
#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
T fake_result()
{
    return T{};
}

template <>
const char* fake_result<const char*>()
{
    return std::getenv("SPU_FAKE_NAME");
}

template <>
void fake_result<void>()
{
}

}  // namespace

#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, arguments, info)  \
    extern "C" __attribute__((visibility("default"))) result name parameters; \
    result name parameters                                                    \
    {                                                                         \
        return fake_result<result>();                                         \
    }
#include "exports.inc"
