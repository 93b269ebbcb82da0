#include "work_area/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/platform.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// The parent directory as a path's own text names it: "a/b/" and "a/b" both have the
// parent "a"; "name" has the current directory (empty, nothing to create); "/" and ""
// have none.
std::optional<fs::path> parent_of(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "/") return std::nullopt;
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fs::path();
  std::string_view parent = text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return fs::path(parent.empty() ? std::string_view("/") : parent);
}

Status create_parent_dirs(const fs::path& path) {
  std::optional<fs::path> parent = parent_of(path);
  if (!parent) {
    return ConverterError::argument(fmt::format("path has no parent: {}", path_display(path)));
  }
  if (parent->empty()) return {};
  std::error_code ec;
  fs::create_directories(*parent, ec);
  if (ec) return ConverterError::io_errno(*parent, ec.value());
  return {};
}

}  // namespace

// The second buffer and the thread that writes it out.
struct WorkFile::WriteBehind {
  std::mutex mutex;
  std::condition_variable changed;
  LargeBuffer<char> buffer = make_large_buffer<char>(kWorkFileBufferBytes);
  // The write under way: `size` bytes of `buffer` at `offset`, of which `written` are in.
  int fd = -1;
  std::size_t size = 0;
  std::uint64_t offset = 0;
  std::size_t written = 0;
  int error = 0;  // errno of the write's failure
  bool busy = false;
  bool quit = false;
  // Shared with the checkpoint flushes that wait for a write of this thread.
  std::shared_ptr<WriteLanding> landing = std::make_shared<WriteLanding>();
  platform::NamedThread thread;

  ~WriteBehind() {
    {
      const std::lock_guard lock(mutex);
      quit = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!busy && !quit) changed.wait_for(lock, kWaitSlice);
      if (!busy) return;
      const char* bytes = buffer.get();
      std::size_t done = written;
      const std::size_t end = size;
      const std::uint64_t at = offset;
      lock.unlock();
      int failure = 0;
      while (done < end) {
        const ssize_t n = ::pwrite(fd, bytes + done, end - done, static_cast<off_t>(at + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (done > 0) platform::start_writeback(fd, at, done);
      {
        const std::lock_guard landed(landing->mutex);
        if (failure != 0) {
          landing->error = failure;
        } else {
          landing->end = at + done;
        }
      }
      landing->changed.notify_all();
      lock.lock();
      written = done;
      error = failure;
      busy = false;
      changed.notify_all();
    }
  }

  static constexpr std::chrono::milliseconds kWaitSlice{100};
};

WorkFile::WorkFile() noexcept = default;

WorkFile::WorkFile(fs::path final_path, fs::path work_path, int fd, std::uint64_t length,
                   bool name_synced)
    : final_path_(std::move(final_path)),
      work_path_(std::move(work_path)),
      fd_(fd),
      buffer_(make_large_buffer<char>(kWorkFileBufferBytes)),
      capacity_(kWorkFileBufferBytes),
      file_end_(length),
      name_synced_(name_synced) {}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      work_path_(std::move(other.work_path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      buffered_(std::exchange(other.buffered_, 0)),
      file_end_(std::exchange(other.file_end_, 0)),
      in_flight_(std::exchange(other.in_flight_, 0)),
      behind_(std::move(other.behind_)),
      name_synced_(std::exchange(other.name_synced_, true)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  if (this != &other) {
    discard();
    final_path_ = std::move(other.final_path_);
    work_path_ = std::move(other.work_path_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    buffered_ = std::exchange(other.buffered_, 0);
    file_end_ = std::exchange(other.file_end_, 0);
    in_flight_ = std::exchange(other.in_flight_, 0);
    behind_ = std::move(other.behind_);
    name_synced_ = std::exchange(other.name_synced_, true);
  }
  return *this;
}

WorkFile::~WorkFile() { discard(); }

void WorkFile::discard() noexcept {
  if (fd_ < 0) return;
  (void)flush_buffer();
  behind_.reset();  // its thread is done with the descriptor before it is closed
  in_flight_ = 0;
  ::close(fd_);
  fd_ = -1;
  buffer_.reset();
  capacity_ = 0;
  buffered_ = 0;
}

Status WorkFile::write_through(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(work_path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

void WorkFile::write_behind() {
  if (fd_ >= 0 && !behind_) behind_ = std::make_unique<WriteBehind>();
}

Status WorkFile::settle() {
  if (!behind_ || in_flight_ == 0) return {};
  WriteBehind& behind = *behind_;
  {
    std::unique_lock lock(behind.mutex);
    while (behind.busy) behind.changed.wait_for(lock, WriteBehind::kWaitSlice);
  }
  // Only this thread starts writes, so nothing changes the finished one from here on.
  const std::uint64_t newly = behind.written - (behind.size - in_flight_);
  file_end_ += newly;
  in_flight_ -= newly;
  if (in_flight_ == 0) return {};
  // What failed there is tried once more here, as flush_buffer() retries its rest.
  while (in_flight_ > 0) {
    const char* rest = behind.buffer.get() + (behind.size - in_flight_);
    const ssize_t n =
        ::pwrite(fd_, rest, static_cast<std::size_t>(in_flight_), static_cast<off_t>(file_end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      behind.written = behind.size - static_cast<std::size_t>(in_flight_);
      return ConverterError::io_errno(work_path_, err);
    }
    file_end_ += static_cast<std::uint64_t>(n);
    in_flight_ -= static_cast<std::uint64_t>(n);
  }
  behind.written = behind.size;
  {
    // In after all. A flush that saw the failure has failed its checkpoint already;
    // later ones wait for their own bytes.
    const std::lock_guard landed(behind.landing->mutex);
    behind.landing->end = file_end_;
    behind.landing->error = 0;
  }
  behind.landing->changed.notify_all();
  return {};
}

bool WorkFile::hand_off() {
  WriteBehind& behind = *behind_;
  if (!behind.thread.joinable()) {
    auto thread =
        platform::NamedThread::spawn("mirok-write-behind", 0, [&behind] { behind.work(); });
    if (!thread) {
      behind_.reset();  // written here from now on
      return false;
    }
    behind.thread = std::move(thread).value();
  }
  const std::lock_guard lock(behind.mutex);
  std::swap(buffer_, behind.buffer);
  behind.fd = fd_;
  behind.size = buffered_;
  behind.offset = file_end_;
  behind.written = 0;
  behind.error = 0;
  behind.busy = true;
  in_flight_ = buffered_;
  buffered_ = 0;
  behind.changed.notify_all();
  return true;
}

Status WorkFile::flush_buffer() {
  if (fd_ < 0) return ConverterError::io_errno(work_path_, EBADF);
  MIROK_TRY(settle());
  const std::uint64_t begin = file_end_;
  std::size_t done = 0;
  while (done < buffered_) {
    ssize_t n =
        ::pwrite(fd_, buffer_.get() + done, buffered_ - done, static_cast<off_t>(file_end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Keep what did not reach the file at the front, so a retry continues exactly.
      std::memmove(buffer_.get(), buffer_.get() + done, buffered_ - done);
      buffered_ -= done;
      return ConverterError::io_errno(work_path_, err);
    }
    done += static_cast<std::size_t>(n);
    file_end_ += static_cast<std::uint64_t>(n);
  }
  buffered_ = 0;
  // The device starts on these bytes now, so a checkpoint's or the end's sync finds
  // little left to write.
  if (done > 0) platform::start_writeback(fd_, begin, done);
  return {};
}

Status WorkFile::write_slow(std::string_view bytes) {
  if (fd_ < 0) return ConverterError::io_errno(work_path_, EBADF);
  MIROK_TRY(settle());
  if (!behind_ || buffered_ == 0 || bytes.size() > capacity_ || !hand_off()) {
    MIROK_TRY(flush_buffer());
  }
  if (bytes.size() <= capacity_) {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
    return {};
  }
  // Larger than the whole buffer: straight to the file. file_end_ counts only what
  // arrived, so a failure leaves position() at the last byte that did.
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(file_end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(work_path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    file_end_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status WorkFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return ConverterError::io_errno(work_path_, EBADF);
  MIROK_TRY(settle());
  if (offset > position() || bytes.size() > position() - offset) {
    return ConverterError::io(work_path_,
                              IoError::custom("in-place rewrite past the end of the work file"));
  }
  // The part below file_end_ is in the file; the rest is still buffered and would
  // overwrite a pwrite when the buffer is written out, so it is patched in memory.
  if (offset < file_end_) {
    std::size_t in_file =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), file_end_ - offset));
    MIROK_TRY(write_through(offset, bytes.substr(0, in_file)));
    bytes.remove_prefix(in_file);
    offset += in_file;
  }
  if (!bytes.empty()) {
    std::memcpy(buffer_.get() + (offset - file_end_), bytes.data(), bytes.size());
  }
  return {};
}

Result<std::uint64_t> WorkFile::sync() {
  MIROK_TRY(flush_buffer());
  MIROK_TRY(platform::flush_file(fd_, work_path_));
  if (!name_synced_) {
    // A checkpoint may record this length: the file's new name has to survive a crash
    // as well as its bytes.
    std::optional<fs::path> dir = parent_of(work_path_);
    MIROK_TRY(platform::flush_directory(dir && !dir->empty() ? *dir : fs::path(".")));
    name_synced_ = true;
  }
  return file_end_;
}

Result<bool> WorkFile::is_unlinked() const {
  if (fd_ < 0) return ConverterError::io_errno(work_path_, EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ConverterError::io_errno(work_path_, errno);
  return st.st_nlink == 0;
}

Result<WorkFile> create_work_file(const fs::path& final_path, const fs::path& work_path) {
  MIROK_TRY(create_parent_dirs(final_path));
  MIROK_TRY(create_parent_dirs(work_path));
  // Never through a link: it would write outside the work area. Never O_APPEND:
  // write_at() relies on pwrite honouring its offset.
  MIROK_TRY_ASSIGN(const int fd, platform::create_no_follow(work_path, O_RDWR));
  return WorkFile(final_path, work_path, fd, 0, /*name_synced=*/false);
}

Status WriteLanding::wait_until(std::uint64_t target, const fs::path& work_path) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return end >= target || error != 0; });
  if (end >= target) return {};
  return ConverterError::io_errno(work_path, error);
}

Result<std::uint64_t> DeferredSyncs::add(WorkFile& file) {
  if (file.fd_ < 0) return ConverterError::io_errno(file.work_path_, EBADF);
  MIROK_TRY(file.settle());
  std::shared_ptr<WriteLanding> landing;
  // A full buffer is handed to the write-behind thread: the flush waits for it there,
  // not the writer here. Without that thread it is written here, as before.
  if (file.buffered_ > 0) {
    if (file.behind_ && file.hand_off()) {
      landing = file.behind_->landing;
    } else {
      MIROK_TRY(file.flush_buffer());
    }
  }
  MIROK_TRY_ASSIGN(platform::UniqueFd copy, platform::duplicate_fd(file.fd_, file.work_path_));
  files_.push_back(File{std::move(copy), file.work_path_, landing, file.position()});
  if (!file.name_synced_) {
    std::optional<fs::path> dir = parent_of(file.work_path_);
    folders_.push_back(dir && !dir->empty() ? *dir : fs::path("."));
    // Whatever checkpoint comes next waits for this flush first.
    file.name_synced_ = true;
  }
  return file.position();
}

Status DeferredSyncs::flush() {
  for (const File& file : files_) {
    if (file.landing) MIROK_TRY(file.landing->wait_until(file.landing_end, file.work_path));
    MIROK_TRY(platform::flush_file(file.fd.get(), file.work_path));
  }
  for (const fs::path& folder : folders_) MIROK_TRY(platform::flush_directory(folder));
  return {};
}

Result<std::uint64_t> sync_work_file(WorkFile& file, DeferredSyncs* deferred) {
  if (deferred != nullptr) return deferred->add(file);
  return file.sync();
}

Result<ClosedWorkFile> close_work_file(WorkFile&& file) {
  WorkFile owned(std::move(file));
  Result<std::uint64_t> synced = owned.sync();
  if (!synced) {
    owned.discard();
    return std::move(synced).error();
  }
  owned.behind_.reset();
  int fd = std::exchange(owned.fd_, -1);
  owned.buffer_.reset();
  owned.capacity_ = 0;
  if (::close(fd) != 0 && errno != EINTR) return ConverterError::io_errno(owned.work_path_, errno);
  return ClosedWorkFile{std::move(owned.final_path_), std::move(owned.work_path_), *synced};
}

Result<WorkFile> reopen_work_file_at(const fs::path& final_path, const fs::path& work_path,
                                     std::uint64_t length) {
  MIROK_TRY(create_parent_dirs(final_path));
  MIROK_TRY_ASSIGN(const int fd, platform::open_no_follow(work_path, O_RDWR));
  auto fail = [&](ConverterError error) -> Result<WorkFile> {
    ::close(fd);
    return error;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ConverterError::io_errno(work_path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(ConverterError::io(work_path, IoError::custom("not a regular file")));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // ftruncate would silently extend a shorter file with zeros.
  if (size < length) {
    return fail(
        ConverterError::resume(fmt::format("work file is shorter than checkpoint: {} ({} < {})",
                                           path_display(work_path), size, length)));
  }
  if (size != length && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return fail(ConverterError::io_errno(work_path, errno));
  }
  return WorkFile(final_path, work_path, fd, length, /*name_synced=*/true);
}

}  // namespace mirok::core
