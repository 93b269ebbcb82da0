// Runs a development driver as a child process, optionally killing it with SIGKILL after
// a delay: what the crash tests do to a run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace mirok::core::testing_support {

struct ChildRun {
  int exit_code = -1;  // -1: killed
  std::string stderr_text;
};

// Runs `binary` with `args`, standard output discarded and standard error captured in
// `stderr_path`; kills it after `kill_after` when given and still running.
inline ChildRun run_child(const std::string& binary, std::vector<std::string> args,
                          const std::filesystem::path& stderr_path,
                          std::optional<std::chrono::microseconds> kill_after) {
  using Clock = std::chrono::steady_clock;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = binary;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (spawned != 0) {
    run.stderr_text = "spawn failed";
    return run;
  }
  int status = 0;
  if (kill_after) {
    const auto deadline = Clock::now() + *kill_after;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.stderr_text = read_file(stderr_path);
  return run;
}

}  // namespace mirok::core::testing_support
