/*
 * Writes rejected input rows to a CSV work file, one record per row, and lets a run stop and
 * resume in between. Creation puts the header in the file, each append builds a record in a reused
 * buffer and counts it once written, and a checkpoint syncs the file and records its length.
 * Restoring reopens the file at that length, and finishing takes a last checkpoint, closes the
 * file and hands back its paths and size.
 */
#include "production_writers/reject_writer.h"

#include <charconv>

#include <fmt/format.h>

#include "csv/csv_byte_writer.h"
#include "mirok/core/json.h"

namespace mirok::core {
namespace {

// The comma is passed as the separator that calls for quoting: a,"b becomes "a,""b".
void append_reject_field(std::string& out, std::string_view text) {
  append_csv_field(out, text, ',');
}

}  // namespace

std::string reject_csv_final_name(std::string_view symbol) {
  return fmt::format("{}-rejects.csv", symbol);
}

// Goes through the same helper as the rows, so its result matches what the file holds.
std::string quote_reject_field(std::string_view text) {
  std::string out;
  append_reject_field(out, text);
  return out;
}

Result<RejectWriter> create_reject_writer(const std::filesystem::path& final_path,
                                          const std::filesystem::path& work_path) {
  RejectWriter writer;
  writer.state.final_path = final_path;
  writer.state.work_path = work_path;
  MIROK_TRY_ASSIGN(writer.file, create_work_file(final_path, work_path));
  MIROK_TRY(writer.file.write(kRejectCsvHeader));
  // The length starts at the header's 40 bytes, while record_count stays 0 because the header is
  // not a record.
  writer.state.work_len = kRejectCsvHeader.size();
  return writer;
}

Status append_reject_row(RejectWriter& writer, std::uint64_t source_row, std::string_view code,
                         std::string_view message, std::string_view raw) {
  std::string& line = writer.line;
  line.clear();
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the to_chars result
  // needs no error check.
  char row[24];
  line.append(row, std::to_chars(row, row + sizeof row, source_row).ptr);
  line.push_back(',');
  append_reject_field(line, code);
  line.push_back(',');
  append_reject_field(line, message);
  line.push_back(',');
  append_reject_field(line, raw);
  line.push_back('\n');
  MIROK_TRY(writer.file.write(line));
  writer.state.record_count += 1;
  return {};
}

Result<RejectWriterState> checkpoint_reject_writer(RejectWriter& writer, DeferredSyncs* deferred) {
  MIROK_TRY_ASSIGN(writer.state.work_len, sync_work_file(writer.file, deferred));
  return writer.state;
}

// No header is written here, since it is already part of the checkpointed length.
Result<RejectWriter> restore_reject_writer(const RejectWriterState& state) {
  RejectWriter writer;
  writer.state = state;
  MIROK_TRY_ASSIGN(writer.file,
                   reopen_work_file_at(state.final_path, state.work_path, state.work_len));
  return writer;
}

// Unlike the MT5 writers, it accepts a file with no records, which then holds just the header.
Result<FinishedOutput> finish_reject_writer(RejectWriter&& writer_in, DeferredSyncs* deferred) {
  // Owned here so that a failure drops the writer.
  RejectWriter writer = std::move(writer_in);
  MIROK_TRY(checkpoint_reject_writer(writer, deferred));
  writer.file = WorkFile();  // synced, or its flush noted in `deferred`
  FinishedOutput out;
  out.final_path = writer.state.final_path;
  out.work_path = writer.state.work_path;
  out.bytes = writer.state.work_len;
  return out;
}

JsonValue reject_writer_state_to_json(const RejectWriterState& state) {
  JsonValue v = JsonValue::object();
  v.add("finalPath", path_to_json(state.final_path));
  v.add("workPath", path_to_json(state.work_path));
  v.add("workLen", state.work_len);
  v.add("recordCount", state.record_count);
  return v;
}

// All four keys are required; a failed read returns the error and drops the partly filled state.
JsonResult<RejectWriterState> reject_writer_state_from_json(const JsonValue& value) {
  RejectWriterState state;
  JsonStructReader r("RejectWriterState");
  r.field("finalPath", json_assign(state.final_path, json_read_path));
  r.field("workPath", json_assign(state.work_path, json_read_path));
  r.field("workLen", json_assign(state.work_len, json_read_u64));
  r.field("recordCount", json_assign(state.record_count, json_read_u64));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return state;
}

}  // namespace mirok::core
