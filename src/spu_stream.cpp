#include "spu_stream.h"

#include <mutex>

#include "diag.h"

sstream_record sstream;
std::atomic<uint32_t> last_feed_time;

// Every stream operation holds this lock, on the host's thread and on the
// watchdog's, so that a teardown never overlaps an opening, a frame or
// another teardown. Recursive: the operations call one another (a frame
// starts playback, the watchdog tears down).
static std::recursive_mutex sstream_lock;
using sstream_guard = std::lock_guard<std::recursive_mutex>;

static constexpr uint32_t SSTREAM_RING_FRAMES = 10;
static constexpr uint32_t SSTREAM_START_FRAMES = 8;
static constexpr DWORD SSTREAM_IDLE_MS = 500;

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

int32_t sstream_start()
{
    sstream_guard guard(sstream_lock);
    if (sstream.playing)
        return -1;
    if (sound_buffer_play(&sstream.buffer) != 0)
        return -1;
    sstream.timer_id = timeSetEvent(100, 50, sstream_timer_proc, SSTREAM_TIMER_TAG, TIME_PERIODIC);
    if (sstream.timer_id == 0) {
        err_report("spu_stream", 259, "sstream_init: cannot create timer");
        return -1;
    }
    sstream.playing = 1;
    return 0;
}

void sstream_stop_playback()
{
    sstream_guard guard(sstream_lock);
    if (sstream.playing) {
        sound_buffer_stop(&sstream.buffer);
        sstream.playing = 0;
    }
}

void sstream_stop()
{
    UINT timer;
    {
        sstream_guard guard(sstream_lock);
        if (!sstream.open)
            return;
        // Claimed under the lock, so that only one side ever kills it.
        timer = sstream.timer_id;
        sstream.timer_id = 0;
    }
    // Killed outside the lock on the host's thread: a timer that waits for a
    // running callback must not wait for one that waits for this lock. From
    // inside the callback the lock is still held, and the timer ends itself.
    if (timer)
        timeKillEvent(timer);

    sstream_guard guard(sstream_lock);
    if (!sstream.open)
        return;
    sound_buffer_free(&sstream.buffer);
    sstream.playing = 0;
    sstream.open = 0;
}

void CALLBACK sstream_timer_proc(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    if (user != SSTREAM_TIMER_TAG)
        return;
    sstream_guard guard(sstream_lock);
    // A call of a timer that a teardown has already claimed changes nothing.
    if (id != sstream.timer_id || !sstream_is_playing())
        return;
    if (timeGetTime() - last_feed_time >= SSTREAM_IDLE_MS) {
        sstream_stop_playback();
        sstream_stop();
    }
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
