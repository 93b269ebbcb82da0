#include "tick_pipeline/tick_source_blocks.h"

#include <algorithm>

namespace mirok::core {

namespace {

// Room a block's chunk takes at its first use: a chunk holds at most a batch of records
// of a 2 MiB block, with their field ends.
constexpr std::size_t kBlockChunkArenaBytes = 4 * 1024 * 1024;

}  // namespace

void TickBlockParser::parse(std::size_t, std::uint64_t begin, std::optional<std::uint64_t> stop,
                            const std::atomic<bool>& stopping, CsvSourceBlock& base) {
  auto& block = static_cast<TickSourceBlock&>(base);
  block.used = 0;
  // One byte past the next block's start: a record that runs over it cannot then end
  // exactly there, so a start inside a record shows as a reader that did not stop there.
  auto source =
      open_csv_source_range(input_, begin, stop ? std::optional(*stop + 1) : std::nullopt);
  if (!source) {
    block.failed = true;
    return;
  }
  BoundedCsvRecordReader reader(std::move(source).value(), kCsvBlockReadBufferBytes, delimiter_,
                                limits_.record_byte_limit);
  TickSourceBlock::Chunk* chunk = nullptr;
  auto next_chunk = [this, &block] {
    if (block.used == block.chunks.size()) block.chunks.emplace_back();
    TickSourceBlock::Chunk& fresh = block.chunks[block.used++];
    // A chunk is about a batch: sized for one from the start, not grown into it.
    fresh.arena.reserve_first_chunk(kBlockChunkArenaBytes);
    if (fresh.records.capacity() == 0) {
      fresh.records.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(limits_.records_per_batch, kMaxReservedBatchRecords)));
    }
    fresh.arena.clear();
    fresh.records.clear();
    fresh.retained_bytes = 0;
    return &fresh;
  };
  std::uint64_t row = 0;
  for (;;) {
    if (stopping.load(std::memory_order_relaxed)) {
      block.failed = true;
      break;
    }
    auto read = read_bounded_csv_record_view(reader);
    if (!read || (*read && (*read)->retained_bytes > limits_.batch_byte_limit)) {
      block.failed = true;
      break;
    }
    if (!*read) {
      // Only a reader that may read to the end of the source has reached it.
      block.last = !stop;
      break;
    }
    const std::uint64_t retained = (*read)->retained_bytes;
    // Cut as the reader in order cuts its batches.
    if (chunk == nullptr || chunk->records.size() >= limits_.records_per_batch ||
        (!chunk->records.empty() && chunk->retained_bytes + retained > limits_.batch_byte_limit)) {
      chunk = next_chunk();
    }
    const std::uint64_t next_byte = begin + reader.consumed();
    chunk->records.push_back(
        RawRecord{chunk->arena.append((*read)->record), row, next_byte, row + 1});
    chunk->retained_bytes += retained;
    ++row;
    if (stop && next_byte >= *stop) break;
  }
  block.stopped = begin + reader.consumed();
}

}  // namespace mirok::core
