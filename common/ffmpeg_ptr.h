#pragma once
#include <cstdlib>
#include <memory>

#include "common/ffmpeg.h"

namespace stellwick {

// Owning handles for FFmpeg objects; each deleter is the library's own free call.
struct codec_ctx_deleter { void operator()(AVCodecContext* p) const { avcodec_free_context(&p); } };
struct frame_deleter { void operator()(AVFrame* p) const { av_frame_free(&p); } };
struct packet_deleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct input_ctx_deleter { void operator()(AVFormatContext* p) const { avformat_close_input(&p); } };
struct sws_deleter { void operator()(SwsContext* p) const { sws_freeContext(p); } };
struct swr_deleter { void operator()(SwrContext* p) const { swr_free(&p); } };
struct fifo_deleter { void operator()(AVFifo* p) const { av_fifo_freep2(&p); } };
struct free_deleter { void operator()(void* p) const { free(p); } };  // blocks from alloc_or_die
// Buffers still held elsewhere (by the muxer) keep the pool alive until they come back.
struct buffer_pool_deleter { void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); } };

using codec_ctx_ptr = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using input_ctx_ptr = std::unique_ptr<AVFormatContext, input_ctx_deleter>;
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;
using swr_ptr = std::unique_ptr<SwrContext, swr_deleter>;
using fifo_ptr = std::unique_ptr<AVFifo, fifo_deleter>;
using buffer_pool_ptr = std::unique_ptr<AVBufferPool, buffer_pool_deleter>;

// The output context owns its I/O context only while the file is open: closing the file
// is a step of its own in the shutdown, so the deleter closes it when still open. The
// set-up opens the file whatever the muxer, so a no-file muxer's one is closed as well.
struct output_ctx_deleter {
  void operator()(AVFormatContext* p) const {
    if (p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
using output_ctx_ptr = std::unique_ptr<AVFormatContext, output_ctx_deleter>;

// A new packet, or the allocation-failure message and status 1.
packet_ptr packet_alloc_or_die();

}  // namespace stellwick
