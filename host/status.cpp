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

// The stream's ring as the host follows it: the plug-in's own writer rule,
// fed with the frames the host sent and the cursor the platform reports.
struct status_ring {
    uint32_t id = 0;      // its buffer; 0 while no stream is open
    uint32_t bytes = 0;   // ten frames
    uint32_t frame = 0;   // one frame's bytes
    uint32_t write = 0;   // where the next frame goes
    uint32_t frames = 0;  // frames taken since it opened
    uint32_t queued = 0;  // bytes ahead of the play cursor just after the last frame
    status_clock::time_point fed;
};

const loader_plugin* status_plugin = nullptr;
bool status_shown = false;
uint64_t status_total_ms = 0;
status_ring status_st;
uint32_t status_cursor = 0;  // the ring's play cursor before a frame
uint32_t status_newest = 0;  // the highest buffer id before a frame
status_clock::time_point status_drawn;
size_t status_width = 0;  // of the line now on the terminal
loader_buffer_info status_list[status_max_buffers];
int32_t status_count = 0;

// Reads the live buffers; the ring's entry among them, or null.
const loader_buffer_info* status_read(void)
{
    status_count = std::min(status_plugin->pl.pl_get_buffers(status_list, status_max_buffers), status_max_buffers);
    for (int32_t i = 0; i < status_count; i++)
        if (status_st.id != 0 && status_list[i].id == status_st.id)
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
    status_st = {};
    status_width = 0;
    status_drawn = status_clock::now();
}

void status_frame_before(void)
{
    if (!status_shown)
        return;
    const loader_buffer_info* ring = status_read();
    if (ring == nullptr)
        status_st.id = 0;  // the watchdog closed the stream
    else
        status_cursor = ring->play_cursor;
    status_newest = 0;
    for (int32_t i = 0; i < status_count; i++)
        status_newest = std::max(status_newest, status_list[i].id);
}

void status_frame_after(void)
{
    if (!status_shown)
        return;
    const loader_buffer_info* ring = status_read();
    if (ring == nullptr) {
        // A frame that finds the stream closed opens it: the ring is the
        // buffer that the call made, and the frame went to its start.
        status_st = {};
        for (int32_t i = 0; i < status_count && ring == nullptr; i++)
            if (status_list[i].id > status_newest)
                ring = &status_list[i];
        if (ring == nullptr)
            return;  // the stream did not open
        status_st.id = ring->id;
        status_st.bytes = ring->bytes;
        status_st.frame = ring->bytes / iface_ring_frames;
    } else if (status_st.frames >= iface_ring_start_frames) {
        // A frame that would overtake the play cursor goes into the slot
        // behind it instead, and the writer stays where it was.
        const uint32_t align = ring->channels * 2;
        const uint32_t margin = status_st.frame / align / 20 * align;
        if (status_st.write < status_cursor + margin && status_cursor + margin <= status_st.write + status_st.frame)
            status_st.write = (status_st.write + 9 * status_st.frame) % status_st.bytes;
    }
    status_st.write = (status_st.write + status_st.frame) % status_st.bytes;
    status_st.frames++;
    status_st.queued = (status_st.write + status_st.bytes - ring->play_cursor) % status_st.bytes;
    status_st.fed = status_clock::now();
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
        uint32_t ahead = (status_st.write + status_st.bytes - ring->play_cursor) % status_st.bytes;
        // Once the cursor has played what the last frame left ahead of it,
        // it goes round over old sound: nothing new is queued.
        const double since = std::chrono::duration<double>(now - status_st.fed).count();
        if (ring->playing != 0 && since * ring->frequency * ring->channels * 2 >= status_st.queued)
            ahead = 0;
        std::snprintf(text, sizeof text, ", ring %.1f of %" PRIu32 " frames",
                      static_cast<double>(ahead) / status_st.frame, iface_ring_frames);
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
