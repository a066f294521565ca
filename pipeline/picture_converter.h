#pragma once
#include "common/ffmpeg_ptr.h"

namespace stellwick {

// Brings decoded pictures to the encoder's size and pixel format. The set-up's scaler
// (borrowed; none when decoder and encoder pictures agree) serves the picture it was
// planned for; any other picture (a decoder that changed its pixel format, or a size the
// check let through) goes through a scaler of our own: handed on as it is, the encoder
// would read past its planes.
struct picture_converter {
  SwsContext* planned = nullptr;
  int src_width = 0, src_height = 0;
  AVPixelFormat src_format = AV_PIX_FMT_NONE;
  int dst_width = 0, dst_height = 0;
  AVPixelFormat dst_format = AV_PIX_FMT_NONE;
  sws_ptr fallback;
  // The converted picture, made at the first conversion; its buffer is reused while the
  // encoder holds no reference to it.
  frame_ptr out;
};

// For the decoder's first picture and the encoder as the set-up opened them.
void init_converter(picture_converter& c, SwsContext* planned, const AVCodecContext* dec, const AVCodecContext* enc);

enum class convert_result {
  as_is,      // the picture already has the encoder's form
  converted,  // the picture in the converter's out frame
  no_scaler,  // no scaler for this picture: it goes no further
};

// Converts the picture when it needs it; the source is left as it is. A converted picture
// that cannot be made or scaled ends the run (its failure line, status 1).
convert_result convert_picture(picture_converter& c, const AVFrame* src);

}  // namespace stellwick
