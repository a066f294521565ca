#pragma once

#include "common/ffmpeg.h"

namespace stellwick {

// No option needs the pictures: video packets without a record are copied as read.
bool copy_road_open();

// Our MPEG-4 part 2 encoder's VOLs leave the decoder delay open: its pictures may stand
// beside copied camera pictures that are shown in another order than decoded.
bool vol_delay_left_open(const AVCodecParameters* in_par, AVCodecID enc_codec);

// HEVC copied beside our encoder's pictures: the reordering the output's stream headers
// must declare for the copied ones (hevc_reordering.h); 0 for none.
int reordering_to_declare(const AVCodecParameters* in_par, AVCodecID enc_codec);

// Whether the output can take the input's packets as they are, with length_form telling
// whether their four-byte length prefixes are rewritten to start codes.
bool packets_can_be_copied(const AVCodecParameters* par, AVCodecID enc_codec, bool length_form);

// The output can take the input's video packets as they are: the same codec, with stream
// headers that can travel in band.
bool input_packets_copyable(const AVCodecParameters* par, AVCodecID enc_codec);

// avcC / hvcC extradata announcing four-byte NAL lengths: only then are the packets'
// length prefixes rewritten to start codes in place; any other form is left as read.
bool stored_with_four_byte_lengths(const AVCodecParameters* par);

}  // namespace stellwick
