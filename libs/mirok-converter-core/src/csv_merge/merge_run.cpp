// The merge run: a k-way merge of the inputs in timestamp order, round-robin over the
// inputs within one timestamp, repeats of a record at its timestamp dropped,
// checkpointed between timestamps, then verified and published with its report.
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "common/saturating.h"
#include "csv/csv_byte_writer.h"
#include "csv_merge/merge_checkpoint.h"
#include "csv_merge/merge_cursor.h"
#include "csv_merge/merge_read_ahead.h"
#include "csv_merge/merge_request.h"
#include "csv_merge/merge_verification.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_merge.h"
#include "mirok/core/platform.h"
#include "work_area/checkpoint_pair.h"
#include "work_area/run_publication.h"
#include "work_area/run_work_area.h"
#include "work_area/staged_commit.h"

namespace mirok::core {
namespace fs = std::filesystem;
using namespace csv_merge;

namespace {

// Smallest first: timestamp, then input index.
struct MergeHeapEntry {
  std::int64_t epochMillis = 0;
  std::uint64_t input = 0;
  std::uint64_t recordsRead = 0;
  friend bool operator>(const MergeHeapEntry& a, const MergeHeapEntry& b) noexcept {
    return std::tie(a.epochMillis, a.input, a.recordsRead) >
           std::tie(b.epochMillis, b.input, b.recordsRead);
  }
};

MergeHeapEntry merge_heap_entry(const CsvMergeCursor& cursor, std::size_t index) {
  return {cursor.heldEpochMillis, index, cursor.recordsRead};
}

// A binary heap of the inputs' next records, smallest first. replace_top() takes the
// smallest out and puts another in with one sift instead of two.
class MergeHeap {
 public:
  bool empty() const noexcept { return entries_.empty(); }
  const MergeHeapEntry& top() const noexcept { return entries_.front(); }
  void push(const MergeHeapEntry& entry) {
    entries_.push_back(entry);
    std::push_heap(entries_.begin(), entries_.end(), std::greater<>());
  }
  void pop() {
    std::pop_heap(entries_.begin(), entries_.end(), std::greater<>());
    entries_.pop_back();
  }
  // The smallest of the heap and `entry`; the other stays. Entries are never equal (one
  // per input).
  MergeHeapEntry exchange_top(const MergeHeapEntry& entry) {
    if (entries_.empty() || entries_.front() > entry) return entry;
    const MergeHeapEntry smallest = entries_.front();
    // Sift `entry` down from the root.
    const std::size_t n = entries_.size();
    std::size_t hole = 0;
    for (;;) {
      std::size_t child = 2 * hole + 1;
      if (child >= n) break;
      if (child + 1 < n && entries_[child] > entries_[child + 1]) ++child;
      if (!(entry > entries_[child])) break;
      entries_[hole] = entries_[child];
      hole = child;
    }
    entries_[hole] = entry;
    return smallest;
  }

 private:
  std::vector<MergeHeapEntry> entries_;
};

// Writes the merged records into the output's work file, each ended by CR LF.
class MergeRecordWriter {
 public:
  MergeRecordWriter(char delimiter, WorkFile& work)
      : csv_(delimiter, LineTerminator::CrLf), work_(work) {}

  // `Csv` with the work file's error text when the line cannot be handed on.
  Status write_line(std::string_view line) {
    if (Status written = work_.write(line); !written) {
      return ConverterError::csv(written.error().message());
    }
    return {};
  }
  Status write_record(const MergeRecord& record) { return write_line(render(record)); }
  // The record as the output writes it; valid until the next call.
  std::string_view render(const MergeRecord& record) {
    line_.clear();
    csv_.append_record(line_, record.view());
    return line_;
  }

 private:
  CsvByteWriter csv_;
  WorkFile& work_;
  std::string line_;  // reused for every record
};

// Heterogeneous look-up: a line is looked up without building a key string.
struct LineHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view line) const noexcept {
    return std::hash<std::string_view>{}(line);
  }
};

// What has been written at the current timestamp: nothing, one record kept whole, or
// two or more distinct records. A few are kept whole and compared directly; beyond
// that they go into a hash set. Records are kept and compared as the output writes
// them: the writer's quoting can be read back to the very fields, so two records give
// the same line exactly when they have the same fields with the same bytes.
class DuplicateState {
 public:
  void reset() noexcept {
    state_ = State::Empty;
    kept_ = 0;
  }

  // Writes `line` unless it repeats one written at this timestamp.
  Result<bool> dedupe(std::string_view line, MergeRecordWriter& writer) {
    switch (state_) {
      case State::Empty:
        MIROK_TRY(writer.write_line(line));
        keep(line);
        state_ = State::One;
        return true;
      case State::One:
      case State::Few:
        for (std::size_t i = 0; i < kept_; ++i) {
          if (line == kept_lines_[i]) return false;
        }
        MIROK_TRY(writer.write_line(line));
        if (kept_ < kKeptWhole) {
          keep(line);
          state_ = State::Few;
          return true;
        }
        keys_.clear();
        keys_.reserve(7);
        for (std::size_t i = 0; i < kept_; ++i) keys_.emplace(kept_lines_[i]);
        keys_.emplace(line);
        state_ = State::Hashed;
        return true;
      case State::Hashed:
        if (keys_.find(line) != keys_.end()) return false;
        if (keys_.size() >= kMergeMaxUniqueRecordsPerTimestamp) {
          return ConverterError::argument(fmt::format(
              "CSV merge found more than {} unique records at one timestamp; refusing unbounded "
              "memory growth",
              kMergeMaxUniqueRecordsPerTimestamp));
        }
        MIROK_TRY(writer.write_line(line));
        keys_.emplace(line);
        return true;
    }
    return false;
  }

 private:
  // Records compared whole before the set of keys takes over: most timestamps hold a
  // handful of records, which then cost no hashing.
  static constexpr std::size_t kKeptWhole = 8;
  static_assert(kKeptWhole < kMergeMaxUniqueRecordsPerTimestamp);

  enum class State : std::uint8_t { Empty, One, Few, Hashed };
  // A copy into a buffer that is reused: the line's own buffer belongs to its input.
  void keep(std::string_view line) { kept_lines_[kept_++].assign(line); }

  State state_ = State::Empty;
  std::array<std::string, kKeptWhole> kept_lines_;
  std::size_t kept_ = 0;
  std::unordered_set<std::string, LineHash, std::equal_to<>> keys_;
};

Result<std::int64_t> merge_unix_millis_now() {
  const std::int64_t nanos = platform::unix_nanos_now();
  if (nanos < 0) return ConverterError::argument("system time before UNIX epoch");
  return nanos / 1000000;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The report this very request published, when it stands at its place beside an output
// of its recorded length. None otherwise. The inputs are known by their place, not read:
// what is left of a published run is only its clean-up.
std::optional<CsvMergeReport> published_csv_merge(const CsvMergeSpec& spec) {
  auto report_path = csv_merge_report_path(spec.output);
  if (!report_path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*report_path, ec))) return std::nullopt;
  auto text =
      platform::read_regular_text_file_bounded(*report_path, platform::kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  auto report = csv_merge_report_from_json(*value);
  auto profile_sha = file_sha256_hex(spec.profile);
  if (!report || !profile_sha || report->contract != kCsvMergeContract ||
      report->status != "success" || report->profileSha256 != *profile_sha ||
      report->inputs.size() != spec.inputs.size() ||
      !platform::paths_equal(report->output.path, spec.output) ||
      !platform::paths_equal(report->reportPath, *report_path) ||
      report->output.sha256.has_value() != spec.hashOutput) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < report->inputs.size(); ++i) {
    auto path = resolve_merge_path(spec.inputs[i]);
    if (!path || !platform::paths_equal(*path, report->inputs[i].identity.canonicalPath)) {
      return std::nullopt;
    }
  }
  const fs::file_status output = fs::symlink_status(spec.output, ec);
  if (ec || !fs::is_regular_file(output) ||
      fs::file_size(spec.output, ec) != report->output.bytes || ec) {
    return std::nullopt;
  }
  return std::move(*report);
}

struct MergeRun {
  const CsvMergeSpec& spec;
  const CsvMergeRunOptions& options;
  const std::atomic<bool>& cancel;
  const CsvMergeProgressFn& progress;
  std::chrono::steady_clock::time_point started;

  CsvProfile profile;
  PreparedCsvMerge prepared;
  CheckpointPaths paths;
  MergeCheckpointContext context;
  std::vector<CsvMergeCursor> cursors;
  MergeHeap heap;
  WorkFile work;
  std::unique_ptr<MergeRecordWriter> writer;
  MergeRunCounters counters;
  CsvMergeCheckpoint lastCheckpoint;  // marked finalizing once the output is verified
  std::uint64_t lastCheckpointRecords = 0;
  MergeOutputFollow* follow = nullptr;  // the verification reading behind the merge
  std::uint64_t published = 0;

  void publish_output() {
    const std::uint64_t length = work.file_length();
    if (follow && length != published) {
      published = length;
      follow->publish(length);
    }
  }

  void report(CsvMergeStage stage, std::uint64_t bytes_read, std::uint64_t total,
              const fs::path* current) const {
    if (!progress) return;
    MergeCounters c{counters.recordsRead, counters.recordsWritten, counters.duplicatesRemoved,
                    bytes_read, total};
    progress(stage, c, current, started);
  }
  std::uint64_t bytes_read() const {
    std::uint64_t total = 0;
    for (const CsvMergeCursor& cursor : cursors) total = saturating_add(total, cursor.next_byte());
    return total;
  }
  Status checkpoint() {
    for (CsvMergeCursor& cursor : cursors) settle_held_record(cursor);
    MIROK_TRY(write_csv_merge_checkpoint(paths, context, counters, cursors, work, &lastCheckpoint));
    lastCheckpointRecords = counters.recordsRead;
    return {};
  }
};

// The request check for what the start found (a checkpoint and whether the report at the
// target is its run's own) and what ties a checkpoint to this run.
Status prepare_merge_run(MergeRun& run, const CsvMergeSpec& spec, const CsvMergeRunOptions& options,
                         const fs::path& work_output, const CsvMergeCheckpoint* checkpoint,
                         bool own_report) {
  const bool finalizing = checkpoint && checkpoint->status == CsvToolCheckpointStatus::Finalizing;
  // The start's check stands when it was made for what is found now.
  if (options.prepared && options.prepared->finalizing == finalizing &&
      options.prepared->ownReport == own_report) {
    run.prepared = options.prepared->request;
    run.profile = options.prepared->profile;
  } else if (checkpoint) {
    MIROK_TRY_ASSIGN(run.prepared,
                     prepare_csv_merge_resume(spec, *checkpoint, own_report, run.profile));
  } else {
    MIROK_TRY_ASSIGN(run.prepared, prepare_csv_merge_request(spec, true, run.profile));
  }
  run.context = MergeCheckpointContext{};
  MIROK_TRY_ASSIGN(run.context.fingerprint, csv_merge_request_fingerprint(run.prepared, spec));
  run.context.runId = options.runId;
  run.context.profileSha256 = run.prepared.profileSha256;
  for (const PreparedCsvMergeInput& input : run.prepared.inputs) {
    run.context.identities.push_back(input.identity);
  }
  run.context.output = spec.output;
  run.context.reportPath = run.prepared.reportPath;
  run.context.workOutput = work_output;
  return {};
}

Status start_fresh(MergeRun& run, const fs::path& work_output) {
  std::error_code ec;
  fs::create_directories(run.paths.dir, ec);
  if (ec) return ConverterError::io_errno(run.paths.dir, ec.value());
  for (const fs::path& input : run.spec.inputs) {
    // A small buffer for the head: the read-ahead reads on through the full one.
    MIROK_TRY_ASSIGN(CsvMergeCursor cursor,
                     open_csv_merge_cursor(input, run.profile, kMergeHeadBufferBytes));
    run.cursors.push_back(std::move(cursor));
  }
  if (run.cursors.empty()) return ConverterError::argument("CSV merge has no inputs");
  for (const CsvMergeCursor& cursor : run.cursors) {
    if (!(cursor.header == run.cursors.front().header)) {
      return ConverterError::profile(
          "CSV merge inputs changed after preflight; headers are no longer identical");
    }
  }
  MIROK_TRY_ASSIGN(run.work, create_work_file(run.spec.output, work_output));
  if (run.profile.bom) MIROK_TRY(run.work.write(kUtf8Bom));
  run.writer = std::make_unique<MergeRecordWriter>(run.cursors.front().delimiter, run.work);
  MIROK_TRY(run.writer->write_record(run.cursors.front().header));
  for (std::size_t i = 0; i < run.cursors.size(); ++i) {
    MIROK_TRY_ASSIGN(const bool holds, advance_csv_merge_cursor(run.cursors[i], run.profile));
    if (!holds) {
      return ConverterError::argument(
          fmt::format("CSV input contains no data records: {}", path_display(run.cursors[i].path)));
    }
    run.heap.push(merge_heap_entry(run.cursors[i], i));
  }
  MIROK_TRY_ASSIGN(run.counters.startedUnixMillis, merge_unix_millis_now());
  platform::crash_point("first-checkpoint");
  return run.checkpoint();
}

// After the checkpoint was matched and its cursors restored.
Status start_resumed(MergeRun& run, const CsvMergeCheckpoint& checkpoint,
                     const fs::path& work_output) {
  if (checkpoint.status == CsvToolCheckpointStatus::Finalizing) {
    MIROK_TRY(finalize_restore_csv_merge(checkpoint, run.spec.output, work_output));
  }
  MIROK_TRY_ASSIGN(run.work,
                   reopen_work_file_at(run.spec.output, work_output, checkpoint.outputLen));
  const char delimiter = run.profile.delimiter.empty() ? ',' : run.profile.delimiter[0];
  run.writer = std::make_unique<MergeRecordWriter>(delimiter, run.work);
  for (std::size_t i = 0; i < run.cursors.size(); ++i) {
    if (run.cursors[i].holds) run.heap.push(merge_heap_entry(run.cursors[i], i));
  }
  run.counters.recordsRead = checkpoint.recordsRead;
  run.counters.recordsWritten = checkpoint.recordsWritten;
  run.counters.duplicatesRemoved = checkpoint.duplicatesRemoved;
  run.counters.firstEpochMillis = checkpoint.firstEpochMillis;
  run.counters.lastEpochMillis = checkpoint.lastEpochMillis;
  run.counters.startedUnixMillis = checkpoint.startedUnixMillis;
  run.counters.checkpointsWritten = checkpoint.checkpointsWritten;
  run.lastCheckpointRecords = checkpoint.recordsRead;
  run.lastCheckpoint = checkpoint;
  return {};
}

Status merge_loop(MergeRun& run) {
  DuplicateState duplicates;
  std::deque<std::size_t> group;
  std::vector<std::unique_ptr<MergeReadAhead>> read_ahead;
  for (CsvMergeCursor& cursor : run.cursors) {
    MIROK_TRY_ASSIGN(auto ahead, MergeReadAhead::start(cursor, run.profile));
    read_ahead.push_back(std::move(ahead));
  }
  // Records still held in a read-ahead's batch are copied out before the batches go.
  struct SettleHeld {
    std::vector<CsvMergeCursor>& cursors;
    ~SettleHeld() {
      for (CsvMergeCursor& cursor : cursors) {
        settle_held_record(cursor);
        cursor.heldLine = {};
      }
    }
  } settle_held{run.cursors};
  // The next multiple of the progress interval, kept instead of a division per record.
  const std::uint64_t every = run.spec.progressEveryRecords;
  std::uint64_t next_report =
      saturating_add(run.counters.recordsRead - run.counters.recordsRead % every, every);
  // The next record of the input that ended the last group, when it came after that
  // group's timestamp: it meets the heap only when the next group is chosen.
  std::optional<MergeHeapEntry> carried;
  while (carried || !run.heap.empty()) {
    MergeHeapEntry top;
    if (carried) {
      top = run.heap.exchange_top(*carried);
      carried.reset();
    } else {
      top = run.heap.top();
      run.heap.pop();
    }
    const std::int64_t t = top.epochMillis;
    if (run.cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
    duplicates.reset();
    group.clear();
    group.push_back(top.input);
    while (!run.heap.empty() && run.heap.top().epochMillis == t) {
      group.push_back(run.heap.top().input);
      run.heap.pop();
    }
    while (!group.empty()) {
      const std::size_t i = group.front();
      group.pop_front();
      if (run.cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
      CsvMergeCursor& cursor = run.cursors[i];
      cursor.holds = false;
      saturating_increment(run.counters.recordsRead);
      // Records read ahead come rendered; a record restored or read before the
      // read-ahead started is rendered here.
      const std::string_view line =
          cursor.heldLine.empty() ? run.writer->render(cursor.held) : cursor.heldLine;
      MIROK_TRY_ASSIGN(const bool written, duplicates.dedupe(line, *run.writer));
      if (written) {
        saturating_increment(run.counters.recordsWritten);
        if (!run.counters.firstEpochMillis) run.counters.firstEpochMillis = t;
        run.counters.lastEpochMillis = t;
      } else {
        saturating_increment(run.counters.duplicatesRemoved);
      }
      MIROK_TRY_ASSIGN(const bool holds, read_ahead[i]->next(cursor));
      if (holds) {
        if (cursor.heldEpochMillis == t) {
          group.push_back(i);
        } else if (group.empty()) {
          carried = merge_heap_entry(cursor, i);
        } else {
          run.heap.push(merge_heap_entry(cursor, i));
        }
      }
      if (run.counters.recordsRead == next_report) {
        next_report = saturating_add(next_report, every);
        run.report(CsvMergeStage::Merging, run.bytes_read(), run.prepared.inputBytes, &cursor.path);
      }
    }
    const std::uint64_t since = run.counters.recordsRead >= run.lastCheckpointRecords
                                    ? run.counters.recordsRead - run.lastCheckpointRecords
                                    : 0;
    if (since >= run.options.checkpointEveryRecords) MIROK_TRY(run.checkpoint());
    run.publish_output();
  }
  return {};
}

void remove_work_area(const CheckpointPaths& paths) {
  // The older checkpoints go first: a crash during the removal then leaves the
  // finalizing checkpoint, from which a resume publishes again, never an older one that
  // would find its own published output in the way.
  remove_older_checkpoint_files(paths);
  Status removed = remove_checkpoint_dir(paths);
  // The shared ".mirok-merge" folder goes once no run is left in it.
  if (removed) removed = remove_empty_work_root(paths.dir.parent_path());
  if (!removed) {
    const std::string line =
        "CSV merge succeeded, but checkpoint cleanup failed: " + removed.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

namespace csv_merge {

fs::path staged_report_path(const CheckpointPaths& paths, const fs::path& report_path) {
  return paths.dir / (report_path.filename().native() + ".work");
}

std::optional<CsvMergeReport> published_by_checkpoint_run(const CsvMergeSpec& spec,
                                                          std::string_view run_id,
                                                          const CheckpointPaths& paths,
                                                          const CsvMergeCheckpoint& checkpoint) {
  if (checkpoint.runId != run_id || checkpoint.inputIdentities.size() != spec.inputs.size() ||
      !platform::paths_equal(checkpoint.output, spec.output)) {
    return std::nullopt;
  }
  PreparedCsvMerge recorded;
  recorded.profileSha256 = checkpoint.profileSha256;
  for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
    recorded.inputs.push_back({spec.inputs[i], checkpoint.inputIdentities[i]});
  }
  auto fingerprint = csv_merge_request_fingerprint(recorded, spec);
  if (!fingerprint || *fingerprint != checkpoint.requestFingerprint) return std::nullopt;
  RunCommit commit;
  commit.finalizing = checkpoint.status == CsvToolCheckpointStatus::Finalizing;
  commit.outputs.push_back({checkpoint.output, checkpoint.workOutput, checkpoint.outputLen});
  commit.staged.push_back(staged_report_path(paths, checkpoint.reportPath));
  return published_by_run(commit, [&]() -> std::optional<CsvMergeReport> {
    auto report = published_csv_merge(spec);
    if (!report || report->startedUnixMillis != checkpoint.startedUnixMillis ||
        report->profileSha256 != checkpoint.profileSha256 ||
        report->output.bytes != checkpoint.outputLen ||
        report->output.recordCount != checkpoint.recordsWritten ||
        !platform::paths_equal(report->reportPath, checkpoint.reportPath)) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < report->inputs.size(); ++i) {
      if (!input_identity_eq(report->inputs[i].identity, checkpoint.inputIdentities[i])) {
        return std::nullopt;
      }
    }
    return report;
  });
}

}  // namespace csv_merge

std::optional<CsvMergeReport> conclude_published_csv_merge(const CsvMergeSpec& spec,
                                                           std::string_view run_id) {
  auto work_dir = csv_merge_work_dir(spec.output, run_id);
  if (!work_dir) return std::nullopt;
  const CheckpointPaths paths = checkpoint_paths(*work_dir);
  if (has_checkpoint_files(paths)) return std::nullopt;
  auto report = published_csv_merge(spec);
  if (report) remove_work_area(paths);
  return report;
}

std::string_view csv_merge_stage_name(CsvMergeStage stage) noexcept {
  switch (stage) {
    case CsvMergeStage::Preflight:
      return "preflight";
    case CsvMergeStage::Merging:
      return "merging";
    case CsvMergeStage::Verifying:
      return "verifying";
    case CsvMergeStage::Hashing:
      return "hashing";
    case CsvMergeStage::Finalizing:
      return "finalizing";
  }
  return "preflight";
}

Result<CsvMergeReport> run_csv_merge(const CsvMergeSpec& spec, const CsvMergeRunOptions& options,
                                     const std::atomic<bool>& cancel,
                                     const CsvMergeProgressFn& progress) {
  MIROK_TRY(validate_csv_merge_run_options(options));
  MIROK_TRY_ASSIGN(const fs::path work_dir, csv_merge_work_dir(spec.output, options.runId));
  const fs::path work_output = work_dir / kCsvMergeWorkOutputName;
  MergeRun run{spec, options, cancel, progress};
  run.paths = checkpoint_paths(work_dir);

  const std::string run_name = fmt::format("CSV merge run {}", options.runId);
  if (options.mode == StartMode::Restart) {
    MIROK_TRY(conclude_commit_before_restart(run.paths, kMergeWorkAreaLabel, run_name));
  }

  // Held until the run returns: a second run of the same id is refused, not interleaved.
  std::optional<platform::DirectoryLock> lock;
  std::optional<CsvMergeCheckpoint> checkpoint;
  // The report at the target is one an earlier attempt of this run published: the
  // resume may replace it.
  bool own_report = false;
  if (options.mode == StartMode::Resume) {
    MIROK_TRY_ASSIGN(
        lock, lock_run_work_area(run.paths, WorkAreaStart::Resume, kMergeWorkAreaLabel, run_name));
    // A run killed in its clean-up, after it had published both files, left no
    // checkpoint: what is left of the clean-up is all there is to do.
    if (auto published = conclude_published_csv_merge(spec, options.runId)) {
      return std::move(*published);
    }
    // A run that had published everything only cleans up: the checkpoint's own record says
    // so, and no input is read for it, so a touched input does not stand in the way.
    if (auto found = first_readable_checkpoint<CsvMergeCheckpoint>(
            run.paths, read_csv_merge_checkpoint_text)) {
      if (auto published =
              published_by_checkpoint_run(spec, options.runId, run.paths, found->record)) {
        // The names its commit gave are made durable before the work area that proves them
        // goes.
        MIROK_TRY(flush_published_names({spec.output, published->reportPath}));
        remove_work_area(run.paths);
        return std::move(*published);
      }
    }
    // The current checkpoint is taken when it matches the run and its inputs, else the
    // previous one; a failing request check is the request's fault and ends the start.
    std::optional<ConverterError> request_error;
    auto accept = [&](const CsvMergeCheckpoint& candidate) -> Status {
      own_report = false;
      if (auto report_path = csv_merge_report_path(spec.output)) {
        own_report = own_csv_merge_report(*report_path, spec.output, candidate).has_value();
      }
      if (Status prepared =
              prepare_merge_run(run, spec, options, work_output, &candidate, own_report);
          !prepared) {
        request_error = prepared.error();
        return prepared;
      }
      MIROK_TRY(match_csv_merge_checkpoint(candidate, run.context));
      // The cursors this check restores are the ones the run goes on with.
      std::vector<CsvMergeCursor> restored;
      for (const CsvMergeCursorCheckpoint& entry : candidate.cursors) {
        MIROK_TRY_ASSIGN(CsvMergeCursor cursor, restore_csv_merge_cursor(entry, run.profile));
        restored.push_back(std::move(cursor));
      }
      run.cursors = std::move(restored);
      return {};
    };
    auto loaded = load_csv_merge_checkpoint(run.paths, accept);
    if (request_error) return std::move(*request_error);
    if (!loaded) return std::move(loaded).error();
    checkpoint = std::move(loaded).value();
  } else {
    MIROK_TRY(prepare_merge_run(run, spec, options, work_output, nullptr, false));
  }
  const bool finalizing_resume =
      checkpoint && checkpoint->status == CsvToolCheckpointStatus::Finalizing;

  // Only once the request has passed its checks: a restart that is refused must not have
  // emptied the work area, which may hold the only copy of an unpublished output.
  if (options.mode != StartMode::Resume) {
    const WorkAreaStart start =
        options.mode == StartMode::Restart ? WorkAreaStart::Restart : WorkAreaStart::Fresh;
    MIROK_TRY_ASSIGN(lock, lock_run_work_area(run.paths, start, kMergeWorkAreaLabel, run_name));
  }
  if (options.mode == StartMode::Fresh) {
    if (has_checkpoint_files(run.paths)) {
      return ConverterError::resume(
          fmt::format("CSV merge work directory already exists: {}; use resume or restart",
                      path_display(work_dir)));
    }
  }

  run.started = std::chrono::steady_clock::now();
  run.report(CsvMergeStage::Preflight, 0, run.prepared.inputBytes, nullptr);

  if (checkpoint) {
    MIROK_TRY(start_resumed(run, *checkpoint, work_output));
  } else {
    MIROK_TRY(start_fresh(run, work_output));
  }

  // The re-read follows the merge through the work file instead of waiting for it.
  MergeOutputFollow follow;
  std::optional<Result<std::optional<std::string>>> verified;
  MIROK_TRY_ASSIGN(
      platform::NamedThread verifier, platform::NamedThread::spawn("mirok-merge-verify", 0, [&] {
        verified.emplace(verify_csv_merge_output(work_output, run.profile, {}, spec.hashOutput,
                                                 spec.progressEveryRecords, cancel, progress,
                                                 run.started, {}, &follow));
      }));
  struct StopVerifier {
    MergeOutputFollow& follow;
    platform::NamedThread& thread;
    ~StopVerifier() {
      follow.stop();
      if (thread.joinable()) thread.join();
    }
  } stop_verifier{follow, verifier};
  run.follow = &follow;
  run.publish_output();
  // The kernel's copy of the merged bytes into the file is made on a thread of its own.
  run.work.write_behind();

  MIROK_TRY(merge_loop(run));

  if (run.counters.recordsWritten == 0) {
    return ConverterError::argument("CSV merge produced zero data records");
  }
  run.report(CsvMergeStage::Merging, run.bytes_read(), run.prepared.inputBytes, nullptr);
  // A finalizing checkpoint already holds this very state; rewritten as in progress, it
  // would leave a resume killed from here on unable to tell the report its run published
  // from someone else's.
  if (!finalizing_resume) MIROK_TRY(run.checkpoint());
  run.writer.reset();
  MIROK_TRY_ASSIGN(const ClosedWorkFile closed, close_work_file(std::move(run.work)));

  MergeCounters verify_counters{run.counters.recordsRead, run.counters.recordsWritten,
                                run.counters.duplicatesRemoved, 0, closed.bytes};
  follow.finish(
      closed.bytes,
      {run.counters.recordsWritten, run.counters.firstEpochMillis, run.counters.lastEpochMillis},
      verify_counters);
  verifier.join();
  if (!verified) {
    return ConverterError::argument("CSV merge verification stopped without a result");
  }
  MIROK_TRY_ASSIGN(std::optional<std::string> sha256, std::move(*verified));
  MIROK_TRY(verify_csv_merge_sources_unchanged(run.prepared.inputs, spec.profile,
                                               run.prepared.profileSha256));

  CsvMergeReport report;
  for (std::size_t i = 0; i < run.cursors.size(); ++i) {
    const CsvMergeCursor& cursor = run.cursors[i];
    CsvMergeInputReport entry;
    entry.path = cursor.path;
    entry.bytes = cursor.fileLength;
    entry.identity = run.prepared.inputs[i].identity;
    entry.recordCount = cursor.recordsRead;
    entry.firstEpochMillis = cursor.firstEpochMillis;
    entry.lastEpochMillis = cursor.lastEpochMillis;
    report.inputRecords = saturating_add(report.inputRecords, entry.recordCount);
    report.inputs.push_back(std::move(entry));
  }
  MIROK_TRY_ASSIGN(report.finishedUnixMillis, merge_unix_millis_now());
  report.startedUnixMillis = run.counters.startedUnixMillis;
  report.durationMillis = millis_since(run.started);
  report.profile = spec.profile;
  report.profileId = run.profile.id;
  report.profileSha256 = run.prepared.profileSha256;
  report.inputBytes = run.prepared.inputBytes;
  report.duplicatesRemoved = run.counters.duplicatesRemoved;
  report.reportPath = run.prepared.reportPath;
  report.output.path = spec.output;
  report.output.bytes = closed.bytes;
  report.output.recordCount = run.counters.recordsWritten;
  report.output.firstEpochMillis = run.counters.firstEpochMillis;
  report.output.lastEpochMillis = run.counters.lastEpochMillis;
  report.output.sha256 = std::move(sha256);
  report.output.verificationPassed = true;

  MIROK_TRY_ASSIGN(
      const ClosedWorkFile staged_report,
      stage_csv_merge_report(report, staged_report_path(run.paths, report.reportPath)));
  CommitItem report_item = commit_item_for_work_file(staged_report);
  MIROK_TRY(mark_csv_merge_checkpoint_finalizing(run.paths, run.lastCheckpoint));
  run.report(CsvMergeStage::Finalizing, closed.bytes, closed.bytes, &spec.output);
  MIROK_TRY(verify_csv_merge_sources_unchanged(run.prepared.inputs, spec.profile,
                                               run.prepared.profileSha256));

  std::vector<CommitItem> items;
  items.push_back(commit_item_for_work_file(closed));
  // A resume replaces only what an earlier attempt of this run published (its output was
  // taken back from the target above; its report is recognised by its content). Any
  // other existing file is replaced only when the request allows overwriting.
  if (own_report) report_item.replace_existing = true;
  items.push_back(std::move(report_item));
  MIROK_TRY(commit_outputs(items, spec.overwrite, held_work_area(run.paths)));
  platform::crash_point("work-area-removal");
  remove_work_area(run.paths);
  return report;
}

}  // namespace mirok::core
