#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/run_process.h"

namespace stellwick::test {
namespace {

TEST(RunProcess, KillsAProgramThatOutlivesItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const process_result r = run_process({"/bin/sleep", "20"}, "", 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const process_result quick = run_process({"/bin/sh", "-c", "exit 3"}, "", 10);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status, 3);
}

}  // namespace
}  // namespace stellwick::test
