/*
 * Checks how the desktop layer turns JSON into split specs, progress and run records, and how run
 * records turn back into JSON. The reader tests feed literal JSON text through the readers and
 * compare either the fields or the exact error description. The run record test sends a filled run
 * through writing, parsing and reading, then removes keys to see which ones the reader can do
 * without. Specs built by spec_with() serve both kinds of test, and sample_report() supplies the
 * report for the round trip.
 */
#include "mirok/desktop/csv_split_records.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace mirok::desktop {
namespace {

using testing_support::json;

// The members stand without braces so that a test can add keys after them. `mode` has no default
// either, but it is left out here because the cases vary it.
constexpr std::string_view kRequired =
    R"("input":"/d/in.csv","profile":"/d/p.json","outputDir":"/d/out")";

// `more` must begin with a comma, as in `,"mode":"year"`, or the joined text is not valid JSON.
std::string spec_with(std::string_view more) {
  return "{" + std::string(kRequired) + std::string(more) + "}";
}

TEST(CsvSplitSpecReading, AbsentKeysTakeThePageDefaultsAndOnlyTheRangeEndsAcceptNull) {
  auto spec = read_csv_split_spec(json(spec_with(R"(,"mode":"year")")));
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->mode, core::CsvSplitMode::Year);
  EXPECT_FALSE(spec->rangeStartEpochMillis);
  EXPECT_FALSE(spec->rangeEndEpochMillis);
  EXPECT_TRUE(spec->createYearDirectories);
  EXPECT_FALSE(spec->overwrite);
  EXPECT_FALSE(spec->hashOutputs);
  EXPECT_EQ(spec->progressEveryRecords, 100000u);
  EXPECT_EQ(spec->diskSafetyRatio, 1.05);

  // A spec may also come as an array, read by position: input, profile, output folder, mode. The
  // positions after the fourth take their defaults, just as absent keys do.
  auto array = read_csv_split_spec(json(R"(["/i","/p","/o","month"])"));
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->mode, core::CsvSplitMode::Month);
  EXPECT_TRUE(array->createYearDirectories);

  // A null range end reads like an absent one, the unknown key `extra` is ignored, and the integer
  // 2 is taken for the floating-point ratio. The start is one day before the epoch: 24 * 60 * 60 *
  // 1000 = 86400000, negated.
  auto given = read_csv_split_spec(json(spec_with(
      R"(,"mode":"time_range","rangeStartEpochMillis":-86400000,"rangeEndEpochMillis":null,)"
      R"("createYearDirectories":false,"progressEveryRecords":0,"diskSafetyRatio":2,"extra":[1])")));
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(given->rangeStartEpochMillis, -86400000);
  EXPECT_FALSE(given->rangeEndEpochMillis);
  EXPECT_FALSE(given->createYearDirectories);
  // Zero comes through as given and is not replaced by the default of 100000.
  EXPECT_EQ(given->progressEveryRecords, 0u);
  EXPECT_EQ(given->diskSafetyRatio, 2.0);
}

TEST(CsvSplitSpecReading, RefusalsNameTheFieldOrTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The wording separates a wrong type from a value out of range. 1.5 is an invalid type for an
  // i64, while 9223372036854775808, one above the largest i64, is an invalid value. A whole number
  // written as 100000.0 is still refused for a u64. The array of three stops at `mode`, the first
  // position without a default, so the message gives length 3.
  const Case cases[] = {
      {R"({"input":"/i","profile":"/p","outputDir":"/o"})", "missing field `mode`"},
      {spec_with(R"(,"mode":"year","input":"/j")"), "duplicate field `input`"},
      {spec_with(R"(,"mode":"Month")"),
       "unknown variant `Month`, expected one of `year`, `month`, `time_range`"},
      {spec_with(R"(,"mode":{"year":1})"), "invalid type: integer `1`, expected unit variant"},
      {spec_with(R"(,"mode":{})"), "invalid value: map, expected map with a single key"},
      {spec_with(R"(,"mode":3)"), "invalid type: integer `3`, expected string or map"},
      {spec_with(R"(,"mode":"year","createYearDirectories":null)"),
       "invalid type: null, expected a boolean"},
      {spec_with(R"(,"mode":"year","rangeStartEpochMillis":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {spec_with(R"(,"mode":"year","rangeStartEpochMillis":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {spec_with(R"(,"mode":"year","progressEveryRecords":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {spec_with(R"(,"mode":"year","progressEveryRecords":100000.0)"),
       "invalid type: floating point `100000.0`, expected u64"},
      {R"(["/i","/p","/o"])", "invalid length 3, expected struct CsvSplitSpec with 11 elements"},
      {R"("year")", "invalid type: string \"year\", expected struct CsvSplitSpec"},
  };
  for (const Case& c : cases) {
    auto read = read_csv_split_spec(json(c.text));
    // Fatal, because error() on the next line needs a failed read.
    ASSERT_FALSE(read.ok()) << c.text;
    // Errors of parsed text carry a position; the description is the part that matters.
    EXPECT_EQ(read.error().description, c.error) << c.text;
  }
  // The object form of a mode is accepted when its single key holds null, the counterpart of the
  // refused `{"year":1}` above.
  auto single = read_csv_split_spec(json(spec_with(R"(,"mode":{"year":null})")));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->mode, core::CsvSplitMode::Year);
}

TEST(CsvSplitSpecReading, EqualityComparesPathsByComponentAndTheRatioByItsBits) {
  auto a = *read_csv_split_spec(json(spec_with(R"(,"mode":"year")")));
  auto b = a;
  // The doubled and the trailing slash add no path component, so this still equals "/d/out".
  b.outputDir = "/d//out/";
  EXPECT_TRUE(csv_split_specs_equal(a, b));
  b.hashOutputs = true;
  EXPECT_FALSE(csv_split_specs_equal(a, b));
  // Copying again clears the hashOutputs difference. Without it the last check would pass whatever
  // the ratio did.
  b = a;
  // -0.0 == 0.0 holds for doubles, so only a comparison of the bits, which differ in the sign, can
  // tell these two apart.
  b.diskSafetyRatio = -0.0;
  a.diskSafetyRatio = 0.0;
  EXPECT_FALSE(csv_split_specs_equal(a, b));
}

TEST(CsvSplitProgressReading, CurrentPartitionAndOutputMayBeAbsentButTheCountersMayNot) {
  // Holds the counters except elapsedMillis and has no braces, so the same text gives a complete
  // object and one that lacks a single counter.
  const std::string counters =
      R"("stage":"verifying","recordsRead":5,"recordsWritten":4,"recordsSkipped":1,)"
      R"("bytesRead":50,"totalBytes":90,"completedPartitions":1,"totalPartitions":3)";
  auto read = csv_split_progress_from_value(json("{" + counters + R"(,"elapsedMillis":7})"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->stage, core::CsvSplitStage::Verifying);
  EXPECT_FALSE(read->currentPartition);
  EXPECT_FALSE(read->currentOutput);
  auto missing = csv_split_progress_from_value(json("{" + counters + "}"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, "missing field `elapsedMillis`");
}

// Each hash repeats a different letter, so a reader that swapped two of them would break the
// equality check. The times agree with each other: the finish minus the start is the duration of
// 5000.
core::CsvSplitReport sample_report() {
  core::CsvSplitReport r;
  r.startedUnixMillis = 1700000000000;
  r.finishedUnixMillis = 1700000005000;
  r.durationMillis = 5000;
  r.input = "/d/in.csv";
  r.inputIdentity.canonicalPath = "/d/in.csv";
  r.inputIdentity.bytes = 120;
  r.inputIdentity.prefixBytes = 120;
  r.inputIdentity.prefixSha256 = std::string(64, 'a');
  r.inputIdentity.suffixBytes = 120;
  r.inputIdentity.suffixSha256 = std::string(64, 'b');
  r.inputBytes = 120;
  r.inputRecordsRead = 3;
  r.selectedRecords = 3;
  r.sourceFullyScanned = true;
  r.profile = "/d/p.json";
  r.profileId = "ticks";
  r.profileSha256 = std::string(64, 'c');
  r.mode = core::CsvSplitMode::Year;
  r.outputDir = "/d/out";
  core::CsvSplitOutputReport with;
  with.partitionKey = "2024";
  with.path = "/d/out/in-2024.csv";
  with.bytes = 100;
  with.recordCount = 3;
  with.firstEpochMillis = 1;
  with.lastEpochMillis = 3;
  with.sha256 = std::string(64, 'd');
  // Sets just the key and the path, so the round trip also covers an output whose remaining fields
  // keep their initial values.
  core::CsvSplitOutputReport empty;
  empty.partitionKey = "2025";
  empty.path = "/d/out/in-2025.csv";
  r.outputs = {with, empty};
  r.reportPath = "/d/out/in-split-report.json";
  return r;
}

TEST(CsvSplitRunRecord, WrittenRunsReadBackEqualAndMissingOptionalKeysReadAsNull) {
  CsvSplitRun run;
  run.id = "csv-split-1";
  run.status = CsvToolRunStatus::Succeeded;
  run.spec = *read_csv_split_spec(json(spec_with(R"(,"mode":"year","diskSafetyRatio":1.1)")));
  run.progress.stage = core::CsvSplitStage::Finalizing;
  run.progress.currentPartition = "2024";
  run.progress.currentOutput = "/d/out/in-2024.csv";
  // A negative start shows that times are read back as signed numbers.
  run.startedUnixMillis = -5;
  run.finishedUnixMillis = 9;
  run.report = sample_report();

  // Both layouts must parse to the same run, so reading may not depend on white space.
  for (const core::JsonStyle style : {core::JsonStyle::Compact, core::JsonStyle::Pretty}) {
    auto value = csv_split_run_to_value(run);
    ASSERT_TRUE(value.ok());
    auto back = csv_split_run_from_value(json(core::write_json(*value, {style})));
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing the compact texts covers the whole run at once; the report is compared once more
    // as a value.
    EXPECT_EQ(csv_split_run_to_json(*back).value(), csv_split_run_to_json(run).value());
    EXPECT_EQ(back->report, run.report);
  }
  const std::string compact = csv_split_run_to_json(run).value();
  // Holds because no value in this run contains a space, so a space found here could only come
  // from the layout.
  EXPECT_EQ(compact.find(' '), std::string::npos);
  // rfind with position 0 tests for a prefix, which pins the order of the first keys.
  EXPECT_EQ(compact.rfind(R"({"id":"csv-split-1","status":"succeeded","spec":{"input":)", 0), 0u);

  const std::string spec = R"("spec":)" + spec_with(R"(,"mode":"year")");
  // Leaves out currentPartition and currentOutput, which may be absent.
  const std::string progress =
      R"("progress":{"stage":"preflight","recordsRead":0,"recordsWritten":0,"recordsSkipped":0,)"
      R"("bytesRead":0,"totalBytes":0,"completedPartitions":0,"totalPartitions":0,"elapsedMillis":0})";
  auto minimal =
      csv_split_run_from_value(json(R"({"id":"r","status":"cancelled",)" + spec + "," + progress +
                                    R"(,"startedUnixMillis":1,"resumable":true})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_FALSE(minimal->finishedUnixMillis);
  EXPECT_FALSE(minimal->report);
  EXPECT_FALSE(minimal->error);

  // Differs from the minimal record above in the status alone, so the refusal can only come from
  // that.
  auto bad_status =
      csv_split_run_from_value(json(R"({"id":"r","status":"paused",)" + spec + "," + progress +
                                    R"(,"startedUnixMillis":1,"resumable":true})"));
  ASSERT_FALSE(bad_status.ok());
  EXPECT_EQ(bad_status.error().description,
            "unknown variant `paused`, expected one of `running`, `succeeded`, `failed`, "
            "`cancelled`, `interrupted`");

  // A report without one of its keys spoils the whole record.
  auto report = csv_split_run_to_value(run).value();
  // Points into `report`, so the erase below changes the value that is read back, not a copy.
  core::JsonValue* report_value = nullptr;
  for (auto& member : report.as_object()) {
    if (member.key == "report") report_value = &member.value;
  }
  ASSERT_NE(report_value, nullptr);
  auto& members = report_value->as_object();
  // Goes by position, so it relies on the order in which the report's keys are written. A new key
  // ahead of this one would make the erase hit another member and change the expected message.
  members.erase(members.begin() + 2);  // engineVersion
  auto spoiled = csv_split_run_from_value(report);
  ASSERT_FALSE(spoiled.ok());
  EXPECT_EQ(spoiled.error().description, "missing field `engineVersion`");
}

}  // namespace
}  // namespace mirok::desktop
