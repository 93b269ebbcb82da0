// Kills the merge driver at random moments and resumes it until it succeeds: the merged
// file must equal that of an uninterrupted run, byte for byte, with no stray file and
// no work area left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "test_support.h"

extern char** environ;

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
                  second / 3600 % 24, second / 60 % 60, second % 60,
                  10000 + second % 97, 10003 + second % 97, 1 + static_cast<int>((state >> 50) % 3));
    csv += line;
  }
  return csv;
}

struct Attempt {
  int exit_code = -1;  // -1: killed
  std::string stderr_text;
};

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
    const fs::path err = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string binary = MIROK_MERGE_BINARY;
    std::string mode_arg = mode;
    std::string every_flag = "--checkpoint-every";
    std::string every = "400";
    std::string request = request_path().string();
    std::string run_id = "crash-run";
    std::vector<char*> argv = {binary.data(), every_flag.data(), every.data()};
    if (!mode_arg.empty()) argv.push_back(mode_arg.data());
    argv.push_back(request.data());
    argv.push_back(run_id.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Attempt attempt;
    if (spawned != 0) {
      attempt.stderr_text = "spawn failed";
      return attempt;
    }
    int status = 0;
    if (kill_after) {
      const auto deadline = Clock::now() + *kill_after;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    } else {
      ::waitpid(pid, &status, 0);
    }
    attempt.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    attempt.stderr_text = read_file(err);
    return attempt;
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
