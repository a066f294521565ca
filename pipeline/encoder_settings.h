#pragma once
#include <cstdint>
#include <string>

#include "common/ffmpeg.h"
extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace stellwick {

// The encoder's picture size and bit rate for a -H value: the width keeps the decoder's
// aspect ratio, both sides are made even with C's remainder, and the bit rate follows
// the height ratio alone. A result no int can hold becomes the most negative value, so
// absurd values fail at the encoder open instead of being undefined.
struct scaled_size {
  int width;
  int height;
  int64_t bit_rate;
};
scaled_size scale_to_height(int dec_width, int dec_height, int64_t bit_rate, int height);

// The HDR description of the input: the display it was mastered on and its light levels.
struct hdr_metadata {
  bool has_display = false;  // primaries, white point and luminance all known
  AVMasteringDisplayMetadata display{};
  bool has_light = false;
  AVContentLightMetadata light{};
};

// What the settings read from the chosen input video stream.
struct input_video {
  AVRational avg_frame_rate{0, 1};
  AVRational r_frame_rate{0, 1};
  AVRational sample_aspect_ratio{0, 1};
  AVRational time_base{0, 1};  // of the stream's stamps
  hdr_metadata hdr{};
};

// What the run asks of the encoder beyond the decoder's values.
struct encoder_options {
  int scale_height = 0;        // -H; 0: the decoder's size
  int qscale = 0;              // -q, 1 to 31; 0: no fixed quantiser
  bool global_header = false;  // the muxer wants the parameter sets in the stream header
  bool debug = false;          // -d: the encoder library may report on standard error
  // Copied packets can go out between the encoder's, which then may hold no picture back.
  bool copies_between = false;
  // The output counts pictures in ticks of its time base (AVI: the muxer fills every
  // tick without a picture with an empty one).
  bool picture_rate_output = false;
  // The pixel formats the encoder names (none: it names none, and takes 4:2:0).
  const AVPixelFormat* encoder_formats = nullptr;
};

// Every value the set-up puts on the video encoder and its output stream. Fields of the
// encoder that are not here keep the encoder's defaults.
struct encoder_settings {
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  AVMediaType codec_type = AVMEDIA_TYPE_UNKNOWN;
  AVRational time_base{0, 1};
  int64_t bit_rate = 0;
  AVRational framerate{0, 1};
  int max_b_frames = 0;
  int gop_size = 0;
  int qmin = 0;
  int qmax = 0;  // 0: the encoder's default stays
  int mb_lmin = 0, mb_lmax = 0;
  int flags = 0;
  int global_quality = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  AVRational sample_aspect_ratio{0, 1};  // on the encoder and the output stream
  AVChromaLocation chroma_sample_location = AVCHROMA_LOC_UNSPECIFIED;  // the decoder's
  // The colour description of the encoder's pictures: the decoder's, with the range and
  // matrix a conversion to the encoder's format gives them.
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries color_primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic color_trc = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  // Threads on whole pictures, as many as the machine suggests (0), where the encoder has
  // them, as the ffmpeg command gives them (libx265 with a bit rate then spends it a little
  // differently). Not on slices: the MPEG-4 encoder would start a video packet per slice
  // and lose quality.
  int thread_count = 0;
  int thread_type = FF_THREAD_FRAME;
  AVRational stream_frame_rate{0, 1};    // the output stream's average frame rate
  bool h264_options = false;             // preset "superfast", profile h264_profile, level "4.2"
  const char* h264_profile = "high";     // the High profile that holds the pictures' form
  // libx265 prints its banner and statistics on standard error itself, past FFmpeg's log
  // hook; outside debug mode it is told to keep quiet, as every other library message is.
  bool quiet_x265 = false;
  // x265's parameters for the input's mastering display and light levels, which it writes
  // as SEI with every key picture; empty without them.
  std::string x265_hdr;
};

// The bit rate the encoder of codec can be given: the H.264 and HEVC encoders count in
// whole kbit/s held in an int, so a rate under 1000 bit/s (a time-lapse, a damaged time
// scale) or beyond that range is unknown (0) and the encoder picks its own rate control.
int64_t usable_bit_rate(AVCodecID codec, int64_t bit_rate);

// The time base of the re-encoded pictures' stamps, the encoder's and the output stream's:
// the input stream's own, so each picture keeps its input time whatever the frame rate
// and wherever the output starts; one tick per picture at the stream's base frame rate
// for an output that counts pictures, or when the input's is not a time base. MPEG-4 part
// 2 counts in at most 65535 ticks a second: a finer one is coarsened by the smallest
// factor that divides it (1/90000 to 1/45000), else the frame rate's again.
AVRational stamp_time_base(AVCodecID codec, AVRational in_time_base, AVRational r_frame_rate, bool picture_rate_output);

// The time base the encoder of codec is opened with for the stamps' time base. MPEG-4
// part 2 counts the time from one picture to the next in seconds, up to an hour: a damaged
// frame rate whose one tick lasts longer would have it refuse every picture after the
// first, so it counts a second a tick instead. The stamps written keep their own time base.
AVRational encoder_time_base(AVCodecID codec, AVRational time_base);

// The output codec for a decoder's codec: PPM pictures go out as MJPEG, others keep theirs.
AVCodecID output_codec_id(AVCodecID decoder_codec);

// The encoder's pictures have the input's bit depth and chroma form (components, their
// subsampling, RGB or not) and its range where the format fixes it (the full-range
// formats); an unknown input format counts as kept.
bool keeps_picture_form(AVPixelFormat input, AVPixelFormat encoder);

// The pixel format the encoder is opened with: the input's own where the encoder names it
// (none named: it takes 4:2:0), else 4:2:0 (MJPEG's full-range one), else the encoder's
// format closest to the input's.
AVPixelFormat encoder_picture_form(AVCodecID codec, AVPixelFormat input, const AVPixelFormat* encoder_formats);

// x265's parameters that make it write the input's mastering display and light levels.
std::string x265_hdr_params(const hdr_metadata& hdr);

// The encoder's settings from the opened decoder, its input stream and the options.
encoder_settings choose_encoder_settings(const AVCodecContext* dec, const input_video& in, const encoder_options& opts);

// Puts the settings on an encoder context that is not yet open and on its output stream
// (none: an encoder opened again for a stream whose header is written).
void apply_encoder_settings(const encoder_settings& s, AVCodecContext* enc, AVStream* out_stream);

}  // namespace stellwick
