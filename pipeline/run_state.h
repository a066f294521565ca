#pragma once
#include <cstdint>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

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
  sws_ptr scaler_ctx;  // null when decoder and encoder pictures agree

  AVStream* out_audio_stream = nullptr;  // output stream 1
  codec_ctx_ptr audio_enc_ctx;
  fifo_ptr audio_fifo;
  swr_ptr resampler_ctx;  // made at the first audio frame that needs converting

  std::unique_ptr<uint8_t[], free_deleter> pic_buf;  // flat picture of the encoder's size, zero-filled
  int pic_buf_size = 0;

  packet_ptr pkt;  // the one packet of the loop
};

}  // namespace stellwick
