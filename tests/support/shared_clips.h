#pragma once
#include <string>
#include <vector>

#include "tests/support/clip_generator.h"

namespace stellwick::test {

// Clips that several tests read and none changes, each under its file name. The tests that
// read them are instantiated with the prefix SharedClips, which ctest runs behind the set-up
// test that makes them.
struct shared_clip {
  std::string name;
  clip_options options;
};
const std::vector<shared_clip>& shared_clips();

// Writes every shared clip into folder.
void make_shared_clips(const std::string& folder);

// The path of the shared clip of that name. Under ctest a set-up test has made them all
// once for the run, into a folder of the build tree; a clip missing there or older than the
// running test binary (which links the generator) is made once per process instead, when
// first asked for. Throws on an unknown name.
std::string shared_clip_path(const std::string& name);

}  // namespace stellwick::test
