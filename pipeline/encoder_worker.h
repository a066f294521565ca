#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ffmpeg_ptr.h"

namespace stellwick {

// One video encoder fed on a thread of its own. What the encoder does with a picture on
// the caller's thread (copying it in, analysing it for its rate control) takes about as
// long as decoding the next few, so the road's thread hands the picture over and reads and
// decodes on. The worker never calls the muxer: the road's thread takes the packets and
// writes them. Once told that no more pictures come, it drains the encoder, and frees it
// when it was given it.
struct encoder_worker {
  AVCodecContext* enc = nullptr;  // the encoder fed; its owner keeps it until `last`

  std::mutex lock;
  std::condition_variable changed;
  // Under the lock.
  std::deque<frame_ptr> pictures;  // to send, in order
  bool last = false;               // no more pictures: drained after the queued ones
  bool quit = false;               // stops at once, nothing drained
  codec_ctx_ptr owned;             // given with `last`: freed by the worker once drained
  std::vector<packet_ptr> packets;  // given by the encoder, not yet taken
  bool finished = false;            // drained, or stopped by a failure: no more packets
  const char* failed_call = nullptr;  // the encoder call that failed
  int error = 0;

  ~encoder_worker();
  std::jthread thread;  // last: it goes first, while everything it uses is still there
};

// Pictures that wait for the worker at most; the road's thread waits for room beyond.
constexpr size_t kQueuedPictures = 3;

// A worker for the opened encoder, or null when no thread can be had.
std::unique_ptr<encoder_worker> start_encoder_worker(AVCodecContext* enc);

// Queues the picture, with its pts set: its reference moves to the queue and pic is left
// empty. False when the worker has stopped at a failure or no frame can be had: the
// picture is not encoded.
bool queue_picture(encoder_worker& w, AVFrame* pic);

// No more pictures: the encoder is drained after the queued ones and, when given, freed.
void finish_pictures(encoder_worker& w, codec_ctx_ptr owned = nullptr);

// What take_packets found.
struct worker_state {
  bool finished = false;
  const char* failed_call = nullptr;
  int error = 0;
};

// Moves the packets there are into `out`, in order. With `wait`, waits until the worker
// has finished first.
worker_state take_packets(encoder_worker& w, std::vector<packet_ptr>& out, bool wait);

}  // namespace stellwick
