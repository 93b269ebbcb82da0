// The reject CSV: every input row that did not become a tick, under the "skip" error
// policy. UTF-8, line feed line ends, header "source_row,error_code,error_message,raw";
// the three texts are quoted only when they hold a comma, a double quote or a line
// break, so a raw record with a line break spans several physical lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "production_writers/finished_output.h"
#include "work_area/work_file.h"

namespace mirok::core {

inline constexpr std::string_view kRejectCsvHeader = "source_row,error_code,error_message,raw\n";
inline constexpr std::string_view kRejectWorkName = "rejects.work";

// "{symbol}-rejects.csv", the default name in the reports folder.
std::string reject_csv_final_name(std::string_view symbol);

// The writer's form in a checkpoint.
struct RejectWriterState {
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t work_len = 0;      // durable length at the last sync
  std::uint64_t record_count = 0;  // reject lines, the header not counted
  friend bool operator==(const RejectWriterState&, const RejectWriterState&) = default;
};

// Created at the run's first rejected row; lives on the worker thread, moved, never
// shared.
struct RejectWriter {
  RejectWriterState state;
  std::string line;  // reused for every line
  WorkFile file;     // closed after finish
};

// The text as it is, or in double quotes with inner double quotes doubled when it
// holds a comma, a double quote, a carriage return or a line feed.
std::string quote_reject_field(std::string_view text);

// Creates the work file and writes the header line.
Result<RejectWriter> create_reject_writer(const std::filesystem::path& final_path,
                                          const std::filesystem::path& work_path);

// One line: source row, code, message (the Data error's message field alone) and the
// raw record's text. `Io` naming the work path; a failed line is not counted.
Status append_reject_row(RejectWriter& writer, std::uint64_t source_row, std::string_view code,
                         std::string_view message, std::string_view raw);

// Syncs the work file (`deferred` as for sync_work_file) and returns a copy of the state.
Result<RejectWriterState> checkpoint_reject_writer(RejectWriter& writer,
                                                   DeferredSyncs* deferred = nullptr);

// Reopens the work file at the checkpointed length.
Result<RejectWriter> restore_reject_writer(const RejectWriterState& state);

// Checkpoints (`deferred` as for sync_work_file), closes and returns the output (which
// carries no writer state). On failure the writer is dropped.
Result<FinishedOutput> finish_reject_writer(RejectWriter&& writer,
                                            DeferredSyncs* deferred = nullptr);

// Checkpoint JSON; keys: finalPath, workPath, workLen, recordCount.
JsonValue reject_writer_state_to_json(const RejectWriterState& state);
JsonResult<RejectWriterState> reject_writer_state_from_json(const JsonValue& value);

}  // namespace mirok::core
