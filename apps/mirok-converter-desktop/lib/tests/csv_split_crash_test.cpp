// A split killed with its process comes back after the next start as an interrupted,
// resumable run, and resuming it publishes the partitions an uninterrupted run writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "child_process.h"
#include "csv_split_app_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using namespace std::chrono_literals;

class CsvSplitCrashTest : public testing_support::SplitAppFixture {
 protected:
  void SetUp() override {
    SplitAppFixture::SetUp();
    // Long enough a run (many progress reports, each a synced state file) to be caught
    // in the middle: four-minute ticks over two months.
    job_fixtures::write_file(split_input_,
                             core::testing_support::ticks_csv(core::testing_support::generate_ticks(
                                 core::testing_support::utc_millis(2024, 1, 15), 240000, 24000)));
  }

  // Starts the split in mirok-command and kills the process once a progress message shows
  // `records` records read. Answers whether it was killed mid-run.
  bool start_and_kill_after(std::uint64_t records) {
    core::JsonValue args = core::JsonValue::object();
    args.add("spec", split_spec());
    args.add("mode", "fresh");
    bool killed = false;
    const auto child = core::testing_support::run_child_until(
        MIROK_COMMAND_PATH, {"--data-dir", data_dir_.native(), "start_csv_split", compact(args)},
        scratch_ / "tool.err",
        [records](const std::string& err) {
          return testing_support::progress_read_past(err, records);
        },
        killed);
    if (!killed) {
      ADD_FAILURE() << "the split ended before it could be killed:\n" << child.stderr_text;
      return false;
    }
    if (!testing_support::progress_read_past(child.stderr_text, records)) {
      ADD_FAILURE() << "no progress seen";
      return false;
    }
    return true;
  }

  // A short split over two months, run in mirok-command and killed at `crash_point`.
  void split_two_months_killed_at(std::string_view crash_point) {
    job_fixtures::write_file(split_input_,
                             core::testing_support::ticks_csv(core::testing_support::generate_ticks(
                                 core::testing_support::utc_millis(2024, 1, 15), 4800000, 600)));
    core::JsonValue args = core::JsonValue::object();
    args.add("spec", split_spec());
    args.add("mode", "fresh");
    core::testing_support::ChildOptions options;
    options.extra_env = {"MIROK_CRASH_AT=" + std::string(crash_point)};
    options.stderr_path = scratch_ / "tool.err";
    core::testing_support::ChildProcess child(
        {MIROK_COMMAND_PATH, "--data-dir", data_dir_.native(), "start_csv_split", compact(args)},
        options);
    ASSERT_EQ(core::testing_support::finish_child(child).exit_code, -1)
        << job_fixtures::read_file(scratch_ / "tool.err");
  }

  // The inode of every published file, by name.
  std::map<std::string, ino_t> published_inodes() const {
    std::map<std::string, ino_t> inodes;
    for (const auto& entry : fs::directory_iterator(scratch_ / "split-out")) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        inodes[entry.path().filename()] = st.st_ino;
      }
    }
    return inodes;
  }

  // The published partitions by file name; the report's timings differ per run.
  std::map<std::string, std::string> partitions(const fs::path& dir) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (entry.is_regular_file() && name.ends_with(".csv")) {
        files[name] = job_fixtures::read_file(entry.path());
      }
    }
    return files;
  }
};

TEST_F(CsvSplitCrashTest, AKilledSplitComesBackInterruptedAndResumesToTheSamePartitions) {
  ASSERT_TRUE(start_and_kill_after(2000));
  auto left = core::parse_json(job_fixtures::read_file(data_dir_ / "csv-split-runtime.json"));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->find("status")->as_string(), "running");

  start_app();
  core::JsonValue interrupted = *call(*dispatcher_, "current_csv_split");
  EXPECT_EQ(interrupted.find("status")->as_string(), "interrupted");
  EXPECT_EQ(interrupted.find("error")->as_string(), kCsvSplitInterruptedText);
  EXPECT_TRUE(interrupted.find("resumable")->as_bool());
  EXPECT_GE(interrupted.find("progress")->find("recordsRead")->as_uint(), 2000u);

  auto resumed = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 1));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  const core::JsonValue done = *json(wait_for_terminal(1).back()).find("run");
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  EXPECT_TRUE(done.find("report")->find("resumed")->as_bool());
  const std::string id = done.find("id")->as_string();
  EXPECT_FALSE(fs::exists(scratch_ / "split-out" / ".mirok-split" / id));

  ASSERT_TRUE(call(*dispatcher_, "discard_csv_split", json(R"({"runId":")" + id + "\"}")).ok());
  ASSERT_TRUE(
      call(*dispatcher_, "start_csv_split", tool_args(split_spec("clean-out"), "fresh", 2)).ok());
  const core::JsonValue clean = *json(wait_for_terminal(2).back()).find("run");
  ASSERT_EQ(clean.find("status")->as_string(), "succeeded");

  const auto expected = partitions(scratch_ / "clean-out");
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(partitions(scratch_ / "split-out"), expected);
}

// Killed in its clean-up, after the partitions and the report were published: the next
// start finishes the clean-up and shows the run succeeded with its report.
TEST_F(CsvSplitCrashTest, ASplitKilledInItsCleanUpComesBackSucceeded) {
  ASSERT_NO_FATAL_FAILURE(split_two_months_killed_at("work-area-emptied"));
  ASSERT_TRUE(fs::exists(scratch_ / "split-out" / "EURUSD-split-report.json"));

  start_app();
  const core::JsonValue done = *call(*dispatcher_, "current_csv_split");
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  EXPECT_FALSE(done.find("resumable")->as_bool());
  EXPECT_EQ(done.find("report")->find("outputs")->as_array().size(), 2u);
  EXPECT_FALSE(fs::exists(scratch_ / "split-out" / ".mirok-split"));
}

// Killed after its commit, before its clean-up, and its input touched since (same bytes):
// the resume the application offers only removes the work area, every partition left
// where it was published.
TEST_F(CsvSplitCrashTest, ASplitKilledAfterPublishingResumesWithItsInputTouched) {
  ASSERT_NO_FATAL_FAILURE(split_two_months_killed_at("work-area-removal"));
  const std::map<std::string, ino_t> inodes = published_inodes();
  fs::last_write_time(split_input_, fs::last_write_time(split_input_) + 5s);

  start_app();
  const core::JsonValue interrupted = *call(*dispatcher_, "current_csv_split");
  ASSERT_TRUE(interrupted.find("resumable")->as_bool()) << compact(interrupted);
  auto resumed = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 1));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  const core::JsonValue done = *json(wait_for_terminal(1).back()).find("run");
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  EXPECT_EQ(done.find("report")->find("outputs")->as_array().size(), 2u);
  EXPECT_EQ(published_inodes(), inodes);
  EXPECT_FALSE(fs::exists(scratch_ / "split-out" / ".mirok-split"));
}

}  // namespace
}  // namespace mirok::desktop
