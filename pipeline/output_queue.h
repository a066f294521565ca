#pragma once
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "common/ffmpeg_ptr.h"
#include "pipeline/mux_guard.h"
#include "pipeline/reencoded_run.h"

namespace stellwick {

// One entry of the output: a packet written as it is (a copied video packet, stream 0,
// or an audio packet), or a re-encoded run.
struct output_entry {
  packet_ptr packet;  // kept for the next packet entry once written
  std::unique_ptr<reencoded_run> run;
};

// What goes to the muxer, in the order of the input. A run's packets are made on other
// threads and come out later than the pictures that made them: what the input gives after
// a run waits behind it. The first entry is written as soon as it is complete, a packet at
// once, a run packet by packet as its encoder gives them and done once it is written; so
// the muxer takes the same packets in the same order as if every run's encoder gave its
// packets at once. Audio read while a run takes pictures goes with the run's packets.
struct output_queue {
  std::vector<output_entry> ring;  // count entries from head, in order; the slots are kept
  size_t head = 0, count = 0;
  // The video entry put last was a copy: a run starting now owes the encoder's stream headers.
  bool copied_since_run = false;
  // Video packets the road holds back until their group is settled, not put here yet, and
  // the audio read meanwhile (the first audio_held_count slots, in order), each with the
  // number of those video packets held when it came: it goes behind them. However long a
  // group, the output's streams stay side by side.
  int video_held = 0;
  std::vector<packet_ptr> audio_held;
  std::vector<int> audio_held_after;
  size_t audio_held_count = 0;
  // The worker of the run written last, still freeing its encoder; joined when the next one
  // is written.
  std::jthread freeing;
};

// The i-th entry from the front.
output_entry& output_at(output_queue& q, size_t i);

// A video packet complete as it is: written through the guard when nothing waits, else
// queued (moved out of pkt).
void put_video(output_queue& q, AVFormatContext* oc, mux_guard& g, AVPacket* pkt);
// The same for a copied packet.
void put_video_copy(output_queue& q, AVFormatContext* oc, mux_guard& g, AVPacket* pkt);

// An audio packet: held behind the video packets the road holds back, else written when
// nothing waits, given to a run that takes pictures at the back of the queue, or queued
// behind what waits (moved out of pkt).
void put_audio(output_queue& q, AVFormatContext* oc, AVPacket* pkt);

// The road holds a video packet back: audio read from now on waits for it.
void hold_video(output_queue& q);
// The first n video packets held back took their place (put here, or sent to the run
// that re-encodes them): the audio read behind them follows.
void held_video_placed(output_queue& q, AVFormatContext* oc, int n = 1);

// A run starts behind everything put so far. Returns it.
reencoded_run* put_run(output_queue& q, std::unique_ptr<reencoded_run> run);

// One of the run's packets (the run is in the queue): written when the run is the first
// entry, else kept with it.
void put_run_packet(output_queue& q, reencoded_run& run, AVFormatContext* oc, mux_guard& g, AVPacket* pkt);

// Writes the first entries as long as they are complete; a first run's packets are
// written as they are there.
void write_ready(output_queue& q, AVFormatContext* oc, mux_guard& g);

// Hands a packet that waited to the muxer: video through the guard. The packet is unreferenced.
void write_waiting(AVFormatContext* oc, mux_guard& g, AVPacket* pkt);

}  // namespace stellwick
