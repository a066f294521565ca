#pragma once

#include "pipeline/run_state.h"

namespace stellwick {

// Reads and dispatches packets until the input ends or cannot be read, or a signal
// (interruption.h) or an encoder failure stops the reading with st.stop_line set, then
// drains the video decoder and encoder and the audio path. Returns 0; ends the process
// with status 1 on the scaling failures.
int packet_loop(run_state& st);

// Packets of a group, from its key packet on, that must need nothing before a re-encoded
// run ends there. Ending a run empties the decoder's and the encoder's frame threads and
// opens the encoder again, which costs about as long as re-encoding a dozen 1080p
// pictures: a group whose first picture that needs decoding comes sooner is re-encoded
// whole instead.
constexpr int kPacketsToEndARun = 16;

}  // namespace stellwick
