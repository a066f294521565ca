/*
 * Checks decide_packet, the per-packet step table, against short scripted stories: each packet is
 * written as letters, turned into packet_facts, and fed to the table along with a state that
 * carries from one packet to the next. A story's expected strings give, for each packet, the
 * actions taken and the state left behind. This makes a whole run visible at once, from its start
 * to its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/group_road.h"
#include "tests/support/row_name.h"

namespace stellwick {
namespace {

// Returns the same words the stories' expected strings use, so a mismatch reads in story terms;
// "?" only for a value outside the enum.
const char* name_of(group_state s) {
  switch (s) {
    case group_state::copying: return "copying";
    case group_state::feeding: return "feeding";
    case group_state::in_run: return "in_run";
    case group_state::holding_run_end: return "holding_run_end";
  }
  return "?";
}

// Gives each action its story word, matching the spelling in the expected strings.
const char* name_of(road_action a) {
  switch (a) {
    case road_action::hold: return "hold";
    case road_action::copy: return "copy";
    case road_action::feed: return "feed";
    case road_action::start_feeding: return "start_feeding";
    case road_action::start_run: return "start_run";
    case road_action::go_on_in_run: return "go_on_in_run";
    case road_action::decode: return "decode";
    case road_action::end_run: return "end_run";
  }
  return "?";
}

// A packet as letters: k key, n needs its picture, o the group is open, f it fits the
// group, s fewer than the run-ending count are held, l shown before the held key packet.
packet_facts packet(const std::string& letters) {
  // Each letter only sets its own field to true, so letter order and repeats make no difference:
  // "kofs" and "sofk" describe the same packet.
  packet_facts p;
  for (const char c : letters) {
    switch (c) {
      case 'k': p.key = true; break;
      case 'n': p.needs_picture = true; break;
      case 'o': p.group_open = true; break;
      case 'f': p.fits_group = true; break;
      case 's': p.short_of_run_end = true; break;
      case 'l': p.leads_held_key = true; break;
      // An unknown letter fails the test, but the packet is still built from the other letters so
      // the story runs to its end.
      default: ADD_FAILURE() << "unknown packet letter " << c;
    }
  }
  return p;
}

// The road's steps for one packet, as the loop takes them (an ended run decides again),
// written "action+action>state".
std::string steps_for(group_state& state, const packet_facts& p) {
  std::string out;
  // Only end_run makes the table decide again, now from the state it left. From holding_run_end,
  // "os" gives end_run and then start_feeding, written "end_run+start_feeding>feeding".
  for (int i = 0; i < 3; ++i) {
    const road_step step = decide_packet(state, p);
    // state is the caller's reference, so the next packet starts from the state this one leaves.
    state = step.next;
    out += std::string(out.empty() ? "" : "+") + name_of(step.action);
    if (step.action != road_action::end_run) return out + ">" + name_of(state);
  }
  // Reached only after three end_run steps in a row, which no single packet should cause.
  ADD_FAILURE() << "the run ends twice for one packet";
  return out;
}

// One scripted sequence: the state it starts from, its packets as letters, and the expected steps
// string for each packet.
struct story {
  const char* name;
  group_state start;
  std::vector<std::string> packets;
  std::vector<std::string> want;  // one per packet
};

class GroupRoad : public ::testing::TestWithParam<story> {};

TEST_P(GroupRoad, TakesEachPacketAsTheStoryTells) {
  const story& s = GetParam();
  // Stops here if the counts differ, so want is never indexed past its end.
  ASSERT_EQ(s.packets.size(), s.want.size());
  // One state runs through the whole story, so each packet's expectation depends on the ones
  // before it.
  group_state state = s.start;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    // The message names the packet's index and its letters, so a failure points at one step of the
    // story.
    EXPECT_EQ(steps_for(state, packet(s.packets[i])), s.want[i]) << "packet " << i << " (" << s.packets[i] << ")";
  }
}

// In "a held group that reaches the run-ending count ends the run", the first "of" lacks s, so the
// held run ends and the packet is held in copying. The later "nof" then starts a new run.
INSTANTIATE_TEST_SUITE_P(
    Stories, GroupRoad,
    ::testing::Values(
        story{"copied groups are held until the next key packet",
              group_state::copying,
              {"kofs", "ofs", "ofs", "kofs", "ofs"},
              {"hold>copying", "hold>copying", "hold>copying", "hold>copying", "hold>copying"}},
        story{"packets before the first key packet are copied as read",
              group_state::copying,
              {"s", "s", "kofs"},
              {"copy>copying", "copy>copying", "hold>copying"}},
        story{"a group too large to hold is fed until the next key packet",
              group_state::copying,
              {"kofs", "os", "ofs", "kofs"},
              {"hold>copying", "start_feeding>feeding", "feed>feeding", "hold>copying"}},
        story{"a key packet too large to hold opens a fed group",
              group_state::copying,
              {"kos", "ofs"},
              {"start_feeding>feeding", "feed>feeding"}},
        story{"a needing packet in a fed group starts a run",
              group_state::feeding,
              {"nos", "os", "kofs"},
              {"start_run>in_run", "decode>in_run", "hold>holding_run_end"}},
        story{"a run ends at a key packet that needs nothing once its group proves copyable",
              group_state::copying,
              {"kofs", "nofs", "ofs", "kofs", "ofs", "ofs", "kofs", "ofs"},
              {"hold>copying", "start_run>in_run", "decode>in_run", "hold>holding_run_end",
               "hold>holding_run_end", "hold>holding_run_end", "end_run+hold>copying", "hold>copying"}},
        story{"a leading picture of the held key picture keeps the run going",
              group_state::in_run,
              {"kofs", "olfs", "ofs"},
              {"hold>holding_run_end", "go_on_in_run>in_run", "decode>in_run"}},
        story{"a needing packet in the held group keeps the run going",
              group_state::in_run,
              {"kofs", "ofs", "nofs", "kofs"},
              {"hold>holding_run_end", "hold>holding_run_end", "go_on_in_run>in_run", "hold>holding_run_end"}},
        story{"a held group that reaches the run-ending count ends the run",
              group_state::holding_run_end,
              {"of", "of", "nof"},
              {"end_run+hold>copying", "hold>copying", "start_run>in_run"}},
        story{"a held group too large to hold ends the run and is fed",
              group_state::holding_run_end,
              {"os", "ofs"},
              {"end_run+start_feeding>feeding", "feed>feeding"}},
        story{"a key packet that needs its picture after a held end starts a new run",
              group_state::holding_run_end,
              {"nkofs", "ofs"},
              {"end_run+start_run>in_run", "decode>in_run"}},
        story{"in a run, key packets that need their pictures are decoded",
              group_state::in_run,
              {"nkofs", "ofs", "nkofs"},
              {"decode>in_run", "decode>in_run", "decode>in_run"}},
        story{"a key packet too large to hold ends the run and is fed",
              group_state::in_run,
              {"kos", "ofs"},
              {"end_run+start_feeding>feeding", "feed>feeding"}}),
    test::row_names{});

}  // namespace
}  // namespace stellwick
