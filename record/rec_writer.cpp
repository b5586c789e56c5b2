#include "rec_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// How long appended data may wait for the thread, and how much of it wakes
// the thread at once.
constexpr auto writer_period = std::chrono::milliseconds(100);
constexpr size_t writer_batch = 256 * 1024;
constexpr uint32_t writer_wav_header = 44;
// The frames' samples are read back as one flat run of values, whatever
// their frames' rates and channels: the file says mono at the CD's rate.
constexpr uint32_t writer_wav_rate = 37800;

// The state is made as the recording starts and freed as it stops, in the
// library's destructor: at a process's exit that runs after the exit
// handlers, which destroy a global object with a destructor of its own.
struct writer_state {
    std::condition_variable wake;
    std::thread thread;
    bool stopping = false;
    // What the callers appended and the thread has yet to write.
    std::string text;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::vector<int16_t> samples;
    size_t pending = 0;
    // The thread's own.
    std::string path, dir, wav;
    int script_fd = -1, wav_fd = -1;
    uint64_t wav_bytes = 0;
    bool failed = false;
};

std::mutex writer_lock;
writer_state* writer = nullptr;  // set and cleared under writer_lock

// The recording stops at its first failure, said once: the calls still go
// to the plug-in.
void writer_fail(const std::string& path)
{
    if (writer->failed)
        return;
    writer->failed = true;
    std::fprintf(stderr, "spu-record: cannot write the recording to '%s': %s; the calls still go to the plug-in\n",
                 path.c_str(), std::strerror(errno));
}

bool writer_all(int fd, const void* data, size_t size, const std::string& path)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writer_fail(path);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int writer_create(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        writer_fail(path);
    return fd;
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

// Appends samples and rewrites the header's sizes, so that the file is a
// whole WAV file after every batch.
void writer_put_samples(const std::vector<int16_t>& samples)
{
    const std::string path = writer->dir + writer->wav;
    uint8_t h[writer_wav_header];
    if (writer->wav_fd < 0) {
        writer->wav_fd = writer_create(path);
        writer_header(h, 0);
        if (writer->wav_fd < 0 || !writer_all(writer->wav_fd, h, sizeof h, path))
            return;
    }
    if (!writer_all(writer->wav_fd, samples.data(), samples.size() * sizeof(int16_t), path))
        return;
    writer->wav_bytes += samples.size() * sizeof(int16_t);
    writer_header(h, static_cast<uint32_t>(writer->wav_bytes));
    if (::pwrite(writer->wav_fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        writer_fail(path);
}

void writer_put(const std::string& text, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
                const std::vector<int16_t>& samples)
{
    for (const auto& [name, bytes] : files) {
        if (writer->failed)
            return;
        const std::string path = writer->dir + name;
        int fd = writer_create(path);
        if (fd >= 0) {
            writer_all(fd, bytes.data(), bytes.size(), path);
            ::close(fd);
        }
    }
    if (!samples.empty() && !writer->failed)
        writer_put_samples(samples);
    if (!text.empty() && !writer->failed)
        writer_all(writer->script_fd, text.data(), text.size(), writer->path);
}

void writer_main(void)
{
    writer->script_fd = writer_create(writer->path);
    std::unique_lock<std::mutex> held(writer_lock);
    for (;;) {
        writer->wake.wait_for(held, writer_period, [] { return writer->stopping || writer->pending >= writer_batch; });
        std::string text;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        std::vector<int16_t> samples;
        text.swap(writer->text);
        files.swap(writer->files);
        samples.swap(writer->samples);
        writer->pending = 0;
        const bool last = writer->stopping;
        held.unlock();
        // A failed recording keeps taking what comes, and drops it.
        if (!writer->failed)
            writer_put(text, files, samples);
        held.lock();
        if (last)
            break;
    }
    for (int* fd : {&writer->script_fd, &writer->wav_fd})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void writer_added(size_t bytes)
{
    writer->pending += bytes;
    if (writer->pending >= writer_batch)
        writer->wake.notify_one();
}

}  // namespace

int32_t rec_writer_start(const std::string& script_path)
{
    std::lock_guard<std::mutex> held(writer_lock);
    writer = new writer_state;
    writer->path = script_path;
    const size_t slash = script_path.rfind('/');
    writer->dir = slash == std::string::npos ? "" : script_path.substr(0, slash + 1);
    std::string stem = script_path.substr(writer->dir.size());
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".spu") == 0)
        stem.resize(stem.size() - 4);
    writer->wav = stem + "-cd.wav";
    try {
        writer->thread = std::thread(writer_main);
    } catch (const std::system_error&) {
        std::fprintf(stderr, "spu-record: cannot start the recording's thread; the calls still go to the plug-in\n");
        delete writer;
        writer = nullptr;
        return -1;
    }
    return 0;
}

void rec_writer_text(const std::string& text)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (writer == nullptr)
        return;
    writer->text += text;
    writer_added(text.size());
}

void rec_writer_file(const std::string& name, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (writer == nullptr)
        return;
    const size_t size = bytes.size();
    writer->files.emplace_back(name, std::move(bytes));
    writer_added(size);
}

void rec_writer_samples(const int16_t* samples, size_t count)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (writer == nullptr)
        return;
    writer->samples.insert(writer->samples.end(), samples, samples + count);
    writer_added(count * sizeof(int16_t));
}

std::string rec_writer_wav_name(void)
{
    std::lock_guard<std::mutex> held(writer_lock);
    return writer != nullptr ? writer->wav : "";
}

void rec_writer_stop(void)
{
    writer_state* stopping = nullptr;
    {
        std::lock_guard<std::mutex> held(writer_lock);
        if (writer == nullptr)
            return;
        writer->stopping = true;
        stopping = writer;
    }
    stopping->wake.notify_one();
    stopping->thread.join();
    std::lock_guard<std::mutex> held(writer_lock);
    delete writer;
    writer = nullptr;
}
