// Runs a development driver as a child process for the crash tests, optionally killing
// it with SIGKILL after a given time, and collects its exit code and standard error.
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

struct ChildAttempt {
  int exit_code = -1;  // -1: killed
  std::string stderr_text;
};

// `args` follow the program; standard output goes to /dev/null, standard error to
// `stderr_path`, which is read back.
inline ChildAttempt run_child(const std::string& binary, std::vector<std::string> args,
                              const fs::path& stderr_path,
                              std::optional<std::chrono::microseconds> kill_after) {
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
  ChildAttempt attempt;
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
  attempt.stderr_text = read_file(stderr_path);
  return attempt;
}

}  // namespace mirok::core::testing_support
