// A second user of a shared output folder, for the race tests: for a bounded time it swaps
// the entry NAME of PARENT with SPARE, a symbolic link to VICTIM, with one atomic exchange
// after another, so that a path walked through NAME leads into VICTIM half of the time.
// What a run removes meanwhile is made again: NAME as a folder anyone may write to, holding
// the FILL names (those VICTIM holds too), and SPARE as the link. With --after, the swaps
// begin once AFTER exists (a run's last published file: its clean-up comes next).
//
//   mirok_race_swapper [--after AFTER] PARENT NAME SPARE VICTIM SECONDS [FILL...]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// RENAME_EXCHANGE from <linux/fs.h>; called through syscall(), which every glibc has.
constexpr unsigned kRenameExchange = 2U;

int exchange(int dir_fd, const char* a, const char* b) {
  return static_cast<int>(::syscall(SYS_renameat2, dir_fd, a, dir_fd, b, kRenameExchange));
}

void make_folder(int parent_fd, const std::string& name, const std::vector<std::string>& fill) {
  if (::mkdirat(parent_fd, name.c_str(), 0777) != 0) return;
  ::fchmodat(parent_fd, name.c_str(), 0777, 0);  // past the umask
  for (const std::string& file : fill) {
    const std::string path = name + "/" + file;
    const int fd = ::openat(parent_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, "planted\n", 8);
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* after = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--after") {
    after = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 6) {
    std::fputs(
        "usage: mirok_race_swapper [--after AFTER] PARENT NAME SPARE VICTIM SECONDS [FILL...]\n",
        stderr);
    return 2;
  }
  const int parent_fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string name = argv[2];
  const std::string spare = argv[3];
  const char* victim = argv[4];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));
  const std::vector<std::string> fill(argv + 6, argv + argc);

  make_folder(parent_fd, name, fill);
  // Polled often enough to begin within the step that follows, without taking a core.
  const timespec poll{0, 50'000};
  struct stat seen {};
  while (after != nullptr && ::stat(after, &seen) != 0 &&
         std::chrono::steady_clock::now() < until) {
    ::nanosleep(&poll, nullptr);
  }
  ::symlinkat(victim, parent_fd, spare.c_str());
  unsigned long swaps = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (exchange(parent_fd, name.c_str(), spare.c_str()) == 0) {
      ++swaps;
      continue;
    }
    if (errno != ENOENT) {
      std::perror("renameat2");
      return 1;
    }
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      make_folder(parent_fd, name, fill);
    }
    if (::fstatat(parent_fd, spare.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ::symlinkat(victim, parent_fd, spare.c_str());
    }
  }
  std::printf("%lu swaps\n", swaps);
  return 0;
}
