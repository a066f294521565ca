/*
 * Writes one-line messages, each cut to fit, to standard error and to a log file while one is
 * open, passes FFmpeg's log into them, and ends the process on failures that cannot wait for the
 * loop. format_cut and append_cut keep a line within 1023 characters, so a line feed and
 * terminator still fit. The end-run hook is taken away before it runs, so a failure inside it
 * exits at once. The allocation helpers never return null: a failed request goes to
 * end_run_out_of_memory.
 */
#include "common/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ffmpeg.h"
#include "common/options.h"

namespace stellwick {

namespace {

constexpr size_t kLineSize = 1024;  // 1023 characters and the terminator

FILE* log_file = nullptr;

// GNU strerror_r returns the text, the XSI one fills the buffer: accept either.
[[maybe_unused]] const char* strerror_result(int, const char* text, char*) { return text; }
// Chosen when strerror_r returns an int; overloading on the second argument's type lets either
// library form compile.
[[maybe_unused]] const char* strerror_result(int rc, int, char* buf) { return rc == 0 ? buf : "Unknown error"; }

// Appends text to a line of len characters, cutting the whole at 1023 characters.
size_t append_cut(char* line, size_t len, const char* text) {
  // Requires len <= 1023: with len 1020, room is 3, so at most three characters of text are
  // copied.
  size_t room = kLineSize - 1 - len;
  size_t n = strnlen(text, room);
  memcpy(line + len, text, n);
  line[len + n] = '\0';
  return len + n;
}

// Formats into line (kLineSize bytes) cut after 1023 characters; returns the length.
size_t format_cut(char* line, const char* fmt, va_list ap) {
  int n = vsnprintf(line, kLineSize, fmt, ap);
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  // vsnprintf returns the untruncated length: a 1500-character result gives 1023, the count
  // actually written.
  return static_cast<size_t>(n) < kLineSize ? static_cast<size_t>(n) : kLineSize - 1;
}

}  // namespace

void error_text(int err, char* buf, size_t size) {
  if (size == 0) return;
  char tmp[256];
  tmp[0] = '\0';
  // tmp starts empty so a terminated text exists whatever strerror_r writes.
  const char* text = strerror_result(0, strerror_r(err, tmp, sizeof tmp), tmp);
  snprintf(buf, size, "%s", text);
}

void log_msg(int level, int with_errno, const char* fmt, ...) {
  // Saved before formatting, since vsnprintf and the file write may change errno.
  const int saved_errno = errno;
  // 1023 characters, the line feed and the terminator: 1025 bytes.
  char line[kLineSize + 1];  // room for the line feed after a full line

  va_list ap;
  va_start(ap, fmt);
  size_t len = format_cut(line, fmt, ap);
  va_end(ap);

  if (with_errno) {
    char text[kLineSize];
    error_text(saved_errno, text, sizeof text);
    len = append_cut(line, len, ": ");
    len = append_cut(line, len, text);
  }

  // The log file gets the line before its line feed is added here; log_file_write adds its own.
  if (level >= 0 && log_file) log_file_write(level, "%s", line);

  line[len] = '\n';
  line[len + 1] = '\0';
  fputs(line, stderr);
  fflush(stderr);
}

namespace {
thread_local int ffmpeg_log_mutes = 0;
}  // namespace

ffmpeg_log_muted::ffmpeg_log_muted() { ++ffmpeg_log_mutes; }
ffmpeg_log_muted::~ffmpeg_log_muted() { --ffmpeg_log_mutes; }

void ffmpeg_log_callback(void*, int level, const char* fmt, va_list vl) {
  // The mute count is per thread, so muting on one thread keeps other threads' messages.
  if (opt_debug == 0 || ffmpeg_log_mutes > 0) return;  // tested first: dropped messages cost no formatting
  ffmpeg_avcodec_log(level, fmt, vl);
}

void ffmpeg_avcodec_log(int level, const char* fmt, va_list vl) {
  char text[kLineSize];
  va_list copy;
  va_copy(copy, vl);
  // The copy leaves vl untouched for the caller.
  if (vsnprintf(text, sizeof text, fmt, copy) < 0) text[0] = '\0';
  va_end(copy);
  log_msg(4, 0, "ffmpeg_avcodec_log: %s - flag %d", text, level);
}

void print_av_error(const char* what, int err) {
  char text[128];
  // For a code av_strerror cannot name, the C runtime text of -err is used; INT_MIN cannot be
  // negated, so INT_MAX stands in.
  if (av_strerror(err, text, sizeof text) < 0) error_text(err == INT_MIN ? INT_MAX : -err, text, sizeof text);
  av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", what, text);
}

int print_failure(const char* line, const char* what, int err) {
  if (line) fputs(line, stdout);
  if (what) print_av_error(what, err);
  return 1;
}

int print_failure_code(const char* line_format, const char* what, int err) {
  printf(line_format, err);
  if (what) print_av_error(what, err);
  return 1;
}

namespace {

end_run_hook run_end_hook = nullptr;

}  // namespace

void set_end_run_hook(end_run_hook hook) { run_end_hook = hook; }

void end_run(const char* line) {
  if (line) fputs(line, stdout);
  fflush(stdout);  // the line stands even if the hook cannot finish
  const end_run_hook hook = run_end_hook;
  run_end_hook = nullptr;  // an end_run from inside the hook goes straight to the exit
  if (hook) hook();
  exit(1);
}

void end_run_out_of_memory(uint64_t size) {
  // No allocator ran to set errno here, so it is set for the appended error text.
  if (size > SIZE_MAX) errno = ENOMEM;
  log_msg(1, 1, "Could not allocate %llu bytes of memory!", static_cast<unsigned long long>(size));
  end_run();
}

void* alloc_or_die(uint64_t size) {
  // A zero size asks for one byte, so a null from malloc(0) is never taken for failure.
  void* block = size <= SIZE_MAX ? malloc(size ? static_cast<size_t>(size) : 1) : nullptr;
  if (block) return block;
  end_run_out_of_memory(size);
}

char* copy_text_or_die(const char* text, size_t len) {
  // One byte more for the terminator; len 0 gives a one-byte empty text.
  char* copy = static_cast<char*>(alloc_or_die(uint64_t{len} + 1));
  if (len > 0) memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void* realloc_or_die(void* block, uint64_t size) {
  // A null block makes this a fresh allocation, as realloc does.
  void* grown = size <= SIZE_MAX ? realloc(block, size ? static_cast<size_t>(size) : 1) : nullptr;
  if (grown) return grown;
  end_run_out_of_memory(size);
}

void log_file_open(const char* path) {
  // Opening again closes the earlier file first; "w+" empties an existing file.
  log_file_close();
  log_file = fopen(path, "w+");
  if (!log_file) fprintf(stderr, "Unable to open log file: '%s'\n", path);
}

void log_file_close() {
  if (log_file) fclose(log_file);
  log_file = nullptr;
}

void log_file_write(int, const char* fmt, ...) {
  if (!log_file) return;
  char line[kLineSize + 1];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_cut(line, fmt, ap);
  va_end(ap);
  line[len] = '\n';
  line[len + 1] = '\0';
  fputs(line, log_file);
  fflush(log_file);
}

}  // namespace stellwick
