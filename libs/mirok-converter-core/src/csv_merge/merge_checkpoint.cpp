/*
 * Saves the state of a CSV merge as sealed JSON and rebuilds it so that a stopped run can go on.
 * While merging, the work file is synced, then counters and cursors are written as the newest of
 * two checkpoint files. On a resume the pair is loaded, matched against the request and checked
 * for counters that add up, and each cursor is placed again only after its held record was found
 * in the input. A checkpoint marked as finalizing takes another path, where the output may already
 * have left the work file's place. What does not fit is refused with an error instead of being
 * repaired.
 */
#include "csv_merge/merge_checkpoint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.h"
#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "work_area/checkpoint_pair.h"
#include "work_area/record_before_offset.h"
#include "work_area/run_work_area.h"
#include "work_area/staged_commit.h"

namespace mirok::core {
namespace fs = std::filesystem;
using namespace csv_merge;

namespace csv_merge {
namespace {

// The position of a name is the numeric value of its status: writing indexes this array with the
// enum value and read_status casts the found index back. Reordering either side alone would make a
// checkpoint read back with the wrong status.
constexpr std::array<std::string_view, 2> kMergeStatusNames = {"in_progress", "finalizing"};

// Fields are stored as arrays of byte numbers, not as strings, so that bytes which are no valid
// text come back unchanged: the field `A;` becomes [65, 59]. A cursor without a held record stores
// null there, which stays distinct from a record with an empty list of fields.
Result<JsonValue> cursor_to_json(const CsvMergeCursorCheckpoint& c) {
  JsonValue o = JsonValue::object();
  MIROK_TRY_ASSIGN(JsonValue path, path_json(c.path));
  o.add("path", std::move(path));
  o.add("nextByte", c.nextByte);
  o.add("currentEpochMillis", optional_to_json(c.currentEpochMillis));
  if (c.currentFields) {
    JsonValue fields = JsonValue::array();
    for (const std::string& field : *c.currentFields) {
      JsonValue bytes = JsonValue::array();
      // The step through unsigned char matters where char is signed: byte 0xE4 must become 228,
      // while a direct conversion would extend the sign to a huge 64-bit number that
      // read_byte_field could not take back as one byte.
      for (const char b : field)
        bytes.push(static_cast<std::uint64_t>(static_cast<unsigned char>(b)));
      fields.push(std::move(bytes));
    }
    o.add("currentFields", std::move(fields));
  } else {
    o.add("currentFields", JsonValue());
  }
  o.add("recordsRead", c.recordsRead);
  o.add("previousEpochMillis", optional_to_json(c.previousEpochMillis));
  o.add("firstEpochMillis", optional_to_json(c.firstEpochMillis));
  o.add("lastEpochMillis", optional_to_json(c.lastEpochMillis));
  return o;
}

JsonResult<std::string> read_byte_field(const JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::string out;
  out.reserve(v.as_array().size());
  for (const JsonValue& b : v.as_array()) {
    MIROK_TRY_ASSIGN(const std::uint8_t byte, json_read_u8(b));
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

JsonResult<std::vector<std::string>> read_fields(const JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const JsonValue& f : v.as_array()) {
    MIROK_TRY_ASSIGN(std::string field, read_byte_field(f));
    out.push_back(std::move(field));
  }
  return out;
}

// The keys must stay the same as in cursor_to_json. The optional ones are those the writer may
// leave without a value. Nothing here tests whether the values fit each other;
// restore_csv_merge_cursor and check_csv_merge_checkpoint_counters do that later.
JsonResult<CsvMergeCursorCheckpoint> cursor_from_json(const JsonValue& value) {
  CsvMergeCursorCheckpoint c;
  JsonStructReader r("CsvMergeCursorCheckpoint");
  r.field("path", json_assign(c.path, json_read_path))
      .field("nextByte", json_assign(c.nextByte, json_read_u64))
      .optional_field("currentEpochMillis",
                      json_assign_optional(c.currentEpochMillis, json_read_i64))
      .optional_field("currentFields", json_assign_optional(c.currentFields, read_fields))
      .field("recordsRead", json_assign(c.recordsRead, json_read_u64))
      .optional_field("previousEpochMillis",
                      json_assign_optional(c.previousEpochMillis, json_read_i64))
      .optional_field("firstEpochMillis", json_assign_optional(c.firstEpochMillis, json_read_i64))
      .optional_field("lastEpochMillis", json_assign_optional(c.lastEpochMillis, json_read_i64));
  MIROK_TRY(r.read(value));
  return c;
}

JsonResult<CsvToolCheckpointStatus> read_status(const JsonValue& v) {
  MIROK_TRY_ASSIGN(const std::size_t index, json_read_variant(v, kMergeStatusNames));
  return static_cast<CsvToolCheckpointStatus>(index);
}

// The overload with an error code does not throw: a path that is missing or cannot be examined
// counts as no file.
bool regular_checkpoint_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Where the record held at a checkpoint begins in its input: the record must end at
// `next_byte` and read back as `fields`. Only the stretch such a record can span is
// read, nearest line start first, so a resume never reads an input again from its start.
Result<std::optional<std::uint64_t>> find_held_record(const CsvMergeCursor& cursor,
                                                      std::uint64_t data_start,
                                                      std::uint64_t next_byte,
                                                      const std::vector<std::string>& fields) {
  // Without fields, `fields.size() - 1` below would wrap to a huge number. The empty result makes
  // the caller refuse the resume.
  if (fields.empty()) return std::optional<std::uint64_t>();
  // Bare fields with their delimiters and no line end, up to every field quoted with
  // each byte a doubled quote and a CR LF.
  std::uint64_t shortest = fields.size() - 1;
  // For the fields `ab` and `c` the shortest form is 1 delimiter and 3 bytes, so 4. The longest is
  // 1 delimiter, 2 bytes of line end, 6 for `ab` and 4 for `c`, so 13.
  std::uint64_t longest = fields.size() - 1 + 2;
  for (const std::string& field : fields) {
    shortest += field.size();
    longest += 2 * static_cast<std::uint64_t>(field.size()) + 2;
  }
  // The order of the tests counts: `next_byte` is compared with `data_start` first, so the
  // unsigned subtraction after it cannot wrap. A record that would not fit between the start of
  // the data and `next_byte` is given up before the input is searched.
  if (shortest > kMergeRecordByteLimit || next_byte < data_start ||
      next_byte - data_start < shortest) {
    return std::optional<std::uint64_t>();
  }
  // The record starts after one of the nearest line ends: only its own quoted line
  // breaks lie between.
  std::uint64_t line_starts = 2;
  // Each CR or LF byte inside a field widens the search by two line starts. Fields without line
  // breaks leave it at 2; one field holding a single CR LF brings it to 6.
  for (const std::string& field : fields) {
    for (const char b : field) line_starts += b == '\n' || b == '\r' ? 2 : 0;
  }
  RecordBeforeOffset where;
  where.input = cursor.path;
  where.data_start = data_start;
  where.offset = next_byte;
  where.delimiter = cursor.delimiter;
  where.shortest = shortest;
  where.longest = longest;
  where.line_starts = line_starts;
  // A candidate counts only if it has the same number of fields and each is equal byte for byte.
  // The count is compared first, so the loop does not ask for a field the record lacks. Values are
  // compared as the reader delivers them, not as quoted in the input.
  return find_record_before_offset(where, [&fields](const CsvByteRecord& record) {
    if (record.field_count() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (record.field(i) != fields[i]) return false;
    }
    return true;
  });
}

ConverterError cursor_not_in_input(const CsvMergeCursorCheckpoint& entry, std::string_view what) {
  return ConverterError::resume(
      fmt::format("CSV merge checkpoint {} for {} at byte {}; refusing resume", what,
                  path_display(entry.path), entry.nextByte));
}

}  // namespace

// Any path or input identity that cannot be expressed as JSON fails the whole text, so no partial
// checkpoint is returned. The member names are the ones csv_merge_checkpoint_from_json asks for,
// and both have to change together.
Result<std::string> csv_merge_checkpoint_text(const CsvMergeCheckpoint& c) {
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", c.schemaVersion);
  o.add("contract", c.contract);
  o.add("engineVersion", c.engineVersion);
  o.add("status", kMergeStatusNames[static_cast<std::size_t>(c.status)]);
  o.add("runId", c.runId);
  o.add("requestFingerprint", c.requestFingerprint);
  o.add("profileSha256", c.profileSha256);
  // The array is filled completely before another member is added to `o`, so this reference is not
  // used after the object has grown. The cursors below follow the same order.
  JsonValue& identities = o.add("inputIdentities", JsonValue::array());
  for (const InputIdentity& identity : c.inputIdentities) {
    MIROK_TRY_ASSIGN(JsonValue value, write_input_identity_json(identity));
    identities.push(std::move(value));
  }
  for (const auto& [key, path] : {std::pair<const char*, const fs::path*>{"output", &c.output},
                                  {"reportPath", &c.reportPath},
                                  {"workOutput", &c.workOutput}}) {
    MIROK_TRY_ASSIGN(JsonValue value, path_json(*path));
    o.add(key, std::move(value));
  }
  o.add("outputLen", c.outputLen);
  o.add("recordsRead", c.recordsRead);
  o.add("recordsWritten", c.recordsWritten);
  o.add("duplicatesRemoved", c.duplicatesRemoved);
  o.add("firstEpochMillis", optional_to_json(c.firstEpochMillis));
  o.add("lastEpochMillis", optional_to_json(c.lastEpochMillis));
  o.add("startedUnixMillis", c.startedUnixMillis);
  o.add("checkpointsWritten", c.checkpointsWritten);
  JsonValue& cursors = o.add("cursors", JsonValue::array());
  for (const CsvMergeCursorCheckpoint& cursor : c.cursors) {
    MIROK_TRY_ASSIGN(JsonValue value, cursor_to_json(cursor));
    cursors.push(std::move(value));
  }
  // Sealed last, when all the members above are in place; a member added after this call would not
  // be there when the seal is made.
  seal_checkpoint(o);
  return write_json(o, {JsonStyle::Pretty, false});
}

// Decodes the shape only. The schema version and contract are read like other values here and
// compared by read_csv_merge_checkpoint_text, while match_csv_merge_checkpoint compares the
// contents with the current request.
JsonResult<CsvMergeCheckpoint> csv_merge_checkpoint_from_json(const JsonValue& value) {
  CsvMergeCheckpoint c;
  JsonStructReader r("CsvMergeCheckpoint");
  r.field("schemaVersion", json_assign(c.schemaVersion, json_read_u32))
      .field("contract", json_assign(c.contract, json_read_string))
      .field("engineVersion", json_assign(c.engineVersion, json_read_string))
      .field("status", json_assign(c.status, read_status))
      .field("runId", json_assign(c.runId, json_read_string))
      .field("requestFingerprint", json_assign(c.requestFingerprint, json_read_string))
      .field("profileSha256", json_assign(c.profileSha256, json_read_string))
      .field("inputIdentities", json_assign_list(c.inputIdentities, input_identity_from_value))
      .field("output", json_assign(c.output, json_read_path))
      .field("reportPath", json_assign(c.reportPath, json_read_path))
      .field("workOutput", json_assign(c.workOutput, json_read_path))
      .field("outputLen", json_assign(c.outputLen, json_read_u64))
      .field("recordsRead", json_assign(c.recordsRead, json_read_u64))
      .field("recordsWritten", json_assign(c.recordsWritten, json_read_u64))
      .field("duplicatesRemoved", json_assign(c.duplicatesRemoved, json_read_u64))
      .optional_field("firstEpochMillis", json_assign_optional(c.firstEpochMillis, json_read_i64))
      .optional_field("lastEpochMillis", json_assign_optional(c.lastEpochMillis, json_read_i64))
      .field("startedUnixMillis", json_assign(c.startedUnixMillis, json_read_i64))
      .field("checkpointsWritten", json_assign(c.checkpointsWritten, json_read_u64))
      .field("cursors", json_assign_list(c.cursors, cursor_from_json));
  MIROK_TRY(r.read(value));
  return c;
}

// Hashes what defines the request, so that a resume with other inputs, Profile, output or options
// is refused by match_csv_merge_checkpoint. The hash runs over the compact JSON text: the order of
// the inputs counts, and adding, renaming or moving a member changes the result for the same
// request, so checkpoints stored before would no longer match. The run id is not part of it and is
// compared separately.
Result<std::string> csv_merge_request_fingerprint(const PreparedCsvMerge& prepared,
                                                  const CsvMergeSpec& spec) {
  JsonValue o = JsonValue::object();
  o.add("contract", kCsvMergeContract);
  JsonValue& inputs = o.add("inputs", JsonValue::array());
  for (const PreparedCsvMergeInput& input : prepared.inputs) {
    MIROK_TRY_ASSIGN(JsonValue identity, write_input_identity_json(input.identity));
    inputs.push(std::move(identity));
  }
  o.add("profileSha256", prepared.profileSha256);
  MIROK_TRY_ASSIGN(JsonValue output, path_json(spec.output));
  o.add("output", std::move(output));
  o.add("overwrite", spec.overwrite);
  o.add("hashOutput", spec.hashOutput);
  return sha256_hex(write_json(o, {JsonStyle::Compact, false}));
}

// Stores the state at a point between records. The CSV writer has to be flushed before, since
// bytes still in its buffer belong to counted records but are not in the work file's length.
// Schema version, contract, engine version and status keep the defaults of the new struct.
Status write_csv_merge_checkpoint(const CheckpointPaths& paths,
                                  const MergeCheckpointContext& context, MergeRunCounters& counters,
                                  const std::vector<CsvMergeCursor>& cursors, WorkFile& work,
                                  CsvMergeCheckpoint* written) {
  // The sync comes before the checkpoint is stored, so the checkpoint does not name a length whose
  // bytes were not handed to the disk first. If it fails, neither the counter nor the checkpoint
  // files change.
  MIROK_TRY_ASSIGN(const std::uint64_t output_len, sync_work_file(work));
  // Raised before it is copied, so that the stored number includes this checkpoint: the first one
  // written by a fresh run says 1. It stays raised when storing fails below.
  saturating_increment(counters.checkpointsWritten);
  CsvMergeCheckpoint c;
  c.runId = context.runId;
  c.requestFingerprint = context.fingerprint;
  c.profileSha256 = context.profileSha256;
  c.inputIdentities = context.identities;
  c.output = context.output;
  c.reportPath = context.reportPath;
  c.workOutput = context.workOutput;
  c.outputLen = output_len;
  c.recordsRead = counters.recordsRead;
  c.recordsWritten = counters.recordsWritten;
  c.duplicatesRemoved = counters.duplicatesRemoved;
  c.firstEpochMillis = counters.firstEpochMillis;
  c.lastEpochMillis = counters.lastEpochMillis;
  c.startedUnixMillis = counters.startedUnixMillis;
  c.checkpointsWritten = counters.checkpointsWritten;
  for (const CsvMergeCursor& cursor : cursors) {
    CsvMergeCursorCheckpoint entry;
    entry.path = cursor.path;
    entry.nextByte = cursor.next_byte();
    // `nextByte` lies behind the held record, which was read but not yet written to the output.
    // Its fields and timestamp must therefore travel with the position, or a resume from there
    // would lose that record.
    if (cursor.holds) {
      entry.currentEpochMillis = cursor.heldEpochMillis;
      entry.currentFields = cursor.held.fields();
    }
    entry.recordsRead = cursor.recordsRead;
    entry.previousEpochMillis = cursor.previousEpochMillis;
    entry.firstEpochMillis = cursor.firstEpochMillis;
    entry.lastEpochMillis = cursor.lastEpochMillis;
    c.cursors.push_back(std::move(entry));
  }
  MIROK_TRY(store_csv_merge_checkpoint(paths, c));
  // Handed out only after the files were stored, so on an error the caller's copy still describes
  // an earlier state. The move is the last use of `c`.
  if (written != nullptr) *written = std::move(c);
  return {};
}

// The text is finished before a checkpoint file is touched, so a value that cannot be written as
// JSON leaves the files as they were.
Status store_csv_merge_checkpoint(const CheckpointPaths& paths,
                                  const CsvMergeCheckpoint& checkpoint) {
  MIROK_TRY_ASSIGN(const std::string text, csv_merge_checkpoint_text(checkpoint));
  // No check of the current file: it always becomes the previous one.
  return write_checkpoint_text(paths, text);
}

// Errors are plain text here, as the loader may have to combine the reasons of two files;
// read_csv_merge_checkpoint_file turns them into resume errors for a single one. The decoder
// returns the parsed JSON value along with the record.
Expected<CsvMergeCheckpoint, std::string> read_csv_merge_checkpoint_text(const fs::path& path) {
  return read_sealed_checkpoint<CsvMergeCheckpoint>(
      path,
      [](const fs::path& file,
         std::string_view text) -> Expected<DecodedCheckpoint<CsvMergeCheckpoint>, std::string> {
        auto invalid = [&file](const JsonError& error) {
          return fmt::format("invalid CSV merge checkpoint {}: {}", path_display(file),
                             error.message());
        };
        auto parsed = parse_json(text);
        if (!parsed) return invalid(parsed.error());
        auto record = csv_merge_checkpoint_from_json(*parsed);
        if (!record) return invalid(record.error());
        // Compared after decoding, so a file of another version gets this message only if it can
        // be read in the present shape; otherwise it was already reported as invalid above.
        if (record->schemaVersion != kMergeCheckpointSchemaVersion ||
            record->contract != kMergeCheckpointContract) {
          return fmt::format("unsupported CSV merge checkpoint contract in {}", path_display(file));
        }
        return DecodedCheckpoint<CsvMergeCheckpoint>{std::move(parsed).value(),
                                                     std::move(record).value()};
      });
}

Result<CsvMergeCheckpoint> read_csv_merge_checkpoint_file(const fs::path& path) {
  auto read = read_csv_merge_checkpoint_text(path);
  if (!read) return ConverterError::resume(std::move(read).error());
  return std::move(read).value();
}

// Lets choose_checkpoint pick from the pair, with `accept` judging each candidate that is offered
// to it. An empty `accept` takes any candidate that could be read. No file at all, one unusable
// file and two unusable files give three different messages.
Result<CsvMergeCheckpoint> load_csv_merge_checkpoint(const CheckpointPaths& paths,
                                                     const MergeCheckpointCheck& accept) {
  auto chosen = choose_checkpoint<CsvMergeCheckpoint>(
      paths, read_csv_merge_checkpoint_text,
      [&accept](const fs::path&, const CsvMergeCheckpoint& candidate) {
        return accept ? accept(candidate) : Status();
      });
  if (chosen) return std::move(chosen->record);
  const CheckpointPairRefusal& refused = chosen.error();
  if (refused.present() == 0) {
    return ConverterError::resume(
        fmt::format("CSV merge checkpoint not found in {}", path_display(paths.dir)));
  }
  // One checkpoint file gives its own reason; two that both fail give both.
  if (const CheckpointFileRefusal* only = refused.only_present()) {
    // A refusal that is already a converter error is passed on with its own kind, such as an I/O
    // error from the match. A bare text reason becomes a resume error.
    return only->refusal ? *only->refusal : ConverterError::resume(only->reason);
  }
  return refused.both("no usable CSV merge checkpoint");
}

Status match_csv_merge_checkpoint(const CsvMergeCheckpoint& c,
                                  const MergeCheckpointContext& context) {
  bool same = c.runId == context.runId && c.requestFingerprint == context.fingerprint &&
              c.profileSha256 == context.profileSha256 &&
              c.inputIdentities.size() == context.identities.size() &&
              platform::paths_equal(c.output, context.output) &&
              platform::paths_equal(c.reportPath, context.reportPath) &&
              platform::paths_equal(c.workOutput, context.workOutput);
  // The sizes were compared above as part of `same`, so the index is valid in both lists. The
  // order counts: the same inputs in another sequence do not match.
  for (std::size_t i = 0; same && i < c.inputIdentities.size(); ++i) {
    same = input_identity_eq(c.inputIdentities[i], context.identities[i]);
  }
  if (!same) {
    return ConverterError::resume(
        "CSV merge checkpoint does not match the current inputs, Profile, output, or request");
  }
  if (c.cursors.size() != context.identities.size()) {
    return ConverterError::resume(
        "CSV merge checkpoint input count does not match the current request");
  }
  // While finalizing, the work file may already have been moved to the output, so its length is
  // left to finalize_restore_csv_merge. In progress it must reach `outputLen`: with 1000 there, a
  // file of 900 bytes is refused and one of 1200 accepted, as a run can write on after its last
  // checkpoint.
  if (c.status == CsvToolCheckpointStatus::InProgress) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(context.workOutput, ec);
    if (ec) return ConverterError::io_errno(context.workOutput, ec.value());
    if (size < c.outputLen) {
      return ConverterError::resume(fmt::format(
          "CSV merge work output is shorter than checkpoint: {} < {}", size, c.outputLen));
    }
  }
  return check_csv_merge_checkpoint_counters(c);
}

// Example: two cursors have read 6 records each and both hold one, so 5 + 5 = 10 were taken. With
// 2 duplicates removed, 8 must have been written.
Status check_csv_merge_checkpoint_counters(const CsvMergeCheckpoint& c) {
  // Every record taken from a cursor was either written or dropped as a duplicate, and
  // the cursors counted it together with the record each still holds. Groups are never
  // split, so a held record lies after everything written.
  std::uint64_t taken = 0;
  // The first subtraction may wrap when there are more duplicates than records, but the next
  // condition then makes the whole false. First and last timestamp must both be present or both
  // absent, which is settled before the last condition reads them.
  bool consistent = c.recordsRead - c.duplicatesRemoved == c.recordsWritten &&
                    c.duplicatesRemoved <= c.recordsRead &&
                    c.firstEpochMillis.has_value() == (c.recordsWritten != 0) &&
                    c.lastEpochMillis.has_value() == (c.recordsWritten != 0) &&
                    (!c.firstEpochMillis || *c.firstEpochMillis <= *c.lastEpochMillis);
  for (const CsvMergeCursorCheckpoint& cursor : c.cursors) {
    const bool holds = cursor.currentEpochMillis.has_value();
    // The record still held is taken off, since it was read but has not reached the merge's own
    // count. The test for zero keeps that subtraction from wrapping, and a sum that overflows
    // counts as inconsistent.
    consistent =
        consistent && cursor.recordsRead >= (holds ? 1u : 0u) &&
        add_checked(taken, cursor.recordsRead - (holds && cursor.recordsRead != 0 ? 1 : 0));
    // Strictly later, not equal: with a last written timestamp of 5000, a held record at 5000
    // would belong to a group that was already written, and going on would split it.
    if (holds && c.lastEpochMillis) {
      consistent = consistent && *cursor.currentEpochMillis > *c.lastEpochMillis;
    }
  }
  if (!consistent || taken != c.recordsRead) {
    return ConverterError::resume("CSV merge checkpoint counters do not add up; refusing resume");
  }
  return {};
}

// Works on its own copy, so the caller's checkpoint keeps its status. Nothing else changes;
// `outputLen` in particular is what finalize_restore_csv_merge later measures the files against.
Status mark_csv_merge_checkpoint_finalizing(const CheckpointPaths& paths,
                                            CsvMergeCheckpoint checkpoint) {
  checkpoint.status = CsvToolCheckpointStatus::Finalizing;
  return store_csv_merge_checkpoint(paths, checkpoint);
}

// Makes sure the finished bytes are at the work path before the commit is tried again. False means
// that they were still there, true that the output had to be moved back. The work file is looked
// at first, and the output counts only when no work file can be used.
Result<bool> finalize_restore_csv_merge(const CsvMergeCheckpoint& c, const fs::path& output,
                                        const fs::path& work_output) {
  std::error_code ec;
  if (fs::is_regular_file(work_output, ec)) {
    const std::uint64_t size = fs::file_size(work_output, ec);
    if (!ec) {
      if (size < c.outputLen) {
        return ConverterError::resume(
            fmt::format("CSV merge finalizing work output is shorter than checkpoint: {} < {}",
                        size, c.outputLen));
      }
      return false;
    }
  }
  if (regular_checkpoint_file(output)) {
    const std::uint64_t size = fs::file_size(output, ec);
    if (ec) return ConverterError::io_errno(output, ec.value());
    // The length must be exact here, while a longer work file passes above: a file at the output
    // path is moved back only if it has the size of the finished merge.
    if (size != c.outputLen) {
      return ConverterError::resume(
          fmt::format("CSV merge finalizing output length mismatch: {} != {}", size, c.outputLen));
    }
    // The work directory may be gone by now, and the rename needs it to exist. The rename refuses
    // to replace, so a file that appears at the work path in the meantime is kept and reported as
    // an error.
    const fs::path dir = work_output.parent_path();
    fs::create_directories(dir, ec);
    if (ec) return ConverterError::io_errno(dir, ec.value());
    if (Status moved = platform::rename_no_replace(output, work_output); !moved) {
      return ConverterError::commit(fmt::format("restore finalizing CSV merge output {} -> {}: {}",
                                                path_display(output), path_display(work_output),
                                                moved.error().cause_message()));
    }
    // A run that ends here, right after the move, finds the work file in place next time and
    // returns false from the first branch.
    platform::crash_point("finalizing-restore");
    return true;
  }
  return ConverterError::resume(
      fmt::format("CSV merge finalizing output and work file are both missing: {} / {}",
                  path_display(output), path_display(work_output)));
}

// Tells this run's report from one that was there before, by contract, start time, output length
// and output path. A report that is missing, unreadable or different gives no value rather than an
// error, so the caller treats it as not its own.
std::optional<CsvMergeReport> own_csv_merge_report(const fs::path& report_path,
                                                   const fs::path& output,
                                                   const CsvMergeCheckpoint& c) {
  auto text =
      platform::read_regular_text_file_bounded(report_path, platform::kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  auto report = csv_merge_report_from_json(*value);
  if (!report || report->contract != kCsvMergeContract ||
      report->startedUnixMillis != c.startedUnixMillis || report->output.bytes != c.outputLen ||
      !platform::paths_equal(report->output.path, output)) {
    return std::nullopt;
  }
  return std::move(report).value();
}

// Three cases: when finalizing, existing outputs are no obstacle, as they may come from this run.
// In progress without an own report, the request is prepared with its full check. In progress with
// one, that report may stay and just the output is checked on its own.
Result<PreparedCsvMerge> prepare_csv_merge_resume(const CsvMergeSpec& spec,
                                                  const CsvMergeCheckpoint& c, bool own_report,
                                                  CsvProfile& profile) {
  const bool finalizing = c.status == CsvToolCheckpointStatus::Finalizing;
  MIROK_TRY_ASSIGN(PreparedCsvMerge prepared,
                   prepare_csv_merge_request(spec, !finalizing && !own_report, profile));
  if (!finalizing && own_report) MIROK_TRY(ensure_outputs_absent({spec.output}, spec.overwrite));
  return prepared;
}

// Opens the input anew, proves the entry against it and only then takes over its values. The
// cursor is moved up to twice: to the held record to read it again, then to `nextByte`, where
// merging goes on.
Result<CsvMergeCursor> restore_csv_merge_cursor(const CsvMergeCursorCheckpoint& entry,
                                                const CsvProfile& profile) {
  MIROK_TRY_ASSIGN(CsvMergeCursor cursor,
                   open_csv_merge_cursor(entry.path, profile, kMergeHeadBufferBytes));
  if (entry.nextByte > cursor.fileLength) {
    return ConverterError::resume(
        fmt::format("CSV merge input checkpoint is beyond end of file: {} ({} > {})",
                    path_display(entry.path), entry.nextByte, cursor.fileLength));
  }
  if (entry.currentFields.has_value() != entry.currentEpochMillis.has_value()) {
    return ConverterError::resume(fmt::format(
        "CSV merge cursor checkpoint has incomplete current record: {}", path_display(entry.path)));
  }
  // The held record goes into the output as the checkpoint names it, so it must be the
  // record of the input that ends at `nextByte`, with the timestamp that record gives.
  if (entry.currentFields) {
    // Taken before any repositioning: right after opening, the cursor stands where the data
    // begins, and the search must not go back beyond that.
    const std::uint64_t data_start = cursor.next_byte();
    MIROK_TRY_ASSIGN(const std::optional<std::uint64_t> start,
                     find_held_record(cursor, data_start, entry.nextByte, *entry.currentFields));
    if (!start) return cursor_not_in_input(entry, "holds a record that its input does not hold");
    MIROK_TRY(reposition_csv_merge_cursor(cursor, *start));
    MIROK_TRY_ASSIGN(auto record, read_raw_csv_merge_record(cursor));
    if (!record) return cursor_not_in_input(entry, "holds a record that its input does not hold");
    MIROK_TRY_ASSIGN(const std::int64_t millis, check_csv_merge_record(cursor, profile, *record));
    // The held record is the latest one read, so last and previous timestamp must both equal its
    // own, and the first may not be later. A record at 5000 fits a first of 1000 but not of 6000.
    // A missing last or previous value compares unequal and is refused too.
    if (millis != *entry.currentEpochMillis || entry.lastEpochMillis != millis ||
        entry.previousEpochMillis != millis || !entry.firstEpochMillis ||
        *entry.firstEpochMillis > millis) {
      return cursor_not_in_input(entry, "holds a timestamp that its record does not give");
    }
  } else if (entry.nextByte != cursor.fileLength ||
             entry.lastEpochMillis != entry.previousEpochMillis) {
    // A cursor holds no record only once its input is read to the end.
    return cursor_not_in_input(entry, "ends an input before its end");
  }
  // The trial read above has moved the cursor, so it is placed again. The held record is set after
  // that, from the stored fields.
  MIROK_TRY(reposition_csv_merge_cursor(cursor, entry.nextByte));
  if (entry.currentFields) {
    cursor.held.assign_fields(*entry.currentFields);
    cursor.heldEpochMillis = *entry.currentEpochMillis;
    cursor.holds = true;
  }
  // Set last, so that the stored values replace whatever opening the cursor and checking the held
  // record left in these members.
  cursor.firstEpochMillis = entry.firstEpochMillis;
  cursor.lastEpochMillis = entry.lastEpochMillis;
  cursor.previousEpochMillis = entry.previousEpochMillis;
  cursor.recordsRead = entry.recordsRead;
  return cursor;
}

}  // namespace csv_merge

// Runs the whole preparation and drops its result, so that it accepts and refuses the same starts
// as prepare_csv_merge_start.
Status validate_csv_merge_start(const CsvMergeSpec& spec, std::string_view run_id, StartMode mode) {
  MIROK_TRY(prepare_csv_merge_start(spec, run_id, mode));
  return {};
}

// Checks a start and returns what it prepared for the run. A null pointer is a success as well: it
// means that the earlier run has already published and its resume just has to finish the clean-up,
// so there is no request to hand over.
Result<std::shared_ptr<const CsvMergePreparedStart>> prepare_csv_merge_start(
    const CsvMergeSpec& spec, std::string_view run_id, StartMode mode) {
  CsvMergeRunOptions options;
  options.runId = std::string(run_id);
  // The run id is checked before a work directory path is built from it below. The other options
  // keep their defaults.
  MIROK_TRY(validate_csv_merge_run_options(options));
  auto start = std::make_shared<CsvMergePreparedStart>();
  if (mode == StartMode::Resume) {
    MIROK_TRY_ASSIGN(const fs::path work_dir, csv_merge_work_dir(spec.output, run_id));
    const CheckpointPaths paths = checkpoint_paths(work_dir);
    // A run killed in its clean-up has no checkpoint left, and its resume concludes it.
    if (!has_checkpoint_files(paths) && prepare_csv_merge_request(spec, false)) {
      auto report_path = csv_merge_report_path(spec.output);
      std::error_code ec;
      // The report is the sign that the run got as far as publishing. Without it the code goes on
      // to load_csv_merge_checkpoint, which then reports that no checkpoint was found.
      if (report_path && fs::is_regular_file(*report_path, ec)) {
        return std::shared_ptr<const CsvMergePreparedStart>();
      }
    }
    MIROK_TRY_ASSIGN(const CsvMergeCheckpoint c, load_csv_merge_checkpoint(paths));
    // Published before its clean-up: the resume only finishes that, whatever the inputs.
    if (published_by_checkpoint_run(spec, run_id, paths, c)) {
      return std::shared_ptr<const CsvMergePreparedStart>();
    }
    start->finalizing = c.status != CsvToolCheckpointStatus::InProgress;
    auto report_path = csv_merge_report_path(spec.output);
    // Must be known before the request is prepared, since it decides which existing outputs
    // prepare_csv_merge_resume tolerates. A report path that cannot be formed counts as no own
    // report.
    start->ownReport = report_path && own_csv_merge_report(*report_path, spec.output, c);
    MIROK_TRY_ASSIGN(start->request,
                     prepare_csv_merge_resume(spec, c, start->ownReport, start->profile));
  } else {
    if (mode == StartMode::Restart) {
      // The outputs of a commit a killed run left interrupted are no reason to refuse.
      MIROK_TRY_ASSIGN(const fs::path work_dir, csv_merge_work_dir(spec.output, run_id));
      MIROK_TRY(conclude_commit_before_restart(checkpoint_paths(work_dir), kMergeWorkAreaLabel,
                                               fmt::format("CSV merge run {}", run_id)));
    }
    // Fresh starts and restarts both get the full check here; for a restart it has to follow the
    // conclusion of the interrupted commit.
    MIROK_TRY_ASSIGN(start->request, prepare_csv_merge_request(spec, true, start->profile));
  }
  return std::shared_ptr<const CsvMergePreparedStart>(std::move(start));
}

}  // namespace mirok::core
