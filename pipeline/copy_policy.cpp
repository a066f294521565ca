/*
 * Decides whether the input's video packets may reach the output unchanged, and what the output
 * must then declare for them. Every answer first needs the encoder's codec to equal the input's.
 * The MPEG-4 delay and HEVC reordering answers also need copy_road_open. input_packets_copyable
 * reads the extradata's length form and passes it to packets_can_be_copied, which decides per
 * codec.
 */
#include "pipeline/copy_policy.h"

#include <algorithm>
#include <cstdint>

#include "common/options.h"

namespace stellwick {

bool copy_road_open() {
  return !opt_camera_name && !opt_dtime && opt_read_stdin == 0 && opt_no_overlay == 0 && opt_scale_height == 0;
}

bool vol_delay_left_open(const AVCodecParameters* in_par, AVCodecID enc_codec) {
  return enc_codec == AV_CODEC_ID_MPEG4 && in_par->codec_id == AV_CODEC_ID_MPEG4 && in_par->video_delay > 0 &&
         copy_road_open();
}

int reordering_to_declare(const AVCodecParameters* in_par, AVCodecID enc_codec) {
  const bool hevc = enc_codec == AV_CODEC_ID_HEVC && in_par->codec_id == AV_CODEC_ID_HEVC;
  // For example, HEVC in and out with video_delay 2 and the road open gives 2; a negative delay
  // gives 0, and any other codec gives 0.
  return hevc && copy_road_open() ? std::max(in_par->video_delay, 0) : 0;
}

bool packets_can_be_copied(const AVCodecParameters* par, AVCodecID enc_codec, bool length_form) {
  if (enc_codec != par->codec_id) return false;  // PPM pictures go out as MJPEG
  // An extradata whose first byte is 1 is taken as avcC / hvcC, the length-prefixed form;
  // start-code extradata begins with a zero byte.
  const bool length_prefixed = par->extradata_size > 0 && par->extradata[0] == 1;
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
      // Lengths of other sizes stay as read, and the output expects start codes.
      return !length_prefixed || length_form;
    case AV_CODEC_ID_MPEG4: return !length_prefixed;
    case AV_CODEC_ID_MJPEG: return true;  // every picture carries its own tables
    default: return par->extradata_size == 0;  // headers the output's own would replace
  }
}

bool input_packets_copyable(const AVCodecParameters* par, AVCodecID enc_codec) {
  const bool length_form =
      (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) && stored_with_four_byte_lengths(par);
  return packets_can_be_copied(par, enc_codec, length_form);
}

bool stored_with_four_byte_lengths(const AVCodecParameters* par) {
  const uint8_t* x = par->extradata;
  if (!x || par->extradata_size < 1 || x[0] != 1) return false;
  // The low two bits hold the NAL length size minus one: byte 4 in avcC, byte 21 in hvcC. 0xFF
  // gives 3, so four-byte lengths; 0xFD gives 1, so two-byte lengths, which stay as read.
  if (par->codec_id == AV_CODEC_ID_H264) return par->extradata_size >= 5 && (x[4] & 3) == 3;
  if (par->codec_id == AV_CODEC_ID_HEVC) return par->extradata_size >= 23 && (x[21] & 3) == 3;
  return false;
}

}  // namespace stellwick
