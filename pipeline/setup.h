#pragma once

#include "pipeline/encoder_settings.h"
#include "pipeline/run_state.h"

namespace stellwick {

// Opens the input and its decoders, creates the output with its encoders, opens the
// output file and writes the header. Returns 0, or 1 after printing the failure line.
int setup_input_output(run_state& st);

}  // namespace stellwick
