/*
 * Moves a re-encoded run from open through closing and draining to written, one step for each
 * matching event.
 */
#include "pipeline/reencoded_run.h"

namespace stellwick {

run_status next_status(run_status s, run_event e) {
  switch (e) {
    case run_event::ended: return s == run_status::open ? run_status::closing : s;
    case run_event::pictures_out: return s == run_status::closing ? run_status::draining : s;
    case run_event::drained: return s == run_status::draining ? run_status::written : s;
  }
  return s;
}

bool move_run(reencoded_run& run, run_event e) {
  const run_status next = next_status(run.status, e);
  // Events that do not fit the status report false and change nothing.
  if (next == run.status) return false;
  run.status = next;
  return true;
}

bool close_run(reencoded_run& run, int64_t last_seq) {
  // last_seq is set only on the open-to-closing step, so a second close keeps the first bound.
  if (!move_run(run, run_event::ended)) return false;
  run.last_seq = last_seq;
  return true;
}

bool takes_picture(const reencoded_run& run, int64_t seq) {
  // A closing run still takes pictures up to last_seq.
  return run.status != run_status::draining && run.status != run_status::written && seq >= run.first_seq &&
         seq <= run.last_seq;
}

}  // namespace stellwick
