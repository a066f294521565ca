#pragma once

#include <string>

#include "common/ffmpeg_ptr.h"
#include "pipeline/encoder_settings.h"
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

// The mastering display and light levels of the input's video stream (at video_index of
// the file at path): as the stream's side data states them, else, where its transfer or
// primaries are those of HDR video, as its first picture does (HEVC carries them in SEI,
// which only the decoder reads), from the file opened a second time. Nothing when neither
// states them.
hdr_metadata input_hdr_metadata(const AVStream* stream, const std::string& path, int video_index);

}  // namespace stellwick
