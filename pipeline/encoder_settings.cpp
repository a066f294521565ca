#include "pipeline/encoder_settings.h"

#include <climits>
#include <cstdio>

namespace stellwick {

namespace {

// Truncation toward zero; a result that does not fit gives the most negative value, a
// size every encoder refuses, instead of undefined behaviour.
int truncate_to_int(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
  return static_cast<int>(v);
}

int64_t truncate_to_int64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The formats whose samples span the full range whatever the stream says.
bool full_range_format(AVPixelFormat f) {
  return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
         f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

bool rgb_format(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

// The range of the encoder's pictures, stated only when full: limited is every reader's
// default, and the encoders then write the headers they wrote before. The scaler makes a
// full-range format's pictures limited when the encoder takes another, and an RGB picture's;
// other YUV formats keep their values.
AVColorRange encoder_range(AVPixelFormat input, AVColorRange input_range, AVPixelFormat encoder) {
  if (full_range_format(encoder)) return AVCOL_RANGE_JPEG;
  if (input != encoder && (full_range_format(input) || rgb_format(input))) return AVCOL_RANGE_UNSPECIFIED;
  return input_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
}

// The High profile that holds the pictures' bit depth and chroma form: x264 refuses the
// others.
const char* h264_profile_for(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d) return "high";
  if (d->nb_components >= 3 && d->log2_chroma_w == 0 && d->log2_chroma_h == 0) return "high444";
  if (d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 0) return "high422";
  return d->comp[0].depth > 8 ? "high10" : "high";
}

// x265 counts chromaticities in 1/50000 and luminance in 1/10000 cd/m2.
long long in_units(AVRational q, int64_t units) {
  return q.den > 0 && q.num >= 0 ? static_cast<long long>(av_rescale(q.num, units, q.den)) : 0;
}

}  // namespace

scaled_size scale_to_height(int dec_width, int dec_height, int64_t bit_rate, int height) {
  scaled_size s;
  s.width = truncate_to_int(static_cast<double>(dec_width) / static_cast<double>(dec_height) *
                            static_cast<double>(height));
  s.width -= s.width % 2;
  s.height = height - height % 2;
  s.bit_rate = truncate_to_int64(static_cast<double>(s.height) / static_cast<double>(dec_height) *
                                 static_cast<double>(bit_rate));
  return s;
}

int64_t usable_bit_rate(AVCodecID codec, int64_t bit_rate) {
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return bit_rate;
  return bit_rate < 1000 || bit_rate / 1000 > INT_MAX ? 0 : bit_rate;
}

AVRational stamp_time_base(AVCodecID codec, AVRational in_time_base, AVRational r_frame_rate, bool picture_rate_output) {
  const AVRational per_picture = av_inv_q(r_frame_rate);
  if (picture_rate_output || in_time_base.num <= 0 || in_time_base.den <= 0) return per_picture;
  AVRational tb = in_time_base;
  av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
  constexpr int kMpeg4Ticks = 65535;
  if (codec != AV_CODEC_ID_MPEG4 || tb.den <= kMpeg4Ticks) return tb;
  // The smallest factor of den that brings it into range; a den with none near gives up.
  const int first = (tb.den + kMpeg4Ticks - 1) / kMpeg4Ticks;
  for (int k = first; k < 4 * first; ++k) {
    if (tb.den % k != 0) continue;
    av_reduce(&tb.num, &tb.den, int64_t{tb.num} * k, tb.den, INT_MAX);
    if (tb.den <= kMpeg4Ticks) return tb;
  }
  return per_picture;
}

AVRational encoder_time_base(AVCodecID codec, AVRational time_base) {
  constexpr AVRational kLongestMpeg4Step{3600, 1};
  if (codec == AV_CODEC_ID_MPEG4 && time_base.den > 0 && av_cmp_q(time_base, kLongestMpeg4Step) > 0) {
    return AVRational{1, 1};
  }
  return time_base;
}

AVCodecID output_codec_id(AVCodecID decoder_codec) {
  return decoder_codec == AV_CODEC_ID_PPM ? AV_CODEC_ID_MJPEG : decoder_codec;
}

bool keeps_picture_form(AVPixelFormat input, AVPixelFormat encoder) {
  const AVPixFmtDescriptor* in = av_pix_fmt_desc_get(input);
  const AVPixFmtDescriptor* out = av_pix_fmt_desc_get(encoder);
  if (!in || !out) return true;
  return in->nb_components == out->nb_components && in->log2_chroma_w == out->log2_chroma_w &&
         in->log2_chroma_h == out->log2_chroma_h && in->comp[0].depth == out->comp[0].depth &&
         (in->flags & AV_PIX_FMT_FLAG_RGB) == (out->flags & AV_PIX_FMT_FLAG_RGB) &&
         (!full_range_format(input) || full_range_format(encoder));
}

AVPixelFormat encoder_picture_form(AVCodecID codec, AVPixelFormat input, const AVPixelFormat* encoder_formats) {
  const AVPixelFormat plain = codec == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  if (!encoder_formats || *encoder_formats == AV_PIX_FMT_NONE) return plain;
  bool named = false;
  for (const AVPixelFormat* f = encoder_formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == input) return input;
    named = named || *f == plain;
  }
  return named ? plain : avcodec_find_best_pix_fmt_of_list(encoder_formats, input, 0, nullptr);
}

std::string x265_hdr_params(const hdr_metadata& hdr) {
  std::string p;
  char text[160];
  if (hdr.has_display) {
    const AVMasteringDisplayMetadata& m = hdr.display;
    // Green, blue, red, as x265 orders them; FFmpeg keeps red, green, blue.
    snprintf(text, sizeof text, "master-display=G(%lld,%lld)B(%lld,%lld)R(%lld,%lld)WP(%lld,%lld)L(%lld,%lld)",
             in_units(m.display_primaries[1][0], 50000), in_units(m.display_primaries[1][1], 50000),
             in_units(m.display_primaries[2][0], 50000), in_units(m.display_primaries[2][1], 50000),
             in_units(m.display_primaries[0][0], 50000), in_units(m.display_primaries[0][1], 50000),
             in_units(m.white_point[0], 50000), in_units(m.white_point[1], 50000), in_units(m.max_luminance, 10000),
             in_units(m.min_luminance, 10000));
    p = text;
  }
  if (hdr.has_light) {
    snprintf(text, sizeof text, "max-cll=%u,%u", hdr.light.MaxCLL, hdr.light.MaxFALL);
    if (!p.empty()) p += ':';
    p += text;
  }
  return p;
}

encoder_settings choose_encoder_settings(const AVCodecContext* dec, const input_video& in, const encoder_options& opts) {
  encoder_settings s;
  s.stream_frame_rate = in.avg_frame_rate;
  s.codec_id = output_codec_id(dec->codec_id);
  s.codec_type = dec->codec_type;
  s.time_base = stamp_time_base(output_codec_id(dec->codec_id), in.time_base, in.r_frame_rate, opts.picture_rate_output);
  s.bit_rate = dec->bit_rate;
  s.framerate = dec->framerate;
  s.max_b_frames = 0;  // the encoder reorders nothing: its packets keep the decode order
  s.gop_size = dec->gop_size;
  s.qmin = dec->qmin;
  s.mb_lmin = dec->mb_lmin;
  s.mb_lmax = dec->mb_lmax;
  s.flags = dec->flags;
  s.global_quality = dec->global_quality;
  if (opts.global_header) s.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  s.pix_fmt = encoder_picture_form(s.codec_id, dec->pix_fmt, opts.encoder_formats);
  s.color_range = encoder_range(dec->pix_fmt, dec->color_range, s.pix_fmt);
  s.color_primaries = dec->color_primaries;
  s.color_trc = dec->color_trc;
  // The scaler's matrix for RGB pictures is not the input's (which says RGB).
  s.colorspace = rgb_format(dec->pix_fmt) && !rgb_format(s.pix_fmt) ? AVCOL_SPC_UNSPECIFIED : dec->colorspace;

  if (opts.scale_height == 0) {
    s.width = dec->width;
    s.height = dec->height;
  } else {
    const scaled_size scaled = scale_to_height(dec->width, dec->height, s.bit_rate, opts.scale_height);
    s.width = scaled.width;
    s.height = scaled.height;
    s.bit_rate = scaled.bit_rate;
  }

  if (in.sample_aspect_ratio.num != 0) {
    s.sample_aspect_ratio = in.sample_aspect_ratio;
  } else if (dec->sample_aspect_ratio.num != 0) {
    s.sample_aspect_ratio = dec->sample_aspect_ratio;
  }

  s.chroma_sample_location = dec->chroma_sample_location;
  // Frame threads hold pictures back; pictures that stand alone and are written between
  // copies must come out at once, so such an encoder keeps one thread.
  const AVCodecDescriptor* desc = avcodec_descriptor_get(s.codec_id);
  if (opts.copies_between && s.codec_id == dec->codec_id && desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY)) {
    s.thread_count = 1;
  }

  s.bit_rate = usable_bit_rate(s.codec_id, s.bit_rate);  // after -H, which lowers it
  s.h264_options = s.codec_id == AV_CODEC_ID_H264;
  s.h264_profile = h264_profile_for(s.pix_fmt);
  s.quiet_x265 = s.codec_id == AV_CODEC_ID_HEVC && !opts.debug;
  if (s.codec_id == AV_CODEC_ID_HEVC) s.x265_hdr = x265_hdr_params(in.hdr);

  if (opts.qscale != 0) {
    s.qmin = opts.qscale;
    s.qmax = opts.qscale;
    s.flags |= AV_CODEC_FLAG_QSCALE;
    s.mb_lmin = s.mb_lmax = s.global_quality = opts.qscale * FF_QP2LAMBDA;
  }
  return s;
}

void apply_encoder_settings(const encoder_settings& s, AVCodecContext* enc, AVStream* out_stream) {
  if (out_stream) {
    out_stream->avg_frame_rate = s.stream_frame_rate;
    out_stream->sample_aspect_ratio = s.sample_aspect_ratio;
  }
  enc->codec_id = s.codec_id;
  enc->codec_type = s.codec_type;
  enc->time_base = encoder_time_base(s.codec_id, s.time_base);
  enc->bit_rate = s.bit_rate;
  enc->framerate = s.framerate;
  enc->max_b_frames = s.max_b_frames;
  enc->gop_size = s.gop_size;
  enc->qmin = s.qmin;
  if (s.qmax != 0) enc->qmax = s.qmax;
  enc->mb_lmin = s.mb_lmin;
  enc->mb_lmax = s.mb_lmax;
  enc->flags = s.flags;
  enc->global_quality = s.global_quality;
  enc->pix_fmt = s.pix_fmt;
  enc->width = s.width;
  enc->height = s.height;
  enc->sample_aspect_ratio = s.sample_aspect_ratio;
  enc->chroma_sample_location = s.chroma_sample_location;
  enc->color_range = s.color_range;
  enc->color_primaries = s.color_primaries;
  enc->color_trc = s.color_trc;
  enc->colorspace = s.colorspace;
  enc->thread_count = s.thread_count;
  enc->thread_type = s.thread_type;
  if (s.h264_options) {
    // Results not examined: an encoder build without one of them still opens.
    av_opt_set(enc->priv_data, "preset", "superfast", 0);
    av_opt_set(enc->priv_data, "profile", s.h264_profile, 0);
    av_opt_set(enc->priv_data, "level", "4.2", 0);
  }
  std::string x265 = s.quiet_x265 ? "log-level=none" : "";
  if (!s.x265_hdr.empty()) x265 += (x265.empty() ? "" : ":") + s.x265_hdr;
  if (!x265.empty()) av_opt_set(enc->priv_data, "x265-params", x265.c_str(), 0);
}

}  // namespace stellwick
