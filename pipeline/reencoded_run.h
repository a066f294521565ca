#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/encoder_worker.h"
#include "pipeline/pictures_in_flight.h"

namespace stellwick {

// Where a re-encoded run stands: a stretch of pictures decoded and re-encoded between
// copied ones, with an encoder of its own.
enum class run_status {
  open,      // takes the pictures the road decodes
  closing,   // ended by a key packet; its last pictures are still coming out of the decoder
  draining,  // all its pictures went to its encoder, which gives back what it holds
  written,   // its encoder gave its last packet: done once that is written
};

// What moves a run on.
enum class run_event {
  ended,         // the road ends the run: it takes no picture decoded after this
  pictures_out,  // its last picture left the decoder (or was lost there)
  drained,       // its encoder gave back its last packet, or stopped at a failure
};

// The status after the event. An event that does not follow from the status (a run ended
// twice, a drain reported before the pictures are out) leaves it as it is.
run_status next_status(run_status s, run_event e);

// One re-encoded run, from its first picture to its last packet written.
struct reencoded_run {
  run_status status = run_status::open;
  // Its pictures: the decoder's sequence numbers from first_seq on, up to last_seq once
  // it has ended.
  int64_t first_seq = 0;
  int64_t last_seq = INT64_MAX;
  // Its encoder, once its first picture needs one; given to the worker to free once drained.
  codec_ctx_ptr enc;
  std::unique_ptr<encoder_worker> worker;  // feeds enc, outside debug mode
  bool failed = false;  // its encoder failed or could not be opened: its pictures go no further
  // Its encoder's first packet carries the encoder's stream headers: the run follows
  // copied packets, and a decoder coming from those holds the camera's.
  bool headers_due = false;
  picture_queue<kEncoderSlots> in_encoder;  // its pictures inside the encoder, in the order sent
  // Its packets and the audio read beside it, in the order they came, until the run
  // is the first in the output.
  std::vector<packet_ptr> waiting;
};

// Makes the status change the event brings. Returns whether it changed.
bool move_run(reencoded_run& run, run_event e);

// The run ends after the picture with sequence number last_seq: open to closing.
bool close_run(reencoded_run& run, int64_t last_seq);

// Whether the picture with this sequence number is one of the run's.
bool takes_picture(const reencoded_run& run, int64_t seq);

}  // namespace stellwick
