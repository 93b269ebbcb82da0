// The bounded CSV record reader: a hand-written CSV state machine, a byte source over
// an open file and the reader that ties both to a record byte limit.
#include "mirok/core/csv_record_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/saturating.h"
#include "mirok/core/platform.h"

namespace mirok::core {

namespace {

constexpr char kQuote = '"';

// Byte classes of the unquoted fast path.
enum : std::uint8_t { kOrdinary = 0, kDelimiter = 1, kCr = 2, kLf = 3 };

}  // namespace

// ---------------------------------------------------------------------------------------
// CsvByteRecord and its arena

namespace {
constexpr std::size_t kFirstChunkBytes = 64 * 1024;
constexpr std::size_t kLargestChunkBytes = 4 * 1024 * 1024;
}  // namespace

CsvByteRecord CsvRecordArena::append(std::string_view field_bytes,
                                     std::span<const std::uint64_t> field_ends) {
  const std::size_t ends_bytes = field_ends.size() * sizeof(std::uint64_t);
  const std::size_t padded = (field_bytes.size() + 7) / 8 * 8;
  const std::size_t need = ends_bytes + padded;
  // Chunks kept by clear() are used again in order before a new one is allocated.
  while (current_ < chunks_.size() && chunks_[current_].capacity - chunks_[current_].used < need) {
    ++current_;
  }
  if (current_ == chunks_.size()) {
    std::size_t size = chunks_.empty() ? kFirstChunkBytes
                                       : std::min(chunks_.back().capacity * 2, kLargestChunkBytes);
    add_chunk(std::max(size, need));
  }
  Chunk& chunk = chunks_[current_];
  auto* base = reinterpret_cast<char*>(chunk.words.get()) + chunk.used;
  auto* ends = reinterpret_cast<std::uint64_t*>(base);
  // Records are short: plain loops beat a library call per copy here.
  for (std::size_t i = 0; i < field_ends.size(); ++i) ends[i] = field_ends[i];
  char* bytes = base + ends_bytes;
  const char* from = field_bytes.data();
  const std::size_t n = field_bytes.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) std::memcpy(bytes + i, from + i, 16);
  for (; i < n; ++i) bytes[i] = from[i];
  chunk.used += need;
  return CsvByteRecord(bytes, ends, field_ends.size());
}

CsvByteRecord CsvRecordArena::append_fields(std::span<const std::string_view> fields) {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  ends.reserve(fields.size());
  for (std::string_view f : fields) {
    bytes.append(f);
    ends.push_back(bytes.size());
  }
  return append(bytes, ends);
}

void CsvRecordArena::reserve_first_chunk(std::size_t bytes) {
  if (chunks_.empty()) add_chunk(std::max(kFirstChunkBytes, (bytes + 7) / 8 * 8));
}

void CsvRecordArena::add_chunk(std::size_t bytes) {
  Chunk chunk;
  chunk.words = make_large_buffer<std::uint64_t>(bytes / 8);
  chunk.capacity = bytes;
  chunks_.push_back(std::move(chunk));
}

void CsvRecordArena::clear() noexcept {
  for (Chunk& chunk : chunks_) chunk.used = 0;
  current_ = 0;
}

std::size_t CsvRecordArena::capacity_bytes() const noexcept {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.capacity;
  return total;
}

// ---------------------------------------------------------------------------------------
// The CSV state machine

// Copies the bytes of `in` up to the first delimiter, CR or LF (at most `n` bytes) to `out`
// and answers how many. Sixteen bytes at a time where SSE2 is there, also for a short
// field as long as 16 bytes can be read from `in` and written to `out` (`readable` and
// `writable` are at least `n`): this loop is where the reader thread spends its time.
[[gnu::always_inline]] inline std::size_t CsvRecordMachine::ordinary_run(
    const char* in, std::size_t n, std::size_t readable, char* out,
    std::size_t writable) const noexcept {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128i delimiter = _mm_set1_epi8(delimiter_);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (j < n && readable - j >= 16 && writable - j >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, delimiter), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf));
    // All sixteen are stored even past the run: `out` has room for them and the bytes
    // after the run are written over or never read.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), v);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return std::min(n, j + static_cast<std::size_t>(__builtin_ctz(mask)));
    j += 16;
  }
  if (j >= n) return n;
#else
  (void)readable;
  (void)writable;
#endif
  while (j < n && classes_[static_cast<unsigned char>(in[j])] == kOrdinary) {
    out[j] = in[j];
    ++j;
  }
  return j;
}

namespace {
constexpr std::size_t kNotPlain = ~std::size_t{0};
}  // namespace

// A whole record in one pass, for the common case: no field opens with a quote, and its
// line end lies before `stop` (its byte limit) and at least 16 bytes before the end of
// `input`, with its fields fitting `out` and `ends`. Sixteen bytes at a time, every
// delimiter, quote, CR and LF found at once. Answers the position of the CR or LF that
// ends the record, with its field bytes and ends written; or kNotPlain, leaving nothing
// that counts written, when the record is for the byte-at-a-time machine. Either way the
// record's fields, ends and bytes consumed are the machine's.
std::size_t CsvRecordMachine::plain_record(std::string_view input, std::size_t begin,
                                           std::size_t stop, std::span<char> out,
                                           std::span<std::uint64_t> ends, std::size_t& written,
                                           std::size_t& fields) const noexcept {
#if defined(__SSE2__)
  const char* in = input.data();
  const std::size_t len = input.size();
  const __m128i delimiter = _mm_set1_epi8(delimiter_);
  const __m128i quote = _mm_set1_epi8(kQuote);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  std::size_t o = 0;
  std::size_t e = 0;
  std::size_t field = begin;  // the current field's first byte
  for (std::size_t block = begin; block < stop && len - block >= 16; block += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + block));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, delimiter), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(mask));
      const char c = in[at];
      if (c == kQuote) {
        if (at == field) return kNotPlain;  // a quoted field
        continue;                           // inside an unquoted field a quote is a byte
      }
      const std::size_t n = at - field;
      if (at >= stop || n > out.size() - o || e == ends.size()) return kNotPlain;
      // Sixteen bytes a store while `in` and `out` have them; what lands past the field
      // is written over by the next one or never read.
      std::size_t k = 0;
      for (; k < n && len - (field + k) >= 16 && out.size() - (o + k) >= 16; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + o + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + field + k)));
      }
      if (k < n) std::memcpy(out.data() + o + k, in + field + k, n - k);
      o += n;
      ends[e++] = o;
      if (c == delimiter_) {
        field = at + 1;
        continue;
      }
      written = o;
      fields = e;
      return at;
    }
  }
#else
  (void)input;
  (void)begin;
  (void)stop;
  (void)out;
  (void)ends;
  (void)written;
  (void)fields;
#endif
  return kNotPlain;
}

enum class CsvRecordMachine::State : std::uint8_t {
  StartRecord,    // before a record: empty lines are skipped here
  StartField,     // at the first byte of a field
  InField,        // inside an unquoted field (a quote here is an ordinary byte)
  InQuoted,       // inside a quoted field
  QuoteInQuoted,  // just after a quote inside a quoted field: closes it or doubles it
  AfterCr,        // the record ended with CR; an LF right after it belongs to it
};

CsvRecordMachine::CsvRecordMachine(char delimiter, std::uint64_t record_limit) noexcept
    : delimiter_(delimiter),
      plain_records_(delimiter != kQuote && delimiter != '\r' && delimiter != '\n'),
      state_(State::StartRecord),
      record_limit_(record_limit) {
  std::memset(classes_, kOrdinary, sizeof classes_);
  classes_[static_cast<unsigned char>('\r')] = kCr;
  classes_[static_cast<unsigned char>('\n')] = kLf;
  classes_[static_cast<unsigned char>(delimiter)] = kDelimiter;
}

bool CsvRecordMachine::record_open() const noexcept {
  return state_ != State::StartRecord && state_ != State::AfterCr;
}

void CsvRecordMachine::reset() noexcept {
  state_ = State::StartRecord;
  record_bytes_ = 0;
  record_consumed_ = 0;
}

CsvRecordMachine::Step CsvRecordMachine::read_record(std::string_view input, std::span<char> out,
                                                     std::span<std::uint64_t> ends) {
  // Members are worked on in locals: stores through `out` (char) may alias any member,
  // which would make the compiler reload them after every byte written.
  State state = state_;
  std::uint64_t record_bytes = record_bytes_;
  std::uint64_t record_consumed = record_consumed_;
  const char delimiter = delimiter_;
  const std::uint64_t record_limit = record_limit_;
  const char* in = input.data();
  const std::size_t len = input.size();
  std::size_t i = 0;        // input position
  std::size_t o = 0;        // field bytes written
  std::size_t e = 0;        // field ends written
  std::size_t counted = 0;  // input position from which bytes belong to the record
  // The record may consume input up to here (its byte limit).
  auto record_stop = [&](std::size_t from, std::uint64_t used) {
    const std::uint64_t left = record_limit - std::min(used, record_limit);
    return len - from > left ? from + static_cast<std::size_t>(left) : len;
  };
  std::size_t stop_at = state == State::StartRecord ? len : record_stop(0, record_consumed);

  auto finish = [&](Outcome outcome) {
    if (state != State::StartRecord || outcome == Outcome::Record) {
      record_consumed = saturating_add(record_consumed, i - counted);
    }
    state_ = state;
    // A complete record leaves none of its bytes pending.
    record_bytes_ = outcome == Outcome::Record ? 0 : record_bytes + o;
    record_consumed_ = record_consumed;
    // Built in place: a Step stored field by field and copied out whole stalls the
    // copy on every record.
    return Step{outcome, i, o, e};
  };
  auto end_field = [&]() -> bool {
    if (e == ends.size()) return false;
    ends[e++] = record_bytes + o;
    return true;
  };
  auto complete = [&]() {
    state = State::StartRecord;
    return finish(Outcome::Record);
  };

  if (len == 0) {
    // The end of the input: close whatever is open.
    switch (state) {
      case State::StartRecord:
        return finish(Outcome::End);
      case State::InQuoted:
        return finish(Outcome::InputEmpty);
      case State::AfterCr:
        return complete();
      case State::StartField:
      case State::InField:
      case State::QuoteInQuoted:
        if (!end_field()) return finish(Outcome::OutputEndsFull);
        return complete();
    }
  }

  while (i < stop_at) {
    const char c = in[i];
    switch (state) {
      case State::StartRecord:
        if (c == '\r' || c == '\n') {
          ++i;  // an empty line: not part of any record
          continue;
        }
        state = State::StartField;
        record_consumed = 0;
        record_bytes = 0;
        counted = i;
        stop_at = record_stop(i, 0);
        if (plain_records_) {
          // A fresh record starts here with nothing written yet: o and e are 0.
          std::size_t written = 0;
          std::size_t fields = 0;
          const std::size_t line_end = plain_record(input, i, stop_at, out, ends, written, fields);
          if (line_end != kNotPlain) {
            o = written;
            e = fields;
            i = line_end + 1;
            if (in[line_end] == '\n') return complete();
            state = State::AfterCr;
          }
        }
        continue;

      case State::StartField:
        if (c == kQuote) {
          ++i;
          state = State::InQuoted;
          continue;
        }
        state = State::InField;
        continue;

      case State::InField: {
        // Fast path: copy the run of ordinary bytes up to the next delimiter or line end.
        const std::size_t room = out.size() - o;
        const std::size_t stop = stop_at - i > room ? i + room : stop_at;
        const std::size_t run =
            ordinary_run(in + i, stop - i, len - i, out.data() + o, out.size() - o);
        o += run;
        i += run;
        if (i == stop_at) continue;
        switch (classes_[static_cast<unsigned char>(in[i])]) {
          case kOrdinary:
            return finish(Outcome::OutputFull);
          case kDelimiter:
            if (!end_field()) return finish(Outcome::OutputEndsFull);
            ++i;
            state = State::StartField;
            continue;
          case kCr:
            if (!end_field()) return finish(Outcome::OutputEndsFull);
            ++i;
            state = State::AfterCr;
            continue;
          default:  // kLf
            if (!end_field()) return finish(Outcome::OutputEndsFull);
            ++i;
            return complete();
        }
      }

      case State::InQuoted: {
        // Every byte up to the next quote is field data: copied as one run.
        const std::size_t room = out.size() - o;
        const std::size_t stop = stop_at - i > room ? i + room : stop_at;
        const auto* quote = static_cast<const char*>(std::memchr(in + i, kQuote, stop - i));
        const std::size_t run =
            quote != nullptr ? static_cast<std::size_t>(quote - (in + i)) : stop - i;
        if (run != 0) std::memcpy(out.data() + o, in + i, run);
        o += run;
        i += run;
        if (i == stop_at) continue;
        if (in[i] != kQuote) return finish(Outcome::OutputFull);
        ++i;
        state = State::QuoteInQuoted;
        continue;
      }

      case State::QuoteInQuoted:
        if (c == kQuote) {
          // A doubled quote stands for one quote.
          if (o == out.size()) return finish(Outcome::OutputFull);
          out[o++] = kQuote;
          ++i;
          state = State::InQuoted;
          continue;
        }
        if (c == delimiter) {
          if (!end_field()) return finish(Outcome::OutputEndsFull);
          ++i;
          state = State::StartField;
          continue;
        }
        if (c == '\r') {
          if (!end_field()) return finish(Outcome::OutputEndsFull);
          ++i;
          state = State::AfterCr;
          continue;
        }
        if (c == '\n') {
          if (!end_field()) return finish(Outcome::OutputEndsFull);
          ++i;
          return complete();
        }
        // Bytes after the closing quote stay part of the field, unquoted.
        state = State::InField;
        continue;

      case State::AfterCr:
        if (c == '\n') ++i;
        return complete();
    }
  }
  if (i < len) {
    // Stopped by the record's byte limit; a record ended by CR is still complete when
    // no LF follows.
    if (state == State::AfterCr && in[i] != '\n') return complete();
    return finish(Outcome::RecordLimit);
  }
  return finish(Outcome::InputEmpty);
}

// ---------------------------------------------------------------------------------------
// Byte sources

Result<std::unique_ptr<FileByteSource>> FileByteSource::open(const std::filesystem::path& path,
                                                             std::uint64_t offset) {
  MIROK_TRY_ASSIGN(
      platform::UniqueFd file,
      platform::open_regular_for_reading(path, IoError::custom("input is not a regular file")));
  const int fd = file.get();
  auto source = std::make_unique<FileByteSource>(file.release());
  // The sequential-scan hint; a refusal only costs read-ahead.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return ConverterError::io_errno(path, EOVERFLOW);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return ConverterError::io_errno(path, errno);
  }
  return source;
}

FileByteSource::~FileByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

CsvSourceRead FileByteSource::read(char* dest, std::size_t capacity) {
  capacity = std::min<std::size_t>(capacity, SSIZE_MAX);
  for (;;) {
    ssize_t n = ::read(fd_, dest, capacity);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

// ---------------------------------------------------------------------------------------
// The bounded reader

namespace {
std::size_t buffer_size_for(std::uint64_t limit, std::uint64_t extra) {
  // Sized once from the limit; a limit beyond the address space cannot be allocated.
  const std::uint64_t max = std::numeric_limits<std::size_t>::max() / 8 - extra;
  return static_cast<std::size_t>(std::min(limit, max) + extra);
}
}  // namespace

BoundedCsvRecordReader::BoundedCsvRecordReader(std::unique_ptr<CsvByteSource> input,
                                               std::size_t buffer_capacity, char delimiter,
                                               std::uint64_t record_byte_limit,
                                               std::uint64_t consumed)
    : input_(std::move(input)),
      buffer_capacity_(std::max<std::size_t>(buffer_capacity, 1)),
      machine_(delimiter, record_byte_limit),
      field_bytes_capacity_(buffer_size_for(record_byte_limit, 1)),
      field_ends_capacity_(buffer_size_for(record_byte_limit, 2)),
      consumed_(consumed),
      limit_(record_byte_limit) {
  // Not value-initialised: pages the reader never touches cost no memory.
  buffer_ = std::make_unique_for_overwrite<char[]>(buffer_capacity_);
  field_bytes_ = std::make_unique_for_overwrite<char[]>(field_bytes_capacity_);
  field_ends_ = std::make_unique_for_overwrite<std::uint64_t[]>(field_ends_capacity_);
}

BoundedCsvRecordReader new_bounded_csv_record_reader(std::unique_ptr<CsvByteSource> input,
                                                     std::size_t buffer_capacity, char delimiter,
                                                     std::uint64_t record_byte_limit) {
  return BoundedCsvRecordReader(std::move(input), buffer_capacity, delimiter, record_byte_limit);
}

struct BoundedCsvRecordReaderAccess {
  static Result<std::optional<CsvRecordRead>> read(BoundedCsvRecordReader& r) {
    std::size_t bytes = 0;
    std::size_t ends = 0;
    auto too_large = [&r] {
      return ConverterError::data(
          0, "record_too_large",
          fmt::format("CSV record exceeds {} bytes near input byte {}", r.limit_, r.consumed_));
    };
    for (;;) {
      if (r.buffer_pos_ == r.buffer_len_ && !r.input_ended_) {
        CsvSourceRead got = r.input_->read(r.buffer_.get(), r.buffer_capacity_);
        if (got.os_error != 0) {
          return ConverterError::batch(fmt::format("read CSV input at byte {}: {}", r.consumed_,
                                                   platform::os_error_text(got.os_error)));
        }
        r.buffer_pos_ = 0;
        r.buffer_len_ = got.bytes;
        if (got.bytes == 0) r.input_ended_ = true;
      }
      std::string_view input(r.buffer_.get() + r.buffer_pos_, r.buffer_len_ - r.buffer_pos_);
      CsvRecordMachine::Step step = r.machine_.read_record(
          input, std::span<char>(r.field_bytes_.get() + bytes, r.field_bytes_capacity_ - bytes),
          std::span<std::uint64_t>(r.field_ends_.get() + ends, r.field_ends_capacity_ - ends));
      r.buffer_pos_ += step.consumed;
      r.consumed_ = saturating_add(r.consumed_, step.consumed);
      bytes += step.bytes_written;
      ends += step.ends_written;
      // Empty lines skipped before the record are not part of it.
      if (r.machine_.record_consumed() > r.limit_ || bytes > r.limit_) return too_large();
      switch (step.outcome) {
        case CsvRecordMachine::Outcome::InputEmpty:
          if (r.input_ended_) {
            return ConverterError::data(
                0, "csv_parse",
                fmt::format("unterminated CSV record near input byte {}", r.consumed_));
          }
          continue;
        case CsvRecordMachine::Outcome::OutputFull:
        case CsvRecordMachine::Outcome::OutputEndsFull:
        case CsvRecordMachine::Outcome::RecordLimit:
          return too_large();
        case CsvRecordMachine::Outcome::Record: {
          CsvByteRecord record(r.field_bytes_.get(), r.field_ends_.get(), ends);
          return std::optional<CsvRecordRead>(CsvRecordRead{record, record.retained_bytes()});
        }
        case CsvRecordMachine::Outcome::End:
          return std::optional<CsvRecordRead>();
      }
    }
  }
};

Result<std::optional<CsvRecordRead>> read_bounded_csv_record_view(BoundedCsvRecordReader& reader) {
  return BoundedCsvRecordReaderAccess::read(reader);
}

Result<std::optional<CsvRecordRead>> read_bounded_csv_record(BoundedCsvRecordReader& reader,
                                                             CsvRecordArena& arena) {
  auto read = BoundedCsvRecordReaderAccess::read(reader);
  if (read.ok() && read->has_value()) (*read)->record = arena.append((*read)->record);
  return read;
}

}  // namespace mirok::core
