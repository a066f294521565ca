// Runs the whole tool (options, set-up, packet loop, shutdown) in process on a media file
// made of the input bytes, writing an MP4 file, with the overlays on.
//
// The tool ends the process with exit(1) on a few failures (an allocation, scaling a
// picture). The target is linked with --wrap=exit: inside a run, exit() jumps back here and
// the input counts as handled, as a real exit(1) is an accepted end. The frames the jump
// skips never release what they own, as with a real exit; their stack is copied into a
// kept buffer first, so the leak checker still finds that memory reachable and reports
// only what normal runs lose.
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/app.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf run_end;
bool in_run = false;
const char* run_stack_top = nullptr;
// Never destroyed: the leak check at process exit runs after static destructors.
auto* const kept_stacks = new std::vector<std::vector<char>>;
constexpr size_t kMaxKeptStacks = 256;

// Reads across the skipped frames' red zones, which the address checker would refuse.
__attribute__((no_sanitize("address"), noinline)) void keep_stack(const char* low, const char* high) {
  std::vector<char> copy(static_cast<size_t>(high - low));
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = low[i];
  kept_stacks->push_back(std::move(copy));
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!in_run) __real_exit(status);
  in_run = false;
  const char here = 0;
  // Pointers are found at aligned places only: the copy starts at one.
  const auto* low = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&here) & ~uintptr_t{7});
  if (low < run_stack_top && kept_stacks->size() < kMaxKeptStacks) keep_stack(low, run_stack_top);
  longjmp(run_end, 1);
}

namespace {

struct paths {
  std::string input, output;
  paths() {
    const std::string base = (std::filesystem::temp_directory_path() / "stellwick-fuzz-").string() +
                             std::to_string(getpid());
    input = base + "-in";
    output = base + "-out.mp4";
  }
  ~paths() {
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
};

// Kept out of line so its frame, the top of what an exit skips, lies above the tool's.
[[gnu::noinline]] void run_tool(const std::string& input, const std::string& output) {
  std::string args[] = {"stellwick", "-i", input, "-o", output};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
  optind = 0;  // glibc: parse the next command line from its start
  volatile char top = 0;
  run_stack_top = const_cast<const char*>(&top);
  if (setjmp(run_end) == 0) {
    in_run = true;
    stellwick::stellwick_main(5, argv);
  }
  in_run = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const paths files;
  FILE* f = std::fopen(files.input.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  run_tool(files.input, files.output);
  std::remove(files.output.c_str());
  return 0;
}
