#include "csv_merge/merge_verification.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "csv_merge/merge_cursor.h"
#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"
#include "verification/verification_reader.h"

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
  VerificationReader& reader_;
  std::string error_;
};

std::string optional_text(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

void MergeOutputFollow::publish(std::uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    length_ = length;
  }
  changed_.notify_all();
}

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

void MergeOutputFollow::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::uint64_t MergeOutputFollow::readable_end(std::uint64_t offset) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || stopped_ || length_ > offset; });
  return stopped_ ? offset : length_;
}

bool MergeOutputFollow::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

Result<std::optional<std::string>> verify_csv_merge_output(
    const fs::path& path, const CsvProfile& profile, const MergeVerifyExpectation& expected,
    bool hash_output, std::uint64_t progress_every_records, const std::atomic<bool>& cancel,
    const CsvMergeProgressFn& progress, std::chrono::steady_clock::time_point started,
    MergeCounters counters, MergeOutputFollow* follow) {
  std::uint64_t size = 0;
  if (!follow) {
    MIROK_TRY_ASSIGN(size, verification_file_size(path));
  }
  MIROK_TRY_ASSIGN(
      VerificationReader file,
      VerificationReader::open(path, std::nullopt, hash_output, kMergeVerifyBufferBytes));
  if (follow) {
    file.follow([follow](std::uint64_t offset) { return follow->readable_end(offset); });
  }
  // Progress, the size and the expectation wait for the merge when it is followed.
  bool settled = follow == nullptr;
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
  const bool bom = first_block.size() >= 3 && first_block[0] == 0xEF && first_block[1] == 0xBB &&
                   first_block[2] == 0xBF;
  if (bom != profile.bom) {
    return ConverterError::verification(
        path, fmt::format("CSV merge output BOM mismatch: profile expects {}, output has {}",
                          profile.bom, bom));
  }
  const std::uint64_t bom_length = bom ? 3 : 0;
  if (bom) MIROK_TRY(file.consume(3));

  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(CompiledTimestampFormat format,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  auto source = std::make_unique<VerifiedBytes>(file);
  VerifiedBytes& source_ref = *source;
  const char delimiter = profile.delimiter.empty() ? ',' : profile.delimiter[0];
  BoundedCsvRecordReader reader(std::move(source), kCsvReaderBufferBytes, delimiter,
                                kMergeRecordByteLimit);
  auto read_record = [&]() -> Result<std::optional<CsvByteRecord>> {
    auto read = read_bounded_csv_record_view(reader);
    if (!read) {
      if (read.error().is(ConverterError::Kind::Batch) && !source_ref.error().empty()) {
        return ConverterError::csv(source_ref.error());
      }
      if (auto* data = read.error().get<ConverterError::Data>()) {
        return ConverterError::csv(data->message);
      }
      return ConverterError::csv(read.error().message());
    }
    if (!read->has_value()) return std::optional<CsvByteRecord>();
    return std::optional<CsvByteRecord>((*read)->record);
  };

  MIROK_TRY_ASSIGN(const auto header, read_record());
  if (!header) return ConverterError::csv("CSV output has no header record");
  const std::size_t field_count = header->field_count();
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, *header));

  std::uint64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::string scratch;
  std::string timestamp_scratch;
  for (;;) {
    MIROK_TRY_ASSIGN(const auto record, read_record());
    if (!record) break;
    if (record->field_count() != field_count) {
      return ConverterError::csv(
          fmt::format("found record {} with {} fields, but the header has {} fields", count + 1,
                      record->field_count(), field_count));
    }
    if (cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
    if (count != ~std::uint64_t{0}) ++count;
    const std::uint64_t row = count == ~std::uint64_t{0} ? count : count + 1;
    std::string_view timestamp_text;
    for (std::size_t i = 0; i < record->field_count(); ++i) {
      auto text = decode_merge_field(encoding, profile, record->field(i), scratch);
      if (!text) {
        return ConverterError::verification(
            path,
            fmt::format("CSV merge output row {} encoding error: {}", row, text.error().message()));
      }
      if (i == columns.timestamp) {
        timestamp_text = *text;
        if (!text->empty() && text->data() == scratch.data()) {
          timestamp_scratch.swap(scratch);
          timestamp_text = timestamp_scratch;
        }
      }
    }
    MIROK_TRY_ASSIGN(const std::int64_t millis, parse_timestamp(format, timestamp_text, row));
    if (last && millis < *last) {
      return ConverterError::verification(
          path, fmt::format("CSV merge output time order regressed at row {}", row));
    }
    if (!first) first = millis;
    last = millis;
    if (count % progress_every_records == 0 && progress && settle()) {
      const std::uint64_t consumed = reader.consumed();
      counters.bytesRead =
          std::min(size, consumed > ~std::uint64_t{0} - bom_length ? ~std::uint64_t{0}
                                                                   : consumed + bom_length);
      counters.totalBytes = size;
      progress(CsvMergeStage::Verifying, counters, &path, started);
    }
  }
  settle();
  const MergeVerifyExpectation& expected_now = follow ? follow->expected() : expected;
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
  counters.bytesRead = size;
  counters.totalBytes = size;
  if (progress && settled) progress(CsvMergeStage::Verifying, counters, &path, started);
  MIROK_TRY_ASSIGN(auto digest, file.finish_hash());
  return digest;
}

Result<CommitItem> stage_csv_merge_report(const CsvMergeReport& report) {
  MIROK_TRY_ASSIGN(const JsonValue value, csv_merge_report_to_json(report));
  MIROK_TRY_ASSIGN(StagedOutput staged, create_staged_output(report.reportPath));
  MIROK_TRY_ASSIGN(StagedFileWriter * writer, staged_output_writer(staged));
  if (Status written = writer->write(write_json(value, {JsonStyle::Pretty, false})); !written) {
    return ConverterError::json(JsonError{written.error().message(), std::nullopt});
  }
  MIROK_TRY(writer->write("\n"));
  return finish_staged_output(std::move(staged));
}

}  // namespace csv_merge

// --- The report record ---------------------------------------------------------------

namespace {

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
  JsonValue& inputs = o.add("inputs", JsonValue::array());
  for (const CsvMergeInputReport& input : report.inputs) {
    JsonValue entry = JsonValue::object();
    MIROK_TRY_ASSIGN(JsonValue path, path_json(input.path));
    entry.add("path", std::move(path));
    entry.add("bytes", input.bytes);
    MIROK_TRY(write_input_identity_report(entry, "identity", input.identity));
    entry.add("recordCount", input.recordCount);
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
