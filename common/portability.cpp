#include "common/portability.h"

#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace stellwick {

char* strtok_r(char* str, const char* delim, char** saveptr) {
  char* start = str ? str : *saveptr;
  if (!start) return nullptr;  // continued without a started sequence
  start += strspn(start, delim);
  if (*start == '\0') {
    // A new string without tokens still gets a cursor, so that the calls that continue
    // the sequence give null instead of reading whatever the cursor held before.
    if (str) *saveptr = start;
    return nullptr;
  }
  char* end = start + strcspn(start, delim);
  if (*end != '\0') {
    *end = '\0';
    *saveptr = end + 1;
  } else {
    *saveptr = end;
  }
  return start;
}

struct tm* localtime_r(const int64_t* time, struct tm* result) {
  memset(result, 0, sizeof *result);
  const time_t t = static_cast<time_t>(*time);
  struct tm converted;
  if (!::localtime_r(&t, &converted)) return nullptr;
  *result = converted;
  return result;
}

uint32_t tick_count() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps like a 32-bit tick counter
}

void sleep_ms(uint32_t ms) {
  struct timespec req;
  req.tv_sec = ms / 1000u;
  req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  if (ms == 0) {
    sched_yield();  // a zero sleep gives up the rest of the time slice
    return;
  }
  ::nanosleep(&req, nullptr);  // one try: a signal ends the sleep early
}

int nanosleep(const struct timespec* req, struct timespec* rem, const sleep_clock& clock) {
  // Whole milliseconds in wrapping 32-bit arithmetic; a part of a millisecond is dropped.
  const uint32_t request = static_cast<uint32_t>(req->tv_sec) * 1000u + static_cast<uint32_t>(req->tv_nsec / 1000000);
  if (request > INT32_MAX) {
    // A negative interval, or one of 2^31 ms or more: refused rather than slept for weeks.
    errno = EINVAL;
    return -1;
  }
  const uint32_t before = clock.tick_count();
  clock.sleep_ms(request);
  const uint32_t elapsed = clock.tick_count() - before;  // modulo 2^32: a wrap in between does no harm
  if (request <= elapsed) return 0;
  errno = EINTR;
  if (rem) {
    const uint32_t rest = request - elapsed;
    rem->tv_sec = rest / 1000u;
    rem->tv_nsec = static_cast<long>(rest % 1000u) * 1000000L;
  }
  return -1;
}

bool paths_name_one_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

ssize_t read_unless_stopped(int fd, void* buf, size_t size, int stop_fd) {
  for (;;) {
    if (stop_fd >= 0) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // What fd holds already (data, its end, its failure) is taken before the stop.
      if (fds[0].revents == 0) {
        if ((fds[1].revents & POLLIN) != 0) {
          errno = ECANCELED;
          return -1;
        }
        stop_fd = -1;  // a stop descriptor that reports only its own failure cannot stop
        continue;
      }
    }
    const ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace stellwick
