#pragma once
#include <cstdint>

#include "pipeline/run_state.h"

namespace stellwick {

// Opens the input and its decoders, creates the output with its encoders, opens the
// output file and writes the header. Returns 0, or 1 after printing the failure line.
int setup_input_output(run_state& st);

// The encoder's picture size and bit rate for a -H value: the width keeps the decoder's
// aspect ratio, both sides are made even with C's remainder, and the bit rate follows
// the height ratio alone. A result no int can hold becomes the most negative value, as
// the x86 conversion gives, so absurd values fail at the encoder open.
struct scaled_size {
  int width;
  int height;
  int64_t bit_rate;
};
scaled_size scale_to_height(int dec_width, int dec_height, int64_t bit_rate, int height);

}  // namespace stellwick
