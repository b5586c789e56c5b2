// A library with every export of a plug-in, none of which does anything,
// whose name is the value of SPU_FAKE_NAME, or none when that is not set:
// for spu-host's showing of a plug-in's name. The export that SPU_FAKE_SLOW
// names takes 300 ms, as a device's opening may: for the recorder's timing.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void fake_call(const char* name)
{
    const char* slow = std::getenv("SPU_FAKE_SLOW");
    if (slow != nullptr && std::strcmp(slow, name) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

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
        fake_call(#name);                                                     \
        return fake_result<result>();                                         \
    }
#include "exports.inc"
