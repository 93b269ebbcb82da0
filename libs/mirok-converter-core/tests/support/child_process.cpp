/*
 * Starts programs with posix_spawn, waits for them by polling, and collects their exit status and
 * captured output. A child is reaped once, by ended() or reap_blocking(), and the stored status
 * then answers every later question and stops further signals. The run functions at the end build
 * on this: they start a child, perhaps kill it early, and let finish_child gather the result.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "mirok/core/platform.h"
#include "test_support.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace mirok::core::testing_support {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GTEST_")) continue;
    env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers borrow the strings' own buffers, so `texts` must outlive the result and stay
// unchanged until the spawn. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void add_output(posix_spawn_file_actions_t& actions, int fd, const std::filesystem::path& path) {
  if (path.empty()) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const ChildOptions& options)
    : options_(options) {
  // Leaves pid_ at -1, so started() is false; spawn_test_child relies on this when it cannot find
  // its own executable.
  if (argv.empty()) return;
  std::vector<std::string> env = child_environment(options.extra_env);
  std::vector<char*> argv_pointers = pointers_to(argv);
  std::vector<char*> env_pointers = pointers_to(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_output(actions, 1, options.stdout_path);
  if (!options.stderr_path.empty() && options.stderr_path == options.stdout_path) {
    // Error output shares the descriptor opened for standard output. Opening the file a second
    // time would give it a separate write position, and the two streams would overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    add_output(actions, 2, options.stderr_path);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program. It returns an
  // error number instead of setting errno.
  const int rc = ::posix_spawn(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                               env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) pid_ = pid;
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      options_(std::move(other.options_)) {}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::ended() {
  if (status_) return true;
  if (!started()) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs. Once it returns the pid the child is
  // reaped and the system may reuse the number, hence the check of status_ first.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

bool ChildProcess::wait_until(const std::function<bool()>& stop, std::chrono::microseconds limit,
                              std::chrono::microseconds poll) {
  if (!started()) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Asked before `stop` and the deadline, so a child that has already ended counts as ended even
    // with a limit of zero.
    if (ended()) return true;
    // An empty `stop` is allowed and means waiting on time alone.
    if ((stop && stop()) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool ChildProcess::wait(std::chrono::microseconds limit) {
  if (wait_until(nullptr, limit)) return true;
  kill();
  return false;
}

void ChildProcess::signal(int signal) {
  // A child that has exited but is not yet reaped still holds its pid, so the signal cannot reach
  // another process.
  if (started() && !status_) ::kill(pid_, signal);
}

void ChildProcess::kill() {
  if (!started() || status_) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no limit of its own.
  reap_blocking();
}

void ChildProcess::reap_blocking() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

int ChildProcess::exit_code() const {
  // A child that exits with 3 gives 3 here and 0 from term_signal(); one killed by SIGKILL gives
  // -1 here and 9 there.
  return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

int ChildProcess::term_signal() const {
  return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
}

std::string ChildProcess::stdout_text() const {
  return options_.stdout_path.empty() ? std::string() : read_file(options_.stdout_path);
}

std::string ChildProcess::stderr_text() const {
  return options_.stderr_path.empty() ? std::string() : read_file(options_.stderr_path);
}

namespace {

ChildProcess start_with_stderr(const std::string& binary, std::vector<std::string> args,
                               const std::filesystem::path& stderr_path) {
  args.insert(args.begin(), binary);
  return ChildProcess(std::move(args), ChildOptions{.stderr_path = stderr_path});
}

}  // namespace

ChildRun finish_child(ChildProcess& child, std::chrono::microseconds limit) {
  if (!child.started()) return ChildRun{-1, "spawn failed"};
  // The answer is not needed: a child killed at the limit shows up as exit code -1.
  child.wait(limit);
  return ChildRun{child.exit_code(), child.stderr_text()};
}

ChildRun run_child(const std::string& binary, std::vector<std::string> args,
                   const std::filesystem::path& stderr_path,
                   std::optional<std::chrono::microseconds> kill_after) {
  ChildProcess child = start_with_stderr(binary, std::move(args), stderr_path);
  if (kill_after) {
    // Fine-grained, so that a kill lands where the caller's delay aims.
    if (!child.wait_until(nullptr, *kill_after, std::chrono::microseconds(200))) child.kill();
  }
  // After a kill the status is already stored, so this returns at once with what was written to
  // standard error.
  return finish_child(child);
}

ChildRun run_child_until(const std::string& binary, std::vector<std::string> args,
                         const std::filesystem::path& stderr_path,
                         const std::function<bool(const std::string&)>& kill_when, bool& killed,
                         std::chrono::milliseconds limit) {
  ChildProcess child = start_with_stderr(binary, std::move(args), stderr_path);
  killed = false;
  // wait_until() also answers false for a child that never started, which without this check would
  // be reported as killed.
  if (child.started() &&
      !child.wait_until([&] { return kill_when(read_file(stderr_path)); }, limit)) {
    child.kill();
    killed = true;
  }
  return finish_child(child);
}

ChildProcess spawn_test_child(const std::string& filter, std::vector<std::string> extra_env,
                              const std::filesystem::path& log) {
  auto exe = platform::current_executable();
  std::vector<std::string> argv;
  // Without an executable path argv stays empty and the returned child reports that it did not
  // start.
  if (exe) argv = {exe->string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
  return ChildProcess(
      std::move(argv),
      ChildOptions{.extra_env = std::move(extra_env), .stdout_path = log, .stderr_path = log});
}

}  // namespace mirok::core::testing_support
