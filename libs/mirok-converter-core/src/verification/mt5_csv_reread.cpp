// The content re-read of an MT5 CSV output: line by line through the same readers that
// define the formats, with the time order and the writer's counts checked on top.
#include "verification/mt5_csv_reread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mt5_csv/mt5_csv.h"
#include "production_writers/mt5_csv_writers.h"
#include "verification/chunked_reread.h"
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

// Issues as the re-read records them: counted by code, examples up to the limit.
struct Mt5IssueLog {
  std::size_t example_limit;
  Mt5IssueTally tally;
  std::vector<VerificationIssue> examples;

  void add(std::string_view code, std::string message, std::optional<std::uint64_t> record,
           std::optional<std::uint64_t> offset) {
    // The size test matches the one in record_mt5_issue(), so a message is dropped only where no
    // example would be stored; the issue itself is still counted.
    record_mt5_issue(tally, examples, example_limit, IssueSeverity::Error, code,
                     examples.size() < example_limit ? std::move(message) : std::string(), record,
                     offset);
  }
};

// What the line pass gives for the comparisons with the writer's facts.
struct Mt5LineTotals {
  // In the sequential pass this also counts lines that gave an issue, while the two times come
  // only from lines the reader accepted.
  std::uint64_t lines = 0;
  std::optional<std::int64_t> first_time;
  // The last accepted time in file order, not the greatest: a record that jumps back still
  // replaces it.
  std::optional<std::int64_t> last_time;
};

// Reports `bytes_read` of this output on top of the bytes completed before it.
void report_mt5_progress(VerificationProgress& progress, std::uint64_t before,
                         std::uint64_t bytes_read) {
  // Saturates rather than wraps: with `before` 10 below the maximum, 25 bytes read exceed the room
  // of 10 and the maximum is reported.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - before;
  progress.report_completed(bytes_read > room ? std::numeric_limits<std::uint64_t>::max()
                                              : before + bytes_read);
}

// The comparisons with what the writer reported, after every line issue, and the record.
OutputVerification finish_mt5_verification(const FinishedOutput& output,
                                           const Mt5OutputFacts& expected, std::uint64_t size,
                                           const Mt5LineTotals& totals, Mt5IssueLog log,
                                           std::optional<std::string> digest) {
  // These issues concern the output as a whole, so they carry neither a record number nor an
  // offset.
  const auto writer_issue = [&](std::string_view code, std::string message) {
    log.add(code, std::move(message), std::nullopt, std::nullopt);
  };
  if (size != output.bytes) {
    writer_issue("byte_count_mismatch",
                 fmt::format("expected {} bytes, got {}", output.bytes, size));
  }
  if (totals.lines != expected.record_count) {
    writer_issue("record_count_mismatch",
                 fmt::format("expected {} records, got {}", expected.record_count, totals.lines));
  }
  // Compares optionals: two absent times agree, and a time on one side alone is a mismatch,
  // printed through optional_form().
  if (expected.first_epoch_millis != totals.first_time) {
    writer_issue("first_timestamp_mismatch", fmt::format("expected first timestamp {}, got {}",
                                                         optional_form(expected.first_epoch_millis),
                                                         optional_form(totals.first_time)));
  }
  if (expected.last_epoch_millis != totals.last_time) {
    writer_issue("last_timestamp_mismatch", fmt::format("expected last timestamp {}, got {}",
                                                        optional_form(expected.last_epoch_millis),
                                                        optional_form(totals.last_time)));
  }
  // An error even when the writer itself reported zero records: counts and absent times then
  // agree, and this alone keeps `passed` false.
  if (totals.lines == 0) writer_issue("empty_output", "MT5 CSV contains no records");

  OutputVerification o;
  o.schema_version = kMt5CsvVerificationSchemaVersion;
  o.contract = std::string(kMt5CsvVerificationContract);
  o.format = expected.bars ? OutputFormat::Mt5M1Csv : OutputFormat::Mt5TickCsv;
  o.path = output.final_path;
  o.bytes = size;
  // Each line is read as a record, so there is no header, and lines vary in length, so there is no
  // fixed record size to give.
  o.header_bytes = 0;
  o.record_bytes = 0;
  o.record_count = totals.lines;
  o.bar_count = expected.bars ? totals.lines : 0;
  o.first_epoch_seconds = epoch_seconds_of_millis(totals.first_time);
  o.last_epoch_seconds = epoch_seconds_of_millis(totals.last_time);
  o.sha256 = std::move(digest);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Totals come from the tally, not from the examples, so issues beyond the example limit still
  // decide `passed`. The addition saturates.
  for (const auto& [code, count] : log.tally) {
    std::uint64_t& total = count.severity == IssueSeverity::Error ? o.error_count : o.warning_count;
    total = count.count > kMax - total ? kMax : total + count.count;
    o.issue_counts.push_back(IssueCountRow{count.severity, code, count.count});
  }
  o.issue_examples = std::move(log.examples);
  // Warnings are counted but do not fail the output.
  o.passed = o.error_count == 0;
  return o;
}

}  // namespace

// The writer state attached to the output decides between ticks and bars. The flag set here later
// picks the line reader, the time order rule and the reported format.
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

// Cuts the buffered bytes at line feeds and hands each line to process_line() in file order. A bad
// line is logged and the pass goes on; a read failure, an overflow or a cancellation ends it with
// an error. The comparisons with the writer's facts wait until the totals are complete.
Result<OutputVerification> verify_mt5_csv_sequentially(const FinishedOutput& output,
                                                       std::uint32_t digits,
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

  Mt5IssueLog log{options.example_limit, {}, {}};
  const auto issue = [&](std::string_view code, std::string message,
                         std::optional<std::uint64_t> record, std::optional<std::uint64_t> offset) {
    log.add(code, std::move(message), record, offset);
  };
  // Taken once, before the first report: every report of this output is this base plus the bytes
  // read since its start.
  const std::uint64_t before = progress.completed_bytes();
  const auto report = [&](std::uint64_t bytes_read) {
    report_mt5_progress(progress, before, bytes_read);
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
    // Counts the line with its line end. After 30 bytes, a line of 12 gives bytes_read 42 and
    // start 30, the offset an issue on this line carries.
    bytes_read += line.size();
    if (lines == std::numeric_limits<std::uint64_t>::max()) {
      return ConverterError::overflow("MT5 CSV verification records");
    }
    const std::uint64_t n = ++lines;
    const std::uint64_t start = bytes_read - line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    const bool progress_point = n == next_progress;
    if (progress_point) next_progress = next_progress_point(n, options.progress_interval);
    const Utf8Check utf8 = check_utf8(line);
    if (!utf8.ok()) {
      issue("invalid_utf8", fmt::format("record {} is not UTF-8: {}", n, utf8_error_text(utf8)), n,
            start);
    } else {
      auto read =
          expected.bars ? read_mt5_bar_line(line, digits, n) : read_mt5_tick_line(line, digits, n);
      if (!read) {
        // A refused line leaves previous_time alone, so the next accepted line is compared with
        // the last accepted one before it.
        Mt5LineIssue& refused = read.error();
        issue(refused.code, std::move(refused.message), n, start);
      } else {
        const std::int64_t t = read.value();
        // Bars must rise strictly, so a repeated time is an issue; ticks may share a time and only
        // a step back counts.
        if (previous_time && (expected.bars ? t <= *previous_time : t < *previous_time)) {
          issue("time_order", fmt::format("record {} timestamp is out of order", n), n, start);
        }
        // Set even after a step back, so one jump gives one issue: ticks at 100, 50 and 60 flag
        // only the second line.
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
      // The file may end without a line feed; what has been gathered by then is its last line.
      if (!spill.empty()) MIROK_TRY(process_line(spill));
      break;
    }
    const char* data = reinterpret_cast<const char*>(avail.data());
    const void* lf = std::memchr(data, '\n', avail.size());
    if (lf == nullptr) {
      // No line end in the whole window: keep it all and look further after the next refill.
      spill.append(data, avail.size());
      MIROK_TRY(reader.consume(avail.size()));
      continue;
    }
    // The line feed is included, which keeps bytes_read equal to the true file position.
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    // The view over `data` is still read after this call, so the code relies on consume() leaving
    // the buffered bytes in place until the next available().
    MIROK_TRY(reader.consume(length));
    if (spill.empty()) {
      MIROK_TRY(process_line(std::string_view(data, length)));
    } else {
      spill.append(data, length);
      MIROK_TRY(process_line(spill));
      // Cleared only after process_line() returns, because the line it works on is a view into
      // this string.
      spill.clear();
    }
  }
  // Also brings the count to the end when the last line was no progress point, or when the file is
  // empty.
  report(bytes_read);

  MIROK_TRY_ASSIGN(auto digest, reader.finish_hash());
  // The last accepted time is passed on as the file's last time.
  return finish_mt5_verification(output, expected, size,
                                 Mt5LineTotals{lines, first_time, previous_time}, std::move(log),
                                 std::move(digest));
}

namespace {

// Line ends are kept as offsets within their chunk.
constexpr std::size_t kMaxChunkBytes = std::numeric_limits<std::uint32_t>::max();

// One chunk of whole lines, checked by a worker and then joined in file order.
struct Mt5Chunk {
  LargeBuffer<char> data;
  // Bytes of whole lines to check. The buffer can hold more behind them: the start of a line that
  // fill() has copied to the next chunk.
  std::size_t size = 0;
  // The end of every line within the chunk, for the progress points once the chunk's
  // first line number is known.
  std::vector<std::uint32_t> line_ends;
  std::optional<std::int64_t> first_time;
  std::optional<std::int64_t> last_time;
  bool clean = true;  // no line issue, and the time order holds within the chunk
  bool checked = false;
};

// Checks every line of `chunk` as the sequential re-read would, stopping at the first
// line that would give an issue there.
void check_mt5_chunk(Mt5Chunk& chunk, bool bars, std::uint32_t digits) {
  // Emptied here on the worker, whereas fill() resets `clean` and the times before the chunk is
  // posted. The capacity is kept for the chunk's next use.
  chunk.line_ends.clear();
  const char* const base = chunk.data.get();
  const char* const end = base + chunk.size;
  const char* p = base;
  while (p != end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    // Only the last line of the file can lack its line feed, since fill() cuts the other chunks
    // right after one.
    const char* const next = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
    std::string_view line(p, static_cast<std::size_t>(next - p));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!check_utf8(line).ok()) {
      chunk.clean = false;
      return;
    }
    // Numbered within the chunk, not the file. That is enough here: a refused line sends the file
    // to the sequential re-read, which words the issue with the file's own record number.
    const std::uint64_t n = chunk.line_ends.size() + 1;
    auto read = bars ? read_mt5_bar_line(line, digits, n) : read_mt5_tick_line(line, digits, n);
    if (!read) {
      chunk.clean = false;
      return;
    }
    const std::int64_t t = read.value();
    // The first line of a chunk has nothing to be compared with here; join() compares it with the
    // end of the chunk before.
    if (chunk.last_time && (bars ? t <= *chunk.last_time : t < *chunk.last_time)) {
      chunk.clean = false;
      return;
    }
    chunk.last_time = t;
    if (!chunk.first_time) chunk.first_time = t;
    // An offset just past the line feed. It fits 32 bits because chunks over kMaxChunkBytes are
    // turned down before any work starts.
    chunk.line_ends.push_back(static_cast<std::uint32_t>(next - base));
    p = next;
  }
}

}  // namespace

// The calling thread fills chunks and joins them, while workers parse the lines in between. An
// empty result means the sequential re-read has to decide; cancellation is an error. `progress`
// stays untouched until the file is proven, so giving up midway leaves nothing to take back.
Result<std::optional<OutputVerification>> verify_mt5_csv_in_chunks(
    const FinishedOutput& output, std::uint32_t digits, const VerificationOptions& options,
    VerificationProgress& progress, const Mt5CsvChunking& chunking) {
  const std::optional<OutputVerification> unproven;
  // No digest is computed here, so hashing is left to the sequential form. A zero interval has to
  // stop here too, as join() would then index before the first line end.
  if (options.hash || options.progress_interval == 0 || chunking.chunk_bytes == 0 ||
      chunking.chunk_bytes > kMaxChunkBytes || chunking.threads == 0) {
    return unproven;
  }
  auto facts = mt5_output_facts(output);
  // The error is dropped on purpose, here and for the size and the open below: the caller falls
  // back to the sequential re-read, which makes its own attempt and reports what it finds.
  if (!facts) return unproven;
  const Mt5OutputFacts expected = facts.value();
  auto size = verification_file_size(output.work_path);
  if (!size) return unproven;
  auto fd = platform::open_regular_for_reading(output.work_path,
                                               IoError::custom("output is not a regular file"));
  if (!fd) return unproven;
  (void)::posix_fadvise(fd.value().get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto cancelled = [&] {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
  };
  if (cancelled()) return ConverterError::cancelled();

  // With 4 MiB chunks a 10 MiB file gives 2, hence 2 workers and 4 buffers even if 8 threads are
  // allowed. A file smaller than one chunk gives 0, raised to 1.
  const std::size_t chunk_count =
      static_cast<std::size_t>(std::max<std::uint64_t>(*size / chunking.chunk_bytes, 1));
  const std::size_t threads = std::min(chunking.threads, chunk_count);
  // Two chunks a worker: one being checked while the next is read. They outlive the
  // workers, which are joined before an early return lets them go.
  std::vector<Mt5Chunk> chunks(2 * threads);
  for (Mt5Chunk& chunk : chunks) {
    // The full buffers are allocated up front: 8 workers with 4 MiB chunks take 16 buffers, 64 MiB
    // in all.
    chunk.data = make_large_buffer<char>(chunking.chunk_bytes);
  }
  ChunkCheckers<Mt5Chunk> checkers(
      "mirok-verify-csv-",
      [bars = expected.bars, digits](Mt5Chunk& chunk) { check_mt5_chunk(chunk, bars, digits); });
  // Fewer workers than asked for will do; only none at all gives up.
  if (!checkers.start(threads)) return unproven;

  // The bytes after the last line feed read so far: the start of the next chunk.
  std::string carry;
  // Runs ahead of bytes_read: this counts what has been read into chunks, bytes_read what has been
  // joined.
  std::uint64_t file_offset = 0;
  Mt5LineTotals totals;
  std::uint64_t bytes_read = 0;
  std::uint64_t next_progress = options.progress_interval;
  // Held back until the whole file is proven, so that a fallback reports from the start.
  std::vector<std::uint64_t> progress_points;

  const auto fill = [&](Mt5Chunk& chunk) {
    // The carried bytes come first, then the file continues behind them. They are always fewer
    // than chunk_bytes, because the chunk they came from kept at least its line feed, so there is
    // room left to read. With 100-byte chunks and the last line feed at index 89, 90 bytes are
    // checked, 10 are carried and the next read asks for 90.
    std::memcpy(chunk.data.get(), carry.data(), carry.size());
    const auto got = read_up_to(fd.value().get(), file_offset, chunk.data.get() + carry.size(),
                                chunking.chunk_bytes - carry.size());
    if (!got) return ChunkFill::Failed;
    file_offset += *got;
    const std::size_t filled = carry.size() + *got;
    carry.clear();
    chunk.clean = true;
    chunk.first_time.reset();
    chunk.last_time.reset();
    // read_up_to() gives less than asked only at the end of the file. A file that ends exactly on
    // a full buffer is noticed by the next fill, which gives the carried rest as Last, or None if
    // nothing is left.
    if (filled < chunking.chunk_bytes) {
      // The last line may lack its line feed, as the sequential re-read allows.
      chunk.size = filled;
      return filled == 0 ? ChunkFill::None : ChunkFill::Last;
    }
    const void* lf = ::memrchr(chunk.data.get(), '\n', filled);
    if (lf == nullptr) return ChunkFill::Failed;  // a line longer than a chunk
    chunk.size = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data.get()) + 1;
    // Copied out before the chunk is posted, since the next fill works in another buffer and this
    // one may be reused by then.
    carry.assign(chunk.data.get() + chunk.size, filled - chunk.size);
    return ChunkFill::More;
  };

  const auto join = [&](const Mt5Chunk& chunk) {
    if (!chunk.clean) return false;
    // The one order check a worker cannot make: the seam between two chunks. If one ends at 60000
    // and the next starts at 60000, bars fail and ticks pass.
    if (chunk.first_time && totals.last_time &&
        (expected.bars ? *chunk.first_time <= *totals.last_time
                       : *chunk.first_time < *totals.last_time)) {
      return false;
    }
    const std::uint64_t lines = chunk.line_ends.size();
    while (next_progress - totals.lines <= lines) {
      progress_points.push_back(bytes_read + chunk.line_ends[next_progress - totals.lines - 1]);
      next_progress = next_progress_point(next_progress, options.progress_interval);
    }
    // Moved on only after the loop above, which needs the counts as they stood before this chunk.
    totals.lines += lines;
    bytes_read += chunk.size;
    if (!totals.first_time) totals.first_time = chunk.first_time;
    if (chunk.last_time) totals.last_time = chunk.last_time;
    return true;
  };

  // Cancellation returns from here; the destructor of `checkers` then joins the workers before the
  // chunks they use are freed.
  MIROK_TRY_ASSIGN(const bool proven,
                   check_chunks_in_order(std::span(chunks), checkers, options.cancel, fill, join));
  if (!proven) return unproven;

  const std::uint64_t before = progress.completed_bytes();
  // Replays the reports in the order the sequential pass would have made them, ending with the
  // full byte count.
  for (const std::uint64_t point : progress_points) report_mt5_progress(progress, before, point);
  report_mt5_progress(progress, before, bytes_read);
  // The log starts empty because no line gave an issue, but mismatches with the writer's facts and
  // an empty file are still recorded, as in the sequential form.
  return std::optional<OutputVerification>(finish_mt5_verification(
      output, expected, *size, totals, Mt5IssueLog{options.example_limit, {}, {}}, std::nullopt));
}

Result<OutputVerification> verify_mt5_csv_output(const FinishedOutput& output, std::uint32_t digits,
                                                 const VerificationOptions& options,
                                                 VerificationProgress& progress) {
  // Goes by the size the writer reported; the re-read measures the file itself. Exactly 32 MiB
  // already counts as large.
  if (!options.hash && output.bytes >= kChunkedRereadMinBytes) {
    MIROK_TRY_ASSIGN(auto chunked,
                     verify_mt5_csv_in_chunks(output, digits, options, progress, Mt5CsvChunking{}));
    // Without a chunked result the file is read again from its start. A cancellation has already
    // been returned above and does not fall through.
    if (chunked) return std::move(*chunked);
  }
  return verify_mt5_csv_sequentially(output, digits, options, progress);
}

void record_mt5_issue(Mt5IssueTally& tally, std::vector<VerificationIssue>& examples,
                      std::size_t example_limit, IssueSeverity severity, std::string_view code,
                      std::string message, std::optional<std::uint64_t> record_index,
                      std::optional<std::uint64_t> byte_offset) {
  auto it = tally.find(code);
  // The severity is fixed by the first issue of a code; later ones with that code only raise the
  // count.
  if (it == tally.end()) it = tally.emplace(std::string(code), Mt5IssueCount{severity, 0}).first;
  if (it->second.count != std::numeric_limits<std::uint64_t>::max()) it->second.count += 1;
  // One limit shared by all codes, filled in the order issues arrive, so many early issues of one
  // code can leave a later code counted but without an example.
  if (examples.size() < example_limit) {
    examples.push_back(VerificationIssue{record_index, byte_offset, std::string(code),
                                         std::move(message), severity});
  }
}

}  // namespace mirok::core
