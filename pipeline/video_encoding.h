#pragma once

#include <memory>
#include <thread>

#include "common/ffmpeg_ptr.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/reencoded_run.h"
#include "pipeline/run_state.h"

namespace stellwick {

struct video_road;

// The next run's encoder, opened with the set-up's settings on a thread of its own while
// the run before drains.
struct encoder_opening {
  std::thread opener;
  codec_ctx_ptr next;  // the opener's until joined
  int open_error = 0;

  ~encoder_opening();
};

// A re-encoded run starts behind everything the output holds: the pictures decoded from
// now on are its own. Its encoder is the set-up's, the one opened beside the road since the
// last run ended, or (in debug mode) one opened when its first picture needs it.
void begin_run(run_state& st, video_road& road);

// The run the next picture out of the decoder goes to: a closing run before the open one.
// Null when none takes pictures.
reencoded_run* taking_run(run_state& st, video_road& road);

// Sends the picture to the encoder of the run taking pictures, with the entry's stamps; its
// reference may be taken, leaving pic empty. A picture the encoder refuses is released and
// its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e);

// Every picture of the closing run went to its encoder: it is drained. Off the road's
// thread, which goes on at once, unless in debug mode or when no thread can be had; the
// next encoder is opened beside it while input is still to come. One drain at a time: a
// drain still under way is waited for first.
void run_pictures_out(run_state& st, video_road& road, reencoded_run& run);

// Writes the packets the runs' encoders have given so far, each where its run stands in the
// output, and what is complete at the output's front. With `wait`, waits until every run
// is written (the end of the input).
void write_run_packets(run_state& st, video_road& road, bool wait = false);

// The end of the input for the encoder of pictures that stand alone: drained and written.
void finish_lone_run(run_state& st, video_road& road);

}  // namespace stellwick
