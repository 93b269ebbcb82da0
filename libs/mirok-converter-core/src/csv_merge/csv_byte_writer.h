// The merge's CSV writer over byte records: fields written as the reader delivered
// them, quoted only when they hold the delimiter, a double quote, CR or LF (inner
// quotes doubled), each record ended by CR LF, through a small buffer in front of the
// work file.
#pragma once

#include <cstddef>
#include <string>

#include "csv_merge/merge_record.h"
#include "mirok/core/error.h"
#include "mirok/core/work_file.h"

namespace mirok::core::csv_merge {

inline constexpr std::size_t kCsvByteWriterBufferBytes = 8192;

class CsvByteWriter {
 public:
  CsvByteWriter(char delimiter, WorkFile& sink);

  // `Csv` with the work file's error text when the buffer cannot be handed on.
  Status write_record(const MergeRecord& record);
  // Hands the buffered bytes to the work file (`Io`, work path).
  Status flush();

 private:
  Status drain();
  void append_field(std::string_view field);

  char delimiter_;
  WorkFile& sink_;
  std::string buffer_;
  bool needs_quote_[256] = {};
};

}  // namespace mirok::core::csv_merge
