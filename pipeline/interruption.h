#pragma once

namespace stellwick {

// Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the run to stop: the packet loop reads no more
// and the run ends as at the end of the input, with its output finished. A second signal
// ends the process at once, so a drain that hangs can still be stopped.
void catch_interruptions();

// A signal asked the run to stop.
bool run_interrupted();

// A descriptor that becomes readable once a signal has asked the run to stop, for waits
// that SA_RESTART would otherwise carry on through it; -1 before catch_interruptions.
int interruption_fd();

}  // namespace stellwick
