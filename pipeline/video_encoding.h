#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/run_state.h"

namespace stellwick {

struct video_road;

// The end of a run off the road's thread: draining the encoder, freeing it and opening the
// next one take as long as re-encoding several pictures, while the encoder's own threads
// mostly wait. One thread drains and frees the spent encoder, another opens the next one
// beside it, and the road's thread reads and decodes on meanwhile. Neither calls the
// muxer: the road's thread writes the drained packets before anything that follows them,
// so the output is the same as when the road waits.
struct encoder_handover {
  std::thread drainer;
  std::thread opener;
  std::mutex lock;
  std::condition_variable changed;
  bool drained = false;  // under the lock: packets holds everything the spent encoder gave

  // The drainer's until drained, then the road thread's.
  codec_ctx_ptr spent;  // freed once drained
  std::vector<packet_ptr> packets;
  const char* failed_call = nullptr;  // the encoder call that failed while draining
  int drain_error = 0;
  // The opener's until joined.
  codec_ctx_ptr next;
  int open_error = 0;
  // The road thread's.
  bool headers_due = false;  // the first drained packet carries the stream headers
  bool written = false;      // the drained packets went to the muxer

  ~encoder_handover();
};

// Sends the picture to the encoder with the entry's stamps. A picture the encoder refuses
// is released and its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e);

// Writes every packet the encoder still holds; the encoder takes no more pictures after.
void drain_encoder(run_state& st, video_road& road);

// A drained encoder cannot go on: a new one with the set-up's settings takes its place.
// When it does not open, the run stops as at an encoder failure.
void reopen_encoder(run_state& st, video_road& road);

// drain_encoder then reopen_encoder, off the road's thread, which goes on at once, and
// every packet for the muxer is held until the drained packets are written. The new
// encoder is taken when a picture needs it.
void hand_over_encoder(run_state& st, video_road& road);

// Once the worker has drained the encoder, writes its packets, then the packets held from
// the muxer meanwhile; waits for the worker when `wait`, else returns at once when it is
// not there yet.
void write_drained_packets(run_state& st, video_road& road, bool wait);

// The opened encoder from the worker takes the drained one's place. When it failed to open
// and a picture needs it (`needed`), the run stops as at reopen_encoder's failure; at the
// end of input nothing needs it. Nothing when no hand-over is under way.
void take_next_encoder(run_state& st, video_road& road, bool needed = true);

}  // namespace stellwick
