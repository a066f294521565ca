#pragma once
#include "pipeline/run_state.h"

namespace stellwick {

// The decoder for an input audio stream. Mono 8000 Hz MP3 takes the fixed-point decoder,
// whose 16-bit samples match the encoder's form, so it needs no resampler; any other MP3
// is resampled either way and takes the default decoder, which is faster.
const AVCodec* find_audio_decoder(const AVCodecParameters* par);

// The sample format the audio encoder is opened with: 16-bit where the encoder takes it,
// else the first it names (AAC takes only float, 8-bit PCM only 8-bit); the resampler
// converts to it like to any other rate or channel count.
AVSampleFormat encoder_sample_format(const AVCodec* encoder);

// The rate the audio encoder is opened at: 8000 Hz where the encoder takes it, else the
// lowest rate above it that it names (MP2 16000, AC-3 32000), else its highest.
int encoder_sample_rate(const AVCodec* encoder);

// Adds the output audio stream (index 1) with its encoder for the input's audio codec at
// 8000 Hz (or the rate above), mono, 16-bit (or the encoder's own format), 64000 bit/s (or
// the encoder's default where it refuses that), the byte FIFO and the packet path's buffers.
// Returns 0, or 1 after printing the failure line.
int setup_audio_output(run_state& st);

// Decodes one packet of the input's audio stream, converts its samples to the encoder's
// form, and encodes and writes every complete chunk. The packet is left to the caller.
// Ends the process with status 1 when the FIFO cannot grow.
void handle_audio_packet(run_state& st, const AVPacket* pkt);

// At the end of the input: what the decoder and the resampler still hold, the queued
// samples below one chunk, and the frames the encoder held back are all written.
void flush_audio(run_state& st);

// Queues bytes of samples in the encoder's form, then encodes and writes every whole chunk
// (an encoder without a fixed frame size takes everything queued as one chunk). Ends the
// process with status 1 when the FIFO cannot grow.
void queue_audio_samples(run_state& st, const uint8_t* src, int bytes);

}  // namespace stellwick
