#include "csv_split/source_blocks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace mirok::core {
namespace {

// A block reader's read buffer: a block is read in a few reads.
constexpr std::size_t kBlockReadBufferBytes = 256 * 1024;
// A block starts after the first LF this far past its stride point at most; a source
// without one there is read in order from that block on.
constexpr std::uint64_t kBlockStartSearchBytes = 1024 * 1024;
constexpr std::size_t kBlockStartSearchChunk = 64 * 1024;
constexpr unsigned kMaxBlockReaders = 4;
// Records per block when the source is read in order.
constexpr std::size_t kInOrderRecords = 4096;
// Waits are sliced so that a stop or a helper that went away is noticed promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

SplitSourceBlocks::SplitSourceBlocks(SplitSourceReader reader, char delimiter,
                                     std::uint64_t block_bytes, unsigned readers)
    : first_(std::make_unique<SplitSourceReader>(std::move(reader))),
      writer_(delimiter, first_->line_terminator()),
      start_byte_(first_->next_input_byte()),
      start_records_(first_->records_read()),
      start_previous_(first_->previous_timestamp()),
      size_(first_->source_size()),
      block_bytes_(std::max<std::uint64_t>(block_bytes, 1)),
      records_read_(start_records_),
      previous_(start_previous_),
      position_(start_byte_) {
  auto made = first_->continue_at(start_byte_, std::nullopt, start_records_, start_previous_);
  if (readers == 0)
    readers = std::min(kMaxBlockReaders, std::max(1u, platform::processor_count() - 1));
  // A source of one block, or one whose copy cannot be opened, is read in order.
  if (!made || size_ - std::min(size_, start_byte_) <= block_bytes_) {
    in_order_ = std::move(first_);
    template_ = made ? std::make_unique<SplitSourceReader>(std::move(made).value()) : nullptr;
    return;
  }
  template_ = std::make_unique<SplitSourceReader>(std::move(made).value());
  slots_.resize(readers + 2);
  for (unsigned i = 0; i < readers; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    auto thread = platform::NamedThread::spawn(
        "mirok-split-block", 0, [this] { work(); },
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
  if (threads_.empty()) in_order_ = std::move(first_);
}

SplitSourceBlocks::~SplitSourceBlocks() { stop_helpers(); }

void SplitSourceBlocks::stop_helpers() {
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
}

// Block 0 starts at the handed-over reader's position; block i after the first LF at
// or past its stride point. None: the source ends before it.
std::optional<std::uint64_t> SplitSourceBlocks::block_start(std::size_t index) const {
  if (index == 0) return start_byte_;
  const std::uint64_t stride = start_byte_ + index * block_bytes_;
  if (stride >= size_) return std::nullopt;
  auto file = FileByteSource::open(template_->input(), stride);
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

void SplitSourceBlocks::fill(SplitSourceReader& reader, std::optional<std::uint64_t> stop,
                             Parsed& parsed) const {
  SourceBlock& block = parsed.block;
  block.bytes.reserve(block_bytes_ + block_bytes_ / 8);
  block.records.reserve(block_bytes_ / 32);
  for (;;) {
    if (stop_flag_.load(std::memory_order_relaxed)) break;
    auto next = reader.next();
    if (!next) {
      block.error = std::move(next).error();
      break;
    }
    if (!*next) {
      // Only a reader that may read to the end of the source has reached it.
      block.last = !stop;
      break;
    }
    writer_.append_record(block.bytes, (*next)->record);
    block.records.push_back(
        {(*next)->timestamp, (*next)->row, reader.next_input_byte(), block.bytes.size()});
    if (stop && reader.next_input_byte() >= *stop) break;
  }
  parsed.stopped = reader.next_input_byte();
}

SourceBlock SplitSourceBlocks::spare_block() {
  const std::lock_guard lock(mutex_);
  if (spares_.empty()) return SourceBlock{};
  SourceBlock block = std::move(spares_.back());
  spares_.pop_back();
  return block;
}

SplitSourceBlocks::Parsed SplitSourceBlocks::parse_block(std::size_t index) {
  Parsed parsed;
  parsed.block = spare_block();
  parsed.block.clear();
  parsed.begin = *block_start(index);
  const std::optional<std::uint64_t> stop = block_start(index + 1);
  if (index == 0) {
    fill(*first_, stop, parsed);
    return parsed;
  }
  // One byte past the next block's start: a record that runs over it cannot then end
  // exactly there, so a start inside a record shows as a reader that did not stop there.
  auto reader = template_->continue_at(parsed.begin, stop ? std::optional(*stop + 1) : std::nullopt,
                                       0, std::nullopt, kBlockReadBufferBytes);
  if (!reader) {
    parsed.block.error = std::move(reader).error();
    parsed.stopped = parsed.begin;
    return parsed;
  }
  fill(*reader, stop, parsed);
  return parsed;
}

void SplitSourceBlocks::work() {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stop_ || (block_count_ && claimed_ >= *block_count_)) {
          --running_;
          changed_.notify_all();
          return;
        }
        if (claimed_ < taken_ + slots_.size()) break;
        changed_.wait_for(lock, kWaitSlice);
      }
      index = claimed_++;
    }
    if (index > 0 && !block_start(index)) {
      const std::lock_guard lock(mutex_);
      block_count_ = std::min(block_count_.value_or(index), index);
      changed_.notify_all();
      continue;
    }
    Parsed parsed = parse_block(index);
    const std::lock_guard lock(mutex_);
    slots_[index % slots_.size()] = std::move(parsed);
    changed_.notify_all();
  }
}

Status SplitSourceBlocks::next(SourceBlock& out) {
  if (in_order_) return next_in_order(out);
  std::optional<Parsed> parsed;
  {
    std::unique_lock lock(mutex_);
    std::optional<Parsed>& slot = slots_[taken_ % slots_.size()];
    while (!slot && running_ > 0 && !helper_failed_) changed_.wait_for(lock, kWaitSlice);
    if (slot) {
      parsed = std::move(slot);
      slot.reset();
      ++taken_;
      changed_.notify_all();
    }
    // The caller is done with the block it had.
    if (out.bytes.capacity() > 0) spares_.push_back(std::move(out));
    out = SourceBlock{};
  }
  // The first block is the handed-over reader's own reading; every later one must
  // start where the one before it stopped, read cleanly and keep the time order.
  const bool trusted =
      parsed && (taken_ == 1 || (parsed->begin == position_ && !parsed->block.error &&
                                 (parsed->block.records.empty() || !previous_ ||
                                  parsed->block.records.front().timestamp >= *previous_)));
  if (!trusted) {
    stop_helpers();
    MIROK_TRY_ASSIGN(SplitSourceReader reader,
                     template_->continue_at(position_, std::nullopt, records_read_, previous_));
    in_order_ = std::make_unique<SplitSourceReader>(std::move(reader));
    first_.reset();
    return next_in_order(out);
  }
  SourceBlock& block = parsed->block;
  if (taken_ > 1) {
    for (SourceBlockRecord& record : block.records) record.row += records_read_;
  }
  if (!block.records.empty()) {
    records_read_ = block.records.back().row - 1;
    previous_ = block.records.back().timestamp;
  }
  position_ = parsed->stopped;
  if (block.error || block.last) stop_helpers();
  out = std::move(block);
  return {};
}

Status SplitSourceBlocks::next_in_order(SourceBlock& block) {
  block.clear();
  block.records.reserve(kInOrderRecords);
  while (block.records.size() < kInOrderRecords) {
    auto next = in_order_->next();
    if (!next) {
      block.error = std::move(next).error();
      break;
    }
    if (!*next) {
      block.last = true;
      break;
    }
    writer_.append_record(block.bytes, (*next)->record);
    block.records.push_back(
        {(*next)->timestamp, (*next)->row, in_order_->next_input_byte(), block.bytes.size()});
  }
  return {};
}

}  // namespace mirok::core
