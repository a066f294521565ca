#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace stellwick {

// One line per call on standard error, cut at 1023 characters. A non-zero with_errno
// appends ": " and the text of the errno current on entry. Levels >= 0 are also
// copied to the log file while one is open; level -1 (record dump) never is.
void log_msg(int level, int with_errno, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// FFmpeg's log hook: forwards messages to log_msg only in debug mode.
void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list vl);
void ffmpeg_avcodec_log(int level, const char* fmt, va_list vl);

// While one lives, FFmpeg's messages from this thread are dropped: work the tool does for
// itself (a stream header written into memory to read back its stored form) has nothing
// to tell the user.
struct ffmpeg_log_muted {
  ffmpeg_log_muted();
  ~ffmpeg_log_muted();
  ffmpeg_log_muted(const ffmpeg_log_muted&) = delete;
  ffmpeg_log_muted& operator=(const ffmpeg_log_muted&) = delete;
};

// "what: text" for an FFmpeg error code, on FFmpeg's own log at error level.
void print_av_error(const char* what, int err);

// Writes a failure line (none when line is null) to standard output and, with an
// operation name, passes the FFmpeg code to print_av_error. Returns 1, the run's failure
// status.
int print_failure(const char* line, const char* what = nullptr, int err = 0);
// The same for a line that shows the code: line_format holds one %d, which gets err.
int print_failure_code(const char* line_format, const char* what, int err);

// Ends the process with status 1 after writing line (none when null) to standard output:
// the one way out for the failures that cannot wait for the loop to return. The hook set
// last runs once before the end; a failure inside it ends the process without it.
[[noreturn]] void end_run(const char* line = nullptr);

// What end_run does before the process ends, such as finishing the output file; null for
// nothing. The hook is taken away when it runs.
using end_run_hook = void (*)();
void set_end_run_hook(end_run_hook hook);

// The allocation-failure message for size bytes, then end_run. For memory that an FFmpeg
// call could not have, as for alloc_or_die's own.
[[noreturn]] void end_run_out_of_memory(uint64_t size);

// malloc that never returns null: on failure it logs and ends the process with status 1.
void* alloc_or_die(uint64_t size);
// The first len bytes of text as a new zero-terminated text, allocated as alloc_or_die does.
char* copy_text_or_die(const char* text, size_t len);
// realloc with alloc_or_die's end when the memory cannot be had; block may be null.
void* realloc_or_die(void* block, uint64_t size);

void log_file_open(const char* path);
void log_file_close();
void log_file_write(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The C runtime's text for an error number, cut to fit buf (always terminated).
void error_text(int err, char* buf, size_t size);

}  // namespace stellwick
