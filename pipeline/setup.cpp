#include "pipeline/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/options.h"
#include "common/portability.h"
#include "pipeline/audio.h"
#include "pipeline/copy_policy.h"
#include "pipeline/copy_side.h"
#include "pipeline/encoder_settings.h"
#include "pipeline/hevc_reordering.h"
#include "pipeline/mux_guard.h"
#include "pipeline/record_scan.h"
#include "pipeline/stored_form.h"
#include "pipeline/stream_headers.h"
#include "pipeline/video_decoder.h"

namespace stellwick {

namespace {

// Context names are kept to 1023 characters, the longest a name field of 1024 bytes holds.
constexpr size_t kMaxNameLength = 1023;

char* copy_name(const std::string& name) { return av_strndup(name.c_str(), kMaxNameLength); }

// The local path a name opens: FFmpeg's "file:" prefix names the same file.
const char* local_path(const std::string& name) {
  const char* path = name.c_str();
  return strncmp(path, "file:", 5) == 0 ? path + 5 : path;
}

// FFmpeg's text for an error code, for the lines that tell the user what went wrong.
std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// The first video and the first audio stream, wherever they stand.
void choose_streams(run_state& st) {
  AVFormatContext* ic = st.input_ctx.get();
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
}

// The input file, its streams, its decoders and the frame they decode into.
int open_input(run_state& st) {
  AVFormatContext* ic = nullptr;
  int err = avformat_open_input(&ic, opt_input->c_str(), nullptr, nullptr);
  if (err != 0) {
    print_failure("ERROR: Cannot open input file\n", "avformat_open_input", err);
    log_msg(4, 0, "%s: %s", opt_input->c_str(), av_error_text(err).c_str());
    return 1;
  }
  st.input_ctx.reset(ic);
  // Demuxers that store no pts (AVI, raw streams with dts) derive it from the dts of the
  // pictures behind: without it a reordered stream is timed in decode order.
  ic->flags |= AVFMT_FLAG_GENPTS;
  err = avformat_find_stream_info(ic, nullptr);
  if (err < 0) return print_failure("ERROR: Cannot find stream info\n", "avformat_find_stream_info", err);

  choose_streams(st);
  if (st.video_index < 0) return print_failure("ERROR: Cannot find input video stream\n");
  // AVI's dts count H.264 and HEVC pictures in decode order, each packet one picture: a pts
  // made from the next packet's dts would time B-frames in decode order. The decoder
  // times them instead.
  const AVCodecID video_codec = ic->streams[st.video_index]->codecpar->codec_id;
  if (strcmp(ic->iformat->name, "avi") == 0 && (video_codec == AV_CODEC_ID_H264 || video_codec == AV_CODEC_ID_HEVC)) {
    ic->flags &= ~AVFMT_FLAG_GENPTS;
  }

  char* in_name = copy_name(*opt_input);
  if (!in_name) return print_failure("ERROR: Cannot allocate input name\n");
  av_free(ic->url);
  ic->url = in_name;

  if (open_video_decoder(st) != 0) return 1;

  if (st.audio_index >= 0) {
    const AVStream* in_audio = ic->streams[st.audio_index];
    const AVCodec* audio_decoder = find_audio_decoder(in_audio->codecpar);
    if (!audio_decoder) return print_failure("ERROR: Cannot find audio decoder\n");
    err = open_decoder(audio_decoder, in_audio, st.audio_dec_ctx, false);
    if (err < 0) return print_failure("ERROR: Cannot open audio decoder codec\n", "avcodec_open2 input", err);
  }

  st.decoded_frame.reset(av_frame_alloc());
  if (!st.decoded_frame) return print_failure(nullptr);  // ends the run without a line
  return 0;
}

// Input pictures whose bit depth or chroma form the encoder does not write cannot share a
// stream with re-encoded ones, and a copied stream needs the input's own header. A file
// without records that nothing else asks to decode stays a byte copy; any other is
// decoded whole.
void plan_picture_form(run_state& st) {
  const AVCodecParameters* in = st.in_video_stream->codecpar;
  const AVCodecContext* enc = st.video_enc_ctx.get();
  if (!headers_go_in_band(in->codec_id) || keeps_picture_form(st.video_dec_ctx->pix_fmt, enc->pix_fmt)) return;
  st.copy_whole_stream = copy_road_open() && input_packets_copyable(in, enc->codec_id) &&
                         !video_has_records(*opt_input, st.video_index);
  st.decode_whole_stream = !st.copy_whole_stream;
}

// The input's stream parameters on the output stream, its headers in start-code form as
// the copied packets carry them; the muxer converts both as it converts the packets.
int take_input_header(run_state& st) {
  const AVCodecParameters* in = st.in_video_stream->codecpar;
  AVCodecParameters* out = st.out_video_stream->codecpar;
  const int err = avcodec_parameters_copy(out, in);
  if (err < 0) {
    return print_failure("ERROR: Cannot set output video stream parameters\n", "avcodec_parameters_copy", err);
  }
  out->codec_tag = 0;  // the input container's tag: the muxer picks its own
  copy_side headers;
  load_parameter_sets(headers, in, stored_with_four_byte_lengths(in));
  av_freep(&out->extradata);
  out->extradata_size = 0;
  if (headers.param_sets_size > 0) {
    out->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(headers.param_sets_size) +
                                                      AV_INPUT_BUFFER_PADDING_SIZE));
    if (!out->extradata) end_run_out_of_memory(static_cast<uint64_t>(headers.param_sets_size));
    memcpy(out->extradata, headers.param_sets.get(), static_cast<size_t>(headers.param_sets_size));
    out->extradata_size = headers.param_sets_size;
  }
  return 0;
}

// Our encoder's stream header as the muxer stores it, when it stores length-prefixed
// units: the muxer then stores packets as given, so copies of length-prefixed input need
// no conversion on either side; the road converts our own packets.
void take_stored_header_form(run_state& st) {
  AVCodecParameters* out = st.out_video_stream->codecpar;
  const std::vector<uint8_t> x = stored_stream_header(st.output_ctx->oformat, out, st.out_video_stream->time_base);
  if (x.empty()) return;
  auto* block = static_cast<uint8_t*>(av_mallocz(x.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!block) end_run_out_of_memory(x.size());
  memcpy(block, x.data(), x.size());
  av_freep(&out->extradata);
  out->extradata = block;
  out->extradata_size = static_cast<int>(x.size());
}

// An encoder that does not open on the picture size -H asked for (the settings' size: a
// failed open leaves none in the encoder): the height is the user's to change. Said only
// where the size itself is what no encoder takes.
void explain_scaled_size(const encoder_settings& s) {
  if (opt_scale_height == 0) return;
  if (s.height <= 0) {
    log_msg(4, 0, "-H %d leaves no picture height: give a height of 2 or more", opt_scale_height);
  } else if (s.width <= 0 || av_image_check_size(static_cast<unsigned>(s.width), static_cast<unsigned>(s.height), 0,
                                                 nullptr) < 0) {
    log_msg(4, 0, "-H %d makes pictures larger than an encoder takes: give a smaller height", opt_scale_height);
  }
}

// What players read from the stream beside its pictures: the display matrix that turns
// them upright (they are never turned themselves) and the HDR description, as the input
// states them; the muxers that can carry them write them into the container.
int carry_stream_side_data(run_state& st, const hdr_metadata& hdr) {
  struct wanted {
    AVPacketSideDataType type;
    const void* fallback;  // the first picture's, where the stream states none
    size_t fallback_size;
  };
  const wanted kinds[] = {
      {AV_PKT_DATA_DISPLAYMATRIX, nullptr, 0},
      {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, hdr.has_display ? &hdr.display : nullptr, sizeof hdr.display},
      {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, hdr.has_light ? &hdr.light : nullptr, sizeof hdr.light},
  };
  for (const wanted& k : kinds) {
    size_t size = 0;
    const void* data = av_stream_get_side_data(st.in_video_stream, k.type, &size);
    if (!data) {
      data = k.fallback;
      size = k.fallback_size;
    }
    if (!data || size == 0) continue;
    uint8_t* out = av_stream_new_side_data(st.out_video_stream, k.type, size);
    if (!out) return print_failure("ERROR: Cannot set output video stream parameters\n");
    memcpy(out, data, size);
  }
  return 0;
}

// The output context, its video stream and the opened video encoder.
int open_video_output(run_state& st) {
  const AVOutputFormat* muxer = av_guess_format(nullptr, opt_output->c_str(), nullptr);
  if (!muxer) {
    print_failure("ERROR: Cannot find output format\n");
    log_msg(4, 0, "The output's name picks its container: end it in .mp4, .mkv, .avi, .mov or .ts");
    return 1;
  }
  st.output_ctx.reset(avformat_alloc_context());
  if (!st.output_ctx) return print_failure("ERROR: Cannot allocate output context\n");
  AVFormatContext* oc = st.output_ctx.get();
  oc->oformat = muxer;

  const AVStream* in = st.in_video_stream;
  encoder_options opts;
  opts.scale_height = opt_scale_height;
  opts.qscale = opt_qscale;
  opts.global_header = muxer->flags & AVFMT_GLOBALHEADER;
  opts.debug = opt_debug != 0;
  opts.copies_between = copy_road_open();
  opts.picture_rate_output = strcmp(muxer->name, "avi") == 0;
  const AVCodec* encoder = avcodec_find_encoder(output_codec_id(st.video_dec_ctx->codec_id));
  if (!encoder) return print_failure("ERROR: Cannot find encoder\n");
  opts.encoder_formats = encoder->pix_fmts;
  const hdr_metadata hdr = input_hdr_metadata(in, *opt_input, st.video_index);
  const encoder_settings settings = choose_encoder_settings(
      st.video_dec_ctx.get(),
      input_video{in->avg_frame_rate, in->r_frame_rate, in->sample_aspect_ratio, in->time_base, hdr}, opts);

  st.out_video_stream = avformat_new_stream(oc, nullptr);
  if (!st.out_video_stream) return print_failure("ERROR: Cannot create output video stream\n");
  st.out_video_stream->id = 0;
  st.video_enc_ctx.reset(avcodec_alloc_context3(encoder));
  if (!st.video_enc_ctx) return print_failure("ERROR: Cannot allocate video encoder\n");
  AVCodecContext* enc = st.video_enc_ctx.get();
  apply_encoder_settings(settings, enc, st.out_video_stream);
  st.video_enc_settings = settings;

  char* out_name = copy_name(*opt_output);
  if (!out_name) return print_failure("ERROR: Cannot allocate output name\n");
  oc->url = out_name;

  AVDictionary* enc_opts = nullptr;
  int err = avcodec_open2(enc, encoder, &enc_opts);
  av_dict_free(&enc_opts);
  if (err < 0) {
    print_failure_code("ERROR: Cannot open encoder codec %d\n", "avcodec_open2 output", err);
    explain_scaled_size(settings);
    return 1;
  }
  if (vol_delay_left_open(in->codecpar, enc->codec_id) && enc->extradata) {
    clear_vol_low_delay(enc->extradata, enc->extradata_size);
  }
  declare_reordering(enc, reordering_to_declare(in->codecpar, enc->codec_id));
  // Only the opened encoder has its extradata; the muxer needs it in the header.
  err = avcodec_parameters_from_context(st.out_video_stream->codecpar, enc);
  if (err < 0) {
    return print_failure("ERROR: Cannot set output video stream parameters\n", "avcodec_parameters_from_context", err);
  }
  st.out_video_stream->time_base = settings.time_base;
  plan_picture_form(st);
  if (st.copy_whole_stream && take_input_header(st) != 0) return 1;
  if (!st.copy_whole_stream) take_stored_header_form(st);
  if (carry_stream_side_data(st, hdr) != 0) return 1;
  // Copied packets keep the input's reordering. A stream that declares less has readers
  // (and muxers) derive the copied pictures' dts from their pts, and those fall.
  if (copy_road_open()) {
    AVCodecParameters* par = st.out_video_stream->codecpar;
    par->video_delay = std::max(par->video_delay, in->codecpar->video_delay);
  }
  return 0;
}

// A scaler when the decoder's pictures differ from the encoder's in size or format.
int make_scaler(run_state& st) {
  const AVCodecContext* dec = st.video_dec_ctx.get();
  const AVCodecContext* enc = st.video_enc_ctx.get();
  if (dec->width == enc->width && dec->height == enc->height && dec->pix_fmt == enc->pix_fmt) return 0;
  // A damaged stream can leave the decoder without a pixel format; swscale asserts on it.
  if (dec->pix_fmt == AV_PIX_FMT_NONE || !sws_isSupportedInput(dec->pix_fmt) || dec->width <= 0 || dec->height <= 0) {
    return print_failure("ERROR: Cannot convert input to output format\n");
  }
  st.scaler_ctx.reset(sws_getCachedContext(nullptr, dec->width, dec->height, dec->pix_fmt, enc->width, enc->height,
                                           enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!st.scaler_ctx) return print_failure("ERROR: Cannot convert input to output format\n");
  return 0;
}

// The pool of flat picture buffers of the encoder's size, zero-filled.
// A zero-filled buffer whose pages stay untouched until written: calloc knows that fresh
// pages are zero, where av_buffer_allocz clears a whole picture at start-up. Aligned as
// av_malloc aligns, for the encoder's and the scaler's vector reads.
AVBufferRef* alloc_zeroed(size_t size) {
  constexpr size_t kAlign = 64;
  if (size > SIZE_MAX - kAlign) return nullptr;
  void* block = calloc(1, size + kAlign);
  if (!block) return nullptr;
  auto* data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~uintptr_t{kAlign - 1});
  AVBufferRef* buf = av_buffer_create(data, size, [](void* opaque, uint8_t*) { free(opaque); }, block, 0);
  if (!buf) free(block);
  return buf;
}

int make_picture_buffer(run_state& st) {
  const AVCodecContext* enc = st.video_enc_ctx.get();
  const int pic_size = av_image_get_buffer_size(enc->pix_fmt, enc->width, enc->height, 1);
  if (pic_size < 0) return print_failure("ERROR: Cannot size picture buffer\n", "av_image_get_buffer_size", pic_size);
  st.pic_buf_size = pic_size;
  st.pic_pool.reset(av_buffer_pool_init(static_cast<size_t>(pic_size), alloc_zeroed));
  // The first buffer is made now: memory that cannot be had ends the run before the loop.
  AVBufferRef* first = st.pic_pool ? av_buffer_pool_get(st.pic_pool.get()) : nullptr;
  if (!first) end_run_out_of_memory(static_cast<uint64_t>(pic_size));
  av_buffer_unref(&first);
  return 0;
}

// A header that could not be written leaves an invalid file: close it and, when it is a
// plain file, remove it (never a device or a pipe the name happens to point at).
void discard_output_file(run_state& st) {
  avio_closep(&st.output_ctx->pb);
  struct stat sb;
  if (stat(opt_output->c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) unlink(opt_output->c_str());
}

// Tags readers map to a codec where the muxer's own tables have none for it.
struct reader_tag {
  const char* muxer;
  AVCodecID codec;
  uint32_t tag;
};
constexpr reader_tag kReaderTags[] = {
    {"avi", AV_CODEC_ID_HEVC, MKTAG('H', 'E', 'V', 'C')},
};

// A codec the muxer has no tag for: it either refuses the stream at the header, or
// writes tag 0, which readers take for raw pictures.
bool muxer_lacks_tag(const AVOutputFormat* muxer, AVCodecID codec, int strictness) {
  if (avformat_query_codec(muxer, codec, strictness) != 0) return false;  // 1 taken, < 0 not known
  return !muxer->codec_tag || av_codec_get_tag(muxer->codec_tag, codec) == 0;
}

// A container that takes every stream's codec, for the user to choose instead.
const char* container_for(const AVFormatContext* oc) {
  for (const char* ext : {"mkv", "mov", "mp4", "avi"}) {
    const AVOutputFormat* other = av_guess_format(nullptr, (std::string("x.") + ext).c_str(), nullptr);
    if (!other || other == oc->oformat) continue;
    bool takes_all = true;
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
      takes_all = takes_all && !muxer_lacks_tag(other, oc->streams[i]->codecpar->codec_id, oc->strict_std_compliance);
    }
    if (takes_all) return ext;
  }
  return nullptr;
}

// Every stream gets a tag its readers know, before the file is made. Where the muxer and
// its readers know none, the header could not carry the stream: refused here, with what
// the user can change.
int give_streams_tags(run_state& st) {
  AVFormatContext* oc = st.output_ctx.get();
  for (unsigned i = 0; i < oc->nb_streams; ++i) {
    AVCodecParameters* par = oc->streams[i]->codecpar;
    if (par->codec_tag != 0 || !muxer_lacks_tag(oc->oformat, par->codec_id, oc->strict_std_compliance)) continue;
    for (const reader_tag& t : kReaderTags) {
      if (t.codec == par->codec_id && strcmp(t.muxer, oc->oformat->name) == 0) par->codec_tag = t.tag;
    }
    if (par->codec_tag != 0) continue;
    print_failure("ERROR: Cannot write output header\n");
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    const char* kind = par->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
    const char* format = oc->oformat->long_name ? oc->oformat->long_name : oc->oformat->name;
    const char* other = container_for(oc);
    log_msg(4, 0, "The %s container cannot hold %s %s: name the output for another container%s%s", format,
            desc && desc->long_name ? desc->long_name : avcodec_get_name(par->codec_id), kind,
            other ? ", such as ." : "", other ? other : "");
    return 1;
  }
  return 0;
}

// The output file and its header, once everything that can fail before them has run:
// no earlier failure leaves a file behind.
int open_output_file(run_state& st) {
  AVFormatContext* oc = st.output_ctx.get();
  int err = avio_open2(&oc->pb, opt_output->c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (err < 0) {
    print_failure("ERROR: Cannot open out file\n", "avio_open2", err);
    log_msg(4, 0, "%s: %s", opt_output->c_str(), av_error_text(err).c_str());
    return 1;
  }

  // Writing packets after a failed header crashes some muxers, so it ends the run.
  err = avformat_write_header(oc, nullptr);
  if (err < 0) {
    const bool io = output_write_failed(oc, err);
    print_failure(io ? "ERROR: Cannot write output file\n" : "ERROR: Cannot write output header\n",
                  "avformat_write_header", err);
    discard_output_file(st);
    return 1;
  }
  return 0;
}

}  // namespace

int setup_input_output(run_state& st) {
  // Opening the output for writing would empty the input before it is read.
  if (paths_name_one_file(local_path(*opt_input), local_path(*opt_output))) {
    return print_failure("ERROR: Output file is the input file\n");
  }
  if (open_input(st) != 0) return 1;
  if (open_video_output(st) != 0) return 1;
  if (make_scaler(st) != 0) return 1;
  if (st.audio_index >= 0 && setup_audio_output(st) != 0) return 1;
  if (make_picture_buffer(st) != 0) return 1;
  if (give_streams_tags(st) != 0) return 1;
  if (opt_debug) {
    av_dump_format(st.input_ctx.get(), 0, st.input_ctx->url, 0);
    av_dump_format(st.output_ctx.get(), 0, st.output_ctx->url, 1);
  }
  return open_output_file(st);
}

}  // namespace stellwick
