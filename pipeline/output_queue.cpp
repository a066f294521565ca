/*
 * Orders what goes to the muxer in a ring of entries, each a packet or a re-encoded run, written
 * from the front. Packets are written at once when nothing waits, else queued. A run's packets go
 * straight out while it is the front entry and are kept with it otherwise, as is audio read while
 * it is the open run at the back. Audio read while the road holds video back waits until
 * held_video_placed releases it.
 */
#include "pipeline/output_queue.h"

#include <algorithm>
#include <utility>

namespace stellwick {

namespace {

// A new entry at the back; its packet slot is allocated the first time only.
output_entry& push_entry(output_queue& q) {
  // When full, the ring doubles, to at least 8 slots; rotating first keeps the entries in order
  // from slot 0, so with head 5 of 8 the new entry goes to slot 8 of 16.
  if (q.count == q.ring.size()) {
    // Grown in place: the entries in use move to the front, in order.
    std::rotate(q.ring.begin(), q.ring.begin() + static_cast<ptrdiff_t>(q.head), q.ring.end());
    q.head = 0;
    q.ring.resize(std::max<size_t>(8, 2 * q.ring.size()));
  }
  output_entry& e = q.ring[(q.head + q.count) % q.ring.size()];
  ++q.count;
  return e;
}

void pop_entry(output_queue& q) {
  q.head = (q.head + 1) % q.ring.size();
  --q.count;
}

void queue_packet(output_queue& q, AVPacket* pkt) {
  output_entry& e = push_entry(q);
  // A slot's packet is allocated once; write_waiting leaves it unreferenced, ready for the next
  // reference.
  if (!e.packet) e.packet = packet_alloc_or_die();
  av_packet_move_ref(e.packet.get(), pkt);
}

// The run at the back of the queue when it still takes pictures.
reencoded_run* open_run_at_back(output_queue& q) {
  if (q.count == 0) return nullptr;
  output_entry& back = output_at(q, q.count - 1);
  // A run that no longer takes pictures leaves audio to queue behind it as an entry.
  return back.run && back.run->status == run_status::open ? back.run.get() : nullptr;
}

}  // namespace

output_entry& output_at(output_queue& q, size_t i) { return q.ring[(q.head + i) % q.ring.size()]; }

void write_waiting(AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  if (pkt->stream_index == 0) {
    write_video_packet(oc, g, pkt);
  } else {
    write_output_packet(oc, pkt);
    av_packet_unref(pkt);
  }
}

void put_video_copy(output_queue& q, AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  q.copied_since_run = true;
  put_video(q, oc, g, pkt);
}

void put_video(output_queue& q, AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  pkt->stream_index = 0;
  if (q.count == 0) {
    write_video_packet(oc, g, pkt);
    return;
  }
  queue_packet(q, pkt);
}

namespace {

void place_audio(output_queue& q, AVFormatContext* oc, AVPacket* pkt) {
  if (q.count == 0) {
    write_output_packet(oc, pkt);
    return;
  }
  if (reencoded_run* run = open_run_at_back(q)) {
    // The run is the front entry, whose packets are written as they come, so audio read now is
    // written now too.
    if (q.count == 1) {
      write_output_packet(oc, pkt);
      return;
    }
    packet_ptr kept = packet_alloc_or_die();
    av_packet_move_ref(kept.get(), pkt);
    run->waiting.push_back(std::move(kept));
    return;
  }
  queue_packet(q, pkt);
}

}  // namespace

void put_audio(output_queue& q, AVFormatContext* oc, AVPacket* pkt) {
  if (q.video_held == 0) {
    place_audio(q, oc, pkt);
    return;
  }
  if (q.audio_held_count == q.audio_held.size()) {
    q.audio_held.push_back(packet_alloc_or_die());
    q.audio_held_after.push_back(0);
  }
  av_packet_move_ref(q.audio_held[q.audio_held_count].get(), pkt);
  q.audio_held_after[q.audio_held_count] = q.video_held;
  ++q.audio_held_count;
}

void hold_video(output_queue& q) { ++q.video_held; }

void held_video_placed(output_queue& q, AVFormatContext* oc, int n) {
  n = std::min(n, q.video_held);
  q.video_held -= n;
  size_t placed = 0;
  // The counts never fall along the list, so the first audio that still waits ends the loop: with
  // 3 held and audio after 1 and 3, n 2 places the first and leaves the second after 1.
  while (placed < q.audio_held_count && q.audio_held_after[placed] <= n) {
    place_audio(q, oc, q.audio_held[placed].get());
    ++placed;
  }
  // The placed slots, empty now, go behind those still held, which wait for n fewer.
  for (size_t i = placed; i < q.audio_held_count; ++i) {
    std::swap(q.audio_held[i - placed], q.audio_held[i]);
    q.audio_held_after[i - placed] = q.audio_held_after[i] - n;
  }
  q.audio_held_count -= placed;
}

reencoded_run* put_run(output_queue& q, std::unique_ptr<reencoded_run> run) {
  q.copied_since_run = false;
  output_entry& e = push_entry(q);
  e.run = std::move(run);
  return e.run.get();
}

void put_run_packet(output_queue& q, reencoded_run& run, AVFormatContext* oc, mux_guard& g, AVPacket* pkt) {
  pkt->stream_index = 0;
  if (q.count > 0 && output_at(q, 0).run.get() == &run) {
    write_video_packet(oc, g, pkt);
    return;
  }
  packet_ptr kept = packet_alloc_or_die();
  av_packet_move_ref(kept.get(), pkt);
  run.waiting.push_back(std::move(kept));
}

void write_ready(output_queue& q, AVFormatContext* oc, mux_guard& g) {
  while (q.count > 0) {
    output_entry& front = output_at(q, 0);
    if (!front.run) {
      write_waiting(oc, g, front.packet.get());
      pop_entry(q);
      continue;
    }
    reencoded_run& run = *front.run;
    for (packet_ptr& p : run.waiting) write_waiting(oc, g, p.get());
    run.waiting.clear();
    // An unwritten run stays at the front, and put_run_packet writes its next packets as they
    // come.
    if (run.status != run_status::written) return;
    // Its worker may still be freeing the encoder: the run goes, the thread stays a while.
    if (run.worker) q.freeing = std::move(run.worker->thread);
    front.run.reset();
    pop_entry(q);
  }
}

}  // namespace stellwick
