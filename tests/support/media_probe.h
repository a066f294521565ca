#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ffmpeg.h"

namespace stellwick::test {

struct stream_probe {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  int width = 0, height = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;  // as the stream declares it
  AVPixelFormat decoded_pix_fmt = AV_PIX_FMT_NONE;  // of the first decoded picture
  AVRational sample_aspect_ratio{0, 1};
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;  // as the stream declares it
  int sample_rate = 0, channels = 0;
  AVRational time_base{0, 1};
  int packets = 0;
  int frames = 0;         // decoded pictures or audio frames (with the decoder drained)
  int decode_errors = 0;  // refused packets and failed frames
};

struct media_probe {
  std::string format;  // the demuxer's short name(s)
  std::vector<stream_probe> streams;
};

// Reads every packet of the file and, when decode is set, decodes every video and audio
// stream. Throws std::runtime_error when the file does not open.
media_probe probe_media(const std::string& path, bool decode = true);

// A decoded picture converted to planar 4:2:0 at its own size, planes without padding.
struct picture_planes {
  int width = 0, height = 0;
  double time = NAN;  // the decoder's best-effort time in seconds; NAN: none
  std::vector<uint8_t> y, u, v;
};

// Every picture of the file's first video stream, in the decoder's output order, the
// decoder drained.
std::vector<picture_planes> decode_pictures(const std::string& path);

// Calls fn on each packet of the file, in file order. Throws when the file does not open.
void for_each_packet(const std::string& path, const std::function<void(const AVFormatContext*, const AVPacket*)>& fn);

}  // namespace stellwick::test
