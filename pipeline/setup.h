#pragma once

#include "pipeline/encoder_settings.h"
#include "pipeline/run_state.h"

namespace stellwick {

// Opens the input and its decoders, creates the output with its encoders, opens the
// output file and writes the header. Returns 0, or 1 after printing the failure line.
int setup_input_output(run_state& st);

// Puts a decoder on FFmpeg's automatic frame threads in place of the set-up's video
// decoder, which must not have had a packet yet; the old one stays when the new one does
// not open, and in debug mode. Both give the same pictures.
void thread_video_decoder(run_state& st);

}  // namespace stellwick
