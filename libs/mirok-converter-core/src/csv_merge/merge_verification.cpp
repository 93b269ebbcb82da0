/*
 * Proves that a merged CSV work file holds what the merge claims: the right BOM, a usable header,
 * decodable fields, times that do not go backwards, and the expected record count with first and
 * last timestamps. The records pass one by one through a hashing reader, or, when the merge is
 * still writing and no digest is wanted, worker threads check chunks of lines that are joined in
 * file order. Whatever the chunks leave unproven goes through the record-by-record check, which
 * produces the exact error. A shared follow object tells the reading side how far the file is
 * readable and whether the merge finished or stopped. The merge report is also turned into JSON
 * and back here.
 */
#include "csv_merge/merge_verification.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "csv_merge/merge_cursor.h"
#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"
#include "verification/chunked_reread.h"
#include "verification/verification_reader.h"
#include "work_area/report_file.h"

namespace mirok::core {
namespace fs = std::filesystem;

namespace csv_merge {
namespace {

constexpr std::size_t kCsvReaderBufferBytes = 256 * 1024;

// Hands the verification reader's bytes (hashed as they pass) to the CSV reader. A
// failure of the file is kept and shown to the CSV reader as EIO.
class VerifiedBytes final : public CsvByteSource {
 public:
  explicit VerifiedBytes(VerificationReader& reader) : reader_(reader) {}
  // Copies what fits and consumes just that much, so the remainder stays with the verification
  // reader for the next call. A count of 0 with error 0 tells the CSV reader that the input has
  // ended.
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    auto available = reader_.available();
    if (!available) {
      error_ = std::move(available).error().message();
      return {0, EIO};
    }
    const std::size_t n = std::min(capacity, available->size());
    if (n != 0) std::memcpy(dest, available->data(), n);
    if (Status consumed = reader_.consume(n); !consumed) {
      error_ = consumed.error().message();
      return {0, EIO};
    }
    return {n, 0};
  }
  const std::string& error() const { return error_; }

 private:
  // Held by reference: the verification reader must outlive the CSV reader that owns this source.
  VerificationReader& reader_;
  std::string error_;
};

// Formats an optional timestamp for the mismatch message, such as Some(1500) or None.
std::string optional_text(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Bytes in memory as a CSV byte source.
class MemoryBytes final : public CsvByteSource {
 public:
  explicit MemoryBytes(std::string_view bytes) : rest_(bytes) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, rest_.size());
    if (n != 0) std::memcpy(dest, rest_.data(), n);
    rest_.remove_prefix(n);
    return {n, 0};
  }

 private:
  std::string_view rest_;
};

// The work file from `offset` on, read as far as the merge has made it readable. A
// failed read is kept and shown to the CSV reader as EIO.
class FollowedFileBytes final : public CsvByteSource {
 public:
  FollowedFileBytes(const fs::path& path, int fd, std::uint64_t offset, MergeOutputFollow& follow)
      : path_(path), fd_(fd), offset_(offset), follow_(follow) {}
  // May block in readable_end until the merge publishes bytes past offset_, finishes or stops.
  // Asking for no more than the published end keeps bytes that are not yet written out of the
  // check.
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    const std::uint64_t end = follow_.readable_end(offset_);
    // Reached at the end of a finished file and also after a stop. Both look like a normal end to
    // the CSV reader, so the caller has to ask stopped() before it believes the result.
    if (end <= offset_) return {0, 0};
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, end - offset_));
    auto got = read_up_to(fd_, offset_, dest, want);
    if (!got) {
      // A failure that left errno at 0 is still reported as EIO, so the kept message describes an
      // error.
      error_ = ConverterError::io_errno(path_, errno != 0 ? errno : EIO).message();
      return {0, EIO};
    }
    offset_ += *got;
    return {*got, 0};
  }
  const std::string& error() const { return error_; }

 private:
  const fs::path& path_;
  // Borrowed: the caller keeps the descriptor open while this source reads and closes it
  // afterwards.
  int fd_;
  std::uint64_t offset_;
  MergeOutputFollow& follow_;
  std::string error_;
};

// One chunk of whole lines of the work file, checked by a worker, then joined in order.
struct MergeChunk {
  // Allocated once per slot at the full chunk size and reused. `size` covers the part to be
  // checked, which may be shorter because a partial last line is carried over to the next chunk.
  LargeBuffer<char> data;
  std::size_t size = 0;
  std::uint64_t offset = 0;  // of data[0] in the file
  // Where each record ends within the chunk, for the progress points once the count
  // before the chunk is known.
  std::vector<std::uint32_t> record_ends;
  std::optional<std::int64_t> first_time;
  std::optional<std::int64_t> last_time;
  CompiledTimestampFormat format;  // its date cache is the worker's while it checks
  bool clean = true;               // every record passes, and the time order holds within the chunk
  bool checked = false;
};

// What every chunk is checked against.
struct MergeChunkRules {
  // A reference, like the rules object the workers share: both must outlive the checkers.
  const CsvProfile& profile;
  Encoding encoding;
  char delimiter;
  std::size_t field_count;
  std::size_t timestamp_column;
};

constexpr std::size_t kChunkReaderBufferBytes = 64 * 1024;

// Checks the records of `chunk` as the record-by-record re-read would, stopping at the
// first that would fail there.
void check_merge_chunk(MergeChunk& chunk, const MergeChunkRules& rules) {
  // Slots are reused, so results of the previous fill must go first. `clean` was already set to
  // true when the slot was filled.
  chunk.record_ends.clear();
  chunk.first_time.reset();
  chunk.last_time.reset();
  // A record cannot be longer than its chunk: the reader's limit and buffers need be no
  // larger (a longer record would be read again record by record anyway).
  const std::size_t limit = std::min<std::uint64_t>(kMergeRecordByteLimit, chunk.size);
  BoundedCsvRecordReader reader(
      std::make_unique<MemoryBytes>(std::string_view(chunk.data.get(), chunk.size)),
      std::min(kChunkReaderBufferBytes, std::max<std::size_t>(chunk.size, 1)), rules.delimiter,
      limit);
  // Two buffers are needed because a decoded field may be a view into `scratch`, which decoding
  // the next field overwrites.
  std::string scratch;
  std::string timestamp_scratch;
  for (;;) {
    auto read = read_bounded_csv_record_view(reader);
    if (!read) {
      chunk.clean = false;
      return;
    }
    if (!read->has_value()) break;
    const CsvByteRecord record = (*read)->record;
    if (record.field_count() != rules.field_count) {
      chunk.clean = false;
      return;
    }
    std::string_view timestamp_text = record.field(rules.timestamp_column);
    // Once a record has a non-ASCII byte, every field is decoded, though just the timestamp is
    // used further: a bad byte in another column must fail the chunk too.
    if (ascii_prefix_length(record.bytes()) != record.bytes().size()) {
      for (std::size_t i = 0; i < record.field_count(); ++i) {
        auto text = decode_merge_field(rules.encoding, rules.profile, record.field(i), scratch);
        if (!text) {
          chunk.clean = false;
          return;
        }
        if (i == rules.timestamp_column) {
          timestamp_text = *text;
          // The decoded timestamp lies in `scratch`, so its buffer is swapped away before the next
          // field reuses it. A view that points elsewhere needs no rescue.
          if (!text->empty() && text->data() == scratch.data()) {
            timestamp_scratch.swap(scratch);
            timestamp_text = timestamp_scratch;
          }
        }
      }
    }
    // A worker does not know how many records precede its chunk, so it passes row 0. The error is
    // dropped here and found again later with the real row.
    auto millis = parse_timestamp(chunk.format, timestamp_text, 0);
    // Equal times pass, a step back does not: 1000, 1000, 999 fails at the third record.
    if (!millis || (chunk.last_time && *millis < *chunk.last_time)) {
      chunk.clean = false;
      return;
    }
    if (!chunk.first_time) chunk.first_time = *millis;
    chunk.last_time = *millis;
    // consumed() counts from the start of the chunk. The narrowing is sound because chunks are
    // used only when their size fits in 32 bits.
    chunk.record_ends.push_back(static_cast<std::uint32_t>(reader.consumed()));
  }
  // Joining moves the resume point to the end of the chunk, so bytes the reader did not consume
  // would be skipped unchecked. Such a chunk counts as unproven.
  if (reader.consumed() != chunk.size) chunk.clean = false;
}

}  // namespace

// `length` is the total readable length from the start of the file, not an increment. The lock is
// released before notifying, so woken readers do not run straight into a held mutex.
void MergeOutputFollow::publish(std::uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    length_ = length;
  }
  changed_.notify_all();
}

// Length, expectation and counters are stored under the same lock as the flag, so a thread that
// has seen finished() return true can rely on all three.
void MergeOutputFollow::finish(std::uint64_t length, const MergeVerifyExpectation& expected,
                               const MergeCounters& counters) {
  {
    std::lock_guard lock(mutex_);
    length_ = length;
    expected_ = expected;
    counters_ = counters;
    finished_ = true;
  }
  changed_.notify_all();
}

// Wakes readers that wait for more bytes; from then on readable_end gives them their own offset
// back, which they treat as the end.
void MergeOutputFollow::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

// Waits until there is something past `offset` or nothing more will come. With offset 100 and 250
// bytes published it returns 250; finished at length 100 it returns 100, meaning the end. A stop
// outranks both and returns 100 even if 250 bytes were published.
std::uint64_t MergeOutputFollow::readable_end(std::uint64_t offset) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || stopped_ || length_ > offset; });
  return stopped_ ? offset : length_;
}

bool MergeOutputFollow::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool MergeOutputFollow::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Returns the reader's digest result, or the first failure. With `follow` set, the call may begin
// while the merge is still writing, and the size, counters and expectation then come from `follow`
// instead of the arguments. `progress_every_records` is used as a divisor and must not be zero.
// Zero threads or a zero chunk size in `chunking` turns the chunk route off.
Result<std::optional<std::string>> verify_csv_merge_output(
    const fs::path& path, const CsvProfile& profile, const MergeVerifyExpectation& expected,
    bool hash_output, std::uint64_t progress_every_records, const std::atomic<bool>& cancel,
    const CsvMergeProgressFn& progress, std::chrono::steady_clock::time_point started,
    MergeCounters counters, MergeOutputFollow* follow, const MergeVerifyChunking& chunking) {
  std::uint64_t size = 0;
  // A followed file is still growing, so its size stays 0 until settle() takes the final length.
  if (!follow) {
    MIROK_TRY_ASSIGN(size, verification_file_size(path));
  }
  MIROK_TRY_ASSIGN(
      VerificationReader file,
      VerificationReader::open(path, std::nullopt, hash_output, kMergeVerifyBufferBytes));
  if (follow) {
    // The reader keeps this callback and the pointer in it, so `follow` must outlive `file`.
    file.follow([follow](std::uint64_t offset) { return follow->readable_end(offset); });
  }
  // Progress, the size and the expectation wait for the merge when it is followed.
  bool settled = follow == nullptr;
  // Does not wait: it returns false while the merge is running, and progress points reached by
  // then are skipped. The first success copies the final numbers, later calls just return true.
  // Without `follow`, `settled` starts as true and the pointer is not touched.
  auto settle = [&] {
    if (settled || !follow->finished()) return settled;
    size = follow->length();
    counters = follow->counters();
    counters.bytesRead = 0;
    counters.totalBytes = size;
    settled = true;
    return true;
  };
  MIROK_TRY_ASSIGN(const auto first_block, file.available());
  // EF BB BF is the UTF-8 byte order mark. Both a missing and an unexpected mark are errors, since
  // the profile states which one the output must have.
  const bool bom = first_block.size() >= 3 && first_block[0] == 0xEF && first_block[1] == 0xBB &&
                   first_block[2] == 0xBF;
  if (bom != profile.bom) {
    return ConverterError::verification(
        path, fmt::format("CSV merge output BOM mismatch: profile expects {}, output has {}",
                          profile.bom, bom));
  }
  // The CSV reader starts after the mark, so its byte counts are 3 short of file offsets. This
  // length is added back wherever an offset is needed.
  const std::uint64_t bom_length = bom ? 3 : 0;
  // Without this the mark would become part of the first header name and the column lookup would
  // see a different text.
  if (bom) MIROK_TRY(file.consume(3));

  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(CompiledTimestampFormat format,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  auto source = std::make_unique<VerifiedBytes>(file);
  // The CSV reader takes ownership of the source below. The object itself does not move, so this
  // reference stays good for fetching the kept error text.
  VerifiedBytes& source_ref = *source;
  // Just the first byte of the profile's delimiter counts; an empty one means a comma.
  const char delimiter = profile.delimiter.empty() ? ',' : profile.delimiter[0];
  BoundedCsvRecordReader reader(std::move(source), kCsvReaderBufferBytes, delimiter,
                                kMergeRecordByteLimit);
  // The next record of `from`, its failures as `Csv` (a failed read of the file with the
  // text `source_error` kept).
  auto read_record_from =
      [](BoundedCsvRecordReader& from,
         const std::string& source_error) -> Result<std::optional<CsvByteRecord>> {
    auto read = read_bounded_csv_record_view(from);
    if (!read) {
      // The CSV reader saw no more than EIO, so the kept text, which describes the real failure,
      // is preferred. Data errors are rewrapped with their bare message, and the rest with their
      // full text.
      if (read.error().is(ConverterError::Kind::Batch) && !source_error.empty()) {
        return ConverterError::csv(source_error);
      }
      if (auto* data = read.error().get<ConverterError::Data>()) {
        return ConverterError::csv(data->message);
      }
      return ConverterError::csv(read.error().message());
    }
    if (!read->has_value()) return std::optional<CsvByteRecord>();
    return std::optional<CsvByteRecord>((*read)->record);
  };

  MIROK_TRY_ASSIGN(const auto header, read_record_from(reader, source_ref.error()));
  if (!header) return ConverterError::csv("CSV output has no header record");
  // The field count and column positions are taken from the header before the next record is read,
  // as the record comes from a view-returning read.
  const std::size_t field_count = header->field_count();
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, *header));

  // These three run on across both routes: joined chunks advance them, and the record-by-record
  // check continues from where they stand.
  std::uint64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  // A progress report for the record that ends at file offset `end`.
  const auto report_progress = [&](std::uint64_t end) {
    // The cap keeps a report from showing more bytes read than the file has.
    counters.bytesRead = std::min(size, end);
    counters.totalBytes = size;
    progress(CsvMergeStage::Verifying, counters, &path, started);
  };
  // Checks every further record of `from`, whose consumed bytes plus the BOM's are file
  // offsets.
  const auto check_records = [&](BoundedCsvRecordReader& from,
                                 const std::string& source_error) -> Status {
    std::string scratch;
    std::string timestamp_scratch;
    for (;;) {
      MIROK_TRY_ASSIGN(const auto record, read_record_from(from, source_error));
      if (!record) return {};
      // Checked before counting, so the message uses count + 1, the number of the data record
      // without the header.
      if (record->field_count() != field_count) {
        return ConverterError::csv(
            fmt::format("found record {} with {} fields, but the header has {} fields", count + 1,
                        record->field_count(), field_count));
      }
      // Looked at for every record. Relaxed order is enough because the flag guards no other data.
      if (cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
      if (count != ~std::uint64_t{0}) ++count;
      // Rows include the header: the first data record makes count 1 and is row 2. At the largest
      // 64-bit value both stay put instead of wrapping to 0.
      const std::uint64_t row = count == ~std::uint64_t{0} ? count : count + 1;
      std::string_view timestamp_text = record->field(columns.timestamp);
      // A record all ASCII passes every field's check at once, in every profile encoding.
      const bool ascii = ascii_prefix_length(record->bytes()) == record->bytes().size();
      for (std::size_t i = 0; !ascii && i < record->field_count(); ++i) {
        auto text = decode_merge_field(encoding, profile, record->field(i), scratch);
        if (!text) {
          return ConverterError::verification(
              path, fmt::format("CSV merge output row {} encoding error: {}", row,
                                text.error().message()));
        }
        if (i == columns.timestamp) {
          timestamp_text = *text;
          // The same swap as in the chunk check: decoding a later field would overwrite the
          // timestamp text.
          if (!text->empty() && text->data() == scratch.data()) {
            timestamp_scratch.swap(scratch);
            timestamp_text = timestamp_scratch;
          }
        }
      }
      MIROK_TRY_ASSIGN(const std::int64_t millis, parse_timestamp(format, timestamp_text, row));
      // `last` may come from the last joined chunk, so the order is also checked across the change
      // of route.
      if (last && millis < *last) {
        return ConverterError::verification(
            path, fmt::format("CSV merge output time order regressed at row {}", row));
      }
      if (!first) first = millis;
      last = millis;
      // settle() stands last because it may take the follow object's lock; this way it is reached
      // at progress points alone.
      if (count % progress_every_records == 0 && progress && settle()) {
        const std::uint64_t consumed = from.consumed();
        // Adds the mark's length without wrapping: a sum past the 64-bit limit becomes the largest
        // value.
        report_progress(consumed > ~std::uint64_t{0} - bom_length ? ~std::uint64_t{0}
                                                                  : consumed + bom_length);
      }
    }
  };

  if (follow == nullptr || hash_output) {
    MIROK_TRY(check_records(reader, source_ref.error()));
  } else {
    // The digest wants every byte in order and is not asked for here: the records after
    // the header are checked in chunks while the merge writes them.
    const std::uint64_t header_end = bom_length + reader.consumed();
    auto fd =
        platform::open_regular_for_reading(path, IoError::custom("output is not a regular file"));
    if (!fd) return std::move(fd).error();
    std::uint64_t resume_at = header_end;
    // Record ends are kept as 32-bit offsets within a chunk, hence the upper limit on the chunk
    // size.
    if (chunking.threads != 0 && chunking.chunk_bytes != 0 &&
        chunking.chunk_bytes <= std::numeric_limits<std::uint32_t>::max()) {
      const MergeChunkRules rules{profile, encoding, delimiter, field_count, columns.timestamp};
      // Two slots per thread let some be filled while others are being checked: 4 threads get 8
      // chunks.
      std::vector<MergeChunk> chunks(2 * chunking.threads);
      for (MergeChunk& chunk : chunks) {
        chunk.data = make_large_buffer<char>(chunking.chunk_bytes);
        // Each slot gets its own copy, because the format's date cache changes during parsing and
        // must not be shared between workers.
        chunk.format = format;
      }
      // `rules` and `chunks` are declared earlier, so they outlive the checkers that refer to
      // them.
      ChunkCheckers<MergeChunk> checkers(
          "mirok-merge-chk-", [&rules](MergeChunk& chunk) { check_merge_chunk(chunk, rules); });
      // If the workers cannot be started, `resume_at` still points just past the header and the
      // whole file is checked record by record.
      if (checkers.start(chunking.threads)) {
        std::string carry;  // the bytes after the last line feed read so far
        std::uint64_t file_offset = header_end;
        const auto fill = [&](MergeChunk& chunk) {
          // The carried bytes were already read, so the chunk starts that far before file_offset.
          // With 100-byte chunks from offset 43, file_offset becomes 143; a last line feed at
          // index 89 gives size 90 and a carry of 10, so the next chunk starts at 133, which is 43
          // + 90.
          chunk.offset = file_offset - carry.size();
          std::memcpy(chunk.data.get(), carry.data(), carry.size());
          std::size_t filled = carry.size();
          carry.clear();
          while (filled < chunking.chunk_bytes) {
            // Blocks while the merge has published nothing past file_offset, so a chunk is handed
            // out when it is full or the input has ended, not whenever a few bytes arrive.
            const std::uint64_t end = follow->readable_end(file_offset);
            if (end <= file_offset) break;  // the whole file is read
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunking.chunk_bytes - filled, end - file_offset));
            const auto got =
                read_up_to(fd.value().get(), file_offset, chunk.data.get() + filled, want);
            // Getting no bytes below the published end is treated like a read error: the chunks
            // stop here.
            if (!got || *got == 0) return ChunkFill::Failed;
            filled += *got;
            file_offset += *got;
          }
          chunk.clean = true;
          // A chunk that did not fill up holds the rest of the file. All of it is checked,
          // including a final line without a line feed.
          if (filled < chunking.chunk_bytes) {
            chunk.size = filled;
            return filled == 0 ? ChunkFill::None : ChunkFill::Last;
          }
          const void* lf = ::memrchr(chunk.data.get(), '\n', filled);
          if (lf == nullptr) return ChunkFill::Failed;  // a line longer than a chunk
          chunk.size =
              static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data.get()) + 1;
          // At least one byte, the line feed, stays in the chunk, so the carry is shorter than a
          // chunk and fits at the front of the next one.
          carry.assign(chunk.data.get() + chunk.size, filled - chunk.size);
          return ChunkFill::More;
        };
        // Takes chunks in file order. False means the chunk proves nothing, and checking resumes
        // at its first byte.
        const auto join = [&](const MergeChunk& chunk) {
          if (!chunk.clean) return false;
          // A worker sees its own chunk alone, so the order across the boundary is checked here.
          if (chunk.first_time && last && *chunk.first_time < *last) return false;
          const std::uint64_t records = chunk.record_ends.size();
          if (records > ~std::uint64_t{0} - count) return false;  // the counting saturates
          if (progress) {
            // Visits the progress points inside this chunk. With a report every 1000 records,
            // count 2500 and 1800 records here, the points are 3000 and 4000; 5000 is too far.
            // Point 3000 is the 500th record, at index 499. `point > count` ends the loop if the
            // addition wraps.
            for (std::uint64_t point =
                     count - count % progress_every_records + progress_every_records;
                 point > count && point - count <= records; point += progress_every_records) {
              if (settle()) report_progress(chunk.offset + chunk.record_ends[point - count - 1]);
            }
          }
          // Count, times and `resume_at` move together, and only for a chunk that passed. Moving
          // one without the others would count records twice or skip them.
          count += records;
          if (!first) first = chunk.first_time;
          if (chunk.last_time) last = chunk.last_time;
          resume_at = chunk.offset + chunk.size;
          return true;
        };
        // Unproven is no failure here: the rest is checked below from `resume_at` on.
        MIROK_TRY_ASSIGN([[maybe_unused]] const bool proven,
                         check_chunks_in_order(std::span(chunks), checkers, &cancel, fill, join));
      }
    }
    // Whatever the chunks left (all of it without them, the rest after a chunk that did
    // not pass) is checked record by record, from a record's first byte.
    auto rest = std::make_unique<FollowedFileBytes>(path, fd.value().get(), resume_at, *follow);
    FollowedFileBytes& rest_ref = *rest;
    // The last argument starts the reader's byte count where the file stands without the mark.
    // Resuming at 133 with a 3-byte mark starts it at 130, so after a 20-byte record consumed()
    // plus 3 gives offset 153.
    BoundedCsvRecordReader rest_reader(std::move(rest), kCsvReaderBufferBytes, delimiter,
                                       kMergeRecordByteLimit, resume_at - bom_length);
    MIROK_TRY(check_records(rest_reader, rest_ref.error()));
  }
  // A merge that failed left a file nobody will publish: what was read of it proves nothing.
  if (follow != nullptr && follow->stopped()) return ConverterError::cancelled();
  // The last chance to take the merge's final size and counters, needed if no progress point came
  // after the merge finished.
  settle();
  const MergeVerifyExpectation& expected_now = follow ? follow->expected() : expected;
  // An empty output matches only if the merge also recorded no first and no last time.
  const bool timestamps_match =
      count == 0 ? !expected_now.firstEpochMillis && !expected_now.lastEpochMillis
                 : expected_now.firstEpochMillis == first && expected_now.lastEpochMillis == last;
  if (count != expected_now.records || !timestamps_match) {
    return ConverterError::verification(
        path, fmt::format("CSV merge verification mismatch: records {}/{}, first {}/{}, last {}/{}",
                          count, expected_now.records, optional_text(first),
                          optional_text(expected_now.firstEpochMillis), optional_text(last),
                          optional_text(expected_now.lastEpochMillis)));
  }
  // The end seldom falls on a progress point, so the closing report is set to the full size by
  // hand.
  counters.bytesRead = size;
  counters.totalBytes = size;
  if (progress && settled) progress(CsvMergeStage::Verifying, counters, &path, started);
  // On the chunk route this reader did not pass the whole file, which does no harm because that
  // route is taken only when no digest was asked for.
  MIROK_TRY_ASSIGN(auto digest, file.finish_hash());
  return digest;
}

// The JSON is built inside the callback, which holds the report by reference; a path that cannot
// be expressed in JSON surfaces there as a failed result.
Result<ClosedWorkFile> stage_csv_merge_report(const CsvMergeReport& report,
                                              const std::filesystem::path& work_path) {
  return report_file::write_work_file(report.reportPath, work_path,
                                      [&report] { return csv_merge_report_to_json(report); });
}

}  // namespace csv_merge

// --- The report record ---------------------------------------------------------------

namespace {

// The field calls just register names and targets inside `r`; read() then fills them. On failure
// the half-filled record is dropped and the error returned.
JsonResult<CsvMergeInputReport> input_report_from_json(const JsonValue& value) {
  CsvMergeInputReport r;
  JsonStructReader reader("CsvMergeInputReport");
  reader.field("path", json_assign(r.path, json_read_path))
      .field("bytes", json_assign(r.bytes, json_read_u64))
      .field("identity", json_assign(r.identity, input_identity_from_value))
      .field("recordCount", json_assign(r.recordCount, json_read_u64))
      .optional_field("firstEpochMillis", json_assign_optional(r.firstEpochMillis, json_read_i64))
      .optional_field("lastEpochMillis", json_assign_optional(r.lastEpochMillis, json_read_i64));
  MIROK_TRY(reader.read(value));
  return r;
}

// Works like the input reader above. The digest is optional because a merge can be verified
// without hashing.
JsonResult<CsvMergeOutputReport> output_report_from_json(const JsonValue& value) {
  CsvMergeOutputReport r;
  JsonStructReader reader("CsvMergeOutputReport");
  reader.field("path", json_assign(r.path, json_read_path))
      .field("bytes", json_assign(r.bytes, json_read_u64))
      .field("recordCount", json_assign(r.recordCount, json_read_u64))
      .optional_field("firstEpochMillis", json_assign_optional(r.firstEpochMillis, json_read_i64))
      .optional_field("lastEpochMillis", json_assign_optional(r.lastEpochMillis, json_read_i64))
      .optional_field("sha256", json_assign_optional(r.sha256, json_read_string))
      .field("verificationPassed", json_assign(r.verificationPassed, json_read_bool));
  MIROK_TRY(reader.read(value));
  return r;
}

}  // namespace

// The key names must match those the reading function below registers, or a written report cannot
// be read back. Converting a path can fail, which is why the whole function returns a Result.
Result<JsonValue> csv_merge_report_to_json(const CsvMergeReport& report) {
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", report.schemaVersion);
  o.add("contract", report.contract);
  o.add("engine", report.engine);
  o.add("engineVersion", report.engineVersion);
  o.add("status", report.status);
  o.add("startedUnixMillis", report.startedUnixMillis);
  o.add("finishedUnixMillis", report.finishedUnixMillis);
  o.add("durationMillis", report.durationMillis);
  MIROK_TRY_ASSIGN(JsonValue profile, path_json(report.profile));
  o.add("profile", std::move(profile));
  o.add("profileId", report.profileId);
  o.add("profileSha256", report.profileSha256);
  // This reference points into `o` and is used just until the loop ends, before the next add to
  // `o` could move the array.
  JsonValue& inputs = o.add("inputs", JsonValue::array());
  for (const CsvMergeInputReport& input : report.inputs) {
    JsonValue entry = JsonValue::object();
    MIROK_TRY_ASSIGN(JsonValue path, path_json(input.path));
    entry.add("path", std::move(path));
    entry.add("bytes", input.bytes);
    MIROK_TRY(write_input_identity_report(entry, "identity", input.identity));
    entry.add("recordCount", input.recordCount);
    // The key is added even when there is no time, for instance for an input without records.
    entry.add("firstEpochMillis", optional_to_json(input.firstEpochMillis));
    entry.add("lastEpochMillis", optional_to_json(input.lastEpochMillis));
    inputs.push(std::move(entry));
  }
  o.add("inputBytes", report.inputBytes);
  o.add("inputRecords", report.inputRecords);
  o.add("duplicatesRemoved", report.duplicatesRemoved);
  JsonValue output = JsonValue::object();
  MIROK_TRY_ASSIGN(JsonValue output_path, path_json(report.output.path));
  output.add("path", std::move(output_path));
  output.add("bytes", report.output.bytes);
  output.add("recordCount", report.output.recordCount);
  output.add("firstEpochMillis", optional_to_json(report.output.firstEpochMillis));
  output.add("lastEpochMillis", optional_to_json(report.output.lastEpochMillis));
  output.add("sha256", optional_to_json(report.output.sha256));
  output.add("verificationPassed", report.output.verificationPassed);
  o.add("output", std::move(output));
  MIROK_TRY_ASSIGN(JsonValue report_path, path_json(report.reportPath));
  o.add("reportPath", std::move(report_path));
  return o;
}

// Reads back what csv_merge_report_to_json writes, handing the nested input and output objects to
// the two helpers above. The version, contract and status are taken as they are, without comparing
// them to expected values.
JsonResult<CsvMergeReport> csv_merge_report_from_json(const JsonValue& value) {
  CsvMergeReport r;
  JsonStructReader reader("CsvMergeReport");
  reader.field("schemaVersion", json_assign(r.schemaVersion, json_read_u32))
      .field("contract", json_assign(r.contract, json_read_string))
      .field("engine", json_assign(r.engine, json_read_string))
      .field("engineVersion", json_assign(r.engineVersion, json_read_string))
      .field("status", json_assign(r.status, json_read_string))
      .field("startedUnixMillis", json_assign(r.startedUnixMillis, json_read_i64))
      .field("finishedUnixMillis", json_assign(r.finishedUnixMillis, json_read_i64))
      .field("durationMillis", json_assign(r.durationMillis, json_read_u64))
      .field("profile", json_assign(r.profile, json_read_path))
      .field("profileId", json_assign(r.profileId, json_read_string))
      .field("profileSha256", json_assign(r.profileSha256, json_read_string))
      .field("inputs", json_assign_list(r.inputs, input_report_from_json))
      .field("inputBytes", json_assign(r.inputBytes, json_read_u64))
      .field("inputRecords", json_assign(r.inputRecords, json_read_u64))
      .field("duplicatesRemoved", json_assign(r.duplicatesRemoved, json_read_u64))
      .field("output", json_assign(r.output, output_report_from_json))
      .field("reportPath", json_assign(r.reportPath, json_read_path));
  MIROK_TRY(reader.read(value));
  return r;
}

}  // namespace mirok::core
