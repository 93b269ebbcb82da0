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
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirok/core/platform.h"
#include "test_support.h"

extern char** environ;

namespace mirok::core::testing_support {

struct ChildRun {
  int exit_code = -1;  // -1: killed
  std::string stderr_text;
};

// Runs `binary` with `args`, standard output discarded and standard error captured in
// `stderr_path`; `wait` waits for the child (pid) and fills its wait status.
inline ChildRun run_child_with(const std::string& binary, std::vector<std::string> args,
                               const std::filesystem::path& stderr_path,
                               const std::function<void(pid_t, int&)>& wait) {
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
  wait(pid, status);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.stderr_text = read_file(stderr_path);
  return run;
}

// Kills the child with SIGKILL once `kill_now` holds (polled every `poll`), unless it
// ends first; answers whether it was killed.
inline bool wait_or_kill(pid_t pid, int& status, const std::function<bool()>& kill_now,
                         std::chrono::microseconds poll) {
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (kill_now()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return true;
    }
    std::this_thread::sleep_for(poll);
  }
  return false;
}

// Runs `binary` as run_child_with does; kills it after `kill_after` when given and
// still running.
inline ChildRun run_child(const std::string& binary, std::vector<std::string> args,
                          const std::filesystem::path& stderr_path,
                          std::optional<std::chrono::microseconds> kill_after) {
  using Clock = std::chrono::steady_clock;
  return run_child_with(binary, std::move(args), stderr_path, [&](pid_t pid, int& status) {
    if (!kill_after) {
      ::waitpid(pid, &status, 0);
      return;
    }
    const auto deadline = Clock::now() + *kill_after;
    (void)wait_or_kill(
        pid, status, [&] { return Clock::now() >= deadline; }, std::chrono::microseconds(200));
  });
}

// Runs `binary` as run_child_with does and kills it once `kill_when` holds for what it
// has written to standard error so far, or after `limit`; `killed` tells whether it was
// killed rather than ended on its own.
inline ChildRun run_child_until(const std::string& binary, std::vector<std::string> args,
                                const std::filesystem::path& stderr_path,
                                const std::function<bool(const std::string&)>& kill_when,
                                bool& killed,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  return run_child_with(binary, std::move(args), stderr_path, [&](pid_t pid, int& status) {
    const auto deadline = Clock::now() + limit;
    killed = wait_or_kill(
        pid, status, [&] { return Clock::now() >= deadline || kill_when(read_file(stderr_path)); },
        std::chrono::milliseconds(5));
  });
}

// Starts this test program again to run only the test `filter` names (disabled tests
// included), with `extra_env` ("NAME=value") added to its environment; its standard
// output and error go to `log`. The GTEST_ variables are left out, so that the child runs
// its one case whatever share of the suite the parent runs. -1 when it cannot start.
inline pid_t spawn_test_child(const std::string& filter, const std::vector<std::string>& extra_env,
                              const std::filesystem::path& log) {
  auto exe = platform::current_executable();
  if (!exe) return -1;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GTEST_")) continue;
    env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = exe->string();
  std::string also_disabled = "--gtest_also_run_disabled_tests";
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), also_disabled.data(), filter_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace mirok::core::testing_support
