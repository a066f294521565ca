#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace stellwick {

// Splits str at any of the characters in delim. Pass the string on the first call and
// null afterwards; *saveptr keeps the position between calls. Writes into str.
char* strtok_r(char* str, const char* delim, char** saveptr);

// The local time of *time into *result. *result is zeroed first, so a time that cannot
// be converted leaves zeros there (and gives null).
struct tm* localtime_r(const int64_t* time, struct tm* result);

// The clock nanosleep measures with: a 32-bit millisecond tick counter that wraps, and
// a sleep of whole milliseconds that a signal may cut short.
struct sleep_clock {
  uint32_t (*tick_count)();
  void (*sleep_ms)(uint32_t ms);
};

uint32_t tick_count();
void sleep_ms(uint32_t ms);
inline constexpr sleep_clock system_sleep_clock{tick_count, sleep_ms};

// Sleeps for *req, in whole milliseconds. Returns 0 when the tick counter shows at least
// that much time passed, else -1 with errno EINTR and the unslept rest in *rem (when
// given). A caller that repeats with the rest until 0 sleeps the whole interval. A
// millisecond count that is negative or needs 32 bits gives -1 with EINVAL, unslept.
int nanosleep(const struct timespec* req, struct timespec* rem, const sleep_clock& clock = system_sleep_clock);

// Whether the two paths name one file: the same device and inode once symbolic links are
// followed, so "./a", a link to a and a hard link of a all name a. A path that names no
// file (not made yet) names none.
bool paths_name_one_file(const char* a, const char* b);

// read() of at most size bytes from fd whose wait stop_fd can end: while fd has nothing
// to give, a byte readable on stop_fd makes it return -1 with errno ECANCELED. A signal
// that interrupts the wait does not end it. A stop_fd below 0 gives plain read() retried
// after signals.
ssize_t read_unless_stopped(int fd, void* buf, size_t size, int stop_fd);

}  // namespace stellwick
