/*
 * Proves that the partition work files hold exactly the selected source records, field for field
 * and in source order. A matcher steps through source records and partition file records in
 * lockstep. It is driven either by one pass over the whole source or by several stretches of it on
 * helper threads, cut where the source offset of a partition's start is known. The stretches are
 * the quicker way and can only confirm: when one fails, its error is dropped and a caller falls
 * back to a check that words the error itself. Workers share counters and flags, while each
 * stretch and each result slot is written by one worker.
 */
#include "csv_split/split_parity.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "csv_split/partition_file_reader.h"
#include "csv_split/source_read_ahead.h"
#include "csv_split/split_source_reader.h"
#include "csv_split/split_verification.h"
#include "mirok/core/platform.h"

#include <sys/stat.h>

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// A worker publishes its counts for progress after this many source records.
constexpr std::uint64_t kStretchPublishRecords = 4096;
// The run's thread looks at the workers' counts this often while it waits for them.
constexpr std::chrono::milliseconds kStretchWaitSlice{100};

// Leaves the reader just behind the header, so the next read gives the partition's first data
// record. A file that yields no header record at all is refused in the same way as one with a
// different header.
Result<PartitionFileReader> open_parity_output(const fs::path& work_path, const CsvProfile& profile,
                                               const CsvByteRecord& source_header,
                                               bool hash = false) {
  MIROK_TRY_ASSIGN(PartitionFileReader reader,
                   PartitionFileReader::open(work_path, split_delimiter(profile), hash));
  if (reader.has_bom() != profile.bom) {
    return ConverterError::verification(work_path, "output BOM differs from the source Profile");
  }
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> header, reader.next());
  if (!header || !same_fields(*header, source_header)) {
    return ConverterError::verification(work_path, "output header differs from the source header");
  }
  return reader;
}

// `at_end` runs on the reader once the partition has passed.
Status finish_parity_partition(std::optional<PartitionFileReader>& slot,
                               const PartitionState& partition, std::uint64_t matched,
                               const std::function<Status(PartitionFileReader&)>& at_end = {}) {
  // The slot is emptied before anything is checked, so the next partition cannot go on reading
  // from this one's file, whatever the outcome here.
  std::optional<PartitionFileReader> reader = std::move(slot);
  slot.reset();
  // A partition's file is opened at its first selected record, so an empty slot means that no
  // source record fell into it. That is an error even if its recorded count is 0.
  if (!reader)
    return ConverterError::verification(partition.workPath, "split parity reader was not opened");
  if (matched != partition.recordCount) {
    return ConverterError::verification(
        partition.workPath, fmt::format("split parity record count mismatch: {} != {}", matched,
                                        partition.recordCount));
  }
  // With the count right, one more read must meet the end of the file. This catches surplus
  // records behind the last match and also means that `at_end` gets a reader that has been read to
  // its end.
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> extra, reader->next());
  if (extra) {
    return ConverterError::verification(
        partition.workPath, "output contains records that are absent from the source selection");
  }
  if (at_end) return at_end(*reader);
  return {};
}

// What one parity check compares.
struct ParityJob {
  // The job holds references only, so what they refer to must outlive the check; helper threads
  // that use the job are joined before the check returns.
  const CsvSplitSpec& spec;
  std::int64_t selected_start;
  std::int64_t selected_end;
  const CsvProfile& profile;
  const std::vector<PartitionState>& partitions;
  const std::atomic<bool>& cancel;
  // Set when the partition files are also verified in the same reading.
  const bool* hash_outputs = nullptr;
};

// Matches source records, in source order, with the records of consecutive partitions,
// opening each partition file at its first selected record.
class ParityMatcher {
 public:
  // `verified`, when the job verifies: one slot per partition for its result.
  ParityMatcher(const ParityJob& job, std::span<const PartitionState> partitions,
                const CsvByteRecord& source_header,
                std::span<std::optional<VerifiedSplitOutput>> verified = {})
      : job_(job), partitions_(partitions), source_header_(source_header), verified_(verified) {}

  std::uint64_t compared() const noexcept { return compared_; }
  // The partition the next selected record is compared with.
  std::size_t current() const noexcept { return j_; }

  // False once the record lies past a time range: the source is in time order, so
  // nothing after it is read.
  Result<bool> match(const SplitRecord& record) {
    // Both the selection and the partitions are half-open ranges. With a selection from 1000 to
    // 2000, a record at 999 is passed over, one at 1000 is compared and one at 2000 lies outside.
    const std::int64_t t = record.timestamp;
    if (t < job_.selected_start) return true;
    if (t >= job_.selected_end) {
      // Only a time range may leave source records behind its end. In another mode such a record
      // contradicts the selection and is an error.
      if (job_.spec.mode != CsvSplitMode::TimeRange)
        return record_past_selection_error(record, job_.selected_end);
      return false;
    }
    if (j_ >= partitions_.size()) return no_output(t);
    // A record at a partition's end already belongs to a later one. The current partition is
    // finished first, while its own count is still in place; a partition that the record then
    // jumps over has no open file and is refused by the same function.
    if (t >= partitions_[j_].plan.endEpochMillis) {
      MIROK_TRY(finish_current());
      ++finished_;
      ++j_;
      while (j_ < partitions_.size() && t >= partitions_[j_].plan.endEpochMillis) {
        MIROK_TRY(finish_parity_partition(output_, partitions_[j_], 0));
        ++finished_;
        ++j_;
      }
      if (j_ >= partitions_.size()) return no_output(t);
      // Reset only after the finished partition's count has been compared with its recorded one.
      compared_in_partition_ = 0;
    }
    const PartitionState& partition = partitions_[j_];
    // Catches a record in a gap between partitions as well as one that goes back in time. With
    // partitions 0 to 100 and 200 to 300, a record at 150 finishes the first and then lies before
    // the second's start.
    if (t < partition.plan.startEpochMillis) {
      return ConverterError::verification(
          partition.workPath, fmt::format("source record {} does not match partition {}", t,
                                          partition.plan.partitionKey));
    }
    // Opening on the first record keeps at most one partition file open per matcher.
    if (!output_) MIROK_TRY(open_output(partition));
    MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> written, output_->next());
    if (!written) {
      // The number in the message starts at 1 and counts this matcher's selected records across
      // its partitions, so after 41 matches the missing one is record 42.
      return ConverterError::verification(
          partition.workPath, fmt::format("output ended before source record {}", compared_ + 1));
    }
    if (!same_fields(*written, record.record)) {
      return ConverterError::verification(
          partition.workPath,
          fmt::format("output fields differ from source at selected record {}", compared_ + 1));
    }
    // The fields have just been found equal, so the source record's timestamp holds for the
    // written record too.
    if (check_) MIROK_TRY(check_->check_time(t));
    compared_in_partition_ = saturating_add(compared_in_partition_, 1);
    compared_ = saturating_add(compared_, 1);
    return true;
  }

  // The end of reading: the open partition is finished, and every partition must have
  // been finished with all its recorded records.
  Status finish() {
    // Finishes the partition that was current when the source ran out; if it never received a
    // record, this fails. Should reading stop in the second of three partitions, two are finished
    // and the comparison with the partition count below fails. With no partitions and no selected
    // records, zero equals zero and the check passes.
    if (j_ < partitions_.size()) {
      MIROK_TRY(finish_current());
      ++finished_;
    }
    std::uint64_t recorded = 0;
    for (const PartitionState& partition : partitions_)
      recorded = saturating_add(recorded, partition.recordCount);
    if (finished_ != partitions_.size() || recorded != compared_) {
      return ConverterError::verification(
          job_.spec.outputDir,
          fmt::format("source/output parity count mismatch: compared {}, partitions {}/{}",
                      compared_, finished_, partitions_.size()));
    }
    return {};
  }

 private:
  ConverterError no_output(std::int64_t t) const {
    return ConverterError::verification(
        job_.spec.outputDir, fmt::format("source record {} has no matching split output", t));
  }

  const ParityJob& job_;
  std::span<const PartitionState> partitions_;
  const CsvByteRecord& source_header_;
  std::optional<PartitionFileReader> output_;
  // Moves forward only. It equals `finished_` while records are matched, until finish() counts the
  // last partition.
  std::size_t j_ = 0;
  std::size_t finished_ = 0;
  std::uint64_t compared_ = 0;
  std::uint64_t compared_in_partition_ = 0;
  // Verifying: the open partition's checks and its length when opened.
  std::span<std::optional<VerifiedSplitOutput>> verified_;
  std::optional<PartitionRecordCheck> check_;
  std::uint64_t output_bytes_ = 0;

  Status open_output(const PartitionState& partition) {
    // The pointer tells whether to verify and the value behind it whether to hash as well: null
    // compares only, a pointer to false verifies without a digest.
    const bool verifying = job_.hash_outputs != nullptr;
    if (verifying) {
      struct stat st {};
      if (::stat(partition.workPath.c_str(), &st) != 0)
        return ConverterError::io_errno(partition.workPath, errno);
      output_bytes_ = static_cast<std::uint64_t>(st.st_size);
    }
    MIROK_TRY_ASSIGN(PartitionFileReader reader,
                     open_parity_output(partition.workPath, job_.profile, source_header_,
                                        verifying && *job_.hash_outputs));
    if (verifying) {
      // The header was found equal to the source's; the checks read it again for its columns.
      MIROK_TRY_ASSIGN(PartitionRecordCheck check,
                       PartitionRecordCheck::start(partition, job_.profile, source_header_));
      check_.emplace(std::move(check));
    }
    output_.emplace(std::move(reader));
    return {};
  }

  // The checks run in a fixed order: record count, end of file, the partition's record checks,
  // then the digest. The result slot is filled last, so a slot left empty means that its partition
  // was not proved.
  Status finish_current() {
    if (!check_) return finish_parity_partition(output_, partitions_[j_], compared_in_partition_);
    std::optional<PartitionRecordCheck> check = std::move(check_);
    check_.reset();
    return finish_parity_partition(output_, partitions_[j_], compared_in_partition_,
                                   [&](PartitionFileReader& reader) -> Status {
                                     MIROK_TRY(check->finish(reader.has_bom()));
                                     VerifiedSplitOutput result;
                                     result.bytes = output_bytes_;
                                     if (*job_.hash_outputs) {
                                       MIROK_TRY_ASSIGN(result.sha256, reader.finish_hash());
                                     }
                                     // `j_` still names the partition being finished, because
                                     // match() advances it only after this returns. It counts
                                     // within this matcher's own span, which is why `verified_`
                                     // must be cut to the same partitions.
                                     verified_[j_] = std::move(result);
                                     return {};
                                   });
  }
};

// One pass over the whole source in file order, read ahead on a helper thread; answers
// the source position where reading ended.
Result<std::uint64_t> check_parity_in_source_order(const ParityJob& job,
                                                   const SplitProgressContext& progress) {
  MIROK_TRY_ASSIGN(SplitSourceReader opened, open_split_source(job.spec.input, job.profile));
  SourceReadAhead source(std::move(opened));
  ParityMatcher matcher(job, job.partitions, source.header());
  std::uint64_t position = source.start_byte();

  auto report = [&] {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Verifying;
    // Progress counts the output bytes first and the source bytes after them: with 500 output
    // bytes and a source position of 200 it shows 700.
    p.bytesRead = saturating_add(progress.output_bytes, std::min(position, source.source_size()));
    p.totalBytes = progress.total_bytes;
    p.completedPartitions = matcher.current();
    p.totalPartitions = progress.partitions;
    if (matcher.current() < job.partitions.size())
      p.currentOutput = job.partitions[matcher.current()].plan.path;
    progress.report(std::move(p));
  };

  bool reading = true;
  while (reading) {
    MIROK_TRY_ASSIGN(SourceRecordBatch batch, source.next());
    for (const SourceRecordBatch::Entry& entry : batch.records) {
      if (job.cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
      // Set before matching, so the record that ends a time range is included in the position.
      position = entry.next_byte;
      const std::uint64_t before = matcher.compared();
      MIROK_TRY_ASSIGN(const bool more, matcher.match(entry.record));
      if (!more) {
        reading = false;
        break;
      }
      // Records ahead of the selection leave the count at 0, which is a multiple of the interval
      // too. Without the comparison with `before`, each of them would send a report.
      if (matcher.compared() != before && matcher.compared() % kSplitParityProgressRecords == 0)
        report();
    }
    // A read error counts only after the records delivered with it have been matched, so an
    // earlier mismatch is reported first. If the time range has already ended, the error is not
    // raised.
    if (reading && batch.error) return std::move(*batch.error);
    if (batch.last) reading = false;
  }
  MIROK_TRY(matcher.finish());
  return std::min(position, source.source_size());
}

// A stretch of the source and the partitions whose records it holds, checked on its own.
struct ParityStretch {
  std::size_t first = 0;  // partitions [first, last)
  std::size_t last = 0;
  std::optional<std::uint64_t> begin;  // none: the source's first data record
  // Number of source records ahead of `begin`, passed to the range reader; it stays 0 for the
  // first stretch.
  std::uint64_t records_before = 0;
  std::optional<std::uint64_t> end;  // none: the end of the source
  // Filled in by its check: the timestamps of the first and last record read, to prove
  // the time order across the stretches' seams, and the outcome.
  std::optional<std::int64_t> first_time;
  std::optional<std::int64_t> last_time;
  std::uint64_t position = 0;  // where reading ended, capped at the source's size
  // Empty until the stretch has been checked; an empty outcome counts as a failure when the
  // results are gathered.
  std::optional<Status> outcome;
};

// A new stretch begins at every partition whose start the run knows, as long as the
// partitions and their starts keep their order; the others stay with the stretch before.
std::vector<ParityStretch> parity_stretches(
    const std::vector<PartitionState>& partitions,
    std::span<const std::optional<PartitionSourceStart>> starts) {
  // If the starts do not pair up with the partitions, the empty list sends the callers to their
  // other way of checking.
  std::vector<ParityStretch> stretches;
  if (starts.size() != partitions.size()) return stretches;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    // With starts unknown, 500, unknown and 900 for four ordered partitions, the stretches hold
    // partition 0 up to byte 500, partitions 1 and 2 from 500 to 900, and partition 3 from 900 to
    // the end of the source.
    const bool opens =
        i == 0 || (starts[i] &&
                   partitions[i].plan.startEpochMillis >= partitions[i - 1].plan.endEpochMillis &&
                   (!stretches.back().begin || starts[i]->byte > *stretches.back().begin));
    if (opens) {
      ParityStretch stretch;
      stretch.first = i;
      // The first stretch gets no `begin` even when its partition's start is known, so the records
      // ahead of that partition are read and judged as well.
      if (i > 0) {
        stretch.begin = starts[i]->byte;
        stretch.records_before = starts[i]->records_before;
      }
      stretches.push_back(stretch);
    }
    stretches.back().last = i + 1;
  }
  // Each end is the next stretch's begin, so no bytes are left out between them. Writing the bound
  // as `k + 1` keeps an empty list from wrapping below zero.
  for (std::size_t k = 0; k + 1 < stretches.size(); ++k) stretches[k].end = stretches[k + 1].begin;
  return stretches;
}

// Counts the workers share with the run's thread, for progress only.
struct StretchCounts {
  std::atomic<std::uint64_t> compared{0};
  std::atomic<std::uint64_t> source_bytes{0};
  std::atomic<std::size_t> finished_partitions{0};
  std::atomic<bool> failed{false};  // a stretch failed: the others may stop
};

// The wording stays internal: both entry points below drop these errors and act only on the fact
// of failure.
ConverterError stretch_failure(const ParityJob& job, std::string_view what) {
  return ConverterError::verification(job.spec.outputDir, std::string(what));
}

// Runs on a worker with a source reader and matcher of its own. It may write only to its own
// stretch, its partitions' slots in `verified` and the shared counts.
Status check_stretch(const ParityJob& job, ParityStretch& stretch, StretchCounts& counts,
                     std::span<std::optional<VerifiedSplitOutput>> verified) {
  MIROK_TRY_ASSIGN(SplitSourceReader source,
                   open_split_source_range(job.spec.input, job.profile, stretch.begin,
                                           stretch.records_before, stretch.end));
  const std::size_t count = stretch.last - stretch.first;
  ParityMatcher matcher(job, std::span(job.partitions).subspan(stretch.first, count),
                        source.header(),
                        verified.empty() ? verified : verified.subspan(stretch.first, count));
  const std::uint64_t start_byte = source.next_input_byte();
  std::uint64_t published_compared = 0;
  std::uint64_t published_bytes = start_byte;
  std::uint64_t unpublished = 0;
  // All workers add to the same totals, so each adds only its gain since its last call: with 4096
  // and then 8192 records compared, the second call adds 4096.
  auto publish = [&] {
    counts.compared.fetch_add(matcher.compared() - published_compared, std::memory_order_relaxed);
    counts.source_bytes.fetch_add(source.next_input_byte() - published_bytes,
                                  std::memory_order_relaxed);
    published_compared = matcher.compared();
    published_bytes = source.next_input_byte();
    unpublished = 0;
  };
  for (;;) {
    if (job.cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
    // One failed stretch makes the whole result useless, so the others need not read on.
    if (counts.failed.load(std::memory_order_relaxed))
      return stretch_failure(job, "another stretch failed");
    MIROK_TRY_ASSIGN(const std::optional<SplitRecord> record, source.next());
    if (!record) break;
    // Taken before matching, so that records outside the selection also count for the time order
    // at the seams.
    if (!stretch.first_time) stretch.first_time = record->timestamp;
    stretch.last_time = record->timestamp;
    MIROK_TRY_ASSIGN(const bool more, matcher.match(*record));
    // Reached when a time range ends. A stretch with a fixed end that stops short of it fails the
    // comparison after the loop.
    if (!more) break;
    if (++unpublished == kStretchPublishRecords) publish();
  }
  publish();
  stretch.position = std::min(source.next_input_byte(), source.source_size());
  // The stretches must tile the source: this one ends where the next one begins.
  if (stretch.end && source.next_input_byte() != *stretch.end)
    return stretch_failure(job, "stretch overran its end");
  MIROK_TRY(matcher.finish());
  counts.finished_partitions.fetch_add(stretch.last - stretch.first, std::memory_order_relaxed);
  return {};
}

// Checks every stretch on up to (processors - 1) helper threads while the run's thread
// reports progress. Success means the check in source order would succeed too; any
// failure is only a reason to run that check.
Status check_stretches_side_by_side(const ParityJob& job, std::vector<ParityStretch>& stretches,
                                    const SplitProgressContext& progress,
                                    std::span<std::optional<VerifiedSplitOutput>> verified = {}) {
  // The total is output plus source bytes, so the difference is the source's size. The inner
  // minimum keeps the unsigned subtraction at 0 should the output bytes exceed the total.
  const std::uint64_t source_size =
      progress.total_bytes - std::min(progress.total_bytes, progress.output_bytes);
  StretchCounts counts;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
  auto work = [&] {
    // The shared counter hands each index to one worker, so a stretch can be written without a
    // lock; the run's thread reads the stretches only after joining.
    for (std::size_t i = next.fetch_add(1); i < stretches.size(); i = next.fetch_add(1)) {
      Status outcome = check_stretch(job, stretches[i], counts, verified);
      if (!outcome) counts.failed.store(true);
      stretches[i].outcome = std::move(outcome);
    }
    const std::lock_guard lock(mutex);
    --running;
    done.notify_all();
  };

  std::vector<platform::NamedThread> threads;
  // Eight processors and three stretches give three helpers, twenty stretches give seven, and a
  // single processor still gives one.
  const std::size_t wanted =
      std::min<std::size_t>(std::max(1u, platform::processor_count() - 1), stretches.size());
  for (std::size_t i = 0; i < wanted; ++i) {
    {
      // Counted before the thread starts, because a quick worker could otherwise lower `running`
      // before it was raised. A failed start takes the count back.
      const std::lock_guard lock(mutex);
      ++running;
    }
    // A helper that fails outright leaves its stretches without an outcome, which counts
    // as a failure below.
    auto thread = platform::NamedThread::spawn("mirok-split-parity", 0, work, [](std::string) {});
    if (thread) {
      threads.push_back(std::move(thread).value());
    } else {
      const std::lock_guard lock(mutex);
      --running;
    }
  }
  // Without helpers this thread does all the work. Setting `running` to 1 lets the decrement in
  // `work` bring it back to 0, so the waiting loop below is skipped.
  if (threads.empty()) {
    running = 1;
    work();
  }

  std::uint64_t reported = 0;
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      done.wait_for(lock, kStretchWaitSlice);
      const std::uint64_t compared = counts.compared.load(std::memory_order_relaxed);
      // The count arrives in jumps and may never be an exact multiple of the interval, so whole
      // intervals are compared. Taking 1000 as the interval, going from 900 to 1900 reports once,
      // and so does going from 1900 to 4100.
      if (compared / kSplitParityProgressRecords == reported / kSplitParityProgressRecords)
        continue;
      reported = compared;
      // Released while reporting, so that a slow progress receiver does not hold up workers that
      // are signing off.
      lock.unlock();
      const std::size_t finished = counts.finished_partitions.load(std::memory_order_relaxed);
      CsvSplitProgress p;
      p.stage = CsvSplitStage::Verifying;
      p.bytesRead = saturating_add(
          progress.output_bytes,
          std::min(counts.source_bytes.load(std::memory_order_relaxed), source_size));
      p.totalBytes = progress.total_bytes;
      p.completedPartitions = finished;
      p.totalPartitions = progress.partitions;
      if (finished < job.partitions.size()) p.currentOutput = job.partitions[finished].plan.path;
      progress.report(std::move(p));
      lock.lock();
    }
  }
  for (platform::NamedThread& thread : threads) {
    if (thread.joinable()) thread.join();
  }

  // Asked before the outcomes are read, so a cancelled run is reported as cancelled and not as a
  // failed stretch, which would start the check in source order.
  if (job.cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    const ParityStretch& stretch = stretches[k];
    if (!stretch.outcome || !*stretch.outcome) return stretch_failure(job, "a stretch failed");
    // Each worker saw only its own stretch, so the order across a seam is proved here. Equal times
    // pass: after a last record at 500, a first record at 500 is accepted and one at 499 is not.
    if (k > 0 && stretch.first_time && stretches[k - 1].last_time &&
        *stretch.first_time < *stretches[k - 1].last_time) {
      return stretch_failure(job, "time order broken between stretches");
    }
  }
  return {};
}

void report_parity_done(const SplitProgressContext& progress, std::size_t partitions,
                        std::uint64_t position) {
  CsvSplitProgress p;
  p.stage = CsvSplitStage::Verifying;
  p.bytesRead = saturating_add(progress.output_bytes, position);
  p.totalBytes = progress.total_bytes;
  p.completedPartitions = partitions;
  p.totalPartitions = progress.partitions;
  progress.report(std::move(p));
}

}  // namespace

Status check_csv_split_parity(const CsvSplitSpec& spec, std::int64_t selected_start,
                              std::int64_t selected_end, const CsvProfile& profile,
                              const std::vector<PartitionState>& partitions,
                              const std::atomic<bool>& cancel, const SplitProgressContext& progress,
                              std::span<const std::optional<PartitionSourceStart>> starts) {
  // `hash_outputs` stays null here, so the files are compared but not verified.
  const ParityJob job{spec, selected_start, selected_end, profile, partitions, cancel};
  std::vector<ParityStretch> stretches = parity_stretches(partitions, starts);
  std::optional<std::uint64_t> position;
  // A single stretch would be the whole source again, so it goes straight to the pass in source
  // order.
  if (stretches.size() > 1) {
    const Status side_by_side = check_stretches_side_by_side(job, stretches, progress);
    // Only cancellation is final. After another failure `position` stays empty, and the pass in
    // source order below decides the result and the error.
    if (!side_by_side && side_by_side.error().is(ConverterError::Kind::Cancelled))
      return side_by_side;
    if (side_by_side) position = stretches.back().position;
  }
  if (!position) {
    MIROK_TRY_ASSIGN(position, check_parity_in_source_order(job, progress));
  }
  report_parity_done(progress, partitions.size(), *position);
  return {};
}

// Answers results in partition order, or nothing for whatever reason, cancellation included. The
// caller must then run its separate checks, which look at the cancel flag themselves.
std::optional<std::vector<VerifiedSplitOutput>> verify_and_check_split_parity_side_by_side(
    const CsvSplitSpec& spec, std::int64_t selected_start, std::int64_t selected_end,
    const CsvProfile& profile, const std::vector<PartitionState>& partitions, bool hash_outputs,
    const std::atomic<bool>& cancel, const SplitProgressContext& progress,
    std::span<const std::optional<PartitionSourceStart>> starts) {
  // Points at this function's own parameter, which outlives the workers because they are joined
  // before the call below returns.
  const ParityJob job{spec,       selected_start, selected_end, profile,
                      partitions, cancel,         &hash_outputs};
  std::vector<ParityStretch> stretches = parity_stretches(partitions, starts);
  if (stretches.size() < 2) return std::nullopt;
  std::vector<std::optional<VerifiedSplitOutput>> verified(partitions.size());
  if (!check_stretches_side_by_side(job, stretches, progress, verified)) return std::nullopt;
  std::vector<VerifiedSplitOutput> outputs;
  outputs.reserve(verified.size());
  for (std::optional<VerifiedSplitOutput>& output : verified) {
    // One unproved partition withdraws the whole answer, so a caller never gets a partial list.
    if (!output) return std::nullopt;
    outputs.push_back(std::move(*output));
  }
  report_parity_done(progress, partitions.size(), stretches.back().position);
  return outputs;
}

}  // namespace mirok::core
