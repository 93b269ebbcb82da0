/*
 * Starts child programs and waits for, polls or kills them, with failures returned as Result
 * values. A pid from spawn_process goes to wait_child, poll_child or kill_child, and whichever of
 * them collects the exit status also reaps the child, after which that pid must not be used again.
 * open_process instead gives a descriptor for a process, which wait_process_end can watch with a
 * time limit without reaping; its holder ends it with close_descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "mirok/core/platform_process.h"

extern char** environ;

namespace mirok::core::platform {
namespace {

// Follows the shell convention: a child ended by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<pid_t> spawn_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args, SpawnOptions options) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of owned, which must not change until posix_spawn returns.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child keeps only descriptors 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the child.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) return ConverterError::io_errno(program, rc);
  return pid;
}

Result<int> open_process(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return ConverterError::io_errno("", errno);
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

Result<bool> wait_process_end(int handle, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a wait restarted after EINTR does not extend the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    // A pidfd becomes readable when its process ends.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return ConverterError::io_errno("", errno);
  }
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ConverterError::io_errno("", errno);
  }
  return exit_code_of(status);
}

Result<std::optional<int>> poll_child(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return ConverterError::io_errno("", errno);
  // Zero means the child is still running, told as an empty optional.
  if (r == 0) return std::optional<int>();
  return std::optional<int>(exit_code_of(status));
}

void kill_child(pid_t pid) {
  if (::kill(pid, SIGKILL) == 0) (void)wait_child(pid);
}

void close_descriptor(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace mirok::core::platform
