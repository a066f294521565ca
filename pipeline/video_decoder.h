#pragma once

#include "common/ffmpeg_ptr.h"
#include "pipeline/run_state.h"

namespace stellwick {

// A decoder context for the stream's parameters, opened. Returns 0, or the failure's
// FFmpeg code (a context that cannot be made counts as a failed open). With frame_threads
// it works on several pictures at once, one per thread, as many threads as the machine
// suggests: the pictures are the same, only later, and the stamps and records that travel
// with them through the decoder wait as long.
int open_decoder(const AVCodec* decoder, const AVStream* stream, codec_ctx_ptr& ctx, bool frame_threads);

// The decoder of st.in_video_stream on one thread, into st.video_dec_ctx. Returns 0, or 1
// after printing the failure line.
int open_video_decoder(run_state& st);

// Puts a decoder on FFmpeg's automatic frame threads in place of the set-up's video
// decoder, which must not have had a packet yet; the old one stays when the new one does
// not open, and in debug mode. Both give the same pictures.
void thread_video_decoder(run_state& st);

}  // namespace stellwick
