// Kills the merge driver at random moments and resumes it until it succeeds: the merged
// file must equal that of an uninterrupted run, byte for byte, with no stray file and
// no work area left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>

#include "child_process.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tree_of;
using testing_support::write_file;

// Ticks every 0..3 seconds from `start`, with some repeated lines: overlapping inputs
// built from the same stream share records, which the merge must drop.
std::string tick_csv(std::uint64_t seed, int start, int ticks) {
  std::string csv = "Time,Bid,Ask,Volume\n";
  std::uint64_t state = seed;
  int second = start;
  for (int i = 0; i < ticks; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    second += static_cast<int>((state >> 33) % 4);
    char line[80];
    std::snprintf(line, sizeof line, "2024.01.02 %02d:%02d:%02d.000,1.%05d,1.%05d,%d\n",
                  second / 3600 % 24, second / 60 % 60, second % 60, 10000 + second % 97,
                  10003 + second % 97, 1 + static_cast<int>((state >> 50) % 3));
    csv += line;
  }
  return csv;
}

using Attempt = testing_support::ChildRun;

class MergeCrashHarness {
 public:
  explicit MergeCrashHarness(const fs::path& root) : root_(root) {
    const fs::path src = root / "src";
    write_file(src / "ticks.json", testing_support::kTickProfileJson);
    write_file(src / "base.csv", tick_csv(1, 0, 5000));
    write_file(src / "inc1.csv", tick_csv(1, 0, 2500));  // a prefix of the base: duplicates
    write_file(src / "inc2.csv", tick_csv(7, 3000, 5000));
    write_file(request_path(), R"({"inputs": [")" + (src / "base.csv").string() + R"(", ")" +
                                   (src / "inc1.csv").string() + R"(", ")" +
                                   (src / "inc2.csv").string() + R"("], "profile": ")" +
                                   (src / "ticks.json").string() + R"(", "output": ")" +
                                   (out() / "merged.csv").string() + R"(", "hashOutput": true})");
  }

  fs::path out() const { return root_ / "out"; }
  fs::path work_dir() const { return out() / ".mirok-merge" / "crash-run"; }
  fs::path request_path() const { return root_ / "request.json"; }

  Attempt run(const char* mode, std::optional<std::chrono::microseconds> kill_after) {
    std::vector<std::string> args = {"--checkpoint-every", "400"};
    if (*mode != '\0') args.push_back(mode);
    args.push_back(request_path().string());
    args.push_back("crash-run");
    return testing_support::run_child(MIROK_MERGE_BINARY, std::move(args), root_ / "stderr.txt",
                                      kill_after);
  }

  // Resume from a checkpoint when there is one; a run killed before its first
  // checkpoint is restarted.
  const char* next_mode() const {
    std::error_code ec;
    if (fs::exists(work_dir() / "checkpoint.json", ec) ||
        fs::exists(work_dir() / "checkpoint.previous.json", ec)) {
      return "--resume";
    }
    return "--restart";
  }

  bool published() const {
    std::error_code ec;
    return fs::exists(out() / "merged-merge-report.json", ec) && !fs::exists(work_dir(), ec);
  }

 private:
  fs::path root_;
};

TEST(CsvMergeCrash, KilledMergesResumeToTheBytesOfAnUninterruptedRun) {
  ScratchDir scratch("mirok-merge-crash");
  MergeCrashHarness harness(scratch.path());

  const auto started = Clock::now();
  const Attempt whole = harness.run("", std::nullopt);
  const auto full_time =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_text;
  const std::string expected = read_file(harness.out() / "merged.csv");
  ASSERT_GT(expected.size(), 100000u);
  fs::remove_all(harness.out());

  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  // Half of the kills anywhere, half late (verification, report and commit).
  std::uniform_int_distribution<std::int64_t> anywhere(0, full_time.count());
  std::uniform_int_distribution<std::int64_t> late(full_time.count() * 3 / 5,
                                                   full_time.count() * 11 / 10);
  int kills = 0;
  const char* mode = "";
  for (int round = 0; round < 16 && !harness.published(); ++round) {
    std::optional<std::chrono::microseconds> kill_after;
    if (round == 0) kill_after = full_time / 4;
    if (round > 0 && round < 14) {
      kill_after = std::chrono::microseconds(round % 2 == 0 ? anywhere(random) : late(random));
    }
    const Attempt attempt = harness.run(mode, kill_after);
    if (attempt.exit_code == -1) ++kills;
    if (attempt.exit_code > 0) {
      ADD_FAILURE() << "round " << round << " (seed " << seed << "): " << attempt.stderr_text;
      break;
    }
    if (!harness.published()) mode = harness.next_mode();
  }
  ASSERT_TRUE(harness.published()) << "seed " << seed;
  EXPECT_GT(kills, 0);
  EXPECT_EQ(read_file(harness.out() / "merged.csv"), expected);
  EXPECT_EQ(tree_of(harness.out()),
            (std::vector<std::string>{"merged-merge-report.json", "merged.csv"}));
}

}  // namespace
}  // namespace mirok::core
