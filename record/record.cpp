// The recorder: a plug-in whose every export forwards to a real plug-in,
// unchanged, and writes the call as a line of a spu-host script, so that
// spu-host plays the recording back on the real plug-in with the same
// timing. The time between calls is timeGetTime: on Linux the platform's,
// which in virtual time is the virtual clock, so a recording made under
// `spu-host --out` replays byte for byte.
//
// No export lets an exception out to its host: the recorder is built
// without them and keeps its state in fixed buffers and the C heap, and a
// failure to get memory stops the recording while the calls go on.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "rec_sys.h"
#include "rec_writer.h"
#include "spu_interface.h"

#ifdef _WIN32
#define REC_EXPORT extern "C"
#else
#define REC_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The exports, declared from the one list of them.
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) REC_EXPORT result WINAPI name parameters;
#include "exports.inc"

namespace {

enum rec_id : int {
#define SPU_EXPORT_ENTRY(ordinal, name, ...) rec_id_##name,
#include "exports.inc"
    rec_id_count
};

struct rec_export {
    const char* name;
    int args;  // the 32-bit numbers a script line passes
};
const rec_export rec_exports[rec_id_count] = {
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, args, ...) {#name, args},
#include "exports.inc"
};

// The real plug-in's export of id `Id` has the type of ours.
template <int Id>
struct rec_type;
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) \
    template <>                                                  \
    struct rec_type<rec_id_##name> {                             \
        using fn = result(WINAPI*) parameters;                   \
    };
#include "exports.inc"

// The results a replay checks with expect lines: those the plug-in's state
// fixes. Not the dialogs' (a user answers them), not opening (the output
// there may differ), not the frames' (a report's box may answer).
constexpr bool rec_expected(int id)
{
    switch (id) {
    case rec_id_HOVgetLibType:
    case rec_id_HOVgetLibVersion:
    case rec_id_SPUinit:
    case rec_id_SPUshutdown:
    case rec_id_SPUtest:
    case rec_id_SPUclose:
    case rec_id_SPUplaySample:
    case rec_id_SPUgetOne:
    case rec_id_SPUsetPitch:
    case rec_id_SPUsetVolumeL:
    case rec_id_SPUsetVolumeR:
        return true;
    }
    return false;
}

// The real plug-in, once the first call loaded it.
std::atomic<bool> rec_started{false};
void* rec_library = nullptr;
void* rec_real[rec_id_count] = {};
char rec_plugin_path[rec_path_max];
char rec_load_error[rec_path_max + 256];
char rec_script[rec_path_max];      // the recording's path
char rec_name[rec_path_max + 256];  // what HOVgetLibName answers

// Held by the first call while it loads the plug-in, and by every call
// while it records: the clock of the last call, and a run of SPUputOne calls
// at consecutive addresses in the same millisecond, held until it ends.
CRITICAL_SECTION rec_lock;
bool rec_recording = false;
bool rec_timed = false;
DWORD rec_last_ms = 0;
uint32_t rec_run_start = 0;
uint32_t rec_run_files = 0;
rec_buf rec_run{};

void rec_copy(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text);
}

const char* rec_getenv(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The real plug-in: SPU_RECORD_PLUGIN, else the plug-in beside the recorder.
int32_t rec_load(void)
{
    rec_copy(rec_plugin_path, sizeof rec_plugin_path, rec_getenv("SPU_RECORD_PLUGIN"));
    if (rec_plugin_path[0] == '\0') {
        char dir[rec_path_max];
        rec_sys_own_dir(dir, sizeof dir);
        std::snprintf(rec_plugin_path, sizeof rec_plugin_path, "%s%s", dir[0] != '\0' ? dir : "./",
                      rec_sys_plugin_name);
    }
    char why[rec_path_max + 64] = "";
    rec_library = rec_sys_load(rec_plugin_path, why, sizeof why);
    if (rec_library == nullptr) {
        std::snprintf(rec_load_error, sizeof rec_load_error, "spu-record: cannot load the plug-in: %s", why);
        rec_sys_report(rec_load_error, false);
        return -1;
    }
    const char* missing = nullptr;
    for (int i = 0; i < rec_id_count; i++) {
        rec_real[i] = rec_sys_symbol(rec_library, rec_exports[i].name);
        if (rec_real[i] == nullptr)
            missing = rec_exports[i].name;
    }
    // The recorder given as its own plug-in would call itself for ever.
    if (missing == nullptr && rec_real[rec_id_HOVgetLibName] == reinterpret_cast<void*>(&HOVgetLibName)) {
        std::snprintf(rec_load_error, sizeof rec_load_error,
                      "spu-record: %s is the recorder itself, not a plug-in to record", rec_plugin_path);
        missing = "";
    } else if (missing != nullptr) {
        std::snprintf(rec_load_error, sizeof rec_load_error, "spu-record: %s has no export %s", rec_plugin_path,
                      missing);
    }
    if (missing != nullptr) {
        rec_sys_report(rec_load_error, false);
        rec_sys_unload(rec_library);
        rec_library = nullptr;
        std::memset(rec_real, 0, sizeof rec_real);
        return -1;
    }
    return 0;
}

void rec_script_path(void)
{
    rec_copy(rec_script, sizeof rec_script, rec_getenv("SPU_RECORD"));
    if (rec_script[0] != '\0')
        return;
    char stamp[32];
    rec_sys_stamp(stamp, sizeof stamp);
    std::snprintf(rec_script, sizeof rec_script, "spu-record-%s.spu", stamp);
}

const char* rec_number(char (&text)[16], uint32_t v)
{
    std::snprintf(text, sizeof text, v < 256 ? "%" PRIu32 : "0x%" PRIX32, v);
    return text;
}

bool rec_on(void)
{
    return rec_recording && !rec_writer_failed();
}

// Under rec_lock: the run of SPUputOne calls as a load line of its own
// file; a word alone stays a call.
void rec_end_run(void)
{
    if (rec_run.size == 0)
        return;
    char a[16], v[16], line[rec_name_max + 64];
    if (rec_run.size == 2) {
        std::snprintf(line, sizeof line, "SPUputOne %s %s\n", rec_number(a, rec_run_start),
                      rec_number(v, rec_run.data[0] | uint32_t{rec_run.data[1]} << 8));
        rec_run.size = 0;
        rec_writer_text(line);
        return;
    }
    char name[rec_name_max];
    std::snprintf(name, sizeof name, "%s-%" PRIu32 ".bin", rec_writer_stem(), ++rec_run_files);
    std::snprintf(line, sizeof line, "load %s %s\n", rec_number(a, rec_run_start), name);
    rec_writer_text(line);
    rec_writer_file(name, &rec_run);
}

void rec_start(void)
{
    if (rec_load() != 0)
        return;
    rec_script_path();
    if (rec_writer_start(rec_script) != 0)
        return;
    rec_recording = true;
    char line[rec_path_max + 64];
    std::snprintf(line, sizeof line, "# Recorded by %s from %s\n", rec_sys_own_name, rec_plugin_path);
    rec_writer_text(line);
}

bool rec_ready(void)
{
    if (!rec_started.load(std::memory_order_acquire)) {
        EnterCriticalSection(&rec_lock);
        if (!rec_started.load(std::memory_order_relaxed)) {
            rec_start();
            rec_started.store(true, std::memory_order_release);
        }
        LeaveCriticalSection(&rec_lock);
    }
    return rec_library != nullptr;
}

// Under rec_lock: the time from the last call to this one, both as they
// were made (the clock read before forwarding, so that a slow call does not
// delay the next), as a wait line. Calls of two threads may come in the
// other order than their times: the later then waits nothing.
void rec_time(DWORD now)
{
    if (rec_timed && static_cast<int32_t>(now - rec_last_ms) <= 0)
        return;
    if (rec_timed) {
        rec_end_run();
        char line[32];
        std::snprintf(line, sizeof line, "wait %" PRIu32 "\n", static_cast<uint32_t>(now - rec_last_ms));
        rec_writer_text(line);
    }
    rec_timed = true;
    rec_last_ms = now;
}

void rec_line(int id, const uint32_t* a, bool has_result, int32_t result, DWORD at)
{
    EnterCriticalSection(&rec_lock);
    if (rec_on()) {
        rec_time(at);
        rec_end_run();
        char line[160], number[16];
        int n = std::snprintf(line, sizeof line, "%s", rec_exports[id].name);
        for (int i = 0; i < rec_exports[id].args; i++)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %s", rec_number(number, a[i]));
        if (has_result && rec_expected(id))
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\nexpect %" PRId32 "\n", result);
        else
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
        rec_writer_text(line);
    }
    LeaveCriticalSection(&rec_lock);
}

// A word into sound memory: it joins the run when it follows the run's last
// word in the same millisecond; a run begins at an even address (as a load
// does) and never at a .vag file's mark, which a load would take for a header.
void rec_put(uint32_t address, uint32_t value, DWORD at)
{
    EnterCriticalSection(&rec_lock);
    if (!rec_on()) {
        LeaveCriticalSection(&rec_lock);
        return;
    }
    rec_time(at);
    const bool word = value <= 0xFFFFu && address < iface_ram_bytes - 1;
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    bool joined = false;
    if (word && rec_run.size != 0 && address == rec_run_start + rec_run.size) {
        joined = true;
    } else {
        rec_end_run();
        const bool mark = value == ('V' | 'A' << 8);
        if (word && (address & 1) == 0 && !mark) {
            rec_run_start = address;
            joined = true;
        }
    }
    if (joined && !rec_buf_add(&rec_run, bytes, sizeof bytes))
        rec_writer_out_of_memory();
    LeaveCriticalSection(&rec_lock);
    if (!joined) {
        const uint32_t a[2] = {address, value};
        rec_line(rec_id_SPUputOne, a, false, 0, at);
    }
}

// A call's arguments as a script line gives them; a window is not one.
uint32_t rec_arg(uint32_t v)
{
    return v;
}
uint32_t rec_arg(void*)
{
    return 0;
}

// The real plug-in's export of id `Id`.
template <int Id>
typename rec_type<Id>::fn rec_real_fn(void)
{
    return reinterpret_cast<typename rec_type<Id>::fn>(rec_real[Id]);
}

// Forwards the call of export `Id` and records it with its result.
template <int Id, typename... A>
auto rec_forward(A... a)
{
    using fn = typename rec_type<Id>::fn;
    using result = std::invoke_result_t<fn, A...>;
    const uint32_t args[3] = {rec_arg(a)..., 0};  // never empty
    if constexpr (std::is_void_v<result>) {
        if (!rec_ready())
            return;
        const DWORD at = timeGetTime();
        rec_real_fn<Id>()(a...);
        rec_line(Id, args, false, 0, at);
    } else {
        if (!rec_ready())
            return static_cast<result>(-1);
        const DWORD at = timeGetTime();
        result r = rec_real_fn<Id>()(a...);
        rec_line(Id, args, true, r, at);
        return r;
    }
}

}  // namespace

void rec_attach(void)
{
    InitializeCriticalSection(&rec_lock);
}

// Ends the recording as the library unloads or the process exits: the last
// run, the files, then the real plug-in; at the process's exit the plug-in
// is left to unload with the process, which its entry routine then tells it.
// Where the exit has ended the other threads, one of them may have held the
// lock: this thread is alone and takes none.
void rec_finish(bool exiting)
{
    const bool alone = exiting && !rec_sys_threads_outlive_exit;
    if (!alone)
        EnterCriticalSection(&rec_lock);
    if (rec_recording)
        rec_end_run();
    rec_recording = false;
    if (!alone)
        LeaveCriticalSection(&rec_lock);
    rec_writer_stop(exiting);
    rec_buf_free(&rec_run);
    if (rec_library != nullptr && !exiting)
        rec_sys_unload(rec_library);
    rec_library = nullptr;
}

// Every export has the type the list gives it.
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) \
    static_assert(std::is_same_v<decltype(&name), rec_type<rec_id_##name>::fn>);
#include "exports.inc"

REC_EXPORT int32_t WINAPI HOVgetLibType(void)
{
    return rec_forward<rec_id_HOVgetLibType>();
}

// The recorder, and the plug-in it forwards to.
REC_EXPORT const char* WINAPI HOVgetLibName(void)
{
    if (!rec_ready())
        return "spu-record: no plug-in loaded";
    const DWORD at = timeGetTime();
    const char* real = rec_real_fn<rec_id_HOVgetLibName>()();
    rec_line(rec_id_HOVgetLibName, nullptr, false, 0, at);
    EnterCriticalSection(&rec_lock);
    if (rec_name[0] == '\0')
        std::snprintf(rec_name, sizeof rec_name, "spu-record, recording %s (%s)", real != nullptr ? real : "(no name)",
                      rec_plugin_path);
    LeaveCriticalSection(&rec_lock);
    return rec_name;
}

REC_EXPORT int32_t WINAPI HOVgetLibVersion(void)
{
    return rec_forward<rec_id_HOVgetLibVersion>();
}

REC_EXPORT int32_t WINAPI SPUconfigure(void)
{
    return rec_forward<rec_id_SPUconfigure>();
}

// The recorder's own box: what it is, the plug-in it forwards to, where the
// recording goes; OK then shows the plug-in's own About box, which is then
// recorded as any call. OK and Cancel are the buttons every system's boxes
// have.
REC_EXPORT int32_t WINAPI SPUabout(void)
{
    static const char intro[] =
        "spu-record records the calls of a host to a sound plug-in as a spu-host script, and forwards them to "
        "the plug-in.";
    static const char readme[] = "How to record and replay: see README.md of the spu_dsound project.";
    char text[3 * rec_path_max + 512];
    if (!rec_ready()) {
        std::snprintf(text, sizeof text, "%s\n\n%s\n\n%s", intro, rec_load_error, readme);
        MessageBoxA(nullptr, text, "About spu-record", MB_OK);
        return 0;
    }
    const char* name = rec_real_fn<rec_id_HOVgetLibName>()();
    std::snprintf(text, sizeof text,
                  "%s\n\nPlug-in: %s\n%s\n\nRecording to: %s%s\n\n%s\n\nOK shows the plug-in's own About box.", intro,
                  name != nullptr ? name : "(no name)", rec_plugin_path, rec_script,
                  !rec_recording        ? " (not recording)"
                  : rec_writer_failed() ? " (stopped after a failure)"
                                        : "",
                  readme);
    if (MessageBoxA(nullptr, text, "About spu-record", MB_OKCANCEL) != IDOK)
        return 0;
    return rec_forward<rec_id_SPUabout>();
}

REC_EXPORT int32_t WINAPI SPUinit(void)
{
    return rec_forward<rec_id_SPUinit>();
}

REC_EXPORT int32_t WINAPI SPUshutdown(void)
{
    return rec_forward<rec_id_SPUshutdown>();
}

REC_EXPORT int32_t WINAPI SPUtest(void)
{
    return rec_forward<rec_id_SPUtest>();
}

REC_EXPORT int32_t WINAPI SPUopen(void)
{
    return rec_forward<rec_id_SPUopen>();
}

REC_EXPORT int32_t WINAPI SPUclose(void)
{
    return rec_forward<rec_id_SPUclose>();
}

REC_EXPORT int32_t WINAPI SPUplaySample(uint32_t voice)
{
    return rec_forward<rec_id_SPUplaySample>(voice);
}

REC_EXPORT void WINAPI SPUstartChannels1(uint32_t mask)
{
    rec_forward<rec_id_SPUstartChannels1>(mask);
}

REC_EXPORT void WINAPI SPUstartChannels2(uint32_t mask)
{
    rec_forward<rec_id_SPUstartChannels2>(mask);
}

REC_EXPORT void WINAPI SPUstopChannels1(uint32_t mask)
{
    rec_forward<rec_id_SPUstopChannels1>(mask);
}

REC_EXPORT void WINAPI SPUstopChannels2(uint32_t mask)
{
    rec_forward<rec_id_SPUstopChannels2>(mask);
}

REC_EXPORT void WINAPI SPUputOne(uint32_t address, uint32_t value)
{
    if (!rec_ready())
        return;
    const DWORD at = timeGetTime();
    rec_real_fn<rec_id_SPUputOne>()(address, value);
    rec_put(address, value, at);
}

REC_EXPORT int32_t WINAPI SPUgetOne(uint32_t address)
{
    return rec_forward<rec_id_SPUgetOne>(address);
}

REC_EXPORT void WINAPI SPUsetAddr(uint32_t voice, uint32_t start_address)
{
    rec_forward<rec_id_SPUsetAddr>(voice, start_address);
}

REC_EXPORT int32_t WINAPI SPUsetPitch(uint32_t voice, uint32_t pitch)
{
    return rec_forward<rec_id_SPUsetPitch>(voice, pitch);
}

REC_EXPORT int32_t WINAPI SPUsetVolumeL(uint32_t voice, uint32_t volume)
{
    return rec_forward<rec_id_SPUsetVolumeL>(voice, volume);
}

REC_EXPORT int32_t WINAPI SPUsetVolumeR(uint32_t voice, uint32_t volume)
{
    return rec_forward<rec_id_SPUsetVolumeR>(voice, volume);
}

// A frame record as a frame line, its samples appended to the WAV file
// beside the script, which the frame lines read on in order. A frame at a
// rate that is not the CD's is kept with silence of the length a frame
// line sends: the plug-in refuses it by its header. The samples are taken
// before the call, as the host gave them.
REC_EXPORT int32_t WINAPI SPUplayADPCMchannel(const void* frame)
{
    if (!rec_ready())
        return -1;
    int32_t rate = 0, stereo = 0;
    if (frame != nullptr) {
        std::memcpy(&rate, static_cast<const uint8_t*>(frame) + iface_record_frequency, 4);
        std::memcpy(&stereo, static_cast<const uint8_t*>(frame) + iface_record_stereo, 4);
    }
    const size_t count = size_t{iface_frame_frames(rate, stereo != 0)} * (stereo != 0 ? 2u : 1u);
    int16_t samples[2 * iface_frame_frames(37800, true)] = {};
    if (frame != nullptr && iface_cd_rate(rate))
        std::memcpy(samples, static_cast<const uint8_t*>(frame) + iface_record_header, count * sizeof(int16_t));
    const DWORD at = timeGetTime();
    const int32_t r = rec_real_fn<rec_id_SPUplayADPCMchannel>()(frame);
    EnterCriticalSection(&rec_lock);
    if (rec_on()) {
        rec_time(at);
        rec_end_run();
        char line[rec_name_max + 64];
        if (frame == nullptr) {
            // No script line sends a null record.
            std::snprintf(line, sizeof line, "# SPUplayADPCMchannel(NULL) = %" PRId32 "\n", r);
        } else {
            rec_writer_samples(samples, count);
            std::snprintf(line, sizeof line, "frame %" PRId32 " %" PRId32 " %s\n", rate, stereo, rec_writer_wav_name());
        }
        rec_writer_text(line);
    }
    LeaveCriticalSection(&rec_lock);
    return r;
}

// The window is the host's: a replay passes its own.
REC_EXPORT int32_t WINAPI SPUopen2(void* window)
{
    return rec_forward<rec_id_SPUopen2>(window);
}
