// The recording's files, written on a thread of their own: the callers only
// append to buffers in memory, so no export waits on the disk. The script
// goes to its path; the sound memory runs and the CD frames go to files
// beside it, named from the script's path.
//
// Nothing here throws: memory comes from the C heap, and a failure to get
// it, like a failure to write, stops the recording with one report while
// the calls still go to the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest path the recorder keeps, and the longest name of a file
// beside the script (its name's stem, a number and an extension).
inline constexpr size_t rec_path_max = 4096;
inline constexpr size_t rec_name_max = rec_path_max + 32;

// A growing run of bytes.
struct rec_buf {
    uint8_t* data;
    size_t size, cap;
};
// Appends `size` bytes: false when no memory was left (the buffer is as it
// was).
bool rec_buf_add(rec_buf* b, const void* bytes, size_t size);
void rec_buf_free(rec_buf* b);

// Starts the thread, which creates the script at `script_path`. 0, or -1
// when the thread could not start (nothing is recorded then).
int32_t rec_writer_start(const char* script_path);
// Appends text to the script.
void rec_writer_text(const char* text);
// Queues a whole file, `name` beside the script, taking `bytes` over (it is
// left empty).
void rec_writer_file(const char* name, rec_buf* bytes);
// Appends 16-bit samples to the CD frames' WAV file beside the script.
void rec_writer_samples(const int16_t* samples, size_t count);
// The script's name without its folder and .spu, which the files beside it
// start with.
const char* rec_writer_stem(void);
// The name of that WAV file, as the script names it.
const char* rec_writer_wav_name(void);
// Stops the recording at its first failure, said once; later ones are not.
void rec_writer_fail(const char* text);
void rec_writer_out_of_memory(void);
bool rec_writer_failed(void);
// Writes what is left, ends the thread and frees its state. `exiting`: at
// the process's exit, where on some systems the thread is gone already and
// this thread writes the rest.
void rec_writer_stop(bool exiting);
