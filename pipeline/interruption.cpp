#include "pipeline/interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace stellwick {

namespace {

volatile sig_atomic_t interrupted = 0;

// The signal also shows on this pipe, so a wait on a descriptor (standard input under -r)
// can end whichever thread the signal reached.
int wake_pipe[2] = {-1, -1};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
  if (interrupted) {
    // The second: the signal's own end, once this handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    return;
  }
  interrupted = 1;
  if (wake_pipe[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(wake_pipe[1], &byte, 1);
    errno = saved;
  }
}

// A pipe end that took the place of a closed standard stream moves above them: standard
// input read under -r must stay the user's.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

void catch_interruptions() {
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    for (int& fd : wake_pipe) fd = above_standard_streams(fd);
    if (wake_pipe[0] < 0 || wake_pipe[1] < 0) {
      for (int& fd : wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  }
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;  // a write under way goes on
  for (const int sig : kSignals) sigaction(sig, &sa, nullptr);
}

bool run_interrupted() { return interrupted != 0; }

int interruption_fd() { return wake_pipe[0]; }

}  // namespace stellwick
