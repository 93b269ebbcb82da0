// Reads a partition work file back as CSV records, optionally hashing every byte on a
// worker thread: shared by the output verification and the parity check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"

namespace mirok::core {

class PartitionFileReader {
 public:
  // Opens `path`, reads its first three bytes and skips them when they are a UTF-8 BOM;
  // otherwise they are parsed as data. `Io` naming the path.
  static Result<PartitionFileReader> open(const std::filesystem::path& path, char delimiter,
                                          bool hash);
  PartitionFileReader(PartitionFileReader&&) noexcept;
  PartitionFileReader& operator=(PartitionFileReader&&) noexcept;
  ~PartitionFileReader();

  bool has_bom() const noexcept { return has_bom_; }
  // Bytes parsed so far, a skipped BOM not counted.
  std::uint64_t parsed_bytes() const noexcept;
  // The next record (a view valid until the next call), none at the end. CSV failures
  // are `Csv`, read failures `Io` naming the path.
  Result<std::optional<CsvByteRecord>> next();
  // Reads what is left and answers the SHA-256 of the whole file (with hashing on).
  Result<std::string> finish_hash();

 private:
  struct State;
  explicit PartitionFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  bool has_bom_ = false;
};

// True when both records have the same number of fields with the same bytes.
bool same_fields(const CsvByteRecord& a, const CsvByteRecord& b) noexcept;

}  // namespace mirok::core
