#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/encoder_worker.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/run_state.h"

namespace stellwick {

struct video_road;

// The end of a run off the road's thread: draining the encoder, freeing it and opening the
// next one take as long as re-encoding several pictures, while the encoder's own threads
// mostly wait. The spent encoder's worker drains and frees it, another thread opens the
// next one beside it, and the road's thread reads and decodes on meanwhile. Only the
// road's thread calls the muxer: it writes the drained packets before anything that
// follows them, so the output is the same as when the road waits.
struct encoder_drain {
  std::unique_ptr<encoder_worker> spent;  // told `last`, with the encoder to free
  bool headers_due = false;  // the spent encoder's next packet carries the stream headers
  picture_queue<kEncoderSlots> entries;  // the pictures inside the spent encoder
};

// The next encoder, opened with the set-up's settings on a thread of its own.
struct encoder_opening {
  std::thread opener;
  codec_ctx_ptr next;  // the opener's until joined
  int open_error = 0;

  ~encoder_opening();
};

// Sends the picture to the encoder with the entry's stamps; its reference may be taken,
// leaving pic empty. A picture the encoder refuses is released and its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e);

// Writes every packet the encoder still holds; the encoder takes no more pictures after.
void drain_encoder(run_state& st, video_road& road);

// A drained encoder cannot go on: a new one with the set-up's settings takes its place.
// When it does not open, the run stops as at an encoder failure.
void reopen_encoder(run_state& st, video_road& road);

// drain_encoder then reopen_encoder, off the road's thread, which goes on at once, and
// every packet for the muxer is held until the drained packets are written. One drain at
// a time: a drain still under way is waited for first. The new encoder is taken when a
// picture needs it.
void hand_over_encoder(run_state& st, video_road& road);

// Writes the drained packets there are; once the encoder is drained, the packets held
// meanwhile follow: up to the place of the run going on while one is closing, else all.
// With `wait`, waits for the drain.
void write_drained_packets(run_state& st, video_road& road, bool wait);

// Writes the packets the encoder's worker has given so far; with `wait`, every packet it
// gives until it has finished.
void write_worker_packets(run_state& st, video_road& road, bool wait = false);

// The opened encoder from the opener takes the drained one's place, while that one may
// still be draining: the new encoder's packets wait behind the drained ones. When it
// failed to open and a picture needs it (`needed`), the run stops as at reopen_encoder's
// failure; at the end of input nothing needs it. Nothing when none is being opened.
void take_next_encoder(run_state& st, video_road& road, bool needed = true);

}  // namespace stellwick
