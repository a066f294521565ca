#pragma once
#include "pipeline/run_state.h"

namespace stellwick {

// The end of a run that read its input to the end (or to a read error): writes the
// trailer, closes the output file and releases the run's objects. It drains nothing
// itself: the packet loop has flushed the video codecs before. Returns 0.
int shutdown_run(run_state& st);

}  // namespace stellwick
