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

// No option needs the pictures: video packets without a record are copied as read.
bool copy_road_open();

// Our MPEG-4 part 2 encoder's VOLs leave the decoder delay open: its pictures may stand
// beside copied camera pictures that are shown in another order than decoded.
bool vol_delay_left_open(const AVCodecParameters* in_par, AVCodecID enc_codec);

// HEVC copied beside our encoder's pictures: the reordering the output's stream headers
// must declare for the copied ones (hevc_reordering.h); 0 for none.
int reordering_to_declare(const AVCodecParameters* in_par, AVCodecID enc_codec);

// The output can take the input's video packets as they are: the same codec, with stream
// headers that can travel in band.
bool input_packets_copyable(const AVCodecParameters* par, AVCodecID enc_codec);

// avcC / hvcC extradata announcing four-byte NAL lengths: only then are the packets'
// length prefixes rewritten to start codes in place; any other form is left as read.
bool stored_with_four_byte_lengths(const AVCodecParameters* par);

}  // namespace stellwick
