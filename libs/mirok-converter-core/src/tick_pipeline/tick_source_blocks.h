// The tick pipeline's input read in blocks side by side (csv/csv_source_blocks.h): each block
// already cut into raw batches by the pipeline's record and byte limits, with rows
// counted from the block's start. The reader thread numbers the rows and the batches in
// input order. A block with any error is never used: that stretch is read again in order
// by one reader, which gives the error as a single pass does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "csv/csv_source_blocks.h"
#include "tick_pipeline/tick_pipeline.h"

namespace mirok::core {

struct TickSourceBlock final : CsvSourceBlock {
  // One raw batch's records; `source_row` and `next_row` count from 0 in the block.
  struct Chunk {
    CsvRecordArena arena;
    LargeVector<RawRecord> records;
    std::uint64_t retained_bytes = 0;
  };
  std::vector<Chunk> chunks;  // storage kept for later blocks; the first `used` hold records
  std::size_t used = 0;
};

class TickBlockParser final : public CsvSourceBlockParser {
 public:
  TickBlockParser(std::filesystem::path input, char delimiter, const TickPipelineLimits& limits)
      : input_(std::move(input)), delimiter_(delimiter), limits_(limits) {}

  std::unique_ptr<CsvSourceBlock> new_block() override {
    return std::make_unique<TickSourceBlock>();
  }
  void parse(std::size_t index, std::uint64_t begin, std::optional<std::uint64_t> stop,
             const std::atomic<bool>& stopping, CsvSourceBlock& block) override;

 private:
  std::filesystem::path input_;
  char delimiter_;
  TickPipelineLimits limits_;
};

}  // namespace mirok::core
