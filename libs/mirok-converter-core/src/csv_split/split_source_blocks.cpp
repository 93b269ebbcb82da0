#include "csv_split/split_source_blocks.h"

#include <algorithm>
#include <utility>

namespace mirok::core {
namespace {

// Records per block when the source is read in order.
constexpr std::size_t kInOrderRecords = 4096;

}  // namespace

SplitSourceBlocks::SplitSourceBlocks(SplitSourceReader reader, char delimiter,
                                     std::uint64_t block_bytes, unsigned readers)
    : first_(std::make_unique<SplitSourceReader>(std::move(reader))),
      writer_(delimiter, first_->line_terminator()),
      start_byte_(first_->next_input_byte()),
      start_records_(first_->records_read()),
      start_previous_(first_->previous_timestamp()),
      block_bytes_(std::max<std::uint64_t>(block_bytes, 1)),
      records_read_(start_records_),
      previous_(start_previous_) {
  auto made = first_->continue_at(start_byte_, std::nullopt, start_records_, start_previous_);
  // A source whose copy cannot be opened is read in order.
  if (!made) {
    in_order_ = std::move(first_);
    return;
  }
  template_ = std::make_unique<SplitSourceReader>(std::move(made).value());
  blocks_ = std::make_unique<CsvSourceBlocks>(template_->input(), start_byte_,
                                              first_->source_size(), block_bytes_, readers,
                                              static_cast<CsvSourceBlockParser&>(*this));
  if (!blocks_->running()) in_order_ = std::move(first_);
}

SplitSourceBlocks::~SplitSourceBlocks() {
  if (blocks_) blocks_->stop();
}

void SplitSourceBlocks::fill(SplitSourceReader& reader, std::optional<std::uint64_t> stop,
                             const std::atomic<bool>& stopping, Parsed& parsed) const {
  SourceBlock& block = parsed.block;
  block.bytes.reserve(block_bytes_ + block_bytes_ / 8);
  block.records.reserve(block_bytes_ / 32);
  for (;;) {
    if (stopping.load(std::memory_order_relaxed)) break;
    auto next = reader.next();
    if (!next) {
      block.error = std::move(next).error();
      parsed.failed = true;
      break;
    }
    if (!*next) {
      // Only a reader that may read to the end of the source has reached it.
      block.last = !stop;
      parsed.last = block.last;
      break;
    }
    writer_.append_record(block.bytes, (*next)->record);
    block.records.push_back(
        {(*next)->timestamp, (*next)->row, reader.next_input_byte(), block.bytes.size()});
    if (stop && reader.next_input_byte() >= *stop) break;
  }
  parsed.stopped = reader.next_input_byte();
}

void SplitSourceBlocks::parse(std::size_t index, std::uint64_t begin,
                              std::optional<std::uint64_t> stop, const std::atomic<bool>& stopping,
                              CsvSourceBlock& block) {
  auto& parsed = static_cast<Parsed&>(block);
  parsed.block.clear();
  if (index == 0) {
    fill(*first_, stop, stopping, parsed);
    return;
  }
  // One byte past the next block's start: a record that runs over it cannot then end
  // exactly there, so a start inside a record shows as a reader that did not stop there.
  auto reader = template_->continue_at(begin, stop ? std::optional(*stop + 1) : std::nullopt, 0,
                                       std::nullopt, kCsvBlockReadBufferBytes);
  if (!reader) {
    parsed.block.error = std::move(reader).error();
    parsed.failed = true;
    return;
  }
  fill(*reader, stop, stopping, parsed);
}

Status SplitSourceBlocks::next(SourceBlock& out) {
  if (in_order_) return next_in_order(out);
  // The caller is done with the block it had: its storage goes back with the one held.
  if (held_) std::swap(static_cast<Parsed&>(*held_).block, out);
  const std::uint64_t position = blocks_->position();
  const bool first = !held_;
  std::unique_ptr<CsvSourceBlock> taken = blocks_->next(std::move(held_));
  auto* parsed = static_cast<Parsed*>(taken.get());
  // Later blocks must also keep the time order across their seam.
  const bool trusted = parsed && (first || parsed->block.records.empty() || !previous_ ||
                                  parsed->block.records.front().timestamp >= *previous_);
  if (!trusted) {
    blocks_->stop();
    MIROK_TRY_ASSIGN(SplitSourceReader reader,
                     template_->continue_at(position, std::nullopt, records_read_, previous_));
    in_order_ = std::make_unique<SplitSourceReader>(std::move(reader));
    first_.reset();
    return next_in_order(out);
  }
  SourceBlock& block = parsed->block;
  if (!first) {
    for (SourceBlockRecord& record : block.records) record.row += records_read_;
  }
  if (!block.records.empty()) {
    records_read_ = block.records.back().row - 1;
    previous_ = block.records.back().timestamp;
  }
  std::swap(block, out);
  held_ = std::move(taken);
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
