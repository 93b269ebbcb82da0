// Reads one merge input ahead on two threads of its own: one reads the raw records, the
// other advances its own copy of the cursor over them (the same checks, in the same
// order) and hands the checked records over in batches; the merge thread replays them
// onto its cursor. The inputs are read and checked in parallel while the merge itself
// stays on one thread. A batch holds its
// records back to back in a few buffers, each also rendered as the merged output writes
// it, so that the merge thread copies and compares lines instead of moving records
// between threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "csv/csv_byte_writer.h"
#include "csv_merge/merge_cursor.h"
#include "mirok/core/platform.h"

namespace mirok::core::csv_merge {

inline constexpr std::size_t kReadAheadBatchRecords = 4096;
// A batch ends early once its lines pass this size, so that long records cannot grow it
// without bound.
inline constexpr std::size_t kReadAheadBatchLineBytes = 1024 * 1024;
inline constexpr std::size_t kReadAheadBatches = 4;

class MergeReadAhead {
 public:
  // Takes over `cursor`'s reader; `cursor` keeps its held record and counters and is
  // then advanced only through next(). `profile` must outlive the result. Fails only
  // when the thread cannot be started.
  static Result<std::unique_ptr<MergeReadAhead>> start(CsvMergeCursor& cursor,
                                                       const CsvProfile& profile);
  ~MergeReadAhead();
  MergeReadAhead(const MergeReadAhead&) = delete;
  MergeReadAhead& operator=(const MergeReadAhead&) = delete;

  // advance_csv_merge_cursor's result and effect on `cursor`, record for record.
  Result<bool> next(CsvMergeCursor& cursor);

 private:
  struct Item {
    std::int64_t epochMillis = 0;
    std::uint64_t recordsRead = 0;
    std::uint64_t consumed = 0;
    std::size_t bytesBegin = 0;  // the fields in `bytes`
    std::size_t endsBegin = 0;   // their ends (relative to the record) in `ends`
    std::size_t fieldCount = 0;
    std::size_t lineBegin = 0;  // the rendered record in `lines`
    std::size_t lineEnd = 0;
  };
  struct Batch {
    std::vector<Item> items;
    std::string bytes;
    std::vector<std::uint64_t> ends;
    std::string lines;
    std::optional<ConverterError> error;  // after the items
    bool end = false;                     // after the items
    std::uint64_t end_consumed = 0;
  };

  // Raw records as the reading thread hands them to the checking one.
  struct RawBatch {
    struct Record {
      std::size_t bytesBegin = 0;
      std::size_t endsBegin = 0;
      std::size_t fieldCount = 0;
      std::uint64_t consumed = 0;
    };
    std::vector<Record> records;
    std::string bytes;
    std::vector<std::uint64_t> ends;
    std::optional<ConverterError> error;  // after the records
    bool end = false;                     // after the records
    std::uint64_t end_consumed = 0;
  };

  MergeReadAhead(CsvMergeCursor& cursor, const CsvProfile& profile);
  void read_raw();
  void produce();

  CsvMergeCursor raw_;     // the reading thread's: its reader and byte count
  CsvMergeCursor source_;  // the checking thread's: the counters and timestamps
  const CsvProfile& profile_;
  CsvByteWriter writer_;
  bool widened_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> ready_;
  std::vector<std::unique_ptr<Batch>> free_;
  std::deque<std::unique_ptr<RawBatch>> raw_ready_;
  std::vector<std::unique_ptr<RawBatch>> raw_free_;
  bool stop_ = false;
  std::unique_ptr<Batch> current_;  // the merge thread's batch
  std::size_t position_ = 0;
  platform::NamedThread reading_thread_;
  platform::NamedThread thread_;
};

}  // namespace mirok::core::csv_merge
