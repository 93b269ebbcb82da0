/*
 * Calls prepare_conversion_job for fresh, resumed and restarted jobs over an output folder in
 * different states, and compares file trees to show what the check leaves on disk. Where a
 * checkpoint is needed, run_production first runs with its cancel flag already set and leaves one
 * behind. Steps inside a test build on the files of earlier steps, so their order matters.
 */
#include "mirok/core/start_dry_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirok/core/production_run.h"
#include "production_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::ConversionFixture;
using testing_support::RecordingSink;
using testing_support::tree_of;
using testing_support::write_file;

constexpr std::string_view kDryRunTicks =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 10:30:15.250,1.10000,1.10012,1\n"
    "2024.01.02 10:31:05.000,1.10005,1.10015,3\n";

// Takes the options by value, so the fixture's own options stay as they were for the next step.
ConversionJobOptions with_mode(ConversionJobOptions options, bool resume, bool restart) {
  options.resume = resume;
  options.restart = restart;
  return options;
}

TEST(StartDryRun, FreshStartCreatesOnlyTheOutputDirectory) {
  ConversionFixture fx(kDryRunTicks);
  auto prepared = prepare_conversion_job(fx.attempt(), fx.options);
  // The message is streamed only when the assertion fails, so error() is not called on a prepared
  // job.
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->job_id, "job-1");
  EXPECT_EQ(prepared->checkpoint_path, fx.work_dir() / "checkpoint.json");
  EXPECT_EQ(prepared->reject_path, fx.out / "EURUSD-rejects.csv");
  EXPECT_TRUE(std::filesystem::is_directory(fx.out));
  EXPECT_THAT(tree_of(fx.out), testing::IsEmpty());
}

TEST(StartDryRun, ChecksEachStartModeWithoutTouchingTheWorkArea) {
  ConversionFixture fx(kDryRunTicks);
  std::filesystem::create_directories(fx.work_dir());

  // An empty work area (a start killed before its first checkpoint) holds nothing to
  // resume from and may be started afresh.
  ASSERT_TRUE(prepare_conversion_job(fx.attempt(), fx.options));
  auto resume = prepare_conversion_job(fx.attempt(), with_mode(fx.options, true, false));
  ASSERT_FALSE(resume);
  EXPECT_THAT(resume.error().message(), testing::HasSubstr("no fully valid checkpoint"));

  // A checkpoint of the job is not started over unasked.
  ConversionRequest cancelled = fx.attempt();
  // The flag is set before the run starts, so the run fails as cancelled but still leaves its work
  // directory and checkpoint for the steps below.
  cancelled.cancel->store(true);
  RecordingSink sink;
  ASSERT_FALSE(run_production(cancelled, fx.options, VerificationLevel::Standard, sink));
  const auto before = tree_of(fx.work_dir());
  auto fresh = prepare_conversion_job(fx.attempt(), fx.options);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(),
            "resume/checkpoint error: job work directory already exists: " +
                fx.work_dir().string() + "; use --resume or --restart");

  ASSERT_TRUE(prepare_conversion_job(fx.attempt(), with_mode(fx.options, false, true)));
  // Accepting a restart must not yet clear the old work area; the tree is the same as before both
  // checks.
  EXPECT_EQ(tree_of(fx.work_dir()), before);

  // A restart whose outputs exist, without overwrite: the first in planning order.
  write_file(fx.out / "EURUSD1.hst", "x");
  // Both outputs exist, but only EURUSD1.hst is reported. By name "EURUSD-MT5-Ticks.csv" would
  // sort first ('-' comes before '1'), so the expected message tells planning order from directory
  // order.
  write_file(fx.out / "EURUSD-MT5-Ticks.csv", "x");
  auto exists = prepare_conversion_job(fx.attempt(), with_mode(fx.options, false, true));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "output already exists: " + (fx.out / "EURUSD1.hst").string());
}

TEST(StartDryRun, ResumeAcceptsTheCheckpointOfACancelledRunDespiteExistingOutputs) {
  ConversionFixture fx(kDryRunTicks);
  ConversionRequest request = fx.attempt();
  request.cancel->store(true);
  RecordingSink sink;
  ASSERT_FALSE(run_production(request, fx.options, VerificationLevel::Standard, sink));
  // Without overwrite this file would stop a restart; a resume has to accept it and leave it in
  // place, which the tree comparison below checks.
  write_file(fx.out / "EURUSD1.hst", "a file of the user");

  const auto before = tree_of(fx.out);
  auto prepared = prepare_conversion_job(fx.attempt(), with_mode(fx.options, true, false));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(tree_of(fx.out), before);

  // The same resume with another request is refused by the checkpoint's ties.
  ConversionRequest changed = fx.attempt();
  // Only the timeframes differ from the request that wrote the checkpoint, which is enough to
  // change the fingerprint.
  changed.hst_timeframes = {Timeframe::H1};
  auto refused = prepare_conversion_job(changed, with_mode(fx.options, true, false));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("request fingerprint changed"));
}

}  // namespace
}  // namespace mirok::core
