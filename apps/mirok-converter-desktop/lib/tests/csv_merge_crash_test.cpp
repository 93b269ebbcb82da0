// A merge killed with its process comes back after the next start as an interrupted,
// resumable run, and resuming it publishes the file an uninterrupted merge writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "child_process.h"
#include "csv_merge_app_support.h"
#include "csv_split_fixtures.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using testing_support::with_member;

class CsvMergeCrashTest : public testing_support::MergeAppFixture {
 protected:
  void SetUp() override {
    MergeAppFixture::SetUp();
    // Long enough a merge (many progress reports, each a synced state file) to be caught
    // in the middle; the increment repeats the whole base before it goes on.
    namespace ts = core::testing_support;
    const std::int64_t first = ts::utc_millis(2024, 1, 2);
    // Both series begin at the same time with the same step, so the first 6000 of the increment's
    // 9000 ticks repeat the base. Of 15000 records read, 9000 remain. These writes replace the
    // small files of the base SetUp, which must run first because it sets the paths.
    job_fixtures::write_file(base_, ts::ticks_csv(ts::generate_ticks(first, 1000, 6000)));
    job_fixtures::write_file(increment_, ts::ticks_csv(ts::generate_ticks(first, 1000, 9000)));
  }

  core::JsonValue spec(const std::string& out) const {
    // A report every 150 records gives about ten of them before the 1500 that the kill waits for,
    // and leaves most of the 15000 records still to be read.
    return with_member(merge_spec(out), "progressEveryRecords", 150);
  }
};

TEST_F(CsvMergeCrashTest, AKilledMergeComesBackInterruptedAndResumesToTheSameFile) {
  core::JsonValue args = core::JsonValue::object();
  args.add("spec", spec("merge-out"));
  args.add("mode", "fresh");
  bool killed = false;
  // The merge runs in a process of its own because the kill would otherwise end the test too. The
  // child's stderr is watched for progress, and killed tells whether the child was still alive to
  // be stopped.
  const auto child = core::testing_support::run_child_until(
      MIROK_COMMAND_PATH, {"--data-dir", data_dir_.native(), "start_csv_merge", compact(args)},
      scratch_ / "tool.err",
      [](const std::string& err) { return testing_support::progress_read_past(err, 1500); },
      killed);
  ASSERT_TRUE(killed) << "the merge ended before it could be killed:\n" << child.stderr_text;
  // Read before the application starts, since its start rewrites this file. A killed process
  // cannot record its own end, so the run must still be marked as running.
  auto left = core::parse_json(job_fixtures::read_file(data_dir_ / "csv-merge-runtime.json"));
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->find("status")->as_string(), "running");
  EXPECT_FALSE(fs::exists(merged_path()));

  start_app();
  auto interrupted = call(*dispatcher_, "current_csv_merge");
  ASSERT_TRUE(interrupted.ok()) << interrupted.error();
  EXPECT_EQ(interrupted->find("status")->as_string(), "interrupted");
  EXPECT_EQ(interrupted->find("error")->as_string(), kCsvMergeInterruptedText);
  EXPECT_TRUE(interrupted->find("resumable")->as_bool());
  // The kill waited for a report of this many records, so the saved progress must not lag behind
  // what the child had already printed.
  EXPECT_GE(interrupted->find("progress")->find("recordsRead")->as_uint(), 1500u);

  auto resumed = call(*dispatcher_, "start_csv_merge", tool_args(spec("merge-out"), "resume", 1));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  const core::JsonValue done = run_of(wait_for_terminal(1).back());
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  EXPECT_EQ(*done.find("startedUnixMillis"), *interrupted->find("startedUnixMillis"));
  EXPECT_FALSE(fs::exists(work_dir(done.find("id")->as_string())));

  // An uninterrupted merge of the same inputs into another directory gives the file to compare
  // with. The earlier run succeeded and is not resumable, so no discardSaved is needed.
  ASSERT_TRUE(call(*dispatcher_, "start_csv_merge", tool_args(spec("clean-out"), "fresh", 2)).ok());
  const core::JsonValue clean = run_of(wait_for_terminal(2).back());
  ASSERT_EQ(clean.find("status")->as_string(), "succeeded");
  EXPECT_EQ(clean.find("report")->find("duplicatesRemoved")->as_uint(), 6000u);
  EXPECT_EQ(job_fixtures::read_file(merged_path()),
            job_fixtures::read_file(merged_path("clean-out")));
}

// Killed in its clean-up, after output and report were published: the resume finds
// both in place and only cleans up, answering the published report, the merged file
// never moved.
TEST_F(CsvMergeCrashTest, AMergeKilledAfterPublishingResumesToWhatItPublished) {
  core::JsonValue args = core::JsonValue::object();
  args.add("spec", spec("merge-out"));
  args.add("mode", "fresh");
  // The environment variable names the step at which the child ends itself, so this test needs no
  // timing. By then the merged file and its report are in place, but the work area is not yet
  // removed.
  core::testing_support::ChildProcess tool(
      {MIROK_COMMAND_PATH, "--data-dir", data_dir_.native(), "start_csv_merge", compact(args)},
      {.extra_env = {"MIROK_CRASH_AT=work-area-removal"}, .stderr_path = scratch_ / "tool.err"});
  ASSERT_EQ(core::testing_support::finish_child(tool).exit_code, -1);
  const fs::path report_path = scratch_ / "merge-out" / "merged-merge-report.json";
  // Report, merged file and file status are taken before the resume, so that any rewriting by it
  // would show.
  const std::string published_report = job_fixtures::read_file(report_path);
  const std::string merged = job_fixtures::read_file(merged_path());
  struct stat before {};
  ASSERT_EQ(::stat(merged_path().c_str(), &before), 0);

  start_app();
  auto interrupted = call(*dispatcher_, "current_csv_merge");
  ASSERT_TRUE(interrupted.ok()) << interrupted.error();
  ASSERT_TRUE(interrupted->find("resumable")->as_bool());

  auto resumed = call(*dispatcher_, "start_csv_merge", tool_args(spec("merge-out"), "resume", 1));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  const core::JsonValue done = run_of(wait_for_terminal(1).back());
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  auto published = core::parse_json(published_report);
  ASSERT_TRUE(published.ok());
  // The report in the terminal message must be the one read back from disk. Both are written in
  // compact form, so the layout of the published file does not count.
  EXPECT_EQ(compact(*done.find("report")), compact(*published));
  EXPECT_EQ(job_fixtures::read_file(report_path), published_report);
  EXPECT_EQ(job_fixtures::read_file(merged_path()), merged);
  struct stat after {};
  ASSERT_EQ(::stat(merged_path().c_str(), &after), 0);
  // Equal bytes alone would also fit a merge that wrote the file again. A new file renamed into
  // place has another inode while the old one still exists, so the same number shows that the file
  // stayed put.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The directory above the run's own work directory has to go as well.
  EXPECT_FALSE(fs::exists(scratch_ / "merge-out" / ".mirok-merge"));
}

}  // namespace
}  // namespace mirok::desktop
