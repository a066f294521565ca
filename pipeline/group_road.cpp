#include "pipeline/group_road.h"

namespace stellwick {

road_step decide_packet(group_state state, const packet_facts& p) {
  switch (state) {
    case group_state::holding_run_end:
      // Leading pictures of the held key picture refer to the run's pictures; so may a
      // needing picture of its group.
      if (p.leads_held_key || (p.needs_picture && !p.key)) return {road_action::go_on_in_run, group_state::in_run};
      if (!p.key && p.short_of_run_end && p.fits_group) return {road_action::hold, group_state::holding_run_end};
      return {road_action::end_run, group_state::copying};
    case group_state::in_run:
      if (p.needs_picture || !p.key) return {road_action::decode, group_state::in_run};
      if (p.fits_group) return {road_action::hold, group_state::holding_run_end};
      return {road_action::end_run, group_state::copying};
    case group_state::copying:
    case group_state::feeding:
      break;
  }
  if (p.needs_picture) return {road_action::start_run, group_state::in_run};
  // A key packet settles the group before: feeding ends with it.
  if (state == group_state::feeding && !p.key) return {road_action::feed, group_state::feeding};
  if (p.fits_group) return {road_action::hold, group_state::copying};
  if (p.group_open) return {road_action::start_feeding, group_state::feeding};
  return {road_action::copy, group_state::copying};
}

}  // namespace stellwick
