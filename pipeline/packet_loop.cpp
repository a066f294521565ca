#include "pipeline/packet_loop.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "common/options.h"
#include "metadata/record_locate.h"
#include "pipeline/audio.h"
#include "pipeline/copy_side.h"
#include "pipeline/group_road.h"
#include "pipeline/interruption.h"
#include "pipeline/output_queue.h"
#include "pipeline/picture_converter.h"
#include "pipeline/picture_steps.h"
#include "pipeline/pictures_in_flight.h"
#include "pipeline/reencoded_run.h"
#include "pipeline/stored_form.h"
#include "pipeline/stream_headers.h"
#include "pipeline/timeline.h"
#include "pipeline/video_decoder.h"
#include "pipeline/video_encoding.h"
#include "pipeline/video_road.h"
#include "pipeline/video_stamps.h"

namespace stellwick {

namespace {

// Consecutive failed pictures tolerated while draining the decoder before giving up on it.
constexpr int kMaxDrainErrors = 64;

// ---- pictures --------------------------------------------------------------------------

// One picture from the decoder, in decoded_frame, down the rest of the road; decoded_frame
// is empty again on every way out. Returns 0 once the encoder has it, AVERROR(EAGAIN) for
// a picture that goes no further by design, or the encoder's code.
int take_picture(run_state& st, video_road& road) {
  AVFrame* frame = st.decoded_frame.get();
  // The decoder carries our sequence number through its reordering as the pts, and the
  // number of the packet that brought the picture out as its pkt_dts. A picture without a
  // known one takes the stamps of the packet decoded last, and no record.
  AVPacket* in_pkt = nullptr;  // the picture's input packet, held until the overlay is done
  picture_entry e = leave_decoder(road.pictures, frame->pts, &in_pkt);
  if (e.timed_by_order) {
    // The input's own dts time the picture as a player's decoder does; made-up ones (raw
    // streams) count the pictures in the order they are shown.
    int64_t t = road.dts_made_up ? take_presentation_time(road.pictures.order, road.frame_ticks)
                                 : take_decoder_time(road.pictures.order, frame->pkt_dts, road.frame_ticks);
    t = timeline_stamp(st.timeline, st.timeline.video, t);
    e.stamps = input_picture_stamps(t, t, road.in_time_base, road.enc_time_base, road.cuts);
  }
  auto drop_input = [&] {
    if (in_pkt) av_packet_unref(in_pkt);
  };
  // The way out for a picture that goes no further.
  auto drop_picture = [&] {
    av_frame_unref(frame);
    drop_input();
    release_entry(e);
    return AVERROR(EAGAIN);
  };

  const reencoded_run* run = taking_run(st, road);
  if (e.copy_only || !run || run->failed) return drop_picture();
  take_earliest_decoder_stamp(road.pictures, e);

  const AVCodecContext* dec = st.video_dec_ctx.get();
  if (road.first_width < 0) {
    road.first_width = dec->width;
    road.first_height = dec->height;
  } else if (dec->width != road.first_width || dec->height != road.first_height) {
    printf("DEBUG: Skipping frame with wrong size (Got %dx%d, expected %dx%d)\n", dec->width, dec->height,
           road.first_width, road.first_height);
    return drop_picture();
  }

  overlay_picture(st, in_pkt, frame, e.rec_pos, e.record);
  drop_input();

  AVFrame* pic = frame;
  switch (convert_picture(road.converter, frame)) {
    case convert_result::no_scaler: return drop_picture();
    case convert_result::converted:
      av_frame_unref(frame);
      pic = road.converter.out.get();
      break;
    case convert_result::as_is: break;
  }
  const int err = encode_picture(st, road, pic, std::move(e));
  av_frame_unref(frame);  // the encoder keeps its own reference
  return err;
}

// The run whose last pictures are still coming out of the decoder, the first when two are.
reencoded_run* closing_run(output_queue& q) {
  for (size_t i = 0; i < q.count; ++i) {
    reencoded_run* run = output_at(q, i).run.get();
    if (run && run->status == run_status::closing) return run;
  }
  return nullptr;
}

// The run taking the pictures decoded now.
reencoded_run* open_run(output_queue& q) {
  for (size_t i = q.count; i-- > 0;) {
    reencoded_run* run = output_at(q, i).run.get();
    if (run && run->status == run_status::open) return run;
  }
  return nullptr;
}

// Whether a picture of the run is still inside the decoder.
bool pictures_left(const video_road& road, const reencoded_run& run) {
  for (const picture_entry& e : road.pictures.in_decoder) {
    if (e.seq >= 0 && takes_picture(run, e.seq) && !e.copy_only) return true;
  }
  return false;
}

// Takes every picture the decoder has ready down the road; returns the code that stopped
// it. A picture that goes no further leaves the ones behind it to come.
int receive_pictures(run_state& st, video_road& road) {
  for (;;) {
    const int err = avcodec_receive_frame(st.video_dec_ctx.get(), st.decoded_frame.get());
    if (err < 0) return err;
    // The decoder shows a closing run's pictures before any that follow them: one that
    // follows means the rest were lost.
    for (reencoded_run* c; (c = closing_run(st.output)) && st.decoded_frame->pts > c->last_seq;) {
      run_pictures_out(st, road, *c);
    }
    take_picture(st, road);
    reencoded_run* c = closing_run(st.output);
    if (c && !pictures_left(road, *c)) run_pictures_out(st, road, *c);
  }
}

void drain_decoder(run_state& st, video_road& road);

// Sends a non-empty packet to the decoder under the next sequence number, with the entry
// its picture takes; the packet keeps its bytes and stamps. Returns the entry's slot while
// the decoder holds the picture, else the negative code of the send (AVERROR(EAGAIN)
// when the picture came out at once). A failed send that took the packet keeps the entry:
// the failure may be an earlier packet's (frame threads report a thread's error when its
// turn comes round), and the packet sent goes on to a picture under its own number.
int send_to_decoder(run_state& st, video_road& road, AVPacket* pkt, picture_entry&& entry) {
  const int64_t pts = pkt->pts, dts = pkt->dts;
  // Without a pts the picture's time is only known once it leaves the decoder.
  entry.timed_by_order = pts == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE;
  if (entry.timed_by_order) add_waiting_time(road.pictures.order, dts);
  const int64_t seq = enter_decoder(road.pictures, std::move(entry));
  note_sent_dts(road.pictures.order, seq, dts);
  const int slot = decoder_slot(seq);

  pkt->pts = seq;
  pkt->dts = seq;
  if (!road.decoder_threaded) {
    thread_video_decoder(st);
    road.decoder_threaded = true;
  }
  AVCodecContext* dec = st.video_dec_ctx.get();
  int err = avcodec_send_packet(dec, pkt);
  if (err == AVERROR(EAGAIN)) {
    receive_pictures(st, road);
    err = avcodec_send_packet(dec, pkt);
  }
  pkt->pts = pts;
  pkt->dts = dts;
  if (!in_decoder(road.pictures, seq)) return err < 0 ? err : AVERROR(EAGAIN);
  // Only a decoder still holding an earlier packet refuses one untaken.
  if (err == AVERROR(EAGAIN)) {
    if (road.pictures.in_decoder[slot].timed_by_order) remove_waiting_time(road.pictures.order, dts);
    release_decoder_slot(road.pictures, slot);
    return err;
  }
  return slot;
}

// The decode road: the packet's record is read, the packet goes to the decoder as read,
// and the form the record steps read stays with its picture. The packet is released or
// kept on every way out.
int decode_packet(run_state& st, video_road& road, AVPacket* pkt, int32_t rec_pos) {
  // The decoder reads the bytes as read: restoring a damaged record (or one whose stated
  // size runs past its unit) in them can turn the units behind it into other units.
  AVPacket* steps = road.steps_pkt.get();
  const bool own_form = steps_form_differs(road, pkt);
  if (own_form && fill_steps_form(road, pkt, steps) < 0) {
    av_packet_unref(pkt);
    return AVERROR(ENOMEM);
  }
  picture_record record = record_intake(own_form ? steps : pkt, rec_pos);
  // An empty packet would put the decoder into draining.
  if (pkt->size <= 0) {
    record_release(record);
    av_packet_unref(steps);
    av_packet_unref(pkt);
    return AVERROR_INVALIDDATA;
  }
  picture_entry e;
  output_timeline& tl = st.timeline;
  e.stamps = input_picture_stamps(timeline_stamp(tl, tl.video, pkt->pts), timeline_stamp(tl, tl.video, pkt->dts),
                                  road.in_time_base, road.enc_time_base, road.cuts);
  e.rec_pos = rec_pos;
  e.record = std::move(record);
  road.pictures.last_decoded = e.stamps;
  const int slot = send_to_decoder(st, road, pkt, std::move(e));
  if (slot >= 0) av_packet_move_ref(road.pictures.decoder_packets[slot].get(), own_form ? steps : pkt);
  av_packet_unref(steps);
  av_packet_unref(pkt);
  receive_pictures(st, road);
  return slot >= 0 || slot == AVERROR(EAGAIN) ? 0 : slot;
}

// A copied packet to the decoder as a reference; its picture is dropped.
void send_reference(run_state& st, video_road& road, AVPacket* pkt) {
  if (pkt->size <= 0) return;
  picture_entry e;
  e.copy_only = true;
  send_to_decoder(st, road, pkt, std::move(e));
  receive_pictures(st, road);
}

// Puts the input's stream headers into a copied key packet that lacks them, behind a
// leading access unit delimiter: the output's stream headers are our encoder's.
void complete_key_packet(video_road& road, AVPacket* pkt) {
  if (!(pkt->flags & AV_PKT_FLAG_KEY) || road.copy.param_sets_size <= 0) return;
  if (keeps_length_units(road, pkt)) {
    if (!length_units_carry_stream_headers(pkt->data, pkt->size, road.in_codec)) {
      put_parameter_units(road.copy, pkt, length_units_headers_offset(pkt->data, pkt->size, road.in_codec));
    }
  } else if (!carries_stream_headers(pkt->data, pkt->size, road.in_codec)) {
    put_parameter_sets(road.copy, pkt, headers_offset(pkt->data, pkt->size, road.in_codec));
  }
}

// Writes a copied packet in the form the output stores; the packet is released. Kept
// length-prefixed units go as read; other packets in start-code form, converted here (and
// again when the output stores length prefixes, as its muxer would).
void write_copy(run_state& st, video_road& road, AVPacket* pkt) {
  const bool kept = keeps_length_units(road, pkt);
  if (!kept && length_form_input(road) && pkt->size > 0 && av_packet_make_writable(pkt) >= 0) {
    length_prefix_to_start_codes(pkt->data, pkt->size);
  }
  complete_key_packet(road, pkt);
  if (road.length_output && !kept) store_as_length_units(road.copy, pkt);
  place_copied_packet(st.timeline, st.timeline.video, pkt, road.out_time_base);
  // Behind a run whose last packets are still to come, it waits for them.
  put_video_copy(st.output, st.output_ctx.get(), road.mux, pkt);
  ++st.video_counts.copied;
}

// Writes the held packets of the group as copies, the first `references` of them also to
// the decoder; with keep, the group is kept as the one before the next.
void write_group(run_state& st, video_road& road, int references, bool keep = false) {
  copy_side& side = road.copy;
  clear_previous(side);
  for (int i = 0; i < side.group_count; ++i) {
    AVPacket* held = side.group[static_cast<size_t>(i)].get();
    if (i < references) {
      send_reference(st, road, held);
    } else if (closing_run(st.output)) {
      // Nothing more goes to the decoder to bring the closing run's last pictures out.
      drain_decoder(st, road);
    }
    if (keep) keep = keep_previous(side, held);
    write_copy(st, road, held);
    held_video_placed(st.output, st.output_ctx.get());
  }
  side.group_count = 0;
  side.group_bytes = 0;
}

// Takes every picture still inside the decoder down the road and readies the decoder for
// a new start at a key packet.
void drain_decoder(run_state& st, video_road& road) {
  if (avcodec_send_packet(st.video_dec_ctx.get(), nullptr) >= 0) {
    for (int errors = 0; errors < kMaxDrainErrors;) {
      const int err = receive_pictures(st, road);
      if (err == AVERROR_EOF || err == AVERROR(EAGAIN)) break;
      ++errors;  // one failed picture; the ones behind it may still come
    }
  }
  avcodec_flush_buffers(st.video_dec_ctx.get());
  for (int slot = 0; slot < kDecoderSlots; ++slot) release_decoder_slot(road.pictures, slot);
  // Pictures of closing runs still missing were lost.
  while (reencoded_run* c = closing_run(st.output)) run_pictures_out(st, road, *c);
}

// The presentation stamp that orders a packet's picture among its group's.
int64_t shown_at(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

// The held packets from `from` on down the decode road; the group is empty after.
void decode_held(run_state& st, video_road& road, int from, int held) {
  copy_side& side = road.copy;
  for (int i = from; i < held; ++i) {
    AVPacket* rest = side.group[static_cast<size_t>(i)].get();
    decode_packet(st, road, rest, find_record(rest, road));
    held_video_placed(st.output, st.output_ctx.get());
  }
  side.group_count = 0;
  side.group_bytes = 0;
  side.group_open = false;
}

// The first packet of the group that needs its picture: from here to the group's end every
// picture is re-encoded, and so is every held one shown after a picture of the run (a
// decoder starting on our key picture shows all it holds first). The held packets in
// front of those stay copies and go to the decoder first as references.
void start_reencoded_run(run_state& st, video_road& road, const AVPacket* pkt, bool feeding) {
  copy_side& side = road.copy;
  int copies = side.group_count, held = side.group_count;
  if (pkt->flags & AV_PKT_FLAG_KEY) {
    // A new group: the one before stays copied. The key picture's leading pictures may
    // refer to it, so in a reordering stream the decoder takes it as references (a fed
    // group it has already); else the decoder starts afresh.
    if (road.reorders) {
      write_group(st, road, feeding ? 0 : held);
    } else {
      write_group(st, road, 0);
      if (feeding) drain_decoder(st, road);
    }
    copies = held = 0;
  } else if (held > 0) {
    std::vector<int64_t> stamps;
    for (int i = 0; i < held; ++i) stamps.push_back(shown_at(side.group[static_cast<size_t>(i)].get()));
    stamps.push_back(shown_at(pkt));
    copies = static_cast<int>(copyable_prefix(stamps));
    // Re-encoded leading pictures of the group's key picture refer to the group before.
    const bool leading = copies == 0 && std::any_of(stamps.begin() + 1, stamps.end(), [&](int64_t t) { return t < stamps[0]; });
    if (leading) {
      for (int i = 0; i < side.previous_count; ++i) send_reference(st, road, side.previous[static_cast<size_t>(i)].get());
    }
    side.group_count = copies;
    write_group(st, road, copies);
  }
  begin_run(st, road);
  ++st.video_counts.reencoded_runs;
  decode_held(st, road, copies, held);
}

// A key packet that needs nothing ends the run: the copied packets that follow wait behind
// it in the output. Its pictures still in the decoder come out as the decoder goes on.
void end_reencoded_run(run_state& st, video_road& road) {
  reencoded_run* run = open_run(st.output);
  if (!run) return;
  const bool another_closing = closing_run(st.output) != nullptr;
  close_run(*run, road.pictures.next_seq - 1);
  // Emptying the decoder's frame threads here would leave them idle, and what follows
  // mostly goes to the decoder as references: the run's last pictures come out with those.
  // In debug mode the decoder's lines keep their place between the record dumps.
  if (!road.input_ended && !another_closing && !opt_debug) {
    if (!pictures_left(road, *run)) run_pictures_out(st, road, *run);
    return;
  }
  drain_decoder(st, road);
}

// What the group road needs to know of a prepared packet.
packet_facts facts_of(const video_road& road, const AVPacket* pkt, bool needs_picture) {
  const copy_side& side = road.copy;
  packet_facts f;
  f.key = pkt->flags & AV_PKT_FLAG_KEY;
  f.needs_picture = needs_picture;
  f.group_open = f.key || side.group_open;
  f.fits_group = group_takes(side, pkt);
  f.short_of_run_end = side.group_count < kPacketsToEndARun;
  f.leads_held_key = !f.key && side.group_count == 1 && shown_at(pkt) < shown_at(side.group[0].get());
  return f;
}

// The copy road of a stream of pictures that refer to others: the packet goes to the
// muxer as read, in start-code form, once its group is settled. `before`: the road's state
// when the packet came.
void copy_packet(run_state& st, video_road& road, AVPacket* pkt, group_state before, road_action action) {
  copy_side& side = road.copy;
  if ((pkt->flags & AV_PKT_FLAG_KEY) && (before == group_state::copying || before == group_state::feeding)) {
    // The group before is settled: all of it stays copied. A key packet opens a group,
    // held or not.
    const bool fed = before == group_state::feeding;
    write_group(st, road, 0, road.reorders && !fed);
    if (fed) drain_decoder(st, road);
    side.group_open = true;
  }
  switch (action) {
    case road_action::hold:  // the facts said the group takes it
      if (keep_for_group(side, pkt)) hold_video(st.output);
      return;
    case road_action::start_feeding:
      // Too long to hold back: the decoder takes the group's pictures as references as they
      // come, in case a later packet of it needs its picture.
      write_group(st, road, side.group_count);
      [[fallthrough]];
    case road_action::feed: send_reference(st, road, pkt); break;
    default:
      // Nothing more goes to the decoder to bring the closing run's last pictures out.
      if (closing_run(st.output)) drain_decoder(st, road);
  }
  write_copy(st, road, pkt);
}

// Carries out the group road's steps for a prepared packet.
int take_group_packet(run_state& st, video_road& road, AVPacket* pkt, bool needs_picture, int32_t rec_pos) {
  const packet_facts facts = facts_of(road, pkt, needs_picture);
  for (;;) {
    const group_state before = road.group;
    const road_step step = decide_packet(before, facts);
    road.group = step.next;
    switch (step.action) {
      case road_action::end_run: end_reencoded_run(st, road); continue;
      case road_action::decode: return decode_packet(st, road, pkt, rec_pos);
      case road_action::go_on_in_run: decode_held(st, road, 0, road.copy.group_count); break;
      case road_action::start_run: start_reencoded_run(st, road, pkt, before == group_state::feeding); break;
      case road_action::hold:
      case road_action::copy:
      case road_action::feed:
      case road_action::start_feeding: copy_packet(st, road, pkt, before, step.action); return 0;
    }
    return decode_packet(st, road, pkt, rec_pos);
  }
}

// The road of the video packet in st.pkt, which is released on every way out. Returns 0,
// or the negative code of the stage that passed the packet over.
int handle_video_packet(run_state& st, video_road& road) {
  AVPacket* pkt = st.pkt.get();
  // The preparation rewrites the bytes in place; a buffer shared with the demuxer is copied.
  const int err = av_packet_make_writable(pkt);
  if (err < 0) {
    av_packet_unref(pkt);
    return err;
  }
  // A reordered picture copied without its pts would be shown in decode order: such a
  // stream is timed by its decoder.
  if (road.reorders && pkt->pts == AV_NOPTS_VALUE) road.copy_allowed = false;
  // Raw streams give packets without stamps: each goes where the one before it ended.
  if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) {
    pkt->dts = road.next_dts;
    road.dts_made_up = true;
  }
  const int64_t step = pkt->duration > 0 ? pkt->duration : road.frame_ticks;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->dts <= INT64_MAX - step) road.next_dts = pkt->dts + step;
  int32_t rec_pos = prepare_packet(pkt, road);
  const bool needs_picture = !road.copy_allowed || record_usable(road, pkt, rec_pos);
  // Every picture stands alone: each packet decides for itself.
  if (road.intra_only && needs_picture) return decode_packet(st, road, pkt, rec_pos);
  if (road.intra_only) {
    write_copy(st, road, pkt);
    return 0;
  }
  return take_group_packet(st, road, pkt, needs_picture, rec_pos);
}

// Drains the video decoder and the runs' encoders at the end of the input and writes what
// they held.
void flush_video(run_state& st, video_road& road) {
  road.input_ended = true;
  if (road.group == group_state::holding_run_end) end_reencoded_run(st, road);
  road.group = group_state::copying;
  write_group(st, road, 0);
  if (reencoded_run* run = open_run(st.output)) close_run(*run, road.pictures.next_seq - 1);
  drain_decoder(st, road);
  finish_lone_run(st, road);
  write_run_packets(st, road, true);
  st.output.freeing = {};
}

}  // namespace

int packet_loop(run_state& st) {
  auto road = std::make_unique<video_road>();
  init_road(st, *road);
  AVPacket* pkt = st.pkt.get();
  // A signal or a failure stops the reading; what was read is finished below.
  while (st.stop_line.empty() && !run_interrupted() && av_read_frame(st.input_ctx.get(), pkt) >= 0) {
    // The runs' packets go out as soon as they are there, so few packets wait.
    if (st.output.count > 0) write_run_packets(st, *road);
    if (pkt->stream_index == st.video_index) {
      // A packet the road passes over leaves the ones behind it to come.
      handle_video_packet(st, *road);
    } else if (pkt->stream_index == st.audio_index) {
      handle_audio_packet(st, pkt);
      av_packet_unref(pkt);
    } else {
      av_packet_unref(pkt);
    }
  }
  // A signal during the last read stopped the run all the same.
  if (st.stop_line.empty() && run_interrupted()) st.stop_line = "ERROR: Run interrupted\n";
  flush_video(st, *road);
  flush_audio(st);
  return 0;
}

}  // namespace stellwick