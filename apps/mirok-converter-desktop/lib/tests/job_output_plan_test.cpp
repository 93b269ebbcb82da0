/*
 * Checks which paths a conversion job will read, write and reserve, worked out before the job
 * runs. Most cases turn a hand-built job record and settings into a plan and compare its lists in
 * order, so a reordered output fails here just as a renamed one does. One case flattens a plan
 * into claims, where the position tells which list an entry came from. The last case goes through
 * a job store instead, to check the error for an id it does not hold.
 */
#include "jobs/job_output_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mirok/jobs/job_store.h"
#include "test_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::Timeframe;
using core::testing_support::ScratchDir;

// One H1 timeframe of each kind keeps the expected names short: H1 is 60 minutes, hence EURUSD60
// in them. Tests that need other timeframes change the returned copy.
jobs::JobRecord eurusd_job(fs::path output_dir) {
  jobs::JobRecord job;
  job.id = "EURUSD-1";
  job.input = "/data/EURUSD.csv";
  job.profile = "/profiles/ticks.json";
  job.output_dir = std::move(output_dir);
  job.symbol = "EURUSD";
  job.currency = "USD";
  job.digits = 5;
  job.fxt_timeframes = {Timeframe::H1};
  job.hst_timeframes = {Timeframe::H1};
  return job;
}

// The Skip error policy is what brings a reject file into the plan; with default settings none is
// expected.
core::JobExecutionSettings categorized_skip(core::FxtOverflowPolicy policy) {
  core::JobExecutionSettings settings;
  settings.categorized_output = true;
  settings.fxt_overflow_policy = policy;
  settings.error_policy = core::ErrorPolicy::Skip;
  return settings;
}

TEST(JobOutputPlan, CategorizedSplitSkipClaimsSegmentsByPrefix) {
  const JobOutputPlan plan =
      compute_job_output_plan(eurusd_job("/out"), categorized_skip(core::FxtOverflowPolicy::Split));
  EXPECT_EQ(plan.inputs, (std::vector<fs::path>{"/data/EURUSD.csv", "/profiles/ticks.json"}));
  // With Split the FXT file itself is not listed. The segments manifest is, and the segments are
  // covered by the name prefix checked below.
  EXPECT_EQ(plan.outputs, (std::vector<fs::path>{
                              "/out/HST/EURUSD60.hst",
                              "/out/报告/EURUSD-conversion-report.json",
                              "/out/报告/EURUSD-output-verification.json",
                              "/out/报告/EURUSD-fxt-segments.json",
                              "/out/报告/EURUSD-rejects.csv",
                          }));
  EXPECT_EQ(plan.workAreas, std::vector<fs::path>{"/out/.mirok-jobs/EURUSD-1"});
  EXPECT_EQ(plan.segmentPrefixes, (std::vector<FxtSegmentPrefix>{{"/out/FXT", "EURUSD60_0.seg-"}}));
}

TEST(JobOutputPlan, SinglePolicyEndsWithTheFxtFile) {
  const JobOutputPlan plan = compute_job_output_plan(
      eurusd_job("/out"), categorized_skip(core::FxtOverflowPolicy::Single));
  ASSERT_FALSE(plan.outputs.empty());
  EXPECT_EQ(plan.outputs.back(), fs::path("/out/FXT/EURUSD60_0.fxt"));
  // One more than the five outputs of the Split case for the same job: the FXT file is added at
  // the end.
  EXPECT_EQ(plan.outputs.size(), 6u);
  EXPECT_TRUE(plan.segmentPrefixes.empty());
}

TEST(JobOutputPlan, FlatLayoutWithoutFxtAndStoredRejectPathAsWritten) {
  jobs::JobRecord job = eurusd_job("/out");
  job.fxt_timeframes.clear();
  // M1 and D1 become the minute counts 1 and 1440 in the HST names.
  job.hst_timeframes = {Timeframe::M1, Timeframe::D1};
  core::JobExecutionSettings settings;
  settings.mt5_tick_csv = true;
  settings.mt5_bar_csv = true;
  settings.error_policy = core::ErrorPolicy::Skip;
  // A relative reject path stays exactly as given and is not joined to the output directory.
  settings.reject_path = fs::path("rejects/bad.csv");
  // Split without FXT timeframes must add neither a segments manifest nor a prefix.
  settings.fxt_overflow_policy = core::FxtOverflowPolicy::Split;
  const JobOutputPlan plan = compute_job_output_plan(job, settings);
  EXPECT_EQ(plan.outputs, (std::vector<fs::path>{
                              "/out/EURUSD1.hst",
                              "/out/EURUSD1440.hst",
                              "/out/EURUSD-MT5-Ticks.csv",
                              "/out/EURUSD-MT5-M1.csv",
                              "/out/EURUSD-conversion-report.json",
                              "/out/EURUSD-output-verification.json",
                              "rejects/bad.csv",
                          }));
  EXPECT_TRUE(plan.segmentPrefixes.empty());
}

TEST(JobOutputPlan, RelativeOutputDirectoryIsMadeAbsoluteAgainstTheCurrentDirectory) {
  const ScratchDir tmp{"mirok-plan"};
  const fs::path& cwd = tmp.path();
  const fs::path saved = fs::current_path();
  // The current directory belongs to the whole process, so it is changed only around the
  // computation and put back before the checks. The expected paths are built from cwd and do not
  // depend on it.
  fs::current_path(cwd);
  core::JobExecutionSettings settings;  // stop: no reject file
  const JobOutputPlan plan = compute_job_output_plan(eurusd_job("out"), settings);
  fs::current_path(saved);
  // The plan made nothing on disk.
  EXPECT_FALSE(fs::exists(cwd / "out"));
  EXPECT_EQ(plan.outputs.front(), cwd / "out" / "EURUSD60.hst");
  EXPECT_EQ(plan.workAreas.front(), cwd / "out" / ".mirok-jobs" / "EURUSD-1");
  EXPECT_EQ(plan.outputs.back(), cwd / "out" / "EURUSD60_0.fxt");
}

TEST(JobOutputPlan, ClaimPathsKeepKindsAndOrder) {
  const std::vector<ClaimedPath> claims = job_claim_paths(compute_job_output_plan(
      eurusd_job("/out"), categorized_skip(core::FxtOverflowPolicy::Split)));
  // Two inputs, five outputs, one work area and one segment prefix make nine. Claims follow that
  // order, so the work area is at index 2 + 5 = 7. The flag is false for the inputs and true for
  // what the job writes.
  ASSERT_EQ(claims.size(), 9u);
  EXPECT_EQ(claims[0], (ClaimedPath{ClaimTarget::file("/data/EURUSD.csv"), false}));
  EXPECT_EQ(claims[1], (ClaimedPath{ClaimTarget::file("/profiles/ticks.json"), false}));
  EXPECT_EQ(claims[2], (ClaimedPath{ClaimTarget::file("/out/HST/EURUSD60.hst"), true}));
  EXPECT_EQ(claims[7], (ClaimedPath{ClaimTarget::tree("/out/.mirok-jobs/EURUSD-1"), true}));
  EXPECT_EQ(claims[8],
            (ClaimedPath{ClaimTarget::name_prefix("/out/FXT", "EURUSD60_0.seg-"), true}));
}

TEST(JobOutputPlan, UnknownJobFailsWithTheStoreNotFoundError) {
  const ScratchDir tmp{"mirok-plan"};
  auto store = jobs::open_job_store(tmp / "jobs.sqlite3");
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto plan = plan_job_outputs(*store, "nope");
  ASSERT_FALSE(plan.ok());
  // The store's error keeps its own kind and its message arrives without a prefix.
  EXPECT_EQ(plan.error().kind(), JobManagerError::Kind::JobStore);
  EXPECT_EQ(plan.error().message(), "job not found: nope");
}

}  // namespace
}  // namespace mirok::desktop
