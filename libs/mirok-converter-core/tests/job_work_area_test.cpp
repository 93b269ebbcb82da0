// The job work area under faults: a second run of the job, links planted in the area,
// and a resume that finds its job already published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"
#include "mirok/core/production_run.h"
#include "mirok/core/resume.h"
#include "mirok/core/start_dry_run.h"
#include "production_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ConversionFixture;
using testing_support::read_file;
using testing_support::RecordingSink;
using testing_support::tree_of;
using testing_support::write_file;

constexpr std::string_view kTicks =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 10:30:15.250,1.10000,1.10012,1\n"
    "2024.01.02 10:30:16.000,1.10001,1.10013,1\n"
    "2024.01.02 10:31:05.000,1.10005,1.10015,3\n"
    "2024.01.02 10:32:00.000,1.10007,1.10019,2\n";

Result<ConversionReport> run(const ConversionFixture& fx, bool resume, bool restart = false) {
  ConversionJobOptions options = fx.options;
  options.resume = resume;
  options.restart = restart;
  RecordingSink sink;
  return run_production(fx.attempt(), options, VerificationLevel::Standard, sink);
}

// Leaves the job cancelled after its first checkpoint: a resumable work area.
void cancel_at_start(const ConversionFixture& fx) {
  ConversionRequest request = fx.attempt();
  request.cancel->store(true);
  RecordingSink sink;
  ASSERT_FALSE(run_production(request, fx.options, VerificationLevel::Standard, sink));
  ASSERT_TRUE(fs::exists(fx.work_dir() / "checkpoint.json"));
}

TEST(JobWorkArea, ASecondRunOfTheJobIsRefusedWhileTheWorkAreaIsHeld) {
  ConversionFixture fx(kTicks);
  cancel_at_start(fx);
  const auto before = tree_of(fx.work_dir());
  {
    auto held = platform::DirectoryLock::try_acquire(fx.work_dir());
    ASSERT_TRUE(held && *held);
    for (const bool resume : {true, false}) {
      auto refused = run(fx, resume, /*restart=*/!resume);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "resume/checkpoint error: job job-1 is running in another process (its work "
                "area " +
                    fx.work_dir().string() + " is locked)");
    }
    EXPECT_EQ(tree_of(fx.work_dir()), before);
    EXPECT_FALSE(*platform::DirectoryLock::try_acquire(fx.work_dir()));
  }
  auto report = run(fx, /*resume=*/true);
  ASSERT_TRUE(report) << report.error().message();
}

TEST(JobWorkArea, LinksPlantedInTheWorkAreaAreNeverFollowed) {
  ConversionFixture fx(kTicks);
  const fs::path outside = fx.dir.path() / "outside.txt";
  write_file(outside, "not the job's");
  cancel_at_start(fx);

  // A resume refuses the area; a restart removes the link as a link.
  for (const char* name : {"checkpoint.next.json", "mt5-ticks.work"}) {
    SCOPED_TRACE(name);
    const fs::path link = fx.work_dir() / name;
    fs::remove(link);
    fs::create_symlink(outside, link);
    auto refused = run(fx, /*resume=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "resume/checkpoint error: job work area holds a symbolic link: " + link.string() +
                  "; remove it or use --restart");
    EXPECT_EQ(read_file(outside), "not the job's");
    fs::remove(link);
  }

  // The checkpoint writer itself never writes through a link under the next name.
  const CheckpointPaths paths = checkpoint_paths(fx.work_dir());
  fs::create_symlink(outside, paths.next);
  EXPECT_FALSE(write_checkpoint_text(paths, "{}", {}));
  EXPECT_EQ(read_file(outside), "not the job's");

  auto restarted = run(fx, /*resume=*/false, /*restart=*/true);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(read_file(outside), "not the job's");
}

TEST(JobWorkArea, AResumeOfAPublishedJobCompletesItsCleanUp) {
  ConversionFixture fx(kTicks);
  auto whole = run(fx, /*resume=*/false);
  ASSERT_TRUE(whole) << whole.error().message();
  const auto published = tree_of(fx.out);

  // Killed in the clean-up: the checkpoints already gone, a work file left; or killed
  // after the area went, leaving the jobs root empty.
  write_file(fx.work_dir() / "hst-M1.work", "left over");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto resumed = run(fx, /*resume=*/true);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->valid_ticks, whole->valid_ticks);
    EXPECT_EQ(resumed->request_fingerprint, whole->request_fingerprint);
    EXPECT_EQ(tree_of(fx.out), published);
    fs::create_directories(fx.out / ".mirok-jobs");
  }

  // A report of the same job under another request is no proof of publication.
  fs::remove_all(fx.out / ".mirok-jobs");
  const fs::path report = fx.out / "EURUSD-conversion-report.json";
  std::string text = read_file(report);
  text.replace(text.find(whole->request_fingerprint), 4, "0000");
  write_file(report, text);
  auto refused = run(fx, /*resume=*/true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("no fully valid checkpoint"));
}

// The start checks the application makes (the resume check, the start's dry run) and the
// resume itself agree on a job killed after its commit, before its clean-up, also once
// its input was touched (same bytes): nothing is left but the clean-up, which reads no
// input and leaves every published file in place.
TEST(JobWorkArea, AJobPublishedBeforeItsCleanUpResumesWithItsInputTouched) {
  ConversionFixture fx(kTicks);
  ConversionJobOptions faulty = fx.options;
  faulty.fault.point = FaultInjection::WorkAreaRemoval{};
  RecordingSink sink;
  auto whole = run_production(fx.attempt(), faulty, VerificationLevel::Standard, sink);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_TRUE(fs::exists(fx.work_dir() / "checkpoint.json"));
  const fs::path fxt = fx.out / "EURUSD1_0.fxt";
  struct stat before {};
  ASSERT_EQ(::stat(fxt.c_str(), &before), 0);
  fs::last_write_time(fx.input, fs::last_write_time(fx.input) + std::chrono::seconds(5));

  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  auto checked = validate_conversion_resume(fx.attempt(), resume);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->valid_ticks, whole->valid_ticks);
  auto dry_run = prepare_conversion_job(fx.attempt(), resume);
  ASSERT_TRUE(dry_run) << dry_run.error().message();

  auto resumed = run(fx, /*resume=*/true);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->valid_ticks, whole->valid_ticks);
  struct stat after {};
  ASSERT_EQ(::stat(fxt.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(fx.out / ".mirok-jobs"));
}

}  // namespace
}  // namespace mirok::core
