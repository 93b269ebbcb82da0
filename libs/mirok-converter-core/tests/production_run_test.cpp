#include "mirok/core/production_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "mirok/core/checkpoint_writing.h"
#include "mirok/core/json.h"
#include "production/checkpoint_writing_internal.h"
#include "production_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::ConversionFixture;
using testing_support::read_file;
using testing_support::RecordingSink;
using testing_support::tree_of;
using testing_support::write_file;

constexpr std::string_view kFourTicks =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 10:30:15.250,1.10000,1.10012,1\n"
    "2024.01.02 10:30:20.000,1.10010,1.10020,2\n"
    "2024.01.02 10:31:05.000,1.10005,1.10015,3\n"
    "2024.01.02 11:02:00.000,1.10030,1.10033,1\n";

double f64_at(const std::string& bytes, std::size_t offset) {
  double value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
std::int64_t i64_at(const std::string& bytes, std::size_t offset) {
  std::int64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

Result<ConversionReport> run(const ConversionFixture&, RecordingSink& sink,
                             const ConversionRequest& request, const ConversionJobOptions& options,
                             VerificationLevel level = VerificationLevel::Standard) {
  return run_production(request, options, level, sink);
}

Result<ConversionReport> run(const ConversionFixture& fx, const ConversionJobOptions& options) {
  RecordingSink sink;
  return run(fx, sink, fx.attempt(), options);
}

// The published outputs by name, each with its bytes.
std::map<std::string, std::string> published(const ConversionFixture& fx) {
  std::map<std::string, std::string> files;
  for (const auto& name : tree_of(fx.out)) {
    const auto path = fx.out / name;
    if (std::filesystem::is_regular_file(path) && !name.ends_with(".json")) {
      files[name] = read_file(path);
    }
  }
  return files;
}

TEST(ProductionRun, PublishesEveryOutputWithTheExpectedContent) {
  ConversionFixture fx(kFourTicks);
  fx.request.hst_timeframes = {Timeframe::M1, Timeframe::H1};
  fx.options.checkpoint_interval = 1000000;
  RecordingSink sink;
  auto report = run(fx, sink, fx.attempt(), fx.options);
  ASSERT_TRUE(report) << report.error().message();

  EXPECT_THAT(tree_of(fx.out),
              testing::ElementsAre("EURUSD-MT5-M1.csv", "EURUSD-MT5-Ticks.csv",
                                   "EURUSD-conversion-report.json", "EURUSD-fxt-segments.json",
                                   "EURUSD-output-verification.json", "EURUSD1.hst",
                                   "EURUSD1_0.fxt", "EURUSD60.hst"));
  EXPECT_EQ(read_file(fx.out / "EURUSD-MT5-Ticks.csv"),
            "2024.01.02 10:30:15.250,1.10000,1.10012\n"
            "2024.01.02 10:30:20.000,1.10010,1.10020\n"
            "2024.01.02 10:31:05.000,1.10005,1.10015\n"
            "2024.01.02 11:02:00.000,1.10030,1.10033\n");
  // date, time, open, high, low, close, ticks, volume, spread of the minute's last tick
  EXPECT_EQ(read_file(fx.out / "EURUSD-MT5-M1.csv"),
            "2024.01.02,10:30,1.10000,1.10010,1.10000,1.10010,2,3,10\n"
            "2024.01.02,10:31,1.10005,1.10005,1.10005,1.10005,1,3,10\n"
            "2024.01.02,11:02,1.10030,1.10030,1.10030,1.10030,1,1,3\n");

  // HST: 148-byte header, then 60-byte bars: time, open, high, low, close, ticks, ...
  const std::string h1 = read_file(fx.out / "EURUSD60.hst");
  ASSERT_EQ(h1.size(), 148u + 2 * 60);
  EXPECT_EQ(i64_at(h1, 148), 1704189600);  // 2024-01-02 10:00
  EXPECT_DOUBLE_EQ(f64_at(h1, 148 + 8), 1.10000);
  EXPECT_DOUBLE_EQ(f64_at(h1, 148 + 16), 1.10010);
  EXPECT_DOUBLE_EQ(f64_at(h1, 148 + 24), 1.10000);
  EXPECT_DOUBLE_EQ(f64_at(h1, 148 + 32), 1.10005);
  EXPECT_EQ(i64_at(h1, 148 + 40), 3);
  EXPECT_EQ(i64_at(h1, 208), 1704193200);  // 11:00
  EXPECT_EQ(read_file(fx.out / "EURUSD1.hst").size(), 148u + 3 * 60);

  // FXT: 728-byte header, then one 56-byte record per tick with the bid as close.
  const std::string fxt = read_file(fx.out / "EURUSD1_0.fxt");
  ASSERT_EQ(fxt.size(), 728u + 4 * 56);
  const double bids[] = {1.10000, 1.10010, 1.10005, 1.10030};
  const std::int64_t bars[] = {1704191400, 1704191400, 1704191460, 1704193320};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(i64_at(fxt, 728 + 56 * i), bars[i]) << i;
    EXPECT_DOUBLE_EQ(f64_at(fxt, 728 + 56 * i + 32), bids[i]) << i;
  }

  EXPECT_EQ(report->valid_ticks, 4u);
  EXPECT_EQ(report->skipped_rows, 0u);
  EXPECT_TRUE(report->input_fully_consumed);
  EXPECT_EQ(report->checkpoints_written, 2u);  // the first and the final one
  EXPECT_FALSE(report->resumed);
  EXPECT_EQ(report->outputs.size(), 5u);

  auto text = read_file(fx.out / "EURUSD-conversion-report.json");
  auto json = parse_json(text);
  ASSERT_TRUE(json);
  ASSERT_NE(json->find("validTicks"), nullptr);
  EXPECT_EQ(json->find("validTicks")->as_uint(), 4u);

  ASSERT_FALSE(sink.reports.empty());
  EXPECT_EQ(sink.reports.back().stage, ConversionStage::Finalizing);
}

TEST(ProductionRun, SkipPolicyRejectsBadAndOutOfOrderRowsStopPolicyEndsTheRun) {
  constexpr std::string_view csv =
      "Time,Bid,Ask,Volume\n"
      "2024.01.02 10:30:15.250,1.10000,1.10012,1\n"
      "2024.01.02 10:30:15.249,1.10000,1.10012,1\n"  // 1 ms earlier: time order
      "not a time,1.1,1.2,1\n"
      "2024.01.02 10:30:15.250,1.10001,1.10013,1\n";  // equal time passes
  {
    ConversionFixture fx(csv);
    fx.request.error_policy = ErrorPolicy::Skip;
    auto report = run(fx, fx.options);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->valid_ticks, 2u);
    EXPECT_EQ(report->skipped_rows, 2u);
    const std::string rejects = read_file(fx.out / "EURUSD-rejects.csv");
    EXPECT_EQ(rejects,
              "source_row,error_code,error_message,raw\n"
              "3,time_order,timestamp 1704191415249 is before previous 1704191415250,"
              "\"2024.01.02 10:30:15.249,1.10000,1.10012,1\"\n"
              "4,bad_timestamp,\"expected configured format, got \"\"not a time\"\"\","
              "\"not a time,1.1,1.2,1\"\n");
    ASSERT_TRUE(report->reject_file);
  }
  {
    ConversionFixture fx(csv);
    auto report = run(fx, fx.options);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(),
              "row 3: time_order: timestamp 1704191415249 is before previous 1704191415250");
    // Nothing published; the first checkpoint stays for a resume.
    EXPECT_THAT(tree_of(fx.out), testing::Contains(".mirok-jobs/job-1/checkpoint.json"));
    EXPECT_FALSE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
  }
}

// The writers run behind the loop on threads of their own: a writer's failure at a tick
// is still the run's error, ahead of a bad row that the loop meets after that tick.
TEST(ProductionRun, AWriterFailureComesBeforeTheErrorOfALaterRow) {
  constexpr std::string_view csv =
      "Time,Bid,Ask,Volume\n"
      "2024.01.02 10:30:15.250,1.10000,1.10012,18446744073709551615\n"
      "2024.01.02 10:30:20.000,1.10010,1.10020,1\n"  // the minute's volume leaves u64
      "not a time,1.1,1.2,1\n";
  ConversionFixture fx(csv);
  fx.options.checkpoint_interval = 1000000;  // no checkpoint waits for the writers on the way
  auto report = run(fx, fx.options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "numeric overflow: shared M1 real volume");
  EXPECT_FALSE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
}

TEST(ProductionRun, TickTimesAnOutputCannotStoreAreBadRows) {
  const std::string header = "Time,Bid,Ask,Volume\n";
  const std::string valid = "1704191415250,1.10000,1.10012,1\n";
  const std::string before_1970 = "-1000,1.10000,1.10012,1\n";
  const std::string past_fxt = "2147483648000,1.10000,1.10012,1\n";  // 2038-01-19 03:14:08
  const std::string past_9999 = "253402300800000,1.10000,1.10012,1\n";
  const struct Case {
    const char* name;
    std::function<void(ConversionRequest&)> outputs;
    std::string rows;
    std::uint64_t valid_ticks;
    std::string rejects;  // after the header line
  } cases[] = {
      {"FXT", [](auto& r) { r.fxt_timeframes = {Timeframe::H1}; }, valid + before_1970 + past_fxt,
       1,
       "3,bad_timestamp,timestamp -1000 cannot be stored in the FXT output (0..=2147483647999),"
       "\"-1000,1.10000,1.10012,1\"\n"
       "4,bad_timestamp,timestamp 2147483648000 cannot be stored in the FXT output "
       "(0..=2147483647999),\"2147483648000,1.10000,1.10012,1\"\n"},
      {"MT5 tick CSV", [](auto& r) { r.mt5_tick_csv = true; },
       valid + before_1970 + past_fxt + past_9999, 2,
       "3,bad_timestamp,timestamp -1000 cannot be stored in the MT5 Tick CSV output "
       "(0..=253402300799999),\"-1000,1.10000,1.10012,1\"\n"
       "5,bad_timestamp,timestamp 253402300800000 cannot be stored in the MT5 Tick CSV output "
       "(0..=253402300799999),\"253402300800000,1.10000,1.10012,1\"\n"},
      {"MT5 M1 CSV and HST",
       [](auto& r) {
         r.mt5_bar_csv = true;
         r.hst_timeframes = {Timeframe::M1};
       },
       before_1970 + valid, 1,
       "2,bad_timestamp,timestamp -1000 cannot be stored in the MT5 M1 CSV output "
       "(0..=253402300799999),\"-1000,1.10000,1.10012,1\"\n"},
      // HST bar times are 64-bit: nothing is refused.
      {"HST alone", [](auto& r) { r.hst_timeframes = {Timeframe::M1}; }, before_1970 + valid, 2,
       ""},
      // The epoch itself is stored, also where its week's bar opens in 1969.
      {"the epoch",
       [](auto& r) {
         r.fxt_timeframes = {Timeframe::W1};
         r.hst_timeframes = {Timeframe::W1};
         r.mt5_tick_csv = true;
       },
       "0,1.10000,1.10012,1\n" + valid, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionFixture fx(header + c.rows);
    std::string profile(testing_support::kTickProfileJson);
    profile.replace(profile.find("yyyy.MM.dd HH:mm:ss.SSS"), 23, "unixMillis");
    write_file(fx.profile, profile);
    fx.request.fxt_timeframes.clear();
    fx.request.hst_timeframes.clear();
    fx.request.mt5_tick_csv = false;
    fx.request.mt5_bar_csv = false;
    c.outputs(fx.request);
    fx.request.error_policy = ErrorPolicy::Skip;
    auto report = run(fx, fx.options);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->valid_ticks, c.valid_ticks);
    if (c.rejects.empty()) {
      EXPECT_FALSE(report->reject_file);
      continue;
    }
    EXPECT_EQ(read_file(fx.out / "EURUSD-rejects.csv"),
              "source_row,error_code,error_message,raw\n" + c.rejects);

    // Under "stop" the row ends the run before any writer saw it.
    ConversionFixture stopped(header + c.rows);
    write_file(stopped.profile, profile);
    stopped.request = fx.request;
    stopped.request.input = stopped.input;
    stopped.request.profile = stopped.profile;
    stopped.request.output_dir = stopped.out;
    stopped.request.error_policy = ErrorPolicy::Stop;
    auto failed = run(stopped, stopped.options);
    ASSERT_FALSE(failed);
    const std::string first_reject = c.rejects.substr(0, c.rejects.find(",\""));
    EXPECT_EQ(failed.error().message(),
              "row " + first_reject.substr(0, first_reject.find(',')) +
                  ": bad_timestamp: " + first_reject.substr(first_reject.find("timestamp ")));
  }
}

TEST(ProductionRun, MaxTicksEndsTheInputEarly) {
  ConversionFixture fx(kFourTicks);
  fx.request.max_ticks = 3;
  auto report = run(fx, fx.options);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->valid_ticks, 3u);
  EXPECT_FALSE(report->input_fully_consumed);
  EXPECT_EQ(report->parsed_bytes_read, kFourTicks.rfind("2024.01.02 11:02"));

  ConversionFixture none(kFourTicks);
  none.request.max_ticks = 0;
  auto empty = run(none, none.options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid argument: input produced zero valid ticks");
}

// Cancels after the k-th valid tick, then resumes; the checkpoint holds exactly the
// ticks processed and the resumed outputs equal those of an uninterrupted run.
TEST(ProductionRun, CancelledAtEveryTickResumesToTheSameOutputs) {
  ConversionFixture whole(kFourTicks);
  whole.request.error_policy = ErrorPolicy::Skip;
  ASSERT_TRUE(run(whole, whole.options));
  const auto expected = published(whole);

  for (std::uint64_t k = 0; k <= 4; ++k) {
    ConversionFixture fx(kFourTicks);
    fx.request.error_policy = ErrorPolicy::Skip;
    fx.request.progress_every_records = 1;
    ConversionRequest request = fx.attempt();
    RecordingSink sink;
    auto flag = request.cancel;
    if (k == 0) {
      flag->store(true);
    } else {
      sink.on_report = [&](const JobProgress& p) {
        if (p.stage == ConversionStage::Converting && p.valid_ticks == k) flag->store(true);
      };
    }
    auto cancelled = run(fx, sink, request, fx.options);
    if (k == 4) {
      // The flag came after the last tick: the input end is still reached first or
      // the run stops there; either way it must resume or have finished.
      if (cancelled) continue;
    }
    ASSERT_FALSE(cancelled) << k;
    ASSERT_EQ(cancelled.error().message(), "conversion cancelled") << k;
    auto summary = load_job_checkpoint(fx.work_dir());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->valid_ticks, k);
    EXPECT_EQ(summary->status, "in_progress");

    ConversionJobOptions resume = fx.options;
    resume.resume = true;
    auto resumed = run(fx, resume);
    ASSERT_TRUE(resumed) << k << ": " << resumed.error().message();
    EXPECT_EQ(resumed->resumed_from_valid_ticks, k);
    EXPECT_EQ(published(fx), expected) << k;
    EXPECT_FALSE(std::filesystem::exists(fx.out / ".mirok-jobs"));
  }
}

// A checkpoint changed in place and given a digest of its own again: a resume takes the
// previous checkpoint instead, or refuses when there is none, and never publishes
// outputs made from the changed values.
TEST(ProductionRun, AChangedCheckpointIsNeverResumedFrom) {
  ConversionFixture whole(kFourTicks);
  ASSERT_TRUE(run(whole, whole.options));
  const auto expected = published(whole);

  struct Case {
    const char* name;
    std::function<void(JobCheckpoint&)> edit;
  };
  const Case cases[] = {
      {"offset one row back", [](JobCheckpoint& c) { c.next_input_byte -= 42; }},
      {"FXT bar high + 1", [](JobCheckpoint& c) { c.fxt[0].segments[0].high_units += 1; }},
      {"FXT bar tick volume + 1", [](JobCheckpoint& c) { c.fxt[0].segments[0].tick_volume += 1; }},
      {"previous timestamp + 100 s", [](JobCheckpoint& c) { *c.previous_timestamp += 100000; }},
      {"latest tick + 100 s everywhere",
       [](JobCheckpoint& c) {
         *c.previous_timestamp += 100000;
         *c.last_tick_epoch_millis += 100000;
         *c.fxt[0].segments[0].last_tick_epoch_millis += 100000;
         *c.mt5_tick->last_epoch_millis += 100000;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionFixture fx(kFourTicks);
    fx.request.progress_every_records = 1;
    ConversionRequest request = fx.attempt();
    RecordingSink sink;
    auto flag = request.cancel;
    sink.on_report = [&](const JobProgress& p) {
      if (p.stage == ConversionStage::Converting && p.valid_ticks == 2) flag->store(true);
    };
    ASSERT_FALSE(run(fx, sink, request, fx.options));
    const CheckpointPaths paths = checkpoint_paths(fx.work_dir());
    auto checkpoint = read_job_checkpoint_file(paths.current);
    ASSERT_TRUE(checkpoint) << checkpoint.error();
    ASSERT_EQ(checkpoint->valid_ticks, 2U);
    c.edit(*checkpoint);
    // The true checkpoint becomes the previous one.
    ASSERT_TRUE(write_job_checkpoint(paths, *checkpoint));
    const std::string previous = read_file(paths.previous);

    ConversionJobOptions resume = fx.options;
    resume.resume = true;
    std::filesystem::remove(paths.previous);
    auto refused = run(fx, resume);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                testing::HasSubstr("no fully valid checkpoint in " + fx.work_dir().string()));
    EXPECT_THAT(refused.error().message(), testing::HasSubstr("refusing resume"));
    for (const auto& [name, bytes] : published(fx)) {
      EXPECT_TRUE(name.starts_with(".mirok-jobs/")) << name;
    }

    write_file(paths.previous, previous);
    auto resumed = run(fx, resume);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->resumed_from_valid_ticks, 2U);
    EXPECT_EQ(published(fx), expected);
  }
}

// Converting progress comes at every multiple of the interval in valid ticks, also in
// a run resumed from between two of them, and once more with the total at the end.
TEST(ProductionRun, ProgressComesAtEveryMultipleOfTheIntervalAlsoAfterAResume) {
  auto converting_at = [](const RecordingSink& sink) {
    std::vector<std::uint64_t> ticks;
    for (const JobProgress& p : sink.reports) {
      if (p.stage == ConversionStage::Converting && p.valid_ticks > 0)
        ticks.push_back(p.valid_ticks);
    }
    return ticks;
  };
  for (const auto& [interval, expected] :
       std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {1, {1, 2, 3, 4, 4}}, {2, {2, 4, 4}}, {3, {3, 4}}, {5, {4}}}) {
    SCOPED_TRACE(interval);
    ConversionFixture fx(kFourTicks);
    fx.request.progress_every_records = interval;
    RecordingSink sink;
    ASSERT_TRUE(run(fx, sink, fx.attempt(), fx.options));
    EXPECT_EQ(converting_at(sink), expected);
  }

  ConversionFixture fx(kFourTicks);
  fx.request.progress_every_records = 1;
  ConversionRequest first = fx.attempt();
  RecordingSink stopped;
  stopped.on_report = [&](const JobProgress& p) {
    if (p.stage == ConversionStage::Converting && p.valid_ticks == 1) first.cancel->store(true);
  };
  ASSERT_FALSE(run(fx, stopped, first, fx.options));
  fx.request.progress_every_records = 2;
  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  RecordingSink resumed;
  auto report = run(fx, resumed, fx.attempt(), resume);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->resumed_from_valid_ticks, 1u);
  EXPECT_EQ(converting_at(resumed), (std::vector<std::uint64_t>{2, 4, 4}));
}

TEST(ProductionRun, FreshStartRefusesOnlyAWorkAreaHoldingACheckpointOfTheJob) {
  {  // a start killed before its first checkpoint left a work file and nothing else
    ConversionFixture fx(kFourTicks);
    write_file(fx.work_dir() / "hst-M1.work", "partial");
    auto report = run(fx, fx.options);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(std::filesystem::exists(fx.out / ".mirok-jobs"));
  }
  ConversionFixture fx(kFourTicks);
  ConversionJobOptions faulty = fx.options;
  faulty.fault.point = FaultInjection::AfterCheckpoint{2};
  ASSERT_FALSE(run(fx, faulty));
  auto refused = run(fx, fx.options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "resume/checkpoint error: job work directory already exists: " +
                fx.work_dir().string() + "; use --resume or --restart");
  EXPECT_TRUE(std::filesystem::exists(fx.work_dir() / "checkpoint.json"));
  ConversionJobOptions restart = fx.options;
  restart.restart = true;
  auto report = run(fx, restart);
  ASSERT_TRUE(report) << report.error().message();
}

TEST(ProductionRun, InjectedFaultsLeaveAResumableJob) {
  ConversionFixture whole(kFourTicks);
  ASSERT_TRUE(run(whole, whole.options));
  const auto expected = published(whole);

  {  // a fault after a periodic checkpoint
    ConversionFixture fx(kFourTicks);
    ConversionJobOptions faulty = fx.options;
    faulty.fault.point = FaultInjection::AfterCheckpoint{2};
    auto failed = run(fx, faulty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "injected fault: after checkpoint at valid tick 2");
    ConversionJobOptions resume = fx.options;
    resume.resume = true;
    ASSERT_TRUE(run(fx, resume));
    EXPECT_EQ(published(fx), expected);
  }
  {  // a corrupted output fails verification and publishes nothing
    ConversionFixture fx(kFourTicks);
    ConversionJobOptions faulty = fx.options;
    faulty.fault.point = FaultInjection::CorruptOutputBeforeVerification{};
    auto failed = run(fx, faulty);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), testing::HasSubstr("output-verification.failed.json"));
    EXPECT_THAT(failed.error().message(), testing::HasSubstr("EURUSD1_0.fxt: "));
    EXPECT_TRUE(std::filesystem::exists(fx.work_dir() / "output-verification.failed.json"));
    EXPECT_FALSE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
  }
  {  // a commit cut short after two items, then resumed
    ConversionFixture fx(kFourTicks);
    ConversionJobOptions faulty = fx.options;
    faulty.fault.point = FaultInjection::PartialCommit{2};
    auto failed = run(fx, faulty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "injected fault: after committing 2 of 7 outputs");
    EXPECT_TRUE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
    ConversionJobOptions resume = fx.options;
    resume.resume = true;
    auto resumed = run(fx, resume);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(published(fx), expected);
    EXPECT_EQ(tree_of(fx.out).size(), 7u);  // no .part, .backup or work area left
  }
}

// The final checkpoint is made durable while the outputs are verified: when it cannot
// be written the run fails with its error, publishes nothing, and a resume after the
// cause is gone gives the outputs of an uninterrupted run.
TEST(ProductionRun, AFinalCheckpointThatCannotBeWrittenFailsTheRunAndPublishesNothing) {
  ConversionFixture whole(kFourTicks);
  ASSERT_TRUE(run(whole, whole.options));
  const auto expected = published(whole);

  ConversionFixture fx(kFourTicks);
  fx.options.checkpoint_interval = 1000000;  // only the start's and the final checkpoint
  const std::filesystem::path blocker = fx.work_dir() / "checkpoint.next.json";
  RecordingSink sink;
  // The end of the input is reported before the writers finish: the next checkpoint
  // file's name is then taken by a folder that is not empty.
  sink.on_report = [&](const JobProgress&) {
    if (!std::filesystem::exists(blocker)) write_file(blocker / "in-the-way", "");
  };
  auto failed = run(fx, sink, fx.attempt(), fx.options);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), testing::HasSubstr("checkpoint.next.json"));
  EXPECT_FALSE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
  EXPECT_FALSE(std::filesystem::exists(fx.out / "EURUSD-conversion-report.json"));

  std::filesystem::remove_all(blocker);
  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  auto resumed = run(fx, resume);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(published(fx), expected);
}

TEST(ProductionRun, AWorkAreaLeftAfterPublicationIsAWarningAndTheNextStartRemovesIt) {
  ConversionFixture fx(kFourTicks);
  ConversionJobOptions faulty = fx.options;
  faulty.fault.point = FaultInjection::WorkAreaRemoval{};
  auto report = run(fx, faulty);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->warnings,
            std::vector<std::string>{"the outputs are published, but the job work area " +
                                     fx.work_dir().string() +
                                     " could not be removed (injected fault: work area removal "
                                     "after publication); the next start of the job removes it"});
  EXPECT_TRUE(std::filesystem::exists(fx.out / "EURUSD1_0.fxt"));
  EXPECT_TRUE(std::filesystem::exists(fx.work_dir() / "published.marker"));

  // The next start of the job is not refused for the work area; it removes it first,
  // also when it then stops at the published outputs.
  auto again = run(fx, fx.options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "output already exists: " + (fx.out / "EURUSD1.hst").string());
  EXPECT_FALSE(std::filesystem::exists(fx.work_dir()));

  std::filesystem::create_directories(fx.work_dir());
  testing_support::write_file(fx.work_dir() / "published.marker", "");
  fx.request.overwrite = true;
  auto overwritten = run(fx, fx.options);
  ASSERT_TRUE(overwritten) << overwritten.error().message();
  EXPECT_TRUE(overwritten->warnings.empty());
  EXPECT_FALSE(std::filesystem::exists(fx.work_dir()));
}

// A resume after an interrupted commit replaces only what that commit published: a
// file a user put at another target since then is not overwritten.
TEST(ProductionRun, ResumedCommitKeepsFilesItDidNotPublish) {
  ConversionFixture fx(kFourTicks);
  ConversionJobOptions faulty = fx.options;
  faulty.fault.point = FaultInjection::PartialCommit{1};
  ASSERT_FALSE(run(fx, faulty));
  write_file(fx.out / "EURUSD1.hst", "user file");
  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  auto refused = run(fx, resume);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "output already exists: " + (fx.out / "EURUSD1.hst").string());
  EXPECT_EQ(read_file(fx.out / "EURUSD1.hst"), "user file");

  std::filesystem::remove(fx.out / "EURUSD1.hst");
  auto resumed = run(fx, resume);
  ASSERT_TRUE(resumed) << resumed.error().message();
}

// A resume after a partial commit that is itself cancelled leaves an in-progress
// checkpoint at the end of the input; the next resume still replaces what the first
// attempt published.
TEST(ProductionRun, CancelledResumeAfterAPartialCommitStillPublishes) {
  ConversionFixture fx(kFourTicks);
  ConversionJobOptions faulty = fx.options;
  faulty.fault.point = FaultInjection::PartialCommit{3};
  ASSERT_FALSE(run(fx, faulty));
  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  ConversionRequest cancelled = fx.attempt();
  cancelled.cancel->store(true);
  RecordingSink sink;
  auto stopped = run(fx, sink, cancelled, resume);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "conversion cancelled");
  auto resumed = run(fx, resume);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_FALSE(std::filesystem::exists(fx.work_dir()));
}

TEST(ProductionRun, RequestWithoutACancelFlagRuns) {
  ConversionFixture fx(kFourTicks);
  ConversionRequest request = fx.attempt();
  request.cancel.reset();
  RecordingSink sink;
  ASSERT_TRUE(run(fx, sink, request, fx.options));
}

}  // namespace
}  // namespace mirok::core
