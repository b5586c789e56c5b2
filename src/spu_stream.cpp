#include "spu_stream.h"

#include <atomic>

#include "diag.h"

sstream_record sstream;
// When the last frame came (GetTickCount), read by the watchdog's thread.
static std::atomic<uint32_t> last_feed_time;

// Every stream operation holds this lock, on the host's thread and on the
// watchdog's, so that a teardown never overlaps an opening, a frame or
// another teardown. Recursive: the operations call one another (a frame
// starts playback, the watchdog tears down), and the host holds it across
// a whole frame. Nobody waits for a watchdog call while holding it: the
// watchdog's timer is a plain one, whose kill returns at once.
static CRITICAL_SECTION sstream_lock;

// Made as the library is loaded, before its entry routine and any export
// run; deleted by sstream_unload.
static struct sstream_lock_maker {
    sstream_lock_maker() { InitializeCriticalSection(&sstream_lock); }
} sstream_lock_at_load;

// Watchdog calls in the library's code now, and whether the library is
// being unloaded: a call then leaves at once.
static std::atomic<int32_t> sstream_calls;
static std::atomic<bool> sstream_unloading;

sstream_hold::sstream_hold()
{
    EnterCriticalSection(&sstream_lock);
}

sstream_hold::~sstream_hold()
{
    LeaveCriticalSection(&sstream_lock);
}

static constexpr uint32_t SSTREAM_RING_FRAMES = 10;
static constexpr uint32_t SSTREAM_START_FRAMES = 8;
static constexpr DWORD SSTREAM_IDLE_MS = 500;
// Frames are stamped by GetTickCount, which on Windows is a coarser clock
// than the watchdog's timeGetTime and may be a tick or so ahead of it.
static constexpr DWORD SSTREAM_AHEAD_MS = 1000;
// How long the unload waits for the timer thread to pass its fence.
static constexpr DWORD SSTREAM_FENCE_MS = 200;

static int32_t sstream_start();

// F, the sample frames of one mono frame at a stream frequency; 0 for any
// other frequency.
static uint32_t sstream_mono_frame(int32_t frequency)
{
    return frequency == 18900 ? 504 : frequency == 37800 ? 1008 : 0;
}

int32_t sstream_init(int32_t frequency, int32_t source_bits, int32_t dest_bits, int32_t stereo)
{
    sstream_hold hold;
    if (sstream.open)
        return -1;
    sstream = {};

    if (dest_bits != 16) {
        err_report("spu_stream", 120, "sstream_init: unsupported dest bit format");
        return -1;
    }
    if (source_bits != 4) {
        err_report("spu_stream", 126, "sstream_init: unsupported source bit format");
        return -1;
    }
    uint32_t frame = sstream_mono_frame(frequency);
    if (frame == 0) {
        err_report("spu_stream", 137, "sstream_init: unsupported frequency");
        return -1;
    }
    uint32_t flags = SOUND_LOOPING;
    if (stereo & 1) {
        frame *= 2;
        flags |= SOUND_STEREO;
    }
    sstream.frame_size = frame;

    if (sound_buffer_new(&sstream.buffer, nullptr, SSTREAM_RING_FRAMES * frame, frequency, 110, 110, flags) != 0) {
        err_report("spu_stream", 149, "sstream_init: sound_buffer_new() failed");
        return -1;
    }
    sstream.open = 1;
    return 0;
}

int32_t sstream_newtrack(const void* pcm)
{
    sstream_hold hold;
    if (!sstream.open)
        return -1;
    last_feed_time = GetTickCount();

    uint32_t frame = sstream.frame_size;
    uint32_t ring = sstream.buffer.size / sstream.buffer.block_align;
    if (sstream.playing) {
        // The player has caught up with the writer: put this frame in the
        // slot just behind it, which the player reaches last.
        uint32_t ahead = sound_buffer_get_position(&sstream.buffer) + frame / 20;
        if (sstream.write_pos < ahead && ahead <= sstream.write_pos + frame)
            sstream.write_pos = (sstream.write_pos + (SSTREAM_RING_FRAMES - 1) * frame) % ring;
    }
    sound_reload_buffer(&sstream.buffer, sstream.write_pos, pcm, frame);
    sstream.write_pos = (sstream.write_pos + frame) % ring;

    // From the eighth frame on, until the ring plays and the watchdog runs:
    // a start that failed is tried again with the next frame.
    if (++sstream.frame_count >= SSTREAM_START_FRAMES && !sstream.playing)
        sstream_start();
    return 0;
}

// Starts the ring unless it plays already, then makes the watchdog. A ring
// that plays without a watchdog loops on; the next frame tries again, and
// only the first failure of a stream is reported.
static int32_t sstream_start()
{
    sstream_hold hold;
    if (sstream.playing)
        return -1;
    if (!sstream.buffer.playing && sound_buffer_play(&sstream.buffer) != 0)
        return -1;
    sstream.timer_id = timeSetEvent(100, 50, sstream_timer_proc, SSTREAM_TIMER_TAG, TIME_PERIODIC);
    if (sstream.timer_id == 0) {
        if (!sstream.timer_reported)
            err_report("spu_stream", 259, "sstream_init: cannot create timer");
        sstream.timer_reported = 1;
        return -1;
    }
    sstream.playing = 1;
    return 0;
}

static void sstream_stop_playback()
{
    sstream_hold hold;
    if (sstream.playing) {
        sound_buffer_stop(&sstream.buffer);
        sstream.playing = 0;
    }
}

void sstream_stop()
{
    sstream_hold hold;
    if (!sstream.open)
        return;
    // Returns at once, also from inside the watchdog's own call. A call
    // already on its way waits for the lock and then finds its timer dead.
    if (sstream.timer_id)
        timeKillEvent(sstream.timer_id);
    sstream.timer_id = 0;
    sound_buffer_free(&sstream.buffer);
    sstream.playing = 0;
    sstream.open = 0;
}

// Returns once the timer thread has finished what it was doing when this
// began. winmm serves all of a process's timers on one thread, in turn, so
// a one-shot timer that sets an event is passed only after a watchdog call
// that winmm had already picked, even one that had not yet entered our
// code, has returned. The wait is bounded: while the timer thread is held
// up in a callback of the host's (the host holding a lock that callback
// needs while it unloads us), the fence cannot pass, but then that thread
// is not in our code either.
static void sstream_fence()
{
    HANDLE passed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!passed)
        return;
    UINT fence =
        timeSetEvent(1, 0, reinterpret_cast<LPTIMECALLBACK>(passed), 0, TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
    // Killed when not passed: after the kill the event is never set.
    if (fence && WaitForSingleObject(passed, SSTREAM_FENCE_MS) != WAIT_OBJECT_0)
        timeKillEvent(fence);
    CloseHandle(passed);
}

// Returns once no watchdog call is in the library's code; a call that
// comes in now leaves at once. True when one was.
static bool sstream_wait_for_calls()
{
    bool under_way = false;
    for (; sstream_calls.load() > 0; Sleep(1))
        under_way = true;
    return under_way;
}

void sstream_unload()
{
    sstream_unloading = true;
    bool under_way = sstream_wait_for_calls();
    // The host is here, and no watchdog call is or will be: the lock is free.
    UINT killed;
    {
        sstream_hold hold;
        killed = sstream.timer_id;
        if (killed)
            timeKillEvent(killed);
        sstream.timer_id = 0;
        // Stopped, not released: a release may wait for DirectSound's own
        // threads, which this one must not do while the library unloads.
        if (sstream.open)
            sound_buffer_stop(&sstream.buffer);
        sstream.playing = 0;
    }
    // A call winmm picked before the kill, or the return of the call just
    // waited for, may still be on its way into or out of our code.
    if (killed || under_way)
        sstream_fence();
    sstream_wait_for_calls();
    DeleteCriticalSection(&sstream_lock);
}

static void sstream_watch(UINT id)
{
    // The host may kill this timer while holding the lock: the call waits
    // here, then finds that its timer is no longer the live one.
    sstream_hold hold;
    if (id != sstream.timer_id || !sstream_is_playing())
        return;
    DWORD now = timeGetTime();
    DWORD stamp = last_feed_time;
    if (stamp - now <= SSTREAM_AHEAD_MS)  // the stamp is not behind: fresh
        return;
    if (now - stamp >= SSTREAM_IDLE_MS) {
        sstream_stop_playback();
        sstream_stop();
    }
}

void CALLBACK sstream_timer_proc(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    sstream_calls.fetch_add(1);
    if (user == SSTREAM_TIMER_TAG && !sstream_unloading.load())
        sstream_watch(id);
    sstream_calls.fetch_sub(1);
}

int32_t sstream_takes_format(int32_t frequency, int32_t stereo)
{
    sstream_hold hold;
    if (!sstream.open)
        return 0;
    if (sstream_mono_frame(frequency) == 0)
        return 1;
    uint32_t channels = (stereo & 1) ? SOUND_STEREO : 0;
    return sstream.buffer.frequency == frequency && (sstream.buffer.flags & SOUND_STEREO) == channels;
}

int32_t sstream_is_open()
{
    sstream_hold hold;
    return sstream.open;
}

int32_t sstream_is_playing()
{
    sstream_hold hold;
    return sstream.playing;
}
