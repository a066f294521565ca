#include "overlay/text_slots.h"

#include <gtest/gtest.h>

#include <cstring>

namespace stellwick {
namespace {

// The leak checker sees a replaced or remaining text that is not released.
TEST(OverlaySlots, LaterPendingTextReplacesAndReleaseEmptiesAll) {
  set_pending_text(&name_slot, strdup("record name"));
  set_pending_text(&name_slot, strdup("option name"));
  EXPECT_STREQ(name_slot.pending_text, "option name");
  set_pending_text(&top_slot, nullptr);
  EXPECT_EQ(top_slot.pending_text, nullptr);
  dtime_slot.last_text = strdup("last");
  set_pending_text(&dtime_slot, strdup("pending"));

  release_overlay_slots();
  for (const overlay_slot* slot : {&top_slot, &name_slot, &dtime_slot}) {
    EXPECT_EQ(slot->pending_text, nullptr);
    EXPECT_EQ(slot->last_text, nullptr);
  }
}

}  // namespace
}  // namespace stellwick
