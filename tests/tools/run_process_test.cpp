/*
 * Checks that run_process kills a program past its time limit, reporting 128 plus SIGKILL's 9,
 * while a quick program keeps its own exit status.
 */
#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

TEST(RunProcess, KillsAProgramThatOutlivesItsTimeLimit) {
  const process_result r = run_process({"/bin/sleep", "20"}, "", 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + 9);  // killed, not waited for

  const process_result quick = run_process({"/bin/sh", "-c", "exit 3"}, "", 10);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status, 3);
}

}  // namespace
}  // namespace stellwick::test
