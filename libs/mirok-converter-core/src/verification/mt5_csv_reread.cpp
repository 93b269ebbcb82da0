// The content re-read of an MT5 CSV output: line by line through the same readers that
// define the formats, with the time order and the writer's counts checked on top.
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "mirok/core/text.h"
#include "mt5_csv/mt5_csv.h"
#include "verification/mt5_output_facts.h"
#include "verification/output_verification.h"
#include "verification/verification_reader.h"
#include "verification/verification_text.h"

namespace mirok::core {

using verification_text::optional_form;

namespace {

// The decoder's text for a line that is not UTF-8.
std::string utf8_error_text(const Utf8Check& check) {
  if (check.incomplete) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", check.error_length,
                     check.valid_up_to);
}

}  // namespace

Result<Mt5OutputFacts> mt5_output_facts(const FinishedOutput& output) {
  if (const auto* tick = output.state_as<Mt5TickCsvState>()) {
    return Mt5OutputFacts{false, tick->record_count, tick->first_epoch_millis,
                          tick->last_epoch_millis};
  }
  if (const auto* bar = output.state_as<Mt5BarCsvState>()) {
    return Mt5OutputFacts{true, bar->record_count, bar->first_epoch_millis, bar->last_epoch_millis};
  }
  return ConverterError::argument(
      fmt::format("MT5 CSV output without its writer state: {}", path_display(output.final_path)));
}

Result<OutputVerification> verify_mt5_csv_output(const FinishedOutput& output, std::uint32_t digits,
                                                 const VerificationOptions& options,
                                                 VerificationProgress& progress) {
  if (options.progress_interval == 0) {
    return ConverterError::argument("verification progress interval must be greater than zero");
  }
  MIROK_TRY_ASSIGN(const Mt5OutputFacts expected, mt5_output_facts(output));
  const std::filesystem::path& work = output.work_path;
  MIROK_TRY_ASSIGN(const std::uint64_t size, verification_file_size(work));
  MIROK_TRY_ASSIGN(auto reader, VerificationReader::open(work, std::nullopt, options.hash,
                                                         kVerificationReadBufferBytes));
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    return ConverterError::cancelled();
  }

  Mt5IssueTally tally;
  std::vector<VerificationIssue> examples;
  const auto issue = [&](std::string_view code, std::string message,
                         std::optional<std::uint64_t> record, std::optional<std::uint64_t> offset) {
    record_mt5_issue(tally, examples, options.example_limit, IssueSeverity::Error, code,
                     examples.size() < options.example_limit ? std::move(message) : std::string(),
                     record, offset);
  };
  const std::uint64_t before = progress.completed_bytes();
  const auto report = [&](std::uint64_t bytes_read) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - before;
    progress.report_completed(bytes_read > room ? std::numeric_limits<std::uint64_t>::max()
                                                : before + bytes_read);
  };

  std::uint64_t bytes_read = 0;
  std::uint64_t lines = 0;
  std::optional<std::int64_t> first_time;
  std::optional<std::int64_t> previous_time;
  std::uint64_t next_progress = options.progress_interval;
  // A line that crosses a refill of the read buffer is gathered here; its capacity is
  // kept, so only lines longer than any before cost an allocation.
  std::string spill;

  const auto process_line = [&](std::string_view line) -> Status {
    if (line.size() > std::numeric_limits<std::uint64_t>::max() - bytes_read) {
      return ConverterError::overflow("MT5 CSV verification bytes");
    }
    bytes_read += line.size();
    if (lines == std::numeric_limits<std::uint64_t>::max()) {
      return ConverterError::overflow("MT5 CSV verification records");
    }
    const std::uint64_t n = ++lines;
    const std::uint64_t start = bytes_read - line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    const bool progress_point = n == next_progress;
    if (progress_point) {
      next_progress = n > std::numeric_limits<std::uint64_t>::max() - options.progress_interval
                          ? std::numeric_limits<std::uint64_t>::max()
                          : n + options.progress_interval;
    }
    const Utf8Check utf8 = check_utf8(line);
    if (!utf8.ok()) {
      issue("invalid_utf8", fmt::format("record {} is not UTF-8: {}", n, utf8_error_text(utf8)), n,
            start);
    } else {
      auto read =
          expected.bars ? read_mt5_bar_line(line, digits, n) : read_mt5_tick_line(line, digits, n);
      if (!read) {
        Mt5LineIssue& refused = read.error();
        issue(refused.code, std::move(refused.message), n, start);
      } else {
        const std::int64_t t = read.value();
        if (previous_time && (expected.bars ? t <= *previous_time : t < *previous_time)) {
          issue("time_order", fmt::format("record {} timestamp is out of order", n), n, start);
        }
        previous_time = t;
        if (!first_time) first_time = t;
      }
      // Progress goes out only after a line that was UTF-8.
      if (progress_point) report(bytes_read);
    }
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      return ConverterError::cancelled();
    }
    return {};
  };

  for (;;) {
    MIROK_TRY_ASSIGN(const auto avail, reader.available());
    if (avail.empty()) {
      if (!spill.empty()) MIROK_TRY(process_line(spill));
      break;
    }
    const char* data = reinterpret_cast<const char*>(avail.data());
    const void* lf = std::memchr(data, '\n', avail.size());
    if (lf == nullptr) {
      spill.append(data, avail.size());
      MIROK_TRY(reader.consume(avail.size()));
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    MIROK_TRY(reader.consume(length));
    if (spill.empty()) {
      MIROK_TRY(process_line(std::string_view(data, length)));
    } else {
      spill.append(data, length);
      MIROK_TRY(process_line(spill));
      spill.clear();
    }
  }
  report(bytes_read);

  const auto writer_issue = [&](std::string_view code, std::string message) {
    issue(code, std::move(message), std::nullopt, std::nullopt);
  };
  if (size != output.bytes) {
    writer_issue("byte_count_mismatch",
                 fmt::format("expected {} bytes, got {}", output.bytes, size));
  }
  if (lines != expected.record_count) {
    writer_issue("record_count_mismatch",
                 fmt::format("expected {} records, got {}", expected.record_count, lines));
  }
  if (expected.first_epoch_millis != first_time) {
    writer_issue("first_timestamp_mismatch", fmt::format("expected first timestamp {}, got {}",
                                                         optional_form(expected.first_epoch_millis),
                                                         optional_form(first_time)));
  }
  if (expected.last_epoch_millis != previous_time) {
    writer_issue("last_timestamp_mismatch", fmt::format("expected last timestamp {}, got {}",
                                                        optional_form(expected.last_epoch_millis),
                                                        optional_form(previous_time)));
  }
  if (lines == 0) writer_issue("empty_output", "MT5 CSV contains no records");

  MIROK_TRY_ASSIGN(auto digest, reader.finish_hash());
  OutputVerification o;
  o.schema_version = kMt5CsvVerificationSchemaVersion;
  o.contract = std::string(kMt5CsvVerificationContract);
  o.format = expected.bars ? OutputFormat::Mt5M1Csv : OutputFormat::Mt5TickCsv;
  o.path = output.final_path;
  o.bytes = size;
  o.header_bytes = 0;
  o.record_bytes = 0;
  o.record_count = lines;
  o.bar_count = expected.bars ? lines : 0;
  o.first_epoch_seconds = epoch_seconds_of_millis(first_time);
  o.last_epoch_seconds = epoch_seconds_of_millis(previous_time);
  o.sha256 = std::move(digest);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [code, count] : tally) {
    std::uint64_t& total = count.severity == IssueSeverity::Error ? o.error_count : o.warning_count;
    total = count.count > kMax - total ? kMax : total + count.count;
    o.issue_counts.push_back(IssueCountRow{count.severity, code, count.count});
  }
  o.issue_examples = std::move(examples);
  o.passed = o.error_count == 0;
  return o;
}

}  // namespace mirok::core
