// The recording's files, written on a thread of their own: the callers only
// append to buffers in memory, so no export waits on the disk. The script
// goes to its path; the sound memory runs and the CD frames go to files
// beside it, named from the script's path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starts the thread, which creates the script at `script_path`. 0, or -1
// when the thread could not start (nothing is recorded then).
int32_t rec_writer_start(const std::string& script_path);
// Appends text to the script.
void rec_writer_text(const std::string& text);
// Queues a whole file, `name` beside the script.
void rec_writer_file(const std::string& name, std::vector<uint8_t> bytes);
// Appends 16-bit samples to the CD frames' WAV file beside the script.
void rec_writer_samples(const int16_t* samples, size_t count);
// The name of that WAV file, as the script names it.
std::string rec_writer_wav_name(void);
// Writes what is left, ends the thread and frees its state.
void rec_writer_stop(void);
