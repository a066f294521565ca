#include "pipeline/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "pipeline/audio.h"
#include "common/log.h"
#include "common/options.h"

namespace stellwick {

namespace {

// The old fixed-size file name fields held at most this many characters.
constexpr size_t kMaxNameLength = 1023;

// Truncation toward zero; where the result does not fit, the value x86's conversion
// instructions give (the most negative one) instead of undefined behaviour.
int truncate_to_int(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
  return static_cast<int>(v);
}

int64_t truncate_to_int64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// A decoder context for the stream's parameters, opened. Returns 0, or the failure's
// FFmpeg code (a context that cannot be made counts as a failed open).
int open_decoder(const AVCodec* decoder, const AVStream* stream, codec_ctx_ptr& ctx) {
  ctx.reset(avcodec_alloc_context3(decoder));
  if (!ctx) return AVERROR(ENOMEM);
  int err = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
  if (err < 0) return err;
  return avcodec_open2(ctx.get(), decoder, nullptr);
}

char* copy_name(const std::string& name) { return av_strndup(name.c_str(), kMaxNameLength); }

// A header that could not be written leaves an invalid file: close it and, when it is a
// plain file, remove it (never a device or a pipe the name happens to point at).
void discard_output_file(run_state& st) {
  avio_closep(&st.output_ctx->pb);
  struct stat sb;
  if (stat(opt_output->c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) unlink(opt_output->c_str());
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

int setup_input_output(run_state& st) {
  // Input and stream information.
  AVFormatContext* ic = nullptr;
  int err = avformat_open_input(&ic, opt_input->c_str(), nullptr, nullptr);
  if (err != 0) return print_failure("ERROR: Cannot open input file\n", "avformat_open_input", err);
  st.input_ctx.reset(ic);
  err = avformat_find_stream_info(ic, nullptr);
  if (err < 0) return print_failure("ERROR: Cannot find stream info\n", "avformat_find_stream_info", err);

  st.video_index = -1;
  st.audio_index = -1;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVMediaType type = ic->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && st.video_index < 0) {
      st.video_index = static_cast<int>(i);
      st.in_video_stream = ic->streams[i];
    } else if (type == AVMEDIA_TYPE_AUDIO && st.audio_index < 0) {
      st.audio_index = static_cast<int>(i);
    }
  }
  if (st.video_index < 0) return print_failure("ERROR: Cannot find input video stream\n");

  char* in_name = copy_name(*opt_input);
  if (!in_name) return print_failure("ERROR: Cannot allocate input name\n");
  av_free(ic->url);
  ic->url = in_name;

  // Decoders.
  const AVCodec* decoder = avcodec_find_decoder(st.in_video_stream->codecpar->codec_id);
  if (!decoder) return print_failure("ERROR: Cannot find decoder\n");
  err = open_decoder(decoder, st.in_video_stream, st.video_dec_ctx);
  if (err < 0) return print_failure("ERROR: Cannot open decoder codec\n", "avcodec_open2 input", err);
  AVCodecContext* dec = st.video_dec_ctx.get();
  // Stream parameters carry no frame rate; the old stream-information step put it here.
  dec->framerate = st.in_video_stream->avg_frame_rate;

  if (st.audio_index >= 0) {
    const AVStream* in_audio = ic->streams[st.audio_index];
    const AVCodec* audio_decoder = find_audio_decoder(in_audio->codecpar->codec_id);
    if (!audio_decoder) return print_failure("ERROR: Cannot find audio decoder\n");
    err = open_decoder(audio_decoder, in_audio, st.audio_dec_ctx);
    if (err < 0) return print_failure("ERROR: Cannot open audio decoder codec\n", "avcodec_open2 input", err);
  }

  st.decoded_frame.reset(av_frame_alloc());
  if (!st.decoded_frame) return 1;

  // Output context, video encoder and stream.
  const AVOutputFormat* muxer = av_guess_format(nullptr, opt_output->c_str(), nullptr);
  if (!muxer) return print_failure("ERROR: Cannot find output format\n");
  st.output_ctx.reset(avformat_alloc_context());
  if (!st.output_ctx) return print_failure("ERROR: Cannot allocate output context\n");
  AVFormatContext* oc = st.output_ctx.get();
  oc->oformat = muxer;

  AVCodecID out_codec_id = dec->codec_id;
  if (out_codec_id == AV_CODEC_ID_MJPEG || out_codec_id == AV_CODEC_ID_PPM) out_codec_id = AV_CODEC_ID_MJPEG;
  const AVCodec* encoder = avcodec_find_encoder(out_codec_id);
  if (!encoder) return print_failure("ERROR: Cannot find encoder\n");

  st.out_video_stream = avformat_new_stream(oc, nullptr);
  if (!st.out_video_stream) return print_failure("ERROR: Cannot create output video stream\n");
  st.out_video_stream->id = 0;
  st.video_enc_ctx.reset(avcodec_alloc_context3(encoder));
  if (!st.video_enc_ctx) return print_failure("ERROR: Cannot allocate video encoder\n");
  AVCodecContext* enc = st.video_enc_ctx.get();

  st.out_video_stream->avg_frame_rate = st.in_video_stream->avg_frame_rate;
  enc->codec_id = out_codec_id;
  enc->codec_type = dec->codec_type;
  enc->time_base = av_inv_q(st.in_video_stream->r_frame_rate);
  enc->bit_rate = dec->bit_rate;
  enc->framerate = dec->framerate;
  enc->max_b_frames = 0;
  enc->gop_size = dec->gop_size;
  enc->qmin = dec->qmin;
  enc->mb_lmin = dec->mb_lmin;
  enc->mb_lmax = dec->mb_lmax;
  enc->flags = dec->flags;
  enc->global_quality = dec->global_quality;

  if (muxer->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  enc->pix_fmt = out_codec_id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;

  if (opt_scale_height == 0) {
    enc->width = dec->width;
    enc->height = dec->height;
  } else {
    const scaled_size s = scale_to_height(dec->width, dec->height, enc->bit_rate, opt_scale_height);
    enc->width = s.width;
    enc->height = s.height;
    enc->bit_rate = s.bit_rate;
  }

  AVRational sar{0, 1};
  if (st.in_video_stream->sample_aspect_ratio.num != 0) {
    sar = st.in_video_stream->sample_aspect_ratio;
  } else if (dec->sample_aspect_ratio.num != 0) {
    sar = dec->sample_aspect_ratio;
  }
  st.out_video_stream->sample_aspect_ratio = sar;
  enc->sample_aspect_ratio = sar;

  if (out_codec_id == AV_CODEC_ID_H264) {
    av_opt_set(enc->priv_data, "preset", "superfast", 0);
    av_opt_set(enc->priv_data, "profile", "high", 0);
    av_opt_set(enc->priv_data, "level", "4.2", 0);
  }

  if (opt_qscale != 0) {
    enc->qmin = opt_qscale;
    enc->qmax = opt_qscale;
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->mb_lmin = enc->mb_lmax = enc->global_quality = opt_qscale * FF_QP2LAMBDA;
  }

  char* out_name = copy_name(*opt_output);
  if (!out_name) return print_failure("ERROR: Cannot allocate output name\n");
  oc->url = out_name;

  AVDictionary* opts = nullptr;
  err = avcodec_open2(enc, encoder, &opts);
  av_dict_free(&opts);
  if (err < 0) {
    printf("ERROR: Cannot open encoder codec %d\n", err);
    print_av_error("avcodec_open2 output", err);
    return 1;
  }
  // Only the opened encoder has its extradata; the muxer needs it in the header.
  err = avcodec_parameters_from_context(st.out_video_stream->codecpar, enc);
  if (err < 0) {
    return print_failure("ERROR: Cannot set output video stream parameters\n", "avcodec_parameters_from_context", err);
  }
  st.out_video_stream->time_base = enc->time_base;

  if (dec->width != enc->width || dec->height != enc->height || dec->pix_fmt != enc->pix_fmt) {
    // A damaged stream can leave the decoder without a pixel format; swscale asserts on it.
    if (dec->pix_fmt == AV_PIX_FMT_NONE || !sws_isSupportedInput(dec->pix_fmt) || dec->width <= 0 ||
        dec->height <= 0) {
      return print_failure("ERROR: Cannot convert input to output format\n");
    }
    st.scaler_ctx.reset(sws_getCachedContext(nullptr, dec->width, dec->height, dec->pix_fmt, enc->width,
                                             enc->height, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!st.scaler_ctx) return print_failure("ERROR: Cannot convert input to output format\n");
  }

  if (st.audio_index >= 0 && setup_audio_output(st) != 0) return 1;

  const int pic_size = av_image_get_buffer_size(enc->pix_fmt, enc->width, enc->height, 1);
  if (pic_size < 0) return print_failure("ERROR: Cannot size picture buffer\n", "av_image_get_buffer_size", pic_size);
  st.pic_buf_size = pic_size;
  st.pic_buf.reset(static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(pic_size))));
  memset(st.pic_buf.get(), 0, static_cast<size_t>(pic_size));

  if (opt_debug) {
    av_dump_format(ic, 0, ic->url, 0);
    av_dump_format(oc, 0, oc->url, 1);
  }

  // Opened whatever the muxer: the output file is the last thing a set-up failure can leave.
  err = avio_open2(&oc->pb, opt_output->c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (err < 0) return print_failure("ERROR: Cannot open out file\n", "avio_open2", err);

  // Writing packets after a failed header crashes some muxers, so it ends the run.
  err = avformat_write_header(oc, nullptr);
  if (err < 0) {
    print_failure("ERROR: Cannot write output header\n", "avformat_write_header", err);
    discard_output_file(st);
    return 1;
  }
  return 0;
}

}  // namespace stellwick
