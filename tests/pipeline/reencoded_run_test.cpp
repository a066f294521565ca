#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pipeline/reencoded_run.h"

namespace stellwick {
namespace {

const char* name_of(run_status s) {
  switch (s) {
    case run_status::open: return "open";
    case run_status::closing: return "closing";
    case run_status::draining: return "draining";
    case run_status::written: return "written";
  }
  return "?";
}

const char* name_of(run_event e) {
  switch (e) {
    case run_event::ended: return "ended";
    case run_event::pictures_out: return "pictures_out";
    case run_event::drained: return "drained";
  }
  return "?";
}

// Every status against every event: a run goes open, closing, draining, written, one step
// at a time, and nothing else moves it (an event out of turn leaves it where it is).
TEST(ReencodedRun, StatusMovesOnlyOneStepForward) {
  struct row {
    run_status from;
    run_event event;
    run_status to;
  };
  const row rows[] = {
      {run_status::open, run_event::ended, run_status::closing},
      {run_status::open, run_event::pictures_out, run_status::open},
      {run_status::open, run_event::drained, run_status::open},
      {run_status::closing, run_event::ended, run_status::closing},
      {run_status::closing, run_event::pictures_out, run_status::draining},
      {run_status::closing, run_event::drained, run_status::closing},
      {run_status::draining, run_event::ended, run_status::draining},
      {run_status::draining, run_event::pictures_out, run_status::draining},
      {run_status::draining, run_event::drained, run_status::written},
      {run_status::written, run_event::ended, run_status::written},
      {run_status::written, run_event::pictures_out, run_status::written},
      {run_status::written, run_event::drained, run_status::written},
  };
  for (const row& r : rows) {
    reencoded_run run;
    run.status = r.from;
    EXPECT_EQ(move_run(run, r.event), r.to != r.from) << name_of(r.from) << " + " << name_of(r.event);
    EXPECT_STREQ(name_of(run.status), name_of(r.to)) << name_of(r.from) << " + " << name_of(r.event);
  }
}

// A run takes the pictures decoded from its start on; once ended, those up to its end,
// until they are all out; a later run's pictures are never its own.
TEST(ReencodedRun, TakesItsOwnRangeOfPicturesUntilTheyAreOut) {
  reencoded_run run;
  run.first_seq = 10;
  EXPECT_FALSE(takes_picture(run, 9));
  EXPECT_TRUE(takes_picture(run, 10));
  EXPECT_TRUE(takes_picture(run, INT64_MAX - 1));
  EXPECT_TRUE(close_run(run, 14));
  EXPECT_FALSE(close_run(run, 20));  // ended once: its range stays
  EXPECT_EQ(run.last_seq, 14);
  EXPECT_TRUE(takes_picture(run, 14));
  EXPECT_FALSE(takes_picture(run, 15));
  EXPECT_TRUE(move_run(run, run_event::pictures_out));
  EXPECT_FALSE(takes_picture(run, 14));
}

}  // namespace
}  // namespace stellwick
