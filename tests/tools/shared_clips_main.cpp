// stellwick_shared_clips FOLDER: makes the clips several tests share, once per test run.
#include <cstdio>
#include <exception>

#include "tests/support/shared_clips.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: stellwick_shared_clips FOLDER\n", stderr);
    return 2;
  }
  try {
    av_log_set_level(AV_LOG_ERROR);
    stellwick::test::make_shared_clips(argv[1]);
  } catch (const std::exception& e) {
    fprintf(stderr, "stellwick_shared_clips: %s\n", e.what());
    return 1;
  }
  return 0;
}
