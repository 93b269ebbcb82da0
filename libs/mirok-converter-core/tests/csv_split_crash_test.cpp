// Kills the split driver at random moments (while splitting, at checkpoint rotations,
// during verification, parity and the commit) and resumes it until it succeeds: the
// published partitions must equal those of an uninterrupted run, byte for byte, with no
// staged or moved-aside file and no work area left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "child_process.h"
#include "csv_split_fixtures.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ChildRun;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tree_of;
using testing_support::write_file;

class SplitCrashHarness {
 public:
  explicit SplitCrashHarness(const fs::path& root) : root_(root) {
    const auto ticks = testing_support::generate_ticks(testing_support::utc_millis(2023, 10, 20),
                                                       9 * 60000 + 7, 30000, 120);
    write_file(root / "src" / "EURUSD.csv", testing_support::ticks_csv(ticks));
    write_file(root / "src" / "ticks.json", testing_support::tick_profile_json("UTC+02:00"));
    write_file(spec_path(), R"({"input": ")" + (root / "src" / "EURUSD.csv").string() +
                                R"(", "profile": ")" + (root / "src" / "ticks.json").string() +
                                R"(", "outputDir": ")" + out().string() +
                                R"(", "mode": "month", "rangeStartEpochMillis": null,
      "rangeEndEpochMillis": null, "createYearDirectories": true, "overwrite": false, "hashOutputs": true,
      "progressEveryRecords": 1000, "diskSafetyRatio": 1.0})");
  }

  fs::path out() const { return root_ / "out"; }
  fs::path work_root() const { return out() / ".mirok-split"; }
  fs::path work_dir() const { return work_root() / "crash-run"; }
  fs::path spec_path() const { return root_ / "spec.json"; }

  ChildRun run(std::string_view mode, std::optional<std::chrono::microseconds> kill_after) {
    std::vector<std::string> args = {"--run-id", "crash-run", "--checkpoint-every", "2000"};
    if (!mode.empty()) args.emplace_back(mode);
    args.push_back(spec_path().string());
    return testing_support::run_child(MIROK_SPLIT_BINARY, std::move(args), root_ / "stderr.txt",
                                      kill_after);
  }

  // What a user does next: resume from a checkpoint, else start over.
  std::string_view next_mode() const {
    std::error_code ec;
    if (fs::exists(work_dir() / "checkpoint.json", ec) ||
        fs::exists(work_dir() / "checkpoint.previous.json", ec)) {
      return "--resume";
    }
    return "--restart";
  }

  bool published() const {
    std::error_code ec;
    return fs::exists(out() / "EURUSD-split-report.json", ec) && !fs::exists(work_dir(), ec);
  }

  // The published partitions; the report's timings differ per run.
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> files;
    for (const auto& name : tree_of(out())) {
      if (fs::is_regular_file(out() / name) && name != "EURUSD-split-report.json")
        files[name] = read_file(out() / name);
    }
    return files;
  }

 private:
  fs::path root_;
};

TEST(CsvSplitCrash, KilledSplitsResumeToThePartitionsOfAnUninterruptedRun) {
  ScratchDir scratch("mirok-split-crash");
  SplitCrashHarness harness(scratch.path());

  const auto started = Clock::now();
  const ChildRun whole = harness.run("", std::nullopt);
  const auto full_time =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_text;
  const auto expected = harness.outputs();
  ASSERT_EQ(expected.size(), 6u);  // five months of 2023 and 2024 in two year folders
  fs::remove_all(harness.out());

  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  // Half of the kills anywhere, half in the last third (verification, parity, commit).
  std::uniform_int_distribution<std::int64_t> anywhere(0, full_time.count());
  std::uniform_int_distribution<std::int64_t> late(full_time.count() * 2 / 3,
                                                   full_time.count() * 11 / 10);
  int kills = 0;
  std::string_view mode;
  for (int round = 0; round < 16 && !harness.published(); ++round) {
    std::optional<std::chrono::microseconds> kill_after;
    if (round == 0) kill_after = full_time / 5;
    if (round > 0 && round < 14) {
      kill_after = std::chrono::microseconds(round % 2 == 0 ? anywhere(random) : late(random));
    }
    const ChildRun attempt = harness.run(mode, kill_after);
    if (attempt.exit_code == -1) ++kills;
    if (attempt.exit_code > 0) {
      ADD_FAILURE() << "round " << round << " (seed " << seed << ", " << mode
                    << "): " << attempt.stderr_text;
      break;
    }
    if (!harness.published()) mode = harness.next_mode();
  }
  ASSERT_TRUE(harness.published()) << "seed " << seed;
  EXPECT_GT(kills, 0);
  EXPECT_EQ(harness.outputs(), expected);
  for (const auto& name : tree_of(harness.out())) {
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".part"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".backup"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".tmp"))) << name;
  }
  // A kill between the run's folder removal and that of the work root can leave the
  // root behind, empty.
  EXPECT_FALSE(fs::exists(harness.work_dir()));
  if (fs::exists(harness.work_root())) {
    EXPECT_THAT(tree_of(harness.work_root()), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace mirok::core
