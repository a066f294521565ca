#pragma once
#include "pipeline/run_state.h"

namespace stellwick {

// Once the header is written: a failure that ends the run early (end_run) first writes the
// trailer and closes the output file, so the pictures already written stay playable. An
// output whose writes failed is only closed. The run must stay alive until shutdown_run.
void finish_output_at_end_run(run_state& st);

// The end of a run that read its input to the end (or to a read error): writes the
// trailer, closes the output file and releases the run's objects. It drains nothing
// itself: the packet loop has flushed the video codecs before. Returns 0, or 1 with
// "ERROR: Cannot write output file" when the trailer or the close could not be written.
// A signal that came after the loop's last check sets st.stop_line as one during the
// reading does.
int shutdown_run(run_state& st);

}  // namespace stellwick
