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

std::mutex writer_lock;
std::condition_variable writer_wake;
std::thread writer_thread;
bool writer_running = false;
bool writer_stopping = false;
// What the callers appended and the thread has yet to write.
std::string writer_text;
std::vector<std::pair<std::string, std::vector<uint8_t>>> writer_files;
std::vector<int16_t> writer_samples;
size_t writer_pending = 0;

// The thread's own.
std::string writer_path, writer_dir, writer_wav;
int writer_script_fd = -1, writer_wav_fd = -1;
uint64_t writer_wav_bytes = 0;
bool writer_failed = false;

// The recording stops at its first failure, said once: the calls still go
// to the plug-in.
void writer_fail(const std::string& path)
{
    if (writer_failed)
        return;
    writer_failed = true;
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
    const std::string path = writer_dir + writer_wav;
    uint8_t h[writer_wav_header];
    if (writer_wav_fd < 0) {
        writer_wav_fd = writer_create(path);
        writer_header(h, 0);
        if (writer_wav_fd < 0 || !writer_all(writer_wav_fd, h, sizeof h, path))
            return;
    }
    if (!writer_all(writer_wav_fd, samples.data(), samples.size() * sizeof(int16_t), path))
        return;
    writer_wav_bytes += samples.size() * sizeof(int16_t);
    writer_header(h, static_cast<uint32_t>(writer_wav_bytes));
    if (::pwrite(writer_wav_fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        writer_fail(path);
}

void writer_put(const std::string& text, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
                const std::vector<int16_t>& samples)
{
    for (const auto& [name, bytes] : files) {
        if (writer_failed)
            return;
        const std::string path = writer_dir + name;
        int fd = writer_create(path);
        if (fd >= 0) {
            writer_all(fd, bytes.data(), bytes.size(), path);
            ::close(fd);
        }
    }
    if (!samples.empty() && !writer_failed)
        writer_put_samples(samples);
    if (!text.empty() && !writer_failed)
        writer_all(writer_script_fd, text.data(), text.size(), writer_path);
}

void writer_main(void)
{
    writer_script_fd = writer_create(writer_path);
    std::unique_lock<std::mutex> held(writer_lock);
    for (;;) {
        writer_wake.wait_for(held, writer_period, [] { return writer_stopping || writer_pending >= writer_batch; });
        std::string text;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        std::vector<int16_t> samples;
        text.swap(writer_text);
        files.swap(writer_files);
        samples.swap(writer_samples);
        writer_pending = 0;
        const bool last = writer_stopping;
        held.unlock();
        // A failed recording keeps taking what comes, and drops it.
        if (!writer_failed)
            writer_put(text, files, samples);
        held.lock();
        if (last)
            break;
    }
    for (int* fd : {&writer_script_fd, &writer_wav_fd})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void writer_added(size_t bytes)
{
    writer_pending += bytes;
    if (writer_pending >= writer_batch)
        writer_wake.notify_one();
}

}  // namespace

int32_t rec_writer_start(const std::string& script_path)
{
    writer_path = script_path;
    const size_t slash = script_path.rfind('/');
    writer_dir = slash == std::string::npos ? "" : script_path.substr(0, slash + 1);
    std::string stem = script_path.substr(writer_dir.size());
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".spu") == 0)
        stem.resize(stem.size() - 4);
    writer_wav = stem + "-cd.wav";
    writer_failed = false;
    writer_wav_bytes = 0;
    writer_stopping = false;
    try {
        writer_thread = std::thread(writer_main);
    } catch (const std::system_error&) {
        std::fprintf(stderr, "spu-record: cannot start the recording's thread; the calls still go to the plug-in\n");
        return -1;
    }
    writer_running = true;
    return 0;
}

void rec_writer_text(const std::string& text)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (!writer_running)
        return;
    writer_text += text;
    writer_added(text.size());
}

void rec_writer_file(const std::string& name, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (!writer_running)
        return;
    const size_t size = bytes.size();
    writer_files.emplace_back(name, std::move(bytes));
    writer_added(size);
}

void rec_writer_samples(const int16_t* samples, size_t count)
{
    std::lock_guard<std::mutex> held(writer_lock);
    if (!writer_running)
        return;
    writer_samples.insert(writer_samples.end(), samples, samples + count);
    writer_added(count * sizeof(int16_t));
}

const std::string& rec_writer_wav_name(void)
{
    return writer_wav;
}

void rec_writer_stop(void)
{
    {
        std::lock_guard<std::mutex> held(writer_lock);
        if (!writer_running)
            return;
        writer_stopping = true;
    }
    writer_wake.notify_one();
    writer_thread.join();
    std::lock_guard<std::mutex> held(writer_lock);
    writer_running = false;
}
