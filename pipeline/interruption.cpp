#include "pipeline/interruption.h"

#include <csignal>

namespace stellwick {

namespace {

volatile sig_atomic_t interrupted = 0;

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
}

}  // namespace

void catch_interruptions() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;  // a write under way goes on
  for (const int sig : kSignals) sigaction(sig, &sa, nullptr);
}

bool run_interrupted() { return interrupted != 0; }

}  // namespace stellwick
