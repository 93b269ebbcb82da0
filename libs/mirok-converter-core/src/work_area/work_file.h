// A work file: an output written under a name the run owns, through a large buffer,
// made durable at checkpoints with a known length and reopened at exactly that length
// after an interruption. Publishing it under its final path belongs to the run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/large_buffer.h"
#include "mirok/core/platform.h"

namespace mirok::core {

// Bytes buffered before they reach the file; allocated once per work file. Large enough
// that a write costs little per byte, small enough that the write-behind thread copies a
// buffer the writer has just filled while it is still in the processor's caches (twice
// this size made a run a sixth slower).
inline constexpr std::size_t kWorkFileBufferBytes = 4 * 1024 * 1024;

// What closing a work file leaves: both paths and the durable length.
struct ClosedWorkFile {
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t bytes = 0;
};

class WorkFile;

// How far the writes a work file hands to its write-behind thread have reached the
// file, for a device flush made on yet another thread: it may ask the device for
// those bytes only once they are in.
struct WriteLanding {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t end = 0;  // where the last write that reached the file whole ended
  int error = 0;          // the errno of one that did not

  // Waits until the bytes before `target` are in the file; an `Io` error naming
  // `work_path` when a write failed first.
  Status wait_until(std::uint64_t target, const std::filesystem::path& work_path);
};

// Device flushes a checkpoint leaves to another thread, so the writers go on appending
// while the disk catches up: for each work file a duplicate of its descriptor, taken
// once its bytes up to the recorded length were handed to the file or to its
// write-behind thread, and the folder of a name not yet durable. Holding a duplicate
// keeps a file the writer closes meanwhile reachable.
class DeferredSyncs {
 public:
  // Hands `file`'s buffer on, without waiting for a write-behind thread to write it,
  // and notes what flush() must make durable. Answers the length to record.
  Result<std::uint64_t> add(WorkFile& file);
  // Waits for each noted file's bytes to be in, then flushes every noted file and every
  // noted folder; the first failure returns with the text the file's own sync gives.
  Status flush();
  bool empty() const noexcept { return files_.empty() && folders_.empty(); }

 private:
  struct File {
    platform::UniqueFd fd;
    std::filesystem::path work_path;
    std::shared_ptr<WriteLanding> landing;  // none when everything was in at add()
    std::uint64_t landing_end = 0;
  };
  std::vector<File> files_;
  std::vector<std::filesystem::path> folders_;
};

// One output being written; owned by one writer on one thread, moved, never shared.
// Bytes are only ever appended; write_at() rewrites earlier bytes (a header) without
// moving the append position. Dropping an open work file writes out its buffer once
// more, ignoring any failure, and closes it.
class WorkFile {
 public:
  WorkFile() noexcept;  // closed; every operation fails
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&& other) noexcept;
  ~WorkFile();

  const std::filesystem::path& final_path() const noexcept { return final_path_; }
  const std::filesystem::path& work_path() const noexcept { return work_path_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // The logical length: bytes in the file plus bytes still buffered or being written.
  // After sync() it is the durable length; the next appended byte lands at this offset.
  std::uint64_t position() const noexcept { return file_end_ + in_flight_ + buffered_; }
  // Bytes already handed to the file: a reader of the file may read up to here.
  std::uint64_t file_length() const noexcept { return file_end_; }

  // Appends `bytes`. Failures are `Io` errors naming the work path; the bytes not yet
  // written stay buffered, so position() keeps counting them.
  Status write(std::string_view bytes) {
    if (bytes.size() <= capacity_ - buffered_) {
      if (!bytes.empty()) std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return {};
    }
    return write_slow(bytes);
  }
  Status write(const void* data, std::size_t size) {
    return write(std::string_view(static_cast<const char*>(data), size));
  }

  // Rewrites bytes at `offset` in place (offset + size must not pass position()); the
  // append position does not move. Bytes still in the buffer are patched there.
  Status write_at(std::uint64_t offset, std::string_view bytes);

  // Hands the buffered bytes to the file without flushing the device.
  Status flush_buffer();

  // From now on a full buffer is written out on a thread of its own while the writer
  // fills a second one, so the kernel's copy of a large output's bytes is not the
  // writer's. Every other operation first waits for that write; a failed one is
  // reported by the next operation and its bytes stay counted, as a failed
  // flush_buffer() leaves them. Without a thread the file is written as before.
  void write_behind();

  // Writes out the buffer, flushes the file to the storage device and returns the
  // durable length. The first sync after creation also makes the new name durable.
  Result<std::uint64_t> sync();

  // True when the file has no name left (its work area was deleted while open):
  // writing on would produce bytes nobody can publish.
  Result<bool> is_unlinked() const;

  friend Result<WorkFile> create_work_file(const std::filesystem::path& final_path,
                                           const std::filesystem::path& work_path);
  friend Result<WorkFile> reopen_work_file_at(const std::filesystem::path& final_path,
                                              const std::filesystem::path& work_path,
                                              std::uint64_t length);
  friend Result<ClosedWorkFile> close_work_file(WorkFile&& file);
  friend class DeferredSyncs;

 private:
  WorkFile(std::filesystem::path final_path, std::filesystem::path work_path, int fd,
           std::uint64_t length, bool name_synced);
  Status write_slow(std::string_view bytes);
  Status write_through(std::uint64_t offset, std::string_view bytes);
  struct WriteBehind;
  // Waits for the write on the other thread and writes here what it left unwritten.
  Status settle();
  // Gives the buffer to the other thread; false when there is none to take it.
  bool hand_off();
  // Drops the file without reporting: one more attempt at the buffer, then close.
  void discard() noexcept;

  std::filesystem::path final_path_;
  std::filesystem::path work_path_;
  int fd_ = -1;
  LargeBuffer<char> buffer_;
  std::size_t capacity_ = 0;  // 0 when closed, so the inline path never touches buffer_
  std::size_t buffered_ = 0;
  std::uint64_t file_end_ = 0;   // bytes handed to the file; in-flight, then buffered follow
  std::uint64_t in_flight_ = 0;  // bytes at file_end_ the other thread is writing
  std::unique_ptr<WriteBehind> behind_;
  bool name_synced_ = true;  // false until the directory of a new file is flushed
};

// Creates both paths' missing parent directories and the work file, emptying an
// existing file of that name. `Argument` "path has no parent: {}" for a path without a
// parent, otherwise `Io` naming the directory or the work path.
Result<WorkFile> create_work_file(const std::filesystem::path& final_path,
                                  const std::filesystem::path& work_path);

// Makes everything written so far durable and returns the length (`Io`, work path).
// With `deferred`, only hands the buffer to the file and leaves the device flush to
// `deferred` (see DeferredSyncs).
Result<std::uint64_t> sync_work_file(WorkFile& file, DeferredSyncs* deferred = nullptr);

// Syncs and closes; on failure the file is closed as well and the sync's error returned.
Result<ClosedWorkFile> close_work_file(WorkFile&& file);

// Reopens an existing work file cut to `length` bytes, positioned at its end. A file
// shorter than `length` is refused and left unchanged: `Resume` "work file is shorter
// than checkpoint: {} ({} < {})". The final path's directory is created; the work
// file's is not (the file must exist).
Result<WorkFile> reopen_work_file_at(const std::filesystem::path& final_path,
                                     const std::filesystem::path& work_path, std::uint64_t length);

}  // namespace mirok::core
