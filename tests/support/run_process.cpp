/*
 * Runs child processes for tests and provides temporary folders and whole-file reads. temp_dir
 * makes a unique folder under the system's temp path and removes it, with its contents, when
 * destroyed. run_process spawns argv with its stdin taken from text and its stdout and stderr sent
 * to files in a temp_dir of its own, waits for it (polling when a timeout or callback is given),
 * and returns its status and both outputs.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace stellwick::test {

// The whole file as bytes; a file that does not open gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "stellwick-XXXXXX").string();
  // mkdtemp fills in the X's in place, so the string's own buffer is handed over.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error code is swallowed so the destructor never throws.
  std::filesystem::remove_all(path, ec);
}

process_result run_process(const std::vector<std::string>& argv, const std::string& stdin_text,
                           double timeout_seconds, const std::function<void(int pid)>& while_running) {
  // Output goes through files, so a chatty child can never block on a full pipe.
  temp_dir io;
  const std::string in_path = io.file("stdin"), out_path = io.file("stdout"), err_path = io.file("stderr");
  { std::ofstream(in_path, std::ios::binary) << stdin_text; }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptors 0, 1 and 2 are opened on the files; stdout and stderr are created or
  // truncated with mode 0600.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<char*> args;
  // The strings of argv stay alive until the spawn returns; const_cast only meets the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  process_result r;
  pid_t pid = 0;
  // posix_spawnp looks args[0] up on PATH and passes this process's environment.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    // Without a timeout or callback waitpid blocks. Otherwise it polls every 5 ms, calling
    // while_running with the pid each round; at the deadline SIGKILL is sent once, timed_out is
    // set, and polling goes on until the child is reaped. EINTR just retries.
    const bool polled = timeout_seconds > 0 || while_running;
    const pid_t done = waitpid(pid, &wstatus, polled ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed for " + argv[0]);
    if (done == 0) {
      if (while_running) while_running(pid);
      if (timeout_seconds > 0 && std::chrono::steady_clock::now() >= deadline && !r.timed_out) {
        kill(pid, SIGKILL);
        r.timed_out = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The exit code, or 128 plus the signal number: a child killed by SIGKILL gives 137. Outputs are
  // read after exit and before io removes its folder.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

}  // namespace stellwick::test
