#include "csv/csv_source_blocks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace mirok::core {
namespace {

// A block starts after the first LF this far past its stride point at most; a source
// without one there is read in order from that block on.
constexpr std::uint64_t kBlockStartSearchBytes = 1024 * 1024;
constexpr std::size_t kBlockStartSearchChunk = 64 * 1024;
constexpr unsigned kMaxBlockReaders = 4;
// Waits are sliced so that a stop or a helper that went away is noticed promptly.
constexpr std::chrono::milliseconds kBlockWaitSlice{100};

// The file's bytes before a given end: a stretch of the source read on its own.
class StretchByteSource final : public CsvByteSource {
 public:
  StretchByteSource(std::unique_ptr<FileByteSource> file, std::uint64_t length)
      : file_(std::move(file)), left_(length) {}

  CsvSourceRead read(char* dest, std::size_t capacity) override {
    if (left_ == 0) return {0, 0};
    const CsvSourceRead got =
        file_->read(dest, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)));
    left_ -= got.bytes;
    return got;
  }

 private:
  std::unique_ptr<FileByteSource> file_;
  std::uint64_t left_;
};

}  // namespace

Result<std::unique_ptr<CsvByteSource>> open_csv_source_range(const std::filesystem::path& input,
                                                             std::uint64_t offset,
                                                             std::optional<std::uint64_t> end) {
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> file, FileByteSource::open(input, offset));
  if (!end) return std::unique_ptr<CsvByteSource>(std::move(file));
  return std::unique_ptr<CsvByteSource>(
      std::make_unique<StretchByteSource>(std::move(file), *end - std::min(*end, offset)));
}

CsvSourceBlocks::CsvSourceBlocks(std::filesystem::path input, std::uint64_t start,
                                 std::uint64_t size, std::uint64_t block_bytes, unsigned readers,
                                 CsvSourceBlockParser& parser)
    : input_(std::move(input)),
      parser_(parser),
      start_(start),
      size_(size),
      block_bytes_(std::max<std::uint64_t>(block_bytes, 1)),
      position_(start) {
  if (readers == 0)
    readers = std::min(kMaxBlockReaders, std::max(1u, platform::processor_count() - 1));
  if (size_ - std::min(size_, start_) <= block_bytes_) {
    stopped_ = true;
    return;
  }
  slots_.resize(readers + 2);
  for (unsigned i = 0; i < readers; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    auto thread = platform::NamedThread::spawn(
        "mirok-csv-block", 0, [this] { work(); },
        // A helper that fails outright may take a claimed block with it: the caller
        // then reads the rest in order.
        [this](std::string) {
          const std::lock_guard lock(mutex_);
          --running_;
          helper_failed_ = true;
          changed_.notify_all();
        });
    if (thread) {
      threads_.push_back(std::move(thread).value());
    } else {
      const std::lock_guard lock(mutex_);
      --running_;
    }
  }
  if (threads_.empty()) stopped_ = true;
}

CsvSourceBlocks::~CsvSourceBlocks() { stop(); }

void CsvSourceBlocks::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    stop_flag_.store(true);
    changed_.notify_all();
  }
  for (platform::NamedThread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  stopped_ = true;
}

// Block 0 starts at the caller's position; block i after the first LF at or past its
// stride point. None: the source ends before it.
std::optional<std::uint64_t> CsvSourceBlocks::block_start(std::size_t index) const {
  if (index == 0) return start_;
  const std::uint64_t stride = start_ + index * block_bytes_;
  if (stride >= size_) return std::nullopt;
  auto file = FileByteSource::open(input_, stride);
  if (!file) return stride;
  std::unique_ptr<char[]> chunk(new char[kBlockStartSearchChunk]);
  for (std::uint64_t searched = 0; searched < kBlockStartSearchBytes;) {
    const CsvSourceRead got = (*file)->read(chunk.get(), kBlockStartSearchChunk);
    if (got.os_error != 0 || got.bytes == 0) break;
    if (const void* lf = std::memchr(chunk.get(), '\n', got.bytes)) {
      const std::uint64_t start =
          stride + searched + (static_cast<const char*>(lf) - chunk.get()) + 1;
      if (start >= size_) return std::nullopt;
      return start;
    }
    searched += got.bytes;
  }
  // No line end near the stride point: a start there cannot be trusted, which makes the
  // caller read on in order.
  return stride;
}

void CsvSourceBlocks::work() {
  for (;;) {
    std::size_t index = 0;
    std::unique_ptr<CsvSourceBlock> block;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stop_ || (block_count_ && claimed_ >= *block_count_)) {
          --running_;
          changed_.notify_all();
          return;
        }
        if (claimed_ < taken_ + slots_.size()) break;
        changed_.wait_for(lock, kBlockWaitSlice);
      }
      index = claimed_++;
      if (!spares_.empty()) {
        block = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    const std::optional<std::uint64_t> begin = block_start(index);
    if (!begin) {
      const std::lock_guard lock(mutex_);
      block_count_ = std::min(block_count_.value_or(index), index);
      changed_.notify_all();
      continue;
    }
    if (!block) block = parser_.new_block();
    block->begin = *begin;
    block->end = block_start(index + 1);
    block->stopped = *begin;
    block->failed = false;
    block->last = false;
    parser_.parse(index, *begin, block->end, stop_flag_, *block);
    const std::lock_guard lock(mutex_);
    slots_[index % slots_.size()] = std::move(block);
    changed_.notify_all();
  }
}

std::unique_ptr<CsvSourceBlock> CsvSourceBlocks::next(std::unique_ptr<CsvSourceBlock> done) {
  if (stopped_) return nullptr;
  std::unique_ptr<CsvSourceBlock> block;
  {
    std::unique_lock lock(mutex_);
    if (done) spares_.push_back(std::move(done));
    std::unique_ptr<CsvSourceBlock>& slot = slots_[taken_ % slots_.size()];
    while (!slot && running_ > 0 && !helper_failed_) changed_.wait_for(lock, kBlockWaitSlice);
    if (slot) {
      block = std::move(slot);
      ++taken_;
      changed_.notify_all();
    }
  }
  // Every block must start where the one before it stopped, and end where the next one
  // starts or at the end of the source. Only the first one, read from the caller's own
  // position, may end in an error: the caller's in its place.
  const bool trusted = block && block->begin == position_ &&
                       (block->failed ? taken_ == 1 : block->last || block->end == block->stopped);
  if (!trusted) {
    stop();
    return nullptr;
  }
  position_ = block->stopped;
  if (block->failed || block->last) stop();
  return block;
}

}  // namespace mirok::core
