// The record that ends at an input offset a checkpoint recorded. A resume re-reads it
// before it believes the offset: a checkpoint that passes its digest may still name a
// byte its run never stopped at, and reading on from there would blame the input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "mirok/core/csv_record_reader.h"
#include "mirok/core/result.h"

namespace mirok::core {

struct RecordBeforeOffset {
  std::filesystem::path input;
  std::uint64_t data_start = 0;  // the first byte after the header
  std::uint64_t offset = 0;      // the byte after the record sought
  char delimiter = ',';
  // The fewest and the most bytes the record can span: only that stretch before the
  // offset is read, so a resume never reads its input again from the start.
  std::uint64_t shortest = 1;
  std::uint64_t longest = 0;
  // The most line starts tried, nearest first: a record spans one line, or a few when a
  // quoted field holds line breaks, so the first candidates decide.
  std::uint64_t line_starts = 64;
  // At the input's end the reader takes blank lines after the last record with it.
  bool blank_tail = false;
};

// Where the record that ends at `where.offset` and satisfies `is_sought` begins; none
// when no candidate line start gives such a record. `Io` when the input cannot be read.
Result<std::optional<std::uint64_t>> find_record_before_offset(
    const RecordBeforeOffset& where, const std::function<bool(const CsvByteRecord&)>& is_sought);

}  // namespace mirok::core
