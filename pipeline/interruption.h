#pragma once

namespace stellwick {

// Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the run to stop: the packet loop reads no more
// and the run ends as at the end of the input, with its output finished. A second signal
// ends the process at once, so a drain that hangs can still be stopped.
void catch_interruptions();

// A signal asked the run to stop.
bool run_interrupted();

}  // namespace stellwick
