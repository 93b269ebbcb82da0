// Runs a program as a child process, the way the crash tests do to a run: a driver, the
// command tool, or this test program again for one case. Every wait is bounded; a child
// still running when its ChildProcess goes away is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirok::core::testing_support {

// Long enough for any driver run of the suite under the sanitizers; a child that takes
// longer hangs, and is killed so that the test fails instead of the whole suite.
inline constexpr std::chrono::seconds kChildLimit{300};

struct ChildOptions {
  // "NAME=value" added to this process's environment, which the child gets without its
  // GTEST_ variables: ctest runs each suite as shards, and a child that inherits the
  // shard settings would run a share of its tests instead of what it is asked to.
  std::vector<std::string> extra_env;
  // Where standard output and error go; empty: discarded. The same file for both keeps
  // their order.
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; started() tells whether it runs.
  ChildProcess(std::vector<std::string> argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id; -1 when it did not start.
  pid_t pid() const { return pid_; }
  // Whether the child has ended; does not wait.
  bool ended();
  // Waits until the child ends, `stop` holds (asked every `poll`) or `limit` passes,
  // and answers whether it ended. It keeps running otherwise.
  bool wait_until(const std::function<bool()>& stop, std::chrono::microseconds limit = kChildLimit,
                  std::chrono::microseconds poll = std::chrono::milliseconds(5));
  // Waits up to `limit` for the child to end; kills it after that. Answers whether it
  // ended on its own.
  bool wait(std::chrono::microseconds limit = kChildLimit);
  // Sends `signal` to a child that still runs.
  void signal(int signal);
  // Kills the child with SIGKILL, if it still runs, and reaps it.
  void kill();

  // How it ended: the exit code, or -1 when a signal ended it (or it has not ended).
  int exit_code() const;
  // The signal that ended it; 0 when it exited or has not ended.
  int term_signal() const;

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void reap_blocking();

  pid_t pid_ = -1;
  std::optional<int> status_;
  ChildOptions options_;
};

struct ChildRun {
  int exit_code = -1;  // -1: killed, or it could not start
  std::string stderr_text;
};

// Waits for `child` to end (killed after `limit`): its exit code and standard error.
ChildRun finish_child(ChildProcess& child, std::chrono::microseconds limit = kChildLimit);

// Runs `binary` with `args`, standard output discarded and standard error captured in
// `stderr_path`; kills it after `kill_after` when given and still running.
ChildRun run_child(const std::string& binary, std::vector<std::string> args,
                   const std::filesystem::path& stderr_path,
                   std::optional<std::chrono::microseconds> kill_after);

// Runs `binary` as run_child does and kills it once `kill_when` holds for what it has
// written to standard error so far, or after `limit`; `killed` tells whether it was
// killed rather than ended on its own.
ChildRun run_child_until(const std::string& binary, std::vector<std::string> args,
                         const std::filesystem::path& stderr_path,
                         const std::function<bool(const std::string&)>& kill_when, bool& killed,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts this test program again to run only the test `filter` names (disabled tests
// included), with `extra_env` ("NAME=value") added to its environment; its standard
// output and error go to `log`.
ChildProcess spawn_test_child(const std::string& filter, std::vector<std::string> extra_env,
                              const std::filesystem::path& log);

}  // namespace mirok::core::testing_support
