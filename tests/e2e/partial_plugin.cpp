// A library that looks like a plug-in but lacks some exports, for the host's
// message naming them.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int32_t HOVgetLibType(void);
__attribute__((visibility("default"))) const char* HOVgetLibName(void);
__attribute__((visibility("default"))) int32_t HOVgetLibVersion(void);

int32_t HOVgetLibType(void)
{
    return 4;
}
const char* HOVgetLibName(void)
{
    return "partial";
}
int32_t HOVgetLibVersion(void)
{
    return 1;
}
}
