// A merge record: the raw field bytes of one CSV record, owned, so that it can wait in
// a cursor or in the duplicate state while other inputs are read. Buffers are reused:
// records are swapped between their holders, never copied field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_record_reader.h"

namespace mirok::core::csv_merge {

struct MergeRecord {
  std::string bytes;                // every field's bytes back to back
  std::vector<std::uint64_t> ends;  // end offset of each field within `bytes`

  std::size_t field_count() const noexcept { return ends.size(); }
  // The record as the shared CSV byte writer takes it; valid while this record is
  // unchanged.
  CsvByteRecord view() const noexcept { return {bytes.data(), ends.data(), ends.size()}; }
  std::string_view field(std::size_t index) const noexcept {
    const std::uint64_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(bytes).substr(begin, ends[index] - begin);
  }
  // Takes the record's bytes, keeping this record's buffers for reuse.
  void assign(const CsvByteRecord& record) {
    bytes.assign(record.bytes());
    ends.assign(record.field_ends().begin(), record.field_ends().end());
  }
  void assign_fields(const std::vector<std::string>& fields) {
    bytes.clear();
    ends.clear();
    for (const std::string& f : fields) {
      bytes.append(f);
      ends.push_back(bytes.size());
    }
  }
  std::vector<std::string> fields() const {
    std::vector<std::string> out;
    out.reserve(field_count());
    for (std::size_t i = 0; i < field_count(); ++i) out.emplace_back(field(i));
    return out;
  }
  // Same number of fields and the same bytes in each.
  // The lengths, held in place, settle most unequal pairs before any buffer is read.
  friend bool operator==(const MergeRecord& a, const MergeRecord& b) noexcept {
    return a.bytes.size() == b.bytes.size() && a.ends.size() == b.ends.size() &&
           a.bytes == b.bytes && a.ends == b.ends;
  }
};

}  // namespace mirok::core::csv_merge
