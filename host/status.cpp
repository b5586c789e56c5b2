#include "status.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "spu_interface.h"

namespace {

using status_clock = std::chrono::steady_clock;

constexpr auto status_period = std::chrono::milliseconds(200);
constexpr int32_t status_max_buffers = 64;  // 24 voices and the ring are the most the plug-in makes

const loader_plugin* status_plugin = nullptr;
bool status_shown = false;
uint64_t status_total_ms = 0;
uint32_t status_ring_id = 0;  // the stream's ring buffer; 0 while no stream is open
uint32_t status_newest = 0;   // the highest buffer id before a frame
status_clock::time_point status_drawn;
size_t status_width = 0;  // of the line now on the terminal
loader_buffer_info status_list[status_max_buffers];
int32_t status_count = 0;

// Reads the live buffers; the ring's entry among them, or null.
const loader_buffer_info* status_read(void)
{
    status_count = std::min(status_plugin->pl.pl_get_buffers(status_list, status_max_buffers), status_max_buffers);
    for (int32_t i = 0; i < status_count; i++)
        if (status_ring_id != 0 && status_list[i].id == status_ring_id)
            return &status_list[i];
    return nullptr;
}

// Writes `text` over the line, blanking what is left of a longer one.
void status_put(const std::string& text)
{
    std::string line = "\r" + text;
    if (text.size() < status_width)
        line += std::string(status_width - text.size(), ' ');
    status_width = text.size();
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

void status_begin(const loader_plugin* plugin, bool shown, uint64_t total_ms)
{
    status_plugin = plugin;
    status_shown = shown && plugin->pl.pl_get_buffers != nullptr;
    status_total_ms = total_ms;
    status_ring_id = 0;
    status_width = 0;
    status_drawn = status_clock::now();
}

void status_frame_before(void)
{
    if (!status_shown)
        return;
    if (status_read() == nullptr)
        status_ring_id = 0;  // the watchdog closed the stream
    status_newest = 0;
    for (int32_t i = 0; i < status_count; i++)
        status_newest = std::max(status_newest, status_list[i].id);
}

void status_frame_after(void)
{
    if (!status_shown || status_ring_id != 0)
        return;
    // A frame that finds the stream closed opens it: the ring is the buffer
    // that the call made.
    status_read();
    for (int32_t i = 0; i < status_count && status_ring_id == 0; i++)
        if (status_list[i].id > status_newest)
            status_ring_id = status_list[i].id;
}

void status_show(uint64_t now_ms)
{
    if (!status_shown)
        return;
    const status_clock::time_point now = status_clock::now();
    if (now - status_drawn < status_period)
        return;
    status_drawn = now;
    loader_counters c{};
    status_plugin->pl.pl_get_counters(&c);
    const loader_buffer_info* ring = status_read();
    uint32_t voices = 0;
    for (int32_t i = 0; i < status_count; i++)
        voices += status_list[i].playing != 0 && &status_list[i] != ring;
    char text[160];
    std::string line;
    std::snprintf(text, sizeof text, "played %.1f of %.1f s, voices %" PRIu32, static_cast<double>(now_ms) / 1000.0,
                  static_cast<double>(status_total_ms) / 1000.0, voices);
    line = text;
    if (ring != nullptr) {
        std::snprintf(text, sizeof text, ", ring %.1f of %" PRIu32 " frames",
                      static_cast<double>(ring->write_ahead) * iface_ring_frames / ring->bytes, iface_ring_frames);
        line += text;
    }
    // The device's period adapts to the machine; other outputs have none.
    if (const int32_t period = status_plugin->pl.pl_get_period(); period > 0) {
        std::snprintf(text, sizeof text, ", period %" PRId32, period);
        line += text;
    }
    std::snprintf(text, sizeof text, ", underruns %" PRIu32, c.underruns);
    status_put(line + text);
}

void status_clear(void)
{
    if (!status_shown || status_width == 0)
        return;
    std::printf("\r%*s\r", static_cast<int>(status_width), "");
    std::fflush(stdout);
    status_width = 0;
}
