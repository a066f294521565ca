#pragma once

namespace stellwick {

// Carries one overlay text from its sources to the text filter. Both texts are owned
// (malloc'ed, zero-terminated) or null. pending_text is what the sources set for the
// current picture; last_text is what the current filter description was composed from.
struct overlay_slot {
  char* pending_text = nullptr;
  char* last_text = nullptr;
};

extern overlay_slot top_slot;    // top left: the record's text lines, or standard input
extern overlay_slot name_slot;   // bottom left: the camera name
extern overlay_slot dtime_slot;  // bottom right: the date and time

// Stores text (taken over; may be null) as the slot's pending text, releasing the
// pending text it replaces, so the last source of a slot wins.
void set_pending_text(overlay_slot* slot, char* text);

// Releases the six texts of the three slots; all are null afterwards.
void release_overlay_slots();

}  // namespace stellwick
