// Reads an input CSV one raw record at a time, never letting a record grow past a
// fixed byte limit, and counts the input bytes consumed so callers can resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/large_buffer.h"

namespace mirok::core {

// One raw CSV record: the bytes of its fields back to back and the end offset of each
// field within those bytes. It is a view: the bytes live in a CsvRecordArena (one per
// batch) that must outlive it. Moving the arena keeps every view valid.
class CsvByteRecord {
 public:
  CsvByteRecord() = default;
  CsvByteRecord(const char* bytes, const std::uint64_t* field_ends,
                std::size_t field_count) noexcept
      : bytes_(bytes), ends_(field_ends), count_(field_count) {}

  std::size_t field_count() const noexcept { return count_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // The bytes of field `index` (index < field_count()).
  std::string_view field(std::size_t index) const noexcept {
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return {bytes_ + begin, static_cast<std::size_t>(ends_[index] - begin)};
  }
  std::string_view operator[](std::size_t index) const noexcept { return field(index); }

  // All field bytes back to back, without separators.
  std::string_view bytes() const noexcept {
    return {bytes_, count_ == 0 ? 0 : static_cast<std::size_t>(ends_[count_ - 1])};
  }
  std::span<const std::uint64_t> field_ends() const noexcept { return {ends_, count_}; }

  // The memory this record is estimated to keep while it waits in a batch.
  inline std::uint64_t retained_bytes() const noexcept;

 private:
  const char* bytes_ = nullptr;
  const std::uint64_t* ends_ = nullptr;
  std::size_t count_ = 0;
};

// Field bytes + 8 x field count + 8, each step saturating.
inline std::uint64_t csv_record_retained_bytes(std::uint64_t field_bytes,
                                               std::uint64_t field_count) noexcept {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::uint64_t ends = field_count > kMax / 8 ? kMax : field_count * 8;
  const std::uint64_t sum = field_bytes > kMax - ends ? kMax : field_bytes + ends;
  return sum > kMax - 8 ? kMax : sum + 8;
}

std::uint64_t CsvByteRecord::retained_bytes() const noexcept {
  return csv_record_retained_bytes(bytes().size(), count_);
}

// Owns the storage of many records (one batch): bytes and field ends are appended into
// large chunks that never move, so views handed out stay valid until clear() or
// destruction, across moves of the arena.
class CsvRecordArena {
 public:
  CsvRecordArena() = default;
  CsvRecordArena(CsvRecordArena&& other) noexcept
      : chunks_(std::move(other.chunks_)), current_(std::exchange(other.current_, 0)) {}
  CsvRecordArena& operator=(CsvRecordArena&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    current_ = std::exchange(other.current_, 0);
    return *this;
  }
  CsvRecordArena(const CsvRecordArena&) = delete;
  CsvRecordArena& operator=(const CsvRecordArena&) = delete;

  // Copies a record given as its field bytes and field end offsets.
  CsvByteRecord append(std::string_view field_bytes, std::span<const std::uint64_t> field_ends);
  CsvByteRecord append(const CsvByteRecord& record) {
    return append(record.bytes(), record.field_ends());
  }
  // Builds a record from separate fields (tests, header checks, merges).
  CsvByteRecord append_fields(std::span<const std::string_view> fields);
  CsvByteRecord append_fields(std::initializer_list<std::string_view> fields) {
    return append_fields(std::span<const std::string_view>(fields.begin(), fields.size()));
  }

  // Forgets every record (their views become invalid); the chunks are kept for reuse.
  void clear() noexcept;
  // Makes the first chunk at least `bytes` long when the arena has none yet: an arena
  // that will hold megabytes then starts in one piece instead of growing into it.
  void reserve_first_chunk(std::size_t bytes);
  // Bytes of chunk storage this arena holds.
  std::size_t capacity_bytes() const noexcept;

 private:
  struct Chunk {
    LargeBuffer<std::uint64_t> words;  // 8-byte aligned: field ends come first
    std::size_t capacity = 0;          // in bytes
    std::size_t used = 0;              // in bytes, a multiple of 8
  };
  // Appends an unused chunk of `bytes`, a multiple of 8.
  void add_chunk(std::size_t bytes);

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // the chunk appended to; those after it are unused
};

// The CSV state machine: incremental over bytes, writing field bytes and field ends into
// buffers the caller provides. Delimiter as given, double quote as quote character, a
// doubled quote inside a quoted field stands for one quote, no escape character, no
// comments; CR, LF and CR LF each end a record; empty lines between records are skipped.
class CsvRecordMachine {
 public:
  enum class Outcome : std::uint8_t {
    InputEmpty,      // every input byte was used and the record is not complete yet
    OutputFull,      // the field-byte buffer is full
    OutputEndsFull,  // the field-end buffer is full
    RecordLimit,     // the record has consumed its input byte limit and is not complete
    Record,          // a record is complete
    End,             // the input ended with no record pending
  };
  struct Step {
    Outcome outcome = Outcome::InputEmpty;
    std::size_t consumed = 0;       // input bytes used
    std::size_t bytes_written = 0;  // field bytes written into `out`
    std::size_t ends_written = 0;   // field ends written into `ends`
  };

  // `record_limit` caps the input bytes one record may consume (its terminator included,
  // empty lines before it excluded), so a long record is stopped at the same byte
  // however the input is cut into reads.
  explicit CsvRecordMachine(char delimiter,
                            std::uint64_t record_limit = ~std::uint64_t{0}) noexcept;

  // Reads from `input`; an empty `input` means the end of the input. Field ends are
  // offsets from the start of the current record's bytes, also across several calls
  // for one record (the caller passes the free parts of its buffers each time).
  Step read_record(std::string_view input, std::span<char> out, std::span<std::uint64_t> ends);

  // Bytes of the current record consumed since its first non-blank byte.
  std::uint64_t record_consumed() const noexcept { return record_consumed_; }
  // A record has begun and no line end has closed it yet.
  bool record_open() const noexcept;
  void reset() noexcept;

 private:
  enum class State : std::uint8_t;
  std::size_t ordinary_run(const char* in, std::size_t n, std::size_t readable, char* out,
                           std::size_t writable) const noexcept;
  std::size_t plain_record(std::string_view input, std::size_t begin, std::size_t stop,
                           std::span<char> out, std::span<std::uint64_t> ends, std::size_t& written,
                           std::size_t& fields) const noexcept;
  char delimiter_;
  bool plain_records_;  // the delimiter is none of quote, CR and LF
  State state_;
  std::uint64_t record_limit_;
  std::uint64_t record_bytes_ = 0;     // field bytes written for the current record
  std::uint64_t record_consumed_ = 0;  // input bytes of the current record
  std::uint8_t classes_[256];          // byte classes for the unquoted fast path
};

// Where a bounded reader gets its bytes: one read of at most `capacity` bytes.
struct CsvSourceRead {
  std::size_t bytes = 0;  // 0 with os_error 0 is the end of the input
  int os_error = 0;
};
class CsvByteSource {
 public:
  virtual ~CsvByteSource() = default;
  virtual CsvSourceRead read(char* dest, std::size_t capacity) = 0;
};

// Bytes already in memory, read from their start; they must outlive the source.
class MemoryByteSource final : public CsvByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) noexcept : rest_(bytes) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    const std::size_t n = capacity < rest_.size() ? capacity : rest_.size();
    if (n != 0) std::memcpy(dest, rest_.data(), n);
    rest_.remove_prefix(n);
    return {n, 0};
  }

 private:
  std::string_view rest_;
};

// An open file read from its current position, closed on destruction.
class FileByteSource final : public CsvByteSource {
 public:
  // Opens `path` read-only with the sequential-read hint and positions it at `offset`.
  static Result<std::unique_ptr<FileByteSource>> open(const std::filesystem::path& path,
                                                      std::uint64_t offset);
  explicit FileByteSource(int fd) noexcept : fd_(fd) {}
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;
  CsvSourceRead read(char* dest, std::size_t capacity) override;

 private:
  int fd_;
};

// A bounded record reader over a buffered input. Its field buffers are sized once from
// the record byte limit and reused for every record.
class BoundedCsvRecordReader {
 public:
  // `consumed` counts on from a reader that read the input before this one, so that
  // positions in its errors are those of one reader.
  BoundedCsvRecordReader(std::unique_ptr<CsvByteSource> input, std::size_t buffer_capacity,
                         char delimiter, std::uint64_t record_byte_limit,
                         std::uint64_t consumed = 0);

  // Input bytes consumed since creation (saturating) plus the `consumed` it started
  // with; after a record it points just past the bytes the record used.
  std::uint64_t consumed() const noexcept { return consumed_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  friend struct BoundedCsvRecordReaderAccess;
  std::unique_ptr<CsvByteSource> input_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_capacity_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  bool input_ended_ = false;
  CsvRecordMachine machine_;
  std::unique_ptr<char[]> field_bytes_;
  std::unique_ptr<std::uint64_t[]> field_ends_;
  std::size_t field_bytes_capacity_;
  std::size_t field_ends_capacity_;
  std::uint64_t consumed_ = 0;
  std::uint64_t limit_;
};

BoundedCsvRecordReader new_bounded_csv_record_reader(std::unique_ptr<CsvByteSource> input,
                                                     std::size_t buffer_capacity, char delimiter,
                                                     std::uint64_t record_byte_limit);

// One record read by a bounded reader: a view into the caller's arena.
struct CsvRecordRead {
  CsvByteRecord record;
  std::uint64_t retained_bytes = 0;
};

// The next record (copied into `arena`), std::nullopt at the end of the input, or an
// error: Batch "read CSV input at byte {}: {}", Data (row 0) "record_too_large" or
// "csv_parse". After an error the reader is not used again.
Result<std::optional<CsvRecordRead>> read_bounded_csv_record(BoundedCsvRecordReader& reader,
                                                             CsvRecordArena& arena);

// The same without the copy: the record is a view into the reader's own buffers, valid
// until the next read. For callers that choose the arena after seeing the record.
Result<std::optional<CsvRecordRead>> read_bounded_csv_record_view(BoundedCsvRecordReader& reader);

}  // namespace mirok::core
