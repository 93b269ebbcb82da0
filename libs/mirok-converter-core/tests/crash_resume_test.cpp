// Kills the conversion driver at random moments (while converting, during checkpoint
// rotations, during finalisation and the commit) and resumes it until it succeeds: the
// published outputs must equal those of an uninterrupted run, byte for byte, with no
// temporary file and no work area left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "child_process.h"
#include "production_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::kTickProfileJson;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tree_of;
using testing_support::write_file;

std::string tick_csv(std::size_t ticks) {
  std::string csv = "Time,Bid,Ask,Volume\n";
  std::int64_t millis = 1704067200000;  // 2024-01-01 00:00 UTC
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < ticks; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    millis += 200 + static_cast<std::int64_t>((state >> 33) % 20000);
    const std::int64_t bid = 110000 + static_cast<std::int64_t>((state >> 40) % 400);
    const std::int64_t secs = millis / 1000 - 1704067200;
    const std::int64_t days = secs / 86400;
    const std::int64_t sod = secs % 86400;
    // January 2024 has 31 days; the file stays well inside two months.
    const int month = days < 31 ? 1 : 2;
    const std::int64_t day = days < 31 ? days + 1 : days - 30;
    char line[96];
    std::snprintf(line, sizeof line, "2024.%02d.%02lld %02lld:%02lld:%02lld.%03lld,1.%05lld,1.%05lld,%llu\n",
                  month, static_cast<long long>(day), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                  static_cast<long long>(millis % 1000), static_cast<long long>(bid - 100000),
                  static_cast<long long>(bid - 100000 + 3 + (state >> 50) % 9),
                  static_cast<unsigned long long>(1 + (state >> 45) % 5));
    csv += line;
  }
  return csv;
}

using Attempt = testing_support::ChildAttempt;

class CrashHarness {
 public:
  explicit CrashHarness(const fs::path& root) : root_(root) {
    write_file(root / "src" / "EURUSD.csv", tick_csv(6000));
    write_file(root / "src" / "ticks.json", kTickProfileJson);
    const std::string request = R"({
      "id": "crash-job",
      "input": ")" + (root / "src" / "EURUSD.csv").string() + R"(",
      "profile": ")" + (root / "src" / "ticks.json").string() + R"(",
      "outputDir": ")" + out().string() + R"(",
      "symbol": "EURUSD", "currency": "USD", "digits": 5,
      "fxtTimeframes": ["M1", "H1"], "hstTimeframes": ["M1", "H1", "D1"],
      "settings": {"mt5TickCsv": true, "mt5BarCsv": true, "errorPolicy": "skip",
                   "checkpointEveryRecords": 250, "progressEveryRecords": 500}
    })";
    write_file(request_path(), request);
  }

  fs::path out() const { return root_ / "out"; }
  fs::path work_dir() const { return out() / ".mirok-jobs" / "crash-job"; }
  fs::path request_path() const { return root_ / "request.json"; }

  // Runs the driver; kills it after `kill_after` when given and still running.
  Attempt run(bool resume, std::optional<std::chrono::microseconds> kill_after) {
    std::vector<std::string> args;
    if (resume) args.push_back("--resume");
    args.push_back(request_path().string());
    return testing_support::run_child(MIROK_CONVERT_BINARY, std::move(args), root_ / "stderr.txt",
                                      kill_after);
  }

  // What a user does next: resume from a checkpoint when there is one; a work area
  // without any (killed before the first checkpoint) is cleared and started afresh.
  bool next_is_resume() {
    std::error_code ec;
    if (fs::exists(work_dir() / "checkpoint.json", ec) ||
        fs::exists(work_dir() / "checkpoint.previous.json", ec)) {
      return true;
    }
    fs::remove_all(work_dir(), ec);
    return false;
  }

  bool published() const {
    std::error_code ec;
    return fs::exists(out() / "EURUSD-conversion-report.json", ec) && !fs::exists(work_dir(), ec);
  }

  // The published files except the conversion report, whose timings differ per run.
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> files;
    for (const auto& name : tree_of(out())) {
      if (fs::is_regular_file(out() / name) && name != "EURUSD-conversion-report.json") {
        files[name] = read_file(out() / name);
      }
    }
    return files;
  }

 private:
  fs::path root_;
};

TEST(CrashResume, KilledRunsResumeToTheOutputsOfAnUninterruptedRun) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());

  const auto started = Clock::now();
  Attempt whole = harness.run(false, std::nullopt);
  const auto full_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_text;
  const auto expected = harness.outputs();
  ASSERT_EQ(expected.size(), 9u);  // 2 FXT, 3 HST, 2 MT5 CSV, manifest, verification report
  fs::remove_all(harness.out());

  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  // Half of the kills anywhere in the run, half in its last fifth (finalisation,
  // verification and the commit).
  std::uniform_int_distribution<std::int64_t> anywhere(0, full_time.count());
  std::uniform_int_distribution<std::int64_t> late(full_time.count() * 4 / 5, full_time.count() * 11 / 10);
  int kills = 0;
  bool resume = false;
  for (int round = 0; round < 16 && !harness.published(); ++round) {
    std::optional<std::chrono::microseconds> kill_after;
    // The first kill comes early, so that it lands inside the run even when the
    // uninterrupted run was timed on a busier machine.
    if (round == 0) kill_after = full_time / 5;
    if (round > 0 && round < 14) {
      kill_after = std::chrono::microseconds(round % 2 == 0 ? anywhere(random) : late(random));
    }
    Attempt attempt = harness.run(resume, kill_after);
    if (attempt.exit_code == -1) ++kills;
    if (attempt.exit_code > 0) {
      ADD_FAILURE() << "round " << round << " (seed " << seed << "): " << attempt.stderr_text;
      break;
    }
    if (!harness.published()) resume = harness.next_is_resume();
  }
  ASSERT_TRUE(harness.published()) << "seed " << seed;
  EXPECT_GT(kills, 0);
  EXPECT_EQ(harness.outputs(), expected);
  for (const auto& name : tree_of(harness.out())) {
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".part"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".backup"))) << name;
  }
  // The job's work area is gone. A kill between its removal and that of the jobs root
  // can leave the root behind, empty.
  EXPECT_FALSE(fs::exists(harness.work_dir()));
  EXPECT_THAT(tree_of(harness.out() / ".mirok-jobs"), testing::IsEmpty());
}

}  // namespace
}  // namespace mirok::core
