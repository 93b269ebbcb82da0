/*
 * Pins the exact JSON text of job and event records, the key sorting applied to free-form JSON,
 * and the mapping between job statuses and their words. The record tests fill a struct, serialize
 * it and compare the whole string, so a renamed, moved or dropped member fails. Two orders meet in
 * that text: the record's own members keep a fixed order, while the embedded request and payload
 * are sorted by key.
 */
#include "mirok/jobs/job_record.h"

#include <string>

#include <gtest/gtest.h>

#include "mirok/core/json.h"

namespace mirok::jobs {
namespace {

using core::JsonValue;
using core::Timeframe;

std::string compact(const JsonValue& value) {
  return core::write_json(value, {core::JsonStyle::Compact, false});
}

// Unset optionals must appear as null rather than be left out. The timeframe list keeps the order
// it was given (H1 before M1), whereas the request is sorted at both levels: "a" before
// "mt5TickCsv", and inside it "b" before "z".
TEST(JobRecordJsonTest, NeverRunJobHasNullsZerosAndSortedRequest) {
  JobRecord job;
  job.id = "job-1";
  job.created_ms = 1700000000123;
  job.updated_ms = 1700000000456;
  job.input = "/in/EURUSD.csv";
  job.profile = "/p/\"x\".json";
  job.output_dir = "/out";
  job.symbol = "EURUSD";
  job.currency = "USD";
  job.digits = 5;
  job.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
  job.request = *core::parse_json(R"({"mt5TickCsv":true,"a":{"z":null,"b":[1.5]}})");
  EXPECT_EQ(
      serialize_job_record(job),
      R"({"id":"job-1","status":"queued","createdUnixMillis":1700000000123,)"
      R"("updatedUnixMillis":1700000000456,"startedUnixMillis":null,"finishedUnixMillis":null,)"
      R"("input":"/in/EURUSD.csv","profile":"/p/\"x\".json","outputDir":"/out","symbol":"EURUSD",)"
      R"("currency":"USD","digits":5,"fxtTimeframes":["H1","M1"],"hstTimeframes":[],)"
      R"("validTicks":0,"skippedRows":0,"bytesRead":0,"inputBytes":0,"lastError":null,)"
      R"("reportPath":null,"checkpointPath":null,"resumable":false,"attemptCount":0,)"
      R"("requestJson":{"a":{"b":[1.5],"z":null},"mt5TickCsv":true}})");
}

TEST(JobRecordJsonTest, FinishedJobWritesEveryValue) {
  JobRecord job;
  job.id = "j";
  job.status = JobStatus::Interrupted;
  job.created_ms = 1;
  job.updated_ms = 2;
  job.started_ms = 3;
  job.finished_ms = 4;
  job.symbol = "X";
  job.hst_timeframes = {Timeframe::MN1};
  // The largest signed 64-bit value, 2^63 - 1. A detour through a double would round it to
  // 9223372036854775808 and fail the comparison.
  job.valid_ticks = 9223372036854775807ULL;
  job.skipped_rows = 6;
  job.bytes_read = 7;
  job.input_bytes = 8;
  job.last_error = "application stopped before conversion completed";
  job.report_path = "/r.json";
  job.checkpoint_path = "/out/.mirok-jobs/j/checkpoint.json";
  job.resumable = true;
  // The largest unsigned 32-bit value; written as a signed int it would come out as -1.
  job.attempt_count = 4294967295U;
  EXPECT_EQ(
      serialize_job_record(job),
      R"({"id":"j","status":"interrupted","createdUnixMillis":1,"updatedUnixMillis":2,)"
      R"("startedUnixMillis":3,"finishedUnixMillis":4,"input":"","profile":"","outputDir":"",)"
      R"("symbol":"X","currency":"","digits":0,"fxtTimeframes":[],"hstTimeframes":["MN1"],)"
      R"("validTicks":9223372036854775807,"skippedRows":6,"bytesRead":7,"inputBytes":8,)"
      R"("lastError":"application stopped before conversion completed","reportPath":"/r.json",)"
      R"("checkpointPath":"/out/.mirok-jobs/j/checkpoint.json","resumable":true,)"
      R"("attemptCount":4294967295,"requestJson":null})");
}

// The payload is given with "resumable" first and comes out with "error" first, while sequence,
// jobId and the other outer members are not sorted.
TEST(JobRecordJsonTest, EventRecordKeepsItsMemberOrder) {
  JobEventRecord event{42, "job-1", 1700000000000, "failed",
                       *core::parse_json(R"({"resumable":true,"error":"disk \"full\""})")};
  EXPECT_EQ(serialize_job_event_record(event),
            R"({"sequence":42,"jobId":"job-1","createdUnixMillis":1700000000000,"kind":"failed",)"
            R"("payload":{"error":"disk \"full\"","resumable":true}})");
}

TEST(JobRecordJsonTest, SortedValueOrdersKeysByBytesAtEveryDepthAndKeepsTheLastRepeat) {
  auto value =
      core::parse_json(R"({"b":1,"B":2,"a":[{"y":{"q":1,"p":2},"x":0}],"\u00e9":3,"b":4})");
  ASSERT_TRUE(value.ok());
  // Byte order puts "B" (0x42) before "a" (0x61) and the two-byte UTF-8 key (0xC3 0xA9) last. The
  // repeated "b" keeps 4, not 1. Array elements hold their places, but objects inside them are
  // sorted too.
  EXPECT_EQ(compact(sorted_json_value(*value)),
            "{\"B\":2,\"a\":[{\"x\":0,\"y\":{\"p\":2,\"q\":1}}],\"b\":4,\"\xc3\xa9\":3}");
  // A value that is not an object passes through unchanged.
  EXPECT_EQ(compact(sorted_json_value(JsonValue("text"))), "\"text\"");
}

// The table drives both directions, so each word must lead back to the status that produced it.
TEST(JobStatusTest, WordsNamesAndTerminality) {
  struct Case {
    JobStatus status;
    const char* word;
    const char* name;
    bool terminal;
  } cases[] = {
      {JobStatus::Queued, "queued", "Queued", false},
      {JobStatus::Running, "running", "Running", false},
      {JobStatus::Succeeded, "succeeded", "Succeeded", true},
      {JobStatus::Failed, "failed", "Failed", true},
      {JobStatus::Cancelled, "cancelled", "Cancelled", true},
      {JobStatus::Interrupted, "interrupted", "Interrupted", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job_status_word(c.status), c.word);
    EXPECT_EQ(job_status_name(c.status), c.name);
    EXPECT_EQ(job_status_is_terminal(c.status), c.terminal);
    EXPECT_EQ(job_status_from_word(c.word), c.status);
  }
  // Parsing is exact: the capitalised display name and a word with a trailing blank are both
  // refused.
  EXPECT_FALSE(job_status_from_word("Queued"));
  EXPECT_FALSE(job_status_from_word("queued "));
}

}  // namespace
}  // namespace mirok::jobs
