// The recorder: a plug-in whose every export forwards to a real plug-in,
// unchanged, and writes the call as a line of a spu-host script, so that
// spu-host plays the recording back on the real plug-in with the same
// timing. The time between calls is the platform's timeGetTime: in virtual
// time it is the virtual clock, so a recording made under `spu-host --out`
// replays byte for byte.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "pl_control.h"
#include "rec_writer.h"
#include "spu_interface.h"
#include "winapi.h"

#define REC_EXPORT extern "C" __attribute__((visibility("default")))

// The exports, declared from the one list of them.
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) REC_EXPORT result name parameters;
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
        using fn = result(*) parameters;                         \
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

std::once_flag rec_once;
void* rec_library = nullptr;
void* rec_real[rec_id_count] = {};
// Made as the recording starts and freed in the library's destructor, as
// the writer's state: at a process's exit that runs after the exit
// handlers, which destroy a global object with a destructor of its own.
struct rec_state {
    std::string plugin_path;
    std::string name;  // what HOVgetLibName answers
    std::string stem;  // the script's name without .spu, for the files beside it
    std::vector<uint8_t> run;
};
rec_state* rec = nullptr;

// Under rec_lock: the clock of the last call, and a run of SPUputOne calls
// at consecutive addresses in the same millisecond, held until it ends.
std::mutex rec_lock;
bool rec_recording = false;
bool rec_timed = false;
DWORD rec_last_ms = 0;
uint32_t rec_run_start = 0;
uint32_t rec_run_files = 0;

std::string rec_getenv(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The real plug-in: SPU_RECORD_PLUGIN, else the plug-in beside the recorder.
std::string rec_plugin_default(void)
{
    Dl_info info{};
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void*>(&rec_plugin_default), &info) != 0 && info.dli_fname != nullptr) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        if (slash != std::string::npos)
            dir = self.substr(0, slash);
    }
    return dir + "/libspu_dsound.so";
}

int32_t rec_load(void)
{
    rec->plugin_path = rec_getenv("SPU_RECORD_PLUGIN");
    if (rec->plugin_path.empty())
        rec->plugin_path = rec_plugin_default();
    rec_library = dlopen(rec->plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (rec_library == nullptr) {
        std::fprintf(stderr, "spu-record: cannot load the plug-in: %s\n", dlerror());
        return -1;
    }
    const char* missing = nullptr;
    for (int i = 0; i < rec_id_count; i++) {
        rec_real[i] = dlsym(rec_library, rec_exports[i].name);
        if (rec_real[i] == nullptr)
            missing = rec_exports[i].name;
    }
    // The recorder given as its own plug-in would call itself for ever.
    if (missing == nullptr && rec_real[rec_id_HOVgetLibName] == reinterpret_cast<void*>(&HOVgetLibName)) {
        std::fprintf(stderr, "spu-record: %s is the recorder itself, not a plug-in to record\n",
                     rec->plugin_path.c_str());
        missing = "";
    } else if (missing != nullptr) {
        std::fprintf(stderr, "spu-record: %s has no export %s\n", rec->plugin_path.c_str(), missing);
    }
    if (missing != nullptr) {
        dlclose(rec_library);
        rec_library = nullptr;
        std::memset(rec_real, 0, sizeof rec_real);
        return -1;
    }
    return 0;
}

std::string rec_script_path(void)
{
    std::string path = rec_getenv("SPU_RECORD");
    if (!path.empty())
        return path;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("spu-record-") + stamp + ".spu";
}

std::string rec_number(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, v < 256 ? "%" PRIu32 : "0x%" PRIX32, v);
    return text;
}

// Under rec_lock: the run of SPUputOne calls as a load line of its own
// file; a word alone stays a call.
void rec_end_run(void)
{
    if (rec->run.empty())
        return;
    if (rec->run.size() == 2) {
        rec_writer_text("SPUputOne " + rec_number(rec_run_start) + " " +
                        rec_number(rec->run[0] | uint32_t{rec->run[1]} << 8) + "\n");
        rec->run.clear();
        return;
    }
    const std::string name = rec->stem + "-" + std::to_string(++rec_run_files) + ".bin";
    rec_writer_text("load " + rec_number(rec_run_start) + " " + name + "\n");
    rec_writer_file(name, std::move(rec->run));
    rec->run.clear();
}

// Ends the recording as the library unloads or the process exits: the last
// run, the files, then the real plug-in; at the process's exit the plug-in
// is left to unload with the process, which its entry routine then tells it.
__attribute__((destructor)) void rec_finish(void)
{
    if (rec == nullptr)
        return;
    {
        std::lock_guard<std::mutex> held(rec_lock);
        rec_end_run();
        rec_recording = false;
    }
    rec_writer_stop();
    if (rec_library != nullptr && pl_exiting() == 0)
        dlclose(rec_library);
    delete rec;
    rec = nullptr;
}

void rec_start(void)
{
    rec = new rec_state;
    if (rec_load() != 0)
        return;
    const std::string path = rec_script_path();
    const size_t slash = path.rfind('/');
    rec->stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (rec->stem.size() > 4 && rec->stem.compare(rec->stem.size() - 4, 4, ".spu") == 0)
        rec->stem.resize(rec->stem.size() - 4);
    if (rec_writer_start(path) != 0)
        return;
    rec_recording = true;
    rec_writer_text("# Recorded by libspu_record.so from " + rec->plugin_path + "\n");
}

bool rec_ready(void)
{
    std::call_once(rec_once, rec_start);
    return rec_library != nullptr;
}

// Under rec_lock: the time since the last call as a wait line.
void rec_time(void)
{
    const DWORD now = timeGetTime();
    if (rec_timed && now != rec_last_ms) {
        rec_end_run();
        rec_writer_text("wait " + std::to_string(static_cast<DWORD>(now - rec_last_ms)) + "\n");
    }
    rec_timed = true;
    rec_last_ms = now;
}

void rec_line(int id, const uint32_t* a, bool has_result, int32_t result)
{
    std::lock_guard<std::mutex> held(rec_lock);
    if (!rec_recording)
        return;
    rec_time();
    rec_end_run();
    std::string line = rec_exports[id].name;
    for (int i = 0; i < rec_exports[id].args; i++) {
        line += ' ';
        line += rec_number(a[i]);
    }
    line += "\n";
    if (has_result && rec_expected(id))
        line += "expect " + std::to_string(result) + "\n";
    rec_writer_text(line);
}

// A word into sound memory: it joins the run when it follows the run's last
// word in the same millisecond; a run begins at an even address (as a load
// does) and never at a .vag file's mark, which a load would take for a header.
void rec_put(uint32_t address, uint32_t value)
{
    std::unique_lock<std::mutex> held(rec_lock);
    if (!rec_recording)
        return;
    rec_time();
    const bool word = value <= 0xFFFFu && address < iface_ram_bytes - 1;
    if (word && !rec->run.empty() && address == rec_run_start + rec->run.size()) {
        rec->run.push_back(static_cast<uint8_t>(value));
        rec->run.push_back(static_cast<uint8_t>(value >> 8));
        return;
    }
    rec_end_run();
    const bool mark = value == ('V' | 'A' << 8);
    if (word && (address & 1) == 0 && !mark) {
        rec_run_start = address;
        rec->run = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        return;
    }
    held.unlock();
    const uint32_t a[2] = {address, value};
    rec_line(rec_id_SPUputOne, a, false, 0);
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
        reinterpret_cast<fn>(rec_real[Id])(a...);
        rec_line(Id, args, false, 0);
    } else {
        if (!rec_ready())
            return static_cast<result>(-1);
        result r = reinterpret_cast<fn>(rec_real[Id])(a...);
        rec_line(Id, args, true, r);
        return r;
    }
}

}  // namespace

// Every export has the type the list gives it.
#define SPU_EXPORT_ENTRY(ordinal, name, result, parameters, ...) \
    static_assert(std::is_same_v<decltype(&name), rec_type<rec_id_##name>::fn>);
#include "exports.inc"

REC_EXPORT int32_t HOVgetLibType(void)
{
    return rec_forward<rec_id_HOVgetLibType>();
}

// The recorder, and the plug-in it forwards to.
REC_EXPORT const char* HOVgetLibName(void)
{
    if (!rec_ready())
        return "spu-record: no plug-in loaded";
    const char* real = reinterpret_cast<rec_type<rec_id_HOVgetLibName>::fn>(rec_real[rec_id_HOVgetLibName])();
    rec_line(rec_id_HOVgetLibName, nullptr, false, 0);
    std::lock_guard<std::mutex> held(rec_lock);
    if (rec->name.empty())
        rec->name = std::string("spu-record, recording ") + (real != nullptr ? real : "(no name)") + " (" +
                    rec->plugin_path + ")";
    return rec->name.c_str();
}

REC_EXPORT int32_t HOVgetLibVersion(void)
{
    return rec_forward<rec_id_HOVgetLibVersion>();
}

REC_EXPORT int32_t SPUconfigure(void)
{
    return rec_forward<rec_id_SPUconfigure>();
}

REC_EXPORT int32_t SPUabout(void)
{
    return rec_forward<rec_id_SPUabout>();
}

REC_EXPORT int32_t SPUinit(void)
{
    return rec_forward<rec_id_SPUinit>();
}

REC_EXPORT int32_t SPUshutdown(void)
{
    return rec_forward<rec_id_SPUshutdown>();
}

REC_EXPORT int32_t SPUtest(void)
{
    return rec_forward<rec_id_SPUtest>();
}

REC_EXPORT int32_t SPUopen(void)
{
    return rec_forward<rec_id_SPUopen>();
}

REC_EXPORT int32_t SPUclose(void)
{
    return rec_forward<rec_id_SPUclose>();
}

REC_EXPORT int32_t SPUplaySample(uint32_t voice)
{
    return rec_forward<rec_id_SPUplaySample>(voice);
}

REC_EXPORT void SPUstartChannels1(uint32_t mask)
{
    rec_forward<rec_id_SPUstartChannels1>(mask);
}

REC_EXPORT void SPUstartChannels2(uint32_t mask)
{
    rec_forward<rec_id_SPUstartChannels2>(mask);
}

REC_EXPORT void SPUstopChannels1(uint32_t mask)
{
    rec_forward<rec_id_SPUstopChannels1>(mask);
}

REC_EXPORT void SPUstopChannels2(uint32_t mask)
{
    rec_forward<rec_id_SPUstopChannels2>(mask);
}

REC_EXPORT void SPUputOne(uint32_t address, uint32_t value)
{
    if (!rec_ready())
        return;
    reinterpret_cast<rec_type<rec_id_SPUputOne>::fn>(rec_real[rec_id_SPUputOne])(address, value);
    rec_put(address, value);
}

REC_EXPORT int32_t SPUgetOne(uint32_t address)
{
    return rec_forward<rec_id_SPUgetOne>(address);
}

REC_EXPORT void SPUsetAddr(uint32_t voice, uint32_t start_address)
{
    rec_forward<rec_id_SPUsetAddr>(voice, start_address);
}

REC_EXPORT int32_t SPUsetPitch(uint32_t voice, uint32_t pitch)
{
    return rec_forward<rec_id_SPUsetPitch>(voice, pitch);
}

REC_EXPORT int32_t SPUsetVolumeL(uint32_t voice, uint32_t volume)
{
    return rec_forward<rec_id_SPUsetVolumeL>(voice, volume);
}

REC_EXPORT int32_t SPUsetVolumeR(uint32_t voice, uint32_t volume)
{
    return rec_forward<rec_id_SPUsetVolumeR>(voice, volume);
}

// A frame record as a frame line, its samples appended to the WAV file
// beside the script, which the frame lines read on in order. A frame at a
// rate that is not the CD's is kept with silence of the length a frame
// line sends: the plug-in refuses it by its header.
REC_EXPORT int32_t SPUplayADPCMchannel(const void* frame)
{
    if (!rec_ready())
        return -1;
    int32_t rate = 0, stereo = 0;
    if (frame != nullptr) {
        std::memcpy(&rate, static_cast<const uint8_t*>(frame) + iface_record_frequency, 4);
        std::memcpy(&stereo, static_cast<const uint8_t*>(frame) + iface_record_stereo, 4);
    }
    std::vector<int16_t> samples;
    if (frame != nullptr) {
        samples.assign(size_t{iface_frame_frames(rate, stereo != 0)} * (stereo != 0 ? 2u : 1u), 0);
        if (iface_cd_rate(rate))
            std::memcpy(samples.data(), static_cast<const uint8_t*>(frame) + iface_record_header,
                        samples.size() * sizeof(int16_t));
    }
    const int32_t r =
        reinterpret_cast<rec_type<rec_id_SPUplayADPCMchannel>::fn>(rec_real[rec_id_SPUplayADPCMchannel])(frame);
    std::lock_guard<std::mutex> held(rec_lock);
    if (!rec_recording)
        return r;
    rec_time();
    rec_end_run();
    if (frame == nullptr) {
        // No script line sends a null record.
        rec_writer_text("# SPUplayADPCMchannel(NULL) = " + std::to_string(r) + "\n");
        return r;
    }
    rec_writer_samples(samples.data(), samples.size());
    rec_writer_text("frame " + std::to_string(rate) + " " + std::to_string(stereo) + " " + rec_writer_wav_name() +
                    "\n");
    return r;
}

// The window is the host's: a replay passes its own.
REC_EXPORT int32_t SPUopen2(void* window)
{
    return rec_forward<rec_id_SPUopen2>(window);
}
