#pragma once

namespace stellwick {

// Pictures that refer to others are copied or re-encoded a group at a time: a group runs
// from a key packet to the next one in decode order, and once one of its pictures is
// re-encoded, the rest of it is too (a copied picture would refer to camera pictures the
// output no longer holds). This is where the road stands between two packets.
enum class group_state {
  copying,  // packets are copied; the open group is held back until it is settled
  // Copying a group too long to hold back: the decoder takes its pictures as references as
  // they come, in case a later packet of it needs its picture.
  feeding,
  in_run,  // re-encoding up to the next key packet that needs nothing
  // A key packet that needs nothing is held in a run, with the packets behind it, until
  // they tell whether the run goes on through its group: when the key picture has leading
  // pictures (they refer to the run's pictures), or when one of the first packets needs
  // its picture.
  holding_run_end,
};

// Packets of a group, from its key packet on, that must need nothing before a re-encoded
// run ends there. Ending a run empties the decoder's and the encoder's frame threads and
// opens the encoder again, which costs about as long as re-encoding a dozen 1080p
// pictures: a group whose first picture that needs decoding comes sooner is re-encoded
// whole instead.
constexpr int kPacketsToEndARun = 16;

// What the road needs to know of a packet, and of the group held when it comes.
struct packet_facts {
  bool key = false;            // a key packet: a new group starts here
  bool needs_picture = false;  // its picture must be decoded (a record, an option)
  bool group_open = false;     // a key packet opened the held group (this one included)
  // The held group can take it (a key packet goes into an emptied one).
  bool fits_group = false;
  bool short_of_run_end = false;  // fewer than kPacketsToEndARun packets are held
  // Shown before the held key packet, the only one held: a leading picture of it.
  bool leads_held_key = false;
};

// What to do with a packet.
enum class road_action {
  hold,           // held back with its group
  copy,           // written as read
  feed,           // written as read, and to the decoder as a reference
  start_feeding,  // the held group to the decoder as references and written, then fed
  start_run,      // a run starts: the held packets settle as copies or go with the run, then decoded
  go_on_in_run,   // the held run end goes on in the run: the held packets then this one decoded
  decode,         // decoded in the run
  end_run,        // the run ends before it: the decoder and encoder drained, then decided again
};

struct road_step {
  road_action action;
  group_state next;
};

// The road's step for a packet of a stream whose pictures refer to others.
road_step decide_packet(group_state state, const packet_facts& packet);

}  // namespace stellwick
