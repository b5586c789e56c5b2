#include "spu_stream.h"

#include <atomic>
#include <mutex>

#include "diag.h"

sstream_record sstream;
// When the last frame came (GetTickCount), read by the watchdog's thread.
static std::atomic<uint32_t> last_feed_time;

// Every stream operation holds this lock, on the host's thread and on the
// watchdog's, so that a teardown never overlaps an opening, a frame or
// another teardown. Recursive: the operations call one another (a frame
// starts playback, the watchdog tears down), and the host holds it across
// a whole frame.
static std::recursive_mutex sstream_lock;
using sstream_guard = std::lock_guard<std::recursive_mutex>;

sstream_hold::sstream_hold()
{
    sstream_lock.lock();
}

sstream_hold::~sstream_hold()
{
    sstream_lock.unlock();
}

static constexpr uint32_t SSTREAM_RING_FRAMES = 10;
static constexpr uint32_t SSTREAM_START_FRAMES = 8;
static constexpr DWORD SSTREAM_IDLE_MS = 500;
// Frames are stamped by GetTickCount, which on Windows is a coarser clock
// than the watchdog's timeGetTime and may be a tick or so ahead of it.
static constexpr DWORD SSTREAM_AHEAD_MS = 1000;

static int32_t sstream_start();

int32_t sstream_init(int32_t frequency, int32_t source_bits, int32_t dest_bits, int32_t stereo)
{
    sstream_guard guard(sstream_lock);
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
    uint32_t frame;
    if (frequency == 18900) {
        frame = 504;
    } else if (frequency == 37800) {
        frame = 1008;
    } else {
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
    sstream_guard guard(sstream_lock);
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

    if (++sstream.frame_count == SSTREAM_START_FRAMES)
        sstream_start();
    return 0;
}

static int32_t sstream_start()
{
    sstream_guard guard(sstream_lock);
    if (sstream.playing)
        return -1;
    if (sound_buffer_play(&sstream.buffer) != 0)
        return -1;
    // Synchronous, so that no call of the watchdog is still running once the
    // timer has been killed, when the stream or the whole library is gone.
    sstream.timer_id =
        timeSetEvent(100, 50, sstream_timer_proc, SSTREAM_TIMER_TAG, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    if (sstream.timer_id == 0) {
        err_report("spu_stream", 259, "sstream_init: cannot create timer");
        return -1;
    }
    sstream.playing = 1;
    return 0;
}

static void sstream_stop_playback()
{
    sstream_guard guard(sstream_lock);
    if (sstream.playing) {
        sound_buffer_stop(&sstream.buffer);
        sstream.playing = 0;
    }
}

void sstream_kill_watchdog()
{
    sstream_guard guard(sstream_lock);
    // Killing waits for a call in progress on the timer's thread; that call
    // does not wait for this lock (it only tries it), and from inside the
    // callback the timer ends itself without waiting.
    if (sstream.timer_id)
        timeKillEvent(sstream.timer_id);
    sstream.timer_id = 0;
}

void sstream_stop()
{
    sstream_guard guard(sstream_lock);
    if (!sstream.open)
        return;
    sstream_kill_watchdog();
    sound_buffer_free(&sstream.buffer);
    sstream.playing = 0;
    sstream.open = 0;
}

void CALLBACK sstream_timer_proc(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    if (user != SSTREAM_TIMER_TAG)
        return;
    // The host's thread may hold the lock while it kills this timer and waits
    // for this call: the call then gives up, and the next one looks again.
    std::unique_lock<std::recursive_mutex> guard(sstream_lock, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    // A call of a timer that a teardown has already killed changes nothing.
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

int32_t sstream_has_format(int32_t frequency, int32_t stereo)
{
    sstream_guard guard(sstream_lock);
    uint32_t channels = (stereo & 1) ? SOUND_STEREO : 0;
    return sstream.open && sstream.buffer.frequency == frequency && (sstream.buffer.flags & SOUND_STEREO) == channels;
}

int32_t sstream_is_open()
{
    sstream_guard guard(sstream_lock);
    return sstream.open;
}

int32_t sstream_is_playing()
{
    sstream_guard guard(sstream_lock);
    return sstream.playing;
}
