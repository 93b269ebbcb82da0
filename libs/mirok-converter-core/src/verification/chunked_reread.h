// What the re-reads of large outputs share when they check a file in chunks side by side:
// the size from which a file is cut, the workers that check the chunks, and the loop that
// fills chunks in file order, has them checked and joins them in that same order. A
// chunked re-read only ever gives a result that the sequential one would give exactly;
// everywhere else it gives way to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/error.h"
#include "mirok/core/platform.h"

namespace mirok::core {

// A file this large is cut into chunks; below it the threads would cost more than they save.
inline constexpr std::uint64_t kChunkedRereadMinBytes = 32 * 1024 * 1024;

// How a large file is cut for checking side by side.
struct RereadChunking {
  std::size_t chunk_bytes = 4 * 1024 * 1024;  // each format cuts whole records within
  std::size_t threads = 8;
};

// The record number of the progress report after the one at `n`, saturating.
std::uint64_t next_progress_point(std::uint64_t n, std::uint64_t interval);

// Reads up to `want` bytes at `offset`; fewer only at the end of the file. Nothing on a
// read error.
std::optional<std::size_t> read_up_to(int fd, std::uint64_t offset, void* out, std::size_t want);

// Workers that check the chunks handed to them, each chunk once. A chunk has `clean`
// (cleared when the check throws: the sequential re-read meets the same record and
// decides) and `checked`, which only these workers and their waiters touch.
template <class Chunk>
class ChunkCheckers {
 public:
  ChunkCheckers(std::string_view thread_prefix, std::function<void(Chunk&)> check)
      : thread_prefix_(thread_prefix), check_(std::move(check)) {}
  ChunkCheckers(const ChunkCheckers&) = delete;
  ChunkCheckers& operator=(const ChunkCheckers&) = delete;
  ~ChunkCheckers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (platform::NamedThread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // False when not even one worker could start.
  bool start(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto thread = platform::NamedThread::spawn(fmt::format("{}{}", thread_prefix_, i), 0,
                                                 [this] { work(); });
      if (!thread.ok()) break;
      threads_.push_back(std::move(thread).value());
    }
    return !threads_.empty();
  }

  void post(Chunk& chunk) {
    {
      std::lock_guard lock(mutex_);
      chunk.checked = false;
      queue_.push_back(&chunk);
    }
    work_.notify_one();
  }

  void wait_checked(const Chunk& chunk) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return chunk.checked; });
  }

 private:
  void work() {
    for (;;) {
      Chunk* chunk = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        chunk = queue_.front();
        queue_.pop_front();
      }
      try {
        check_(*chunk);
      } catch (...) {
        chunk->clean = false;
      }
      {
        std::lock_guard lock(mutex_);
        chunk->checked = true;
      }
      done_.notify_all();
    }
  }

  const std::string thread_prefix_;
  const std::function<void(Chunk&)> check_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Chunk*> queue_;
  bool stop_ = false;
  std::vector<platform::NamedThread> threads_;
};

// What filling a chunk gave: a chunk with more to follow, the last chunk, nothing more
// to check, or a failure that leaves the file unproven.
enum class ChunkFill { More, Last, None, Failed };

// Fills the chunks in file order with `fill(Chunk&) -> ChunkFill`, has each checked by
// `checkers` and joins them in the same order with `join(const Chunk&) -> bool`, which
// answers whether the file is still proven. Every chunk is in use by at most one of
// them at a time. Answers whether the whole file was proven. The chunks must outlive
// the checkers. Errors: Cancelled.
template <class Chunk, class Fill, class Join>
Result<bool> check_chunks_in_order(std::span<Chunk> chunks, ChunkCheckers<Chunk>& checkers,
                                   const std::atomic<bool>* cancel, Fill&& fill, Join&& join) {
  std::deque<Chunk*> in_flight;
  std::vector<Chunk*> idle;
  for (Chunk& chunk : chunks) idle.push_back(&chunk);
  bool reading = true;
  bool proven = true;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return ConverterError::cancelled();
    }
    if (proven && reading && !idle.empty()) {
      Chunk& chunk = *idle.back();
      idle.pop_back();
      const ChunkFill filled = fill(chunk);
      if (filled == ChunkFill::More || filled == ChunkFill::Last) {
        checkers.post(chunk);
        in_flight.push_back(&chunk);
      } else {
        idle.push_back(&chunk);
      }
      proven = filled != ChunkFill::Failed;
      reading = filled == ChunkFill::More;
      continue;
    }
    if (in_flight.empty()) break;
    Chunk& oldest = *in_flight.front();
    in_flight.pop_front();
    checkers.wait_checked(oldest);
    proven = proven && join(oldest);
    idle.push_back(&oldest);
  }
  return proven;
}

}  // namespace mirok::core
