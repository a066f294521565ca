/*
 * Defines the three global overlay slots and the two calls that free their owned texts: one
 * replaces a slot's pending text, the other clears every text.
 */
#include "overlay/text_slots.h"

#include <cstdlib>
#include <initializer_list>

namespace stellwick {

overlay_slot top_slot;
overlay_slot name_slot;
overlay_slot dtime_slot;

void set_pending_text(overlay_slot* slot, char* text) {
  free(slot->pending_text);
  slot->pending_text = text;
}

void release_overlay_slots() {
  for (overlay_slot* slot : {&top_slot, &name_slot, &dtime_slot}) {
    free(slot->pending_text);
    free(slot->last_text);
    slot->pending_text = nullptr;
    slot->last_text = nullptr;
  }
}

}  // namespace stellwick
