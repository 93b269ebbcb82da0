#include "inspection/source_time_range.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "compiled_profile/compiled_profile.h"
#include "encoding/encoding.h"
#include "mirok/core/large_buffer.h"
#include "mirok/core/text.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// The Profile's encoding and timestamp format, resolved once per scan. A Profile whose
// encoding or format does not resolve reads no timestamp at all.
class TimestampReader {
 public:
  explicit TimestampReader(const CsvProfile& profile) {
    if (auto encoding = resolve_profile_encoding(profile)) encoding_ = *encoding;
    if (auto format = compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone)) {
      format_ = *format;
    }
  }

  std::optional<std::int64_t> read(const CsvByteRecord& record, std::size_t column,
                                   std::uint64_t row) {
    if (!encoding_ || !format_ || column >= record.field_count()) return std::nullopt;
    auto text = decode_field_text(*encoding_, record.field(column), row, "timestamp");
    if (!text) return std::nullopt;
    auto millis = parse_timestamp(*format_, trim_unicode_whitespace(text->view()), row);
    if (!millis) return std::nullopt;
    return *millis;
  }

 private:
  std::optional<Encoding> encoding_;
  std::optional<CompiledTimestampFormat> format_;
};

// Bytes read into memory: [begin, end) of `data`, which is not initialised past end.
struct HeldBytes {
  LargeBuffer<char> data;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view view() const noexcept { return {data.get() + begin, end - begin}; }
};

// The tail held in memory, handed to the record reader.
class MemoryByteSource final : public CsvByteSource {
 public:
  explicit MemoryByteSource(HeldBytes bytes) : bytes_(std::move(bytes)) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    const std::string_view rest = bytes_.view();
    const std::size_t n = std::min(capacity, rest.size());
    if (n > 0) std::memcpy(dest, rest.data(), n);
    bytes_.begin += n;
    return {n, 0};
  }

 private:
  HeldBytes bytes_;
};

char profile_delimiter(const CsvProfile& profile) {
  return profile.delimiter.empty() ? ',' : profile.delimiter[0];
}

struct HeadScan {
  bool has_header = false;
  std::optional<std::int64_t> first;
};

Result<HeadScan> scan_head(const fs::path& input, const CsvProfile& profile,
                           TimestampReader& timestamps) {
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(input, 0));
  char lead[3] = {0, 0, 0};
  const CsvSourceRead got = source->read(lead, sizeof lead);
  if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
  // A UTF-8 BOM is skipped whatever the Profile says; anything else is read from byte 0.
  if (std::string_view(lead, got.bytes) != kUtf8Bom) {
    MIROK_TRY_ASSIGN(source, FileByteSource::open(input, 0));
  }
  BoundedCsvRecordReader reader =
      new_bounded_csv_record_reader(std::move(source), kSourceTimeRangeReadBuffer,
                                    profile_delimiter(profile), kSourceTimeRangeRecordLimit);

  HeadScan scan;
  MIROK_TRY_ASSIGN(const std::optional<CsvRecordRead> header, read_bounded_csv_record_view(reader));
  if (!header) return scan;
  scan.has_header = true;
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, header->record));

  for (std::uint64_t row = 2; row <= kSourceTimeRangeHeadLastRow; ++row) {
    MIROK_TRY_ASSIGN(const std::optional<CsvRecordRead> read, read_bounded_csv_record_view(reader));
    if (!read) break;
    if (auto millis = timestamps.read(read->record, columns.timestamp, row)) {
      scan.first = millis;
      break;
    }
  }
  return scan;
}

// Up to `length` bytes from `offset`: the tail as the size measured before the scan
// describes it, so a file that grows meanwhile cannot make the read unbounded. Not
// value-initialised: fresh pages cost more than the read on some machines.
Result<HeldBytes> read_tail(const fs::path& input, std::uint64_t offset, std::uint64_t length) {
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(input, offset));
  const auto size = static_cast<std::size_t>(length);
  HeldBytes bytes{make_large_buffer<char>(size), 0, 0};
  while (bytes.end < size) {
    const CsvSourceRead got = source->read(bytes.data.get() + bytes.end, size - bytes.end);
    if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
    if (got.bytes == 0) break;
    bytes.end += got.bytes;
  }
  return bytes;
}

Result<std::optional<std::int64_t>> scan_tail(const fs::path& input, std::uint64_t input_bytes,
                                              const CsvProfile& profile,
                                              TimestampReader& timestamps) {
  const bool whole_file = input_bytes <= kSourceTimeRangeTailBytes;
  const std::uint64_t offset = whole_file ? 0 : input_bytes - kSourceTimeRangeTailBytes;
  MIROK_TRY_ASSIGN(HeldBytes tail, read_tail(input, offset, input_bytes - offset));

  if (whole_file) {
    if (tail.view().starts_with(kUtf8Bom)) tail.begin += kUtf8Bom.size();
  } else {
    // The tail starts inside some record: drop everything up to its end.
    const std::size_t lf = tail.view().find('\n');
    if (lf == std::string_view::npos) return std::optional<std::int64_t>();
    tail.begin += lf + 1;
  }

  const auto name =
      std::find(profile.header.begin(), profile.header.end(), profile.mapping.timestamp);
  if (name == profile.header.end()) return std::optional<std::int64_t>();
  const auto column = static_cast<std::size_t>(name - profile.header.begin());

  // The record limit is the buffer itself, so no record of the tail is too long.
  const std::uint64_t limit = std::max<std::uint64_t>(tail.view().size(), 1);
  BoundedCsvRecordReader reader =
      new_bounded_csv_record_reader(std::make_unique<MemoryByteSource>(std::move(tail)),
                                    kSourceTimeRangeReadBuffer, profile_delimiter(profile), limit);
  std::optional<std::int64_t> last;
  bool skip_header = whole_file;
  std::uint64_t row = 2;
  for (;;) {
    auto read = read_bounded_csv_record_view(reader);
    if (!read || !*read) break;  // a CSV error ends the tail like its end does
    if (skip_header) {
      skip_header = false;
      continue;
    }
    if (auto millis = timestamps.read((*read)->record, column, row)) last = millis;
    row = row == ~std::uint64_t{0} ? row : row + 1;
  }
  return last;
}

}  // namespace

Result<std::optional<SourceTimeRange>> scan_source_time_range(const fs::path& input,
                                                              std::uint64_t input_bytes,
                                                              const CsvProfile& profile) {
  TimestampReader timestamps(profile);
  MIROK_TRY_ASSIGN(const HeadScan head, scan_head(input, profile, timestamps));
  if (!head.has_header) return std::optional<SourceTimeRange>();
  MIROK_TRY_ASSIGN(const std::optional<std::int64_t> last,
                   scan_tail(input, input_bytes, profile, timestamps));
  if (!head.first || !last || *last < *head.first) return std::optional<SourceTimeRange>();
  return std::optional<SourceTimeRange>(SourceTimeRange{*head.first, *last});
}

std::optional<std::int64_t> record_timestamp(const CsvByteRecord& record, std::size_t column,
                                             const CsvProfile& profile, std::uint64_t row) {
  TimestampReader timestamps(profile);
  return timestamps.read(record, column, row);
}

}  // namespace mirok::core
