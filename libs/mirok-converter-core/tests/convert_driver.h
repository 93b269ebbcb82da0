// Runs the mirok-convert driver as a child process, the way a user does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace mirok::core::testing_support {

struct DriverAttempt {
  int exit_code = -1;  // -1: killed, or it could not start
  std::string stderr_text;
};

// Runs mirok-convert with `args`; its standard error goes to `stderr_file` and is read
// back, its standard output is dropped. Killed after `kill_after` when given and still
// running.
inline DriverAttempt run_convert_driver(const std::vector<std::string>& args,
                                        const std::filesystem::path& stderr_file,
                                        std::optional<std::chrono::microseconds> kill_after) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string binary = MIROK_CONVERT_BINARY;
  std::vector<std::string> owned = args;
  std::vector<char*> argv = {binary.data()};
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  DriverAttempt attempt;
  if (spawned != 0) {
    attempt.stderr_text = "spawn failed";
    return attempt;
  }
  int status = 0;
  if (kill_after) {
    const auto deadline = std::chrono::steady_clock::now() + *kill_after;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  attempt.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  attempt.stderr_text = read_file(stderr_file);
  return attempt;
}

}  // namespace mirok::core::testing_support
