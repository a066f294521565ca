#pragma once

#include "pipeline/pictures_in_flight.h"
#include "pipeline/run_state.h"
#include "pipeline/video_road.h"

namespace stellwick {

// Sends the picture to the encoder with the entry's stamps. A picture the encoder refuses
// is released and its code returned.
int encode_picture(run_state& st, video_road& road, AVFrame* pic, picture_entry&& e);

// Writes every packet the encoder still holds; the encoder takes no more pictures after.
void drain_encoder(run_state& st, video_road& road);

// A drained encoder cannot go on: a new one with the set-up's settings takes its place.
// When it does not open, the run stops as at an encoder failure.
void reopen_encoder(run_state& st, video_road& road);

}  // namespace stellwick
