#pragma once
#include "pipeline/run_state.h"

namespace stellwick {

// Adds the output audio stream (index 1) with its encoder for the input's audio codec at
// 8000 Hz, mono, 16-bit, 64000 bit/s, and the byte FIFO. Returns 0, or 1 after printing
// the failure line.
int setup_audio_output(run_state& st);

}  // namespace stellwick
