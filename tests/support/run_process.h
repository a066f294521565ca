#pragma once
#include <functional>
#include <string>
#include <vector>

namespace stellwick::test {

struct process_result {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;  // killed (SIGKILL) for running past the time limit
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program with the given arguments (argv[0] is the program path, or a name looked up
// on the PATH), optionally feeding stdin_text on standard input, and collects what it
// wrote. A positive timeout_seconds kills the program when it runs longer. while_running,
// when given, is called with the program's process id every few milliseconds until it ends.
process_result run_process(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                           double timeout_seconds = 0, const std::function<void(int pid)>& while_running = nullptr);

// The whole content of a file, empty when it cannot be read.
std::string read_file(const std::string& path);

// A fresh directory under the system temp folder, removed by the destructor.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace stellwick::test
