#pragma once

#include "pipeline/run_state.h"

namespace stellwick {

// Reads and dispatches packets until the input ends or cannot be read, or a signal
// (interruption.h) or an encoder failure stops the reading with st.stop_line set, then
// drains the video decoder and encoder and the audio path. Returns 0; ends the process
// with status 1 on the scaling failures.
int packet_loop(run_state& st);

}  // namespace stellwick
