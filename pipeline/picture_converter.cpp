/*
 * Brings decoded pictures to the encoder's size and pixel format. A picture matching the decoder
 * form recorded at set-up uses the planned scaler, whose null means no conversion; any other
 * picture goes through a fallback scaler kept in the converter and rebuilt only when the picture's
 * form changes. Converted pictures land in one out frame, reused while nothing else references its
 * buffer.
 */
#include "pipeline/picture_converter.h"

#include "common/log.h"

namespace stellwick {

namespace {

// ok turns false only when no fallback scaler can be made; a null return with ok still true means
// the picture passes as it is.
SwsContext* scaler_for(picture_converter& c, const AVFrame* f, bool* ok) {
  *ok = true;
  if (f->width == c.src_width && f->height == c.src_height && f->format == c.src_format) return c.planned;
  // sws_getCachedContext keeps the passed context when its parameters match, so a run of same-form
  // pictures shares one scaler.
  c.fallback.reset(sws_getCachedContext(c.fallback.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                        c.dst_width, c.dst_height, c.dst_format, SWS_BICUBIC, nullptr, nullptr, nullptr));
  *ok = c.fallback != nullptr;
  return c.fallback.get();
}

// The out frame with a buffer of the encoder's form that nobody else reads: the encoder
// may still hold the last picture's.
void make_out_writable(picture_converter& c) {
  if (!c.out) {
    c.out.reset(av_frame_alloc());
    if (!c.out) end_run("ERROR: Could not alloc output frame\n");
  }
  AVFrame* out = c.out.get();
  // A writable buffer has no other reference, such as the encoder's, so it is reused without a new
  // allocation.
  if (out->buf[0] && av_frame_is_writable(out)) return;
  av_frame_unref(out);
  out->format = c.dst_format;
  out->width = c.dst_width;
  out->height = c.dst_height;
  if (av_frame_get_buffer(out, 1) < 0) end_run("ERROR: Could not initialize output frame\n");
}

}  // namespace

void init_converter(picture_converter& c, SwsContext* planned, const AVCodecContext* dec, const AVCodecContext* enc) {
  c.planned = planned;
  c.src_width = dec->width;
  c.src_height = dec->height;
  c.src_format = dec->pix_fmt;
  c.dst_width = enc->width;
  c.dst_height = enc->height;
  c.dst_format = enc->pix_fmt;
}

convert_result convert_picture(picture_converter& c, const AVFrame* src) {
  bool ok = true;
  SwsContext* sws = scaler_for(c, src, &ok);
  if (!ok) return convert_result::no_scaler;
  if (!sws) return convert_result::as_is;
  make_out_writable(c);
  AVFrame* out = c.out.get();
  const int rows = sws_scale(sws, src->data, src->linesize, 0, src->height, out->data, out->linesize);
  // sws_scale returns the rows written; fewer than the out frame's height leaves part of the
  // picture unwritten.
  if (rows != out->height) end_run("ERROR: Cannot scale output frame\n");
  return convert_result::converted;
}

}  // namespace stellwick
