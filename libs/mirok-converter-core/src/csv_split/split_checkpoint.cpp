/*
 * Converts the state of a CSV split to sealed JSON and back, and decides whether a stored state
 * may be resumed. Loading reads the candidates of a checkpoint pair, runs the caller's check on
 * them and turns a refusal of both into one error. Separate checks compare the chosen state with
 * the present request, with its own counters, with the work files on disk and with the record that
 * ends at its input offset. The remaining functions close, reopen and measure partition work
 * files, relying on workLen being the length recorded when a file was last closed or checkpointed.
 */
#include "csv_split/split_checkpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "common/saturating.h"
#include "csv_split/split_records.h"
#include "csv_split/split_source_reader.h"
#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "work_area/checkpoint_pair.h"
#include "work_area/record_before_offset.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// The position in this array is the numeric value of CsvSplitCheckpointStatus: writing indexes
// with the enum and reading casts the index back. Reordering either side alone would change the
// meaning of stored checkpoints.
constexpr std::array<std::string_view, 2> kStatusNames = {"in_progress", "finalizing"};

// Only first and last may be absent, which is how a partition without records looks. Whether they
// agree with recordCount is checked later, by check_csv_split_checkpoint_counters.
JsonResult<PartitionState> partition_from_value(const JsonValue& value) {
  PartitionState p;
  JsonStructReader r("PartitionState");
  r.field("plan", json_assign(p.plan, csv_split_preflight_output_from_value))
      .field("workPath", json_assign(p.workPath, json_read_path))
      .field("workLen", json_assign(p.workLen, json_read_u64))
      .field("recordCount", json_assign(p.recordCount, json_read_u64))
      .optional_field("first", json_assign_optional(p.first, json_read_i64))
      .optional_field("last", json_assign_optional(p.last, json_read_i64));
  MIROK_TRY(r.read(value));
  return p;
}

JsonResult<std::vector<PartitionState>> partitions_from_value(const JsonValue& value) {
  return json_read_list(value, partition_from_value);
}

JsonResult<CsvSplitCheckpointStatus> status_from_value(const JsonValue& value) {
  auto index = json_read_variant(value, kStatusNames);
  if (!index) return std::move(index).error();
  return static_cast<CsvSplitCheckpointStatus>(*index);
}

// A path that cannot be examined, such as one that does not exist, comes back as an I/O error and
// not as length 0, so callers can tell a lost work file from an empty one.
Result<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Field names and value types here have to stay in step with csv_split_checkpoint_from_value and
// partition_from_value, or a checkpoint just written would not load again.
Result<std::string> csv_split_checkpoint_text(const CsvSplitCheckpoint& c) {
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", c.schemaVersion);
  o.add("contract", c.contract);
  o.add("status", kStatusNames[static_cast<std::size_t>(c.status)]);
  o.add("runId", c.runId);
  o.add("requestFingerprint", c.requestFingerprint);
  o.add("profileSha256", c.profileSha256);
  MIROK_TRY(write_input_identity_field(o, c.inputIdentity));
  o.add("nextInputByte", c.nextInputByte);
  o.add("recordsRead", c.recordsRead);
  o.add("recordsWritten", c.recordsWritten);
  o.add("recordsSkipped", c.recordsSkipped);
  o.add("previousEpochMillis", optional_to_json(c.previousEpochMillis));
  o.add("sourceFullyScanned", c.sourceFullyScanned);
  o.add("startedUnixMillis", c.startedUnixMillis);
  JsonValue partitions = JsonValue::array();
  for (const PartitionState& p : c.partitions) {
    JsonValue entry = JsonValue::object();
    MIROK_TRY_ASSIGN(JsonValue plan, csv_split_preflight_output_to_json(p.plan));
    entry.add("plan", std::move(plan));
    MIROK_TRY_ASSIGN(JsonValue work_path, path_json(p.workPath));
    entry.add("workPath", std::move(work_path));
    entry.add("workLen", p.workLen);
    entry.add("recordCount", p.recordCount);
    entry.add("first", optional_to_json(p.first));
    entry.add("last", optional_to_json(p.last));
    partitions.push(std::move(entry));
  }
  o.add("partitions", std::move(partitions));
  // Sealing takes the finished object, so a new field has to be added above this call.
  seal_checkpoint(o);
  return write_json(o);
}

JsonResult<CsvSplitCheckpoint> csv_split_checkpoint_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).error();
  return csv_split_checkpoint_from_value(*value);
}

// Decodes the fields only. The schema version and contract are compared in
// read_csv_split_checkpoint_file, and the counters in check_csv_split_checkpoint_counters, so a
// value returned from here may still be refused.
JsonResult<CsvSplitCheckpoint> csv_split_checkpoint_from_value(const JsonValue& value) {
  CsvSplitCheckpoint c;
  JsonStructReader r("CsvSplitCheckpoint");
  r.field("schemaVersion", json_assign(c.schemaVersion, json_read_u32))
      .field("contract", json_assign(c.contract, json_read_string))
      .field("status", json_assign(c.status, status_from_value))
      .field("runId", json_assign(c.runId, json_read_string))
      .field("requestFingerprint", json_assign(c.requestFingerprint, json_read_string))
      .field("profileSha256", json_assign(c.profileSha256, json_read_string))
      .field("inputIdentity", json_assign(c.inputIdentity, input_identity_from_value))
      .field("nextInputByte", json_assign(c.nextInputByte, json_read_u64))
      .field("recordsRead", json_assign(c.recordsRead, json_read_u64))
      .field("recordsWritten", json_assign(c.recordsWritten, json_read_u64))
      .field("recordsSkipped", json_assign(c.recordsSkipped, json_read_u64))
      .optional_field("previousEpochMillis",
                      json_assign_optional(c.previousEpochMillis, json_read_i64))
      .field("sourceFullyScanned", json_assign(c.sourceFullyScanned, json_read_bool))
      .field("startedUnixMillis", json_assign(c.startedUnixMillis, json_read_i64))
      .field("partitions", json_assign(c.partitions, partitions_from_value));
  MIROK_TRY(r.read(value));
  return c;
}

Status write_csv_split_checkpoint(const CheckpointPaths& paths,
                                  const CsvSplitCheckpoint& checkpoint) {
  // The whole text is built before the checkpoint files are touched, so a state that cannot be
  // serialized returns its error with the stored pair unchanged.
  MIROK_TRY_ASSIGN(const std::string text, csv_split_checkpoint_text(checkpoint));
  // The current file is demoted unread: the split keeps whatever it last wrote.
  return write_checkpoint_text(paths, text);
}

Expected<CsvSplitCheckpoint, std::string> read_csv_split_checkpoint_file(const fs::path& path) {
  return read_sealed_checkpoint<CsvSplitCheckpoint>(
      path,
      [](const fs::path& file,
         std::string_view text) -> Expected<DecodedCheckpoint<CsvSplitCheckpoint>, std::string> {
        auto value = parse_json(text);
        // A parse error is carried over into the checkpoint result, so malformed JSON and wrong
        // fields share the one refusal below.
        auto checkpoint = value ? csv_split_checkpoint_from_value(*value)
                                : JsonResult<CsvSplitCheckpoint>(std::move(value).error());
        if (!checkpoint) {
          return checkpoint_refusal_reason(
              file, ConverterError::resume(
                        fmt::format("invalid checkpoint JSON: {}", checkpoint.error().message())));
        }
        // The fields are decoded first, so a file of another schema gets this message only if it
        // still decodes; otherwise it is refused as invalid checkpoint JSON.
        if (checkpoint->schemaVersion != kCsvSplitCheckpointSchemaVersion ||
            checkpoint->contract != kCsvSplitCheckpointContract) {
          return checkpoint_refusal_reason(
              file, ConverterError::resume("unsupported CSV split checkpoint contract"));
        }
        return DecodedCheckpoint<CsvSplitCheckpoint>{std::move(value).value(),
                                                     std::move(checkpoint).value()};
      });
}

Result<CsvSplitCheckpoint> load_csv_split_checkpoint(const CheckpointPaths& paths,
                                                     const CsvSplitCheckpointCheck& accept) {
  auto chosen = choose_checkpoint<CsvSplitCheckpoint>(
      paths, read_csv_split_checkpoint_file,
      [&accept](const fs::path& file, const CsvSplitCheckpoint& candidate) {
        // An empty check accepts each candidate that could be read. The check takes part in the
        // choice itself, so its refusal counts against that one file and can be reported below.
        return accept ? accept(file, candidate) : Status();
      });
  if (chosen) return std::move(chosen->record);
  const CheckpointPairRefusal& refused = chosen.error();
  // The error depends on how many files were present: none gives "not found", a single one with
  // its own refusal gives that refusal unchanged, and the rest are summed up from their reasons.
  if (refused.present() == 0) {
    return ConverterError::resume(
        fmt::format("CSV split checkpoint not found in {}", path_display(paths.dir)));
  }
  // The only checkpoint there is, readable but not for this run, gives its own reason.
  if (const CheckpointFileRefusal* only = refused.only_present(); only && only->refusal) {
    return *only->refusal;
  }
  std::vector<std::string_view> notes;
  // A file that is not there adds no note. With both present, the current file's reason comes
  // first and the two are joined by "; ".
  for (const CheckpointFileRefusal* file : {&refused.current, &refused.previous}) {
    if (file->present) notes.push_back(file->reason);
  }
  return ConverterError::resume(
      fmt::format("no valid CSV split checkpoint was found: {}", fmt::join(notes, "; ")));
}

// Runs from cheap to costly: identities, then planned partitions, then counters, and the file
// system last. The first mismatch ends the check.
Status match_csv_split_checkpoint(const CsvSplitCheckpoint& checkpoint, std::string_view run_id,
                                  std::string_view request_fingerprint,
                                  const CsvSplitPreview& preview) {
  if (checkpoint.runId != run_id || checkpoint.requestFingerprint != request_fingerprint ||
      checkpoint.profileSha256 != preview.profileSha256 ||
      !input_identity_eq(checkpoint.inputIdentity, preview.inputIdentity)) {
    return ConverterError::resume(
        "CSV split checkpoint does not match the current input, Profile, output, or request");
  }
  // The match goes one way: each checkpoint partition must be in the preview with the same key,
  // time range and path, but the preview may list outputs that the checkpoint has no partition for
  // yet.
  for (const PartitionState& partition : checkpoint.partitions) {
    bool planned = false;
    for (const CsvSplitPreflightOutput& plan : preview.outputs) {
      if (plan.partitionKey == partition.plan.partitionKey &&
          plan.startEpochMillis == partition.plan.startEpochMillis &&
          plan.endEpochMillis == partition.plan.endEpochMillis &&
          platform::paths_equal(plan.path, partition.plan.path)) {
        planned = true;
        break;
      }
    }
    if (!planned) {
      return ConverterError::resume(
          fmt::format("CSV split checkpoint partition no longer matches the request: {}",
                      partition.plan.partitionKey));
    }
  }
  MIROK_TRY(check_csv_split_checkpoint_counters(checkpoint));
  // Work files are measured only while the split is in progress. In the finalizing state a work
  // file that is no longer at its path does not cause a refusal here.
  if (checkpoint.status != CsvSplitCheckpointStatus::InProgress) return {};
  for (const PartitionState& partition : checkpoint.partitions) {
    MIROK_TRY_ASSIGN(const std::uint64_t length, file_length(partition.workPath));
    // This is a lower bound, since a file may have grown after the checkpoint was written. With
    // workLen 1000, a file of 1200 bytes passes and one of 900 is refused.
    if (length < partition.workLen) {
      return ConverterError::resume(
          fmt::format("CSV split work output is shorter than checkpoint: {} < {} ({})", length,
                      partition.workLen, path_display(partition.workPath)));
    }
  }
  return {};
}

// Shows that the stored offset is a record boundary in the source as it is now, by finding the
// record that ends there and comparing its timestamp with the one stored. Resuming from inside a
// record would misread what follows.
Status check_csv_split_checkpoint_offset(const fs::path& file, const CsvSplitCheckpoint& c,
                                         const fs::path& input, const CsvProfile& profile) {
  MIROK_TRY_ASSIGN(SplitSourceReader source, open_split_source(input, profile));
  const std::uint64_t offset = c.nextInputByte;
  // A freshly opened source stands at its first data record, so this is the lowest offset a
  // checkpoint can hold.
  const std::uint64_t start = source.next_input_byte();
  const ConverterError off = ConverterError::resume(
      fmt::format("CSV split checkpoint {}: input offset {} does not follow the record it took "
                  "last; refusing resume",
                  path_display(file), offset));
  // With no records read there is no earlier record to compare, so the offset must be exactly the
  // start of the data.
  if (c.recordsRead == 0) return offset == start ? Status() : Status(off);
  // These bounds come before the search and also make the later dereference of previousEpochMillis
  // valid. An offset equal to the source size is allowed: it means that the last record was taken.
  if (!c.previousEpochMillis || offset <= start || offset > source.source_size()) return off;
  RecordBeforeOffset where;
  where.input = input;
  where.data_start = start;
  where.offset = offset;
  where.delimiter = split_delimiter(profile);
  where.longest = kSplitRecordByteLimit;
  where.blank_tail = offset == source.source_size();
  MIROK_TRY_ASSIGN(const std::optional<std::uint64_t> found,
                   find_record_before_offset(where, [&](const CsvByteRecord& record) {
                     // Rows count the header as 1, so the record taken last has row recordsRead +
                     // 1: after 3 records it is row 4. A record whose timestamp cannot be read
                     // does not match.
                     auto timestamp = source.timestamp_of(record, c.recordsRead + 1);
                     return timestamp && *timestamp == *c.previousEpochMillis;
                   }));
  if (!found) return off;
  return {};
}

Status check_csv_split_checkpoint_counters(const CsvSplitCheckpoint& c) {
  // Every record read was copied or skipped, every copied one is in a partition, and
  // the partitions, in time order, end at or before the last record read.
  std::uint64_t in_partitions = 0;
  // A sum that overflows yields no value, which compares unequal to recordsRead and so ends in the
  // refusal below.
  const std::optional<std::uint64_t> copied_and_skipped =
      checked_add(c.recordsWritten, c.recordsSkipped);
  // For example, 10 read needs 7 written and 3 skipped, with partitions of, say, 4 and 3 records
  // adding up to the 7. A previous timestamp must exist exactly when something was read.
  bool consistent = copied_and_skipped == c.recordsRead && c.recordsWritten <= c.recordsRead &&
                    c.previousEpochMillis.has_value() == (c.recordsRead != 0);
  std::optional<std::int64_t> before;
  for (const PartitionState& p : c.partitions) {
    consistent = consistent && add_checked(in_partitions, p.recordCount);
    const bool spans = p.first && p.last;
    // Comparing the two has_value() results catches an empty partition that carries only one of
    // its timestamps, which the recordCount test alone would let through. The plan's range
    // excludes its end: for 1000 to 2000, a last record at 1999 fits and one at 2000 does not.
    // Equal timestamps on both sides of a partition seam are accepted.
    consistent = consistent && spans == (p.recordCount != 0) &&
                 p.first.has_value() == p.last.has_value() &&
                 (!spans || (*p.first <= *p.last && p.plan.startEpochMillis <= *p.first &&
                             *p.last < p.plan.endEpochMillis && (!before || *before <= *p.first) &&
                             (c.previousEpochMillis && *p.last <= *c.previousEpochMillis)));
    // Empty partitions leave this unchanged, so the next one with records is compared with the
    // last that had some.
    if (spans) before = p.last;
  }
  if (!consistent || in_partitions != c.recordsWritten) {
    return ConverterError::resume("CSV split checkpoint counters do not add up; refusing resume");
  }
  return {};
}

// Closes the open writer, if there is one, and stores the final byte count in its partition. The
// vector must be the one that the writer's partition index refers to.
Status close_partition_writer(std::optional<PartitionWriter>& slot,
                              std::vector<PartitionState>& partitions) {
  if (!slot) return {};
  PartitionWriter writer = std::move(*slot);
  // The slot is emptied before closing, so after a failed close no caller finds a moved-from
  // writer in it; workLen then keeps its earlier value.
  slot.reset();
  MIROK_TRY_ASSIGN(const ClosedWorkFile closed, close_work_file(std::move(writer.file)));
  partitions[writer.partition].workLen = closed.bytes;
  return {};
}

// Only the last partition is opened again, because records arrive in time order and earlier
// partitions get no more. No partitions gives an empty result, not an error.
Result<std::optional<PartitionWriter>> reopen_last_partition(
    const std::vector<PartitionState>& partitions, const CsvProfile& profile,
    LineTerminator terminator) {
  if (partitions.empty()) return std::optional<PartitionWriter>();
  const PartitionState& last = partitions.back();
  // The recorded workLen is passed as the point to take up writing, so the output lines up with
  // the checkpoint's counters and not with whatever length the file has on disk.
  MIROK_TRY_ASSIGN(WorkFile file, reopen_work_file_at(last.plan.path, last.workPath, last.workLen));
  return std::optional<PartitionWriter>(
      PartitionWriter{std::move(file),
                      CsvByteWriter(split_delimiter(profile), terminator),
                      partitions.size() - 1,
                      {}});
}

Result<CommitItem> check_partition_work_length(const PartitionState& partition) {
  MIROK_TRY_ASSIGN(const std::uint64_t length, file_length(partition.workPath));
  // The length must match exactly here, unlike the lower bound in match_csv_split_checkpoint.
  // workLen therefore has to be current, which means the partition's writer was closed through
  // close_partition_writer first.
  if (length != partition.workLen) {
    return ConverterError::verification(partition.workPath, "CSV split work length changed");
  }
  return CommitItem(partition.plan.path, partition.workPath, length, false);
}

Result<std::vector<CommitItem>> check_partition_work_lengths(
    const std::vector<PartitionState>& partitions) {
  std::vector<CommitItem> items;
  // One place more than the partitions need lets a further item be appended without a
  // reallocation.
  items.reserve(partitions.size() + 1);
  for (const PartitionState& partition : partitions) {
    // The first partition that fails ends the loop with its error, so a caller gets items for all
    // partitions or none. Items keep the order of the partitions.
    MIROK_TRY_ASSIGN(CommitItem item, check_partition_work_length(partition));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace mirok::core
