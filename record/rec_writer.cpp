#include "rec_writer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rec_sys.h"

namespace {

// How long appended data may wait for the thread, and how much of it wakes
// the thread at once.
constexpr DWORD writer_period_ms = 100;
constexpr size_t writer_batch = 256 * 1024;
constexpr uint32_t writer_wav_header = 44;
// The frames' samples are read back as one flat run of values, whatever
// their frames' rates and channels: the file says mono at the CD's rate.
constexpr uint32_t writer_wav_rate = 37800;

// The path of a file beside the script.
constexpr size_t writer_path_max = rec_path_max + rec_name_max;

struct writer_file {
    writer_file* next;
    rec_buf bytes;
    char name[rec_name_max];
};

// What the callers appended for the files, in order.
struct writer_batch_data {
    rec_buf text, samples;
    writer_file* files;
    writer_file** last;  // where the next file goes
};

// Every write lands at an offset that the batch fixes, so writing a batch
// again writes the same bytes: a batch that the thread was writing when the
// process's exit ended it is written whole by the thread that finishes.
struct writer_state {
    CRITICAL_SECTION lock;
    HANDLE wake;
    bool running, stopping;
    // Under the lock: a thread runs, which takes what is appended.
    bool thread;
    // Under the lock: what the callers appended and the thread has yet to
    // take, and the batch it took and is writing.
    writer_batch_data pending, flight;
    bool in_flight;
    // Where the batch in flight, or the next one, begins in the script and
    // in the WAV file's samples.
    uint64_t script_at, wav_at;
    // The thread's own.
    char path[rec_path_max], dir[rec_path_max], stem[rec_path_max], wav[rec_name_max];
    intptr_t script_fd, wav_fd;
};

writer_state writer;
// After the first failure no more is taken; after a failure to write, the
// thread writes no more either, while what came before a lack of memory is
// still written.
std::atomic<bool> writer_failed{false};
bool writer_unwritable = false;  // the writing thread's
// The library is unloading or the process exiting, and this thread writes
// what is left alone: no box shows, as one would there under the system's
// loader lock.
bool writer_alone = false;

void writer_clear(writer_batch_data* b, bool free_memory)
{
    while (b->files != nullptr) {
        writer_file* f = b->files;
        b->files = f->next;
        rec_buf_free(&f->bytes);
        std::free(f);
    }
    b->last = &b->files;
    if (free_memory) {
        rec_buf_free(&b->text);
        rec_buf_free(&b->samples);
    } else {
        b->text.size = 0;
        b->samples.size = 0;
    }
}

void writer_fail_on(const char* path)
{
    char why[512], text[writer_path_max + 640];
    rec_sys_error(why, sizeof why);
    writer_unwritable = true;
    std::snprintf(text, sizeof text,
                  "spu-record: cannot write the recording to '%s': %s; the calls still go to the plug-in", path, why);
    rec_writer_fail(text);
}

bool writer_write(intptr_t fd, uint64_t at, const void* data, size_t size, const char* path)
{
    if (writer_unwritable)
        return false;
    if (rec_sys_write_at(fd, at, data, size) == 0)
        return true;
    writer_fail_on(path);
    return false;
}

intptr_t writer_create(const char* path)
{
    if (writer_unwritable)
        return -1;
    const intptr_t fd = rec_sys_create(path);
    if (fd < 0)
        writer_fail_on(path);
    return fd;
}

// A file beside the script.
void writer_path(char* out, const char* name)
{
    std::snprintf(out, writer_path_max, "%s%s", writer.dir, name);
}

void writer_le(uint8_t* at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The header of a 16-bit mono PCM WAV file of `data` bytes.
void writer_header(uint8_t* h, uint32_t data)
{
    std::memcpy(h, "RIFF\0\0\0\0WAVEfmt ", 16);
    writer_le(h + 4, 36 + data, 4);
    writer_le(h + 16, 16, 4);
    writer_le(h + 20, 1, 2);  // PCM
    writer_le(h + 22, 1, 2);  // mono
    writer_le(h + 24, writer_wav_rate, 4);
    writer_le(h + 28, writer_wav_rate * 2, 4);
    writer_le(h + 32, 2, 2);
    writer_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    writer_le(h + 40, data, 4);
}

// The samples, then the header's sizes, so that the file is a whole WAV
// file after every batch.
void writer_put_samples(const rec_buf& samples)
{
    char path[writer_path_max];
    writer_path(path, writer.wav);
    if (writer.wav_fd < 0 && (writer.wav_fd = writer_create(path)) < 0)
        return;
    uint8_t h[writer_wav_header];
    writer_header(h, static_cast<uint32_t>(writer.wav_at + samples.size));
    if (writer_write(writer.wav_fd, writer_wav_header + writer.wav_at, samples.data, samples.size, path))
        writer_write(writer.wav_fd, 0, h, sizeof h, path);
}

// Writes the batch in flight at its offsets, then moves them on past it.
void writer_put_flight(void)
{
    const writer_batch_data& b = writer.flight;
    for (const writer_file* f = b.files; f != nullptr; f = f->next) {
        char path[writer_path_max];
        writer_path(path, f->name);
        const intptr_t fd = writer_create(path);
        if (fd >= 0) {
            writer_write(fd, 0, f->bytes.data, f->bytes.size, path);
            rec_sys_close(fd);
        }
    }
    if (b.samples.size > 0)
        writer_put_samples(b.samples);
    if (b.text.size > 0) {
        if (writer.script_fd < 0)
            writer.script_fd = writer_create(writer.path);
        if (writer.script_fd >= 0)
            writer_write(writer.script_fd, writer.script_at, b.text.data, b.text.size, writer.path);
    }
}

void writer_take(void)
{
    if (!writer.in_flight) {
        const writer_batch_data taken = writer.pending;
        writer.pending = writer.flight;
        writer.flight = taken;
        // An empty batch's next file goes at its own head, not the other's.
        for (writer_batch_data* b : {&writer.pending, &writer.flight})
            if (b->files == nullptr)
                b->last = &b->files;
        writer.in_flight = true;
    }
}

void writer_done(void)
{
    writer.script_at += writer.flight.text.size;
    writer.wav_at += writer.flight.samples.size;
    writer_clear(&writer.flight, false);
    writer.in_flight = false;
}

bool writer_idle(const writer_batch_data& b)
{
    return b.text.size == 0 && b.samples.size == 0 && b.files == nullptr;
}

void writer_main(void)
{
    if (writer.script_fd < 0)
        writer.script_fd = writer_create(writer.path);
    for (;;) {
        WaitForSingleObject(writer.wake, writer_period_ms);
        EnterCriticalSection(&writer.lock);
        const bool last = writer.stopping;
        // A period in which nothing came ends the thread, and the next call
        // that appends starts another, both under the lock, so that neither
        // misses the other. A steady host keeps the thread; a library that
        // its host unloaded is left by it at once (on Windows the thread
        // holds the library, which unloads only when no thread is left).
        if (!last && writer_idle(writer.pending)) {
            writer.thread = false;
            LeaveCriticalSection(&writer.lock);
            return;
        }
        writer_take();
        LeaveCriticalSection(&writer.lock);
        writer_put_flight();
        EnterCriticalSection(&writer.lock);
        writer_done();
        LeaveCriticalSection(&writer.lock);
        if (last)
            break;
    }
}

enum writer_result { writer_ok, writer_no_memory, writer_no_thread };

const char writer_no_thread_text[] =
    "spu-record: cannot start the recording's thread; the calls still go to the plug-in";

// Under the lock: a thread for what was appended, started when none runs.
writer_result writer_thread_on(void)
{
    if (writer.thread || writer.stopping)
        return writer_ok;
    writer.thread = rec_sys_thread_start(writer_main) == 0;
    return writer.thread ? writer_ok : writer_no_thread;
}

// Under the lock: appends to the pending batch.
writer_result writer_append(rec_buf* b, const void* data, size_t size)
{
    if (!rec_buf_add(b, data, size))
        return writer_no_memory;
    if (b->size >= writer_batch)
        SetEvent(writer.wake);
    return writer_thread_on();
}

// Out of the lock, since a box may show: what went wrong in appending. What
// no thread took is written as the recording ends.
void writer_tell(writer_result r)
{
    if (r == writer_no_memory)
        rec_writer_out_of_memory();
    else if (r == writer_no_thread)
        rec_writer_fail(writer_no_thread_text);
}

}  // namespace

bool rec_buf_add(rec_buf* b, const void* bytes, size_t size)
{
    if (size > b->cap - b->size) {
        size_t cap = b->cap != 0 ? b->cap : 256;
        while (cap - b->size < size) {
            if (cap > SIZE_MAX / 2)
                return false;
            cap *= 2;
        }
        void* grown = std::realloc(b->data, cap);
        if (grown == nullptr)
            return false;
        b->data = static_cast<uint8_t*>(grown);
        b->cap = cap;
    }
    if (size > 0)
        std::memcpy(b->data + b->size, bytes, size);
    b->size += size;
    return true;
}

void rec_buf_free(rec_buf* b)
{
    std::free(b->data);
    *b = rec_buf{};
}

int32_t rec_writer_start(const char* script_path)
{
    writer = writer_state{};
    writer.script_fd = writer.wav_fd = -1;
    writer.pending.last = &writer.pending.files;
    writer.flight.last = &writer.flight.files;
    std::snprintf(writer.path, sizeof writer.path, "%s", script_path);
    const char* slash = std::strrchr(script_path, '/');
#ifdef _WIN32
    const char* back = std::strrchr(script_path, '\\');
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
#endif
    const size_t dir = slash != nullptr ? static_cast<size_t>(slash + 1 - script_path) : 0;
    std::snprintf(writer.dir, sizeof writer.dir, "%.*s", static_cast<int>(dir), script_path);
    std::snprintf(writer.stem, sizeof writer.stem, "%s", script_path + dir);
    const size_t stem = std::strlen(writer.stem);
    if (stem > 4 && std::strcmp(writer.stem + stem - 4, ".spu") == 0)
        writer.stem[stem - 4] = '\0';
    std::snprintf(writer.wav, sizeof writer.wav, "%s-cd.wav", writer.stem);
    InitializeCriticalSection(&writer.lock);
    writer.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (writer.wake == nullptr || rec_sys_thread_start(writer_main) != 0) {
        rec_sys_report(writer_no_thread_text, false);
        if (writer.wake != nullptr)
            CloseHandle(writer.wake);
        DeleteCriticalSection(&writer.lock);
        return -1;
    }
    writer.running = writer.thread = true;
    return 0;
}

void rec_writer_text(const char* text)
{
    EnterCriticalSection(&writer.lock);
    const writer_result r =
        rec_writer_failed() ? writer_ok : writer_append(&writer.pending.text, text, std::strlen(text));
    LeaveCriticalSection(&writer.lock);
    writer_tell(r);
}

void rec_writer_file(const char* name, rec_buf* bytes)
{
    auto* f = static_cast<writer_file*>(std::malloc(sizeof(writer_file)));
    if (f == nullptr) {
        rec_buf_free(bytes);
        rec_writer_out_of_memory();
        return;
    }
    f->next = nullptr;
    f->bytes = *bytes;
    *bytes = rec_buf{};
    std::snprintf(f->name, sizeof f->name, "%s", name);
    EnterCriticalSection(&writer.lock);
    if (rec_writer_failed()) {
        LeaveCriticalSection(&writer.lock);
        rec_buf_free(&f->bytes);
        std::free(f);
        return;
    }
    *writer.pending.last = f;
    writer.pending.last = &f->next;
    if (f->bytes.size >= writer_batch)
        SetEvent(writer.wake);
    const writer_result r = writer_thread_on();
    LeaveCriticalSection(&writer.lock);
    writer_tell(r);
}

void rec_writer_samples(const int16_t* samples, size_t count)
{
    EnterCriticalSection(&writer.lock);
    const writer_result r =
        rec_writer_failed() ? writer_ok : writer_append(&writer.pending.samples, samples, count * sizeof(int16_t));
    LeaveCriticalSection(&writer.lock);
    writer_tell(r);
}

const char* rec_writer_stem(void)
{
    return writer.stem;
}

const char* rec_writer_wav_name(void)
{
    return writer.wav;
}

void rec_writer_fail(const char* text)
{
    if (!writer_failed.exchange(true))
        rec_sys_report(text, writer_alone);
}

void rec_writer_out_of_memory(void)
{
    rec_writer_fail("spu-record: out of memory; the recording stops there, the calls still go to the plug-in");
}

bool rec_writer_failed(void)
{
    return writer_failed.load(std::memory_order_relaxed);
}

void rec_writer_stop(bool exiting)
{
    if (!writer.running)
        return;
    writer.running = false;
    if (exiting && !rec_sys_threads_outlive_exit) {
        // The thread is gone, perhaps while it held the lock or wrote the
        // batch in flight: this thread writes that batch again, then the rest.
        writer_alone = true;
        writer_put_flight();
        writer_done();
        writer_take();
        writer_put_flight();
        writer_done();
    } else {
        EnterCriticalSection(&writer.lock);
        writer.stopping = true;
        const bool thread = writer.thread;
        LeaveCriticalSection(&writer.lock);
        if (thread)
            SetEvent(writer.wake);
        // A running thread writes the rest and ends. Where none runs (it
        // ended when idle, and on Windows always, as the library unloads
        // only once no thread holds it) this thread writes it.
        rec_sys_thread_join();
        if (!thread) {
            writer_alone = true;
            writer_take();
            writer_put_flight();
            writer_done();
        }
        DeleteCriticalSection(&writer.lock);
    }
    for (intptr_t fd : {writer.script_fd, writer.wav_fd})
        if (fd >= 0)
            rec_sys_close(fd);
    writer.script_fd = writer.wav_fd = -1;
    CloseHandle(writer.wake);
    writer_clear(&writer.pending, true);
    writer_clear(&writer.flight, true);
}
