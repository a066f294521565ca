#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/encoder_settings.h"
#include "pipeline/output_queue.h"
#include "pipeline/timeline.h"

namespace stellwick {

// What the audio packet path keeps from one packet to the next (pipeline/audio.cpp).
constexpr int kHeldAudioFrames = 64;
struct audio_path_state {
  frame_ptr decoded;  // the decoder's samples
  frame_ptr chunk;    // one encoder frame of samples, in the encoder's form
  packet_ptr out_pkt;
  std::unique_ptr<uint8_t[], free_deleter> pcm_buf;  // the resampler's output
  int pcm_buf_size = 0;
  int chunk_bytes = 0;  // 0: the encoder takes any number of samples
  // Chunk stamps on the output's own timeline, in the encoder's time base: where the
  // current stretch of audio starts (the first decoded frame's stamp, or the stamp after a
  // jump the output follows), then the samples handed over since.
  int64_t start_pts = AV_NOPTS_VALUE;
  int64_t samples_sent = 0;
  int64_t packet_stamp = AV_NOPTS_VALUE;  // input time base: of the packet being decoded
  // Frames whose stamps jump away from the count wait here until the input has gone on
  // from the new stamp for a second or jumps further (a jump the output follows), or comes
  // back to the count (damaged stamps: they go on by count). Made at the set-up,
  // kHeldAudioFrames of them.
  std::vector<frame_ptr> held;
  int held_count = 0;
  int64_t held_stamp = 0;   // the first one's stamp, in output samples on the output's timeline
  int64_t held_length = 0;  // output samples of all of them
  int64_t drop = 0;        // output samples still to drop: the input overlaps its own past
  int64_t shift = 0;       // output samples: jumps taken as damage, stamps less this are places
  bool fill_holes = false;  // the container plays its audio back to back: holes become silence
  int64_t real_samples = 0, silence_samples = 0;  // queued from the input, and into its holes
  // The input the resampler was made for; other frames cannot go through it.
  int resampler_rate = 0, resampler_format = -1, resampler_channels = 0;
  bool given_up = false;  // the resampler could not be made
};

// How the video road went, for benchmarks.
struct video_road_counts {
  int64_t copied = 0;       // packets written as read
  int64_t encoded = 0;      // packets from the encoder
  int reencoded_runs = 0;   // stretches of pictures re-encoded between copied ones
  int encoder_reopens = 0;  // encoder opened again after a drained run
};

// The run's FFmpeg objects, made by the set-up and used by the loop and the shutdown.
// Stream pointers are borrowed from their format contexts.
struct run_state {
  input_ctx_ptr input_ctx;
  int video_index = -1;
  int audio_index = -1;  // -1: the input has no audio
  AVStream* in_video_stream = nullptr;
  codec_ctx_ptr video_dec_ctx;
  codec_ctx_ptr audio_dec_ctx;
  frame_ptr decoded_frame;

  output_ctx_ptr output_ctx;
  AVStream* out_video_stream = nullptr;  // output stream 0
  codec_ctx_ptr video_enc_ctx;
  encoder_settings video_enc_settings;  // what the video encoder is opened with, each time
  sws_ptr scaler_ctx;  // null when decoder and encoder pictures agree
  // Input pictures of a bit depth or chroma form the encoder does not write: the output's
  // stream header must describe every picture, so either it is the input's and every
  // packet is copied (a file without records and with nothing asked of its pictures), or
  // every picture is decoded and re-encoded.
  bool copy_whole_stream = false;
  bool decode_whole_stream = false;

  AVStream* out_audio_stream = nullptr;  // output stream 1
  codec_ctx_ptr audio_enc_ctx;
  fifo_ptr audio_fifo;
  swr_ptr resampler_ctx;  // made at the first audio frame that needs converting
  audio_path_state audio;

  // Flat pictures of pic_buf_size bytes (the encoder's picture), zero-filled when made. A
  // picture with status boxes gets one of its own: the encoder may hold it past the next.
  buffer_pool_ptr pic_pool;
  int pic_buf_size = 0;

  packet_ptr pkt;  // the one packet of the loop
  output_timeline timeline;  // where every written stamp comes from
  // Everything for the muxer, in the order of the input: packets behind a run whose last
  // packets are still to come wait there.
  output_queue output;
  // Set when the loop stops before the input's end: the run is finished as at the end of
  // the input, then ends with this line and status 1.
  std::string stop_line;

  video_road_counts video_counts;
};

}  // namespace stellwick
