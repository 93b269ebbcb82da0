// Kills the conversion driver at random moments (while converting, during checkpoint
// rotations, during finalisation and the commit) and resumes it until it succeeds: the
// published outputs must equal those of an uninterrupted run, byte for byte, with no
// temporary file and no work area left behind.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mirok/core/input_identity.h"
#include "production_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::ChildRun;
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
    std::snprintf(line, sizeof line,
                  "2024.%02d.%02lld %02lld:%02lld:%02lld.%03lld,1.%05lld,1.%05lld,%llu\n", month,
                  static_cast<long long>(day), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                  static_cast<long long>(millis % 1000), static_cast<long long>(bid - 100000),
                  static_cast<long long>(bid - 100000 + 3 + (state >> 50) % 9),
                  static_cast<unsigned long long>(1 + (state >> 45) % 5));
    csv += line;
  }
  return csv;
}

// Reports names created in, or moved into, one folder, or other events of its entries
// (inotify).
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir, std::uint32_t events = IN_CREATE | IN_MOVED_TO)
      : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), events);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // True once `name` appeared; false after a few seconds without it.
  bool wait_for(std::string_view name) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    alignas(inotify_event) char buffer[4096];
    while (fd_ >= 0 && Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

class CrashHarness {
 public:
  explicit CrashHarness(const fs::path& root) : root_(root) {
    write_file(root / "src" / "EURUSD.csv", tick_csv(6000));
    write_file(root / "src" / "ticks.json", kTickProfileJson);
    const std::string request = R"({
      "id": "crash-job",
      "input": ")" + (root / "src" / "EURUSD.csv").string() +
                                R"(",
      "profile": ")" + (root / "src" / "ticks.json").string() +
                                R"(",
      "outputDir": ")" + out().string() +
                                R"(",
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

  // Starts the driver with `flags`, its standard error going to `err`.
  ChildProcess start(const std::vector<std::string>& flags, const fs::path& err) const {
    std::vector<std::string> argv = {MIROK_CONVERT_BINARY};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(request_path().string());
    return ChildProcess(std::move(argv), {.stderr_path = err});
  }

  // Runs the driver; kills it after `kill_after` when given and still running.
  ChildRun run(bool resume, std::optional<std::chrono::microseconds> kill_after) {
    std::vector<std::string> flags;
    if (resume) flags.push_back("--resume");
    return run(flags, kill_after);
  }

  ChildRun run(std::vector<std::string> flags,
               std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    flags.push_back(request_path().string());
    return testing_support::run_child(MIROK_CONVERT_BINARY, std::move(flags), root_ / "stderr.txt",
                                      kill_after);
  }

  // Runs the driver and kills it as soon as `reached` (which waits for a moment of the
  // run) answers true.
  ChildRun run_killed_when(const std::function<bool()>& reached) {
    ChildProcess child = start({}, root_ / "stderr.txt");
    if (child.started() && reached()) child.kill();
    return testing_support::finish_child(child);
  }

  // What a user does next: resume from a checkpoint when there is one, else start
  // afresh (the driver clears a work area that holds none).
  bool next_is_resume() {
    std::error_code ec;
    return fs::exists(work_dir() / "checkpoint.json", ec) ||
           fs::exists(work_dir() / "checkpoint.previous.json", ec);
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
  ChildRun whole = harness.run(false, std::nullopt);
  const auto full_time =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_text;
  const auto expected = harness.outputs();
  ASSERT_EQ(expected.size(), 9u);  // 2 FXT, 3 HST, 2 MT5 CSV, manifest, verification report
  fs::remove_all(harness.out());

  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  // Half of the kills anywhere in the run, half in its last fifth (finalisation,
  // verification and the commit).
  std::uniform_int_distribution<std::int64_t> anywhere(0, full_time.count());
  std::uniform_int_distribution<std::int64_t> late(full_time.count() * 4 / 5,
                                                   full_time.count() * 11 / 10);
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
    ChildRun attempt = harness.run(resume, kill_after);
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

// The writers run on threads of their own and are drained at every checkpoint (here one
// every 250 records, inside the pipeline's batches): the outputs must still be the bytes
// the writers gave when the run's thread called them one after another. The digests were
// taken from that single-threaded run of the same request.
TEST(CrashResume, ThreadedWritersGiveTheBytesOfOneWriterAfterAnother) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());
  ChildRun whole = harness.run(false, std::nullopt);
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_text;

  std::map<std::string, std::string> digests;
  for (const auto& [name, bytes] : harness.outputs()) {
    if (!name.ends_with(".json")) digests[name] = sha256_hex(bytes);
  }
  const std::map<std::string, std::string> want = {
      {"EURUSD-MT5-M1.csv", "991768b27c501c7d6588bdb6417a28a597d387ae0b6c1696ffa7e75f18f5baaa"},
      {"EURUSD-MT5-Ticks.csv", "942a98a86857eac98b2c39294135adb30116c619e0ed4718eedf4007ff538fd7"},
      {"EURUSD1.hst", "0ed432b3955e2363f4a521018cb2e4870c4b93fb69f00049c4bd43a4117c0e21"},
      {"EURUSD1440.hst", "d0ff7c0c0a12de2d9a974678ddd3764f846c7bdd96905ee1d593b28ccbe0e00b"},
      {"EURUSD1_0.fxt", "2de12f439e668bd9f410da71f6f5fbe8f262e644bc65ed5b49a26f9840d685af"},
      {"EURUSD60.hst", "7a1a827c93872607885ab9a5805cabce63becb9ae2a7a7d19a4e8a32d461033b"},
      {"EURUSD60_0.fxt", "a6de545d1bbe251f325301671eb9c7400e8e9f47eb5e2e1617288f6175f15bd9"},
  };
  EXPECT_EQ(digests, want);
}

// The published outputs of one uninterrupted run; the output folder is then emptied.
std::map<std::string, std::string> uninterrupted_outputs(CrashHarness& harness) {
  ChildRun whole = harness.run(false, std::nullopt);
  EXPECT_EQ(whole.exit_code, 0) << whole.stderr_text;
  auto outputs = harness.outputs();
  fs::remove_all(harness.out());
  return outputs;
}

// The next run finishes the job as the uninterrupted run did, leaving no work area.
void expect_finished_run(CrashHarness& harness, bool resume,
                         const std::map<std::string, std::string>& expected) {
  ChildRun finished = harness.run(resume, std::nullopt);
  ASSERT_EQ(finished.exit_code, 0) << finished.stderr_text;
  EXPECT_EQ(harness.outputs(), expected);
  EXPECT_FALSE(fs::exists(harness.out() / ".mirok-jobs"));
}

TEST(CrashResume, KilledBeforeTheFirstCheckpointTheJobStartsAfresh) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());
  const auto expected = uninterrupted_outputs(harness);

  // The kill follows the creation of the job folder at once; should it still miss the
  // window before the first checkpoint, the round is repeated.
  bool before_checkpoint = false;
  for (int round = 0; round < 5 && !before_checkpoint; ++round) {
    fs::remove_all(harness.out());
    fs::create_directories(harness.out() / ".mirok-jobs");
    DirectoryWatch watch(harness.out() / ".mirok-jobs");
    ChildRun killed = harness.run_killed_when([&watch] { return watch.wait_for("crash-job"); });
    ASSERT_EQ(killed.exit_code, -1) << killed.stderr_text;
    before_checkpoint = fs::is_directory(harness.work_dir()) && !harness.next_is_resume();
  }
  ASSERT_TRUE(before_checkpoint) << "no kill landed before the first checkpoint";
  expect_finished_run(harness, /*resume=*/false, expected);
}

TEST(CrashResume, KilledInTheCleanUpAfterPublicationAResumeFinishesIt) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());
  const auto expected = uninterrupted_outputs(harness);

  // The clean-up removes the current checkpoint last, just before the folder itself:
  // the kill lands between the two, or at worst after the folder went.
  fs::create_directories(harness.out() / ".mirok-jobs");
  DirectoryWatch jobs(harness.out() / ".mirok-jobs");
  std::optional<DirectoryWatch> area;
  ChildRun killed = harness.run_killed_when([&] {
    if (!jobs.wait_for("crash-job")) return false;
    area.emplace(harness.work_dir(), IN_DELETE);
    return area->wait_for("checkpoint.json");
  });
  ASSERT_NE(killed.exit_code, 1) << killed.stderr_text;
  ASSERT_TRUE(fs::exists(harness.out() / "EURUSD-conversion-report.json"));
  EXPECT_FALSE(fs::exists(harness.work_dir() / "checkpoint.json"));
  expect_finished_run(harness, /*resume=*/true, expected);
}

// A periodic checkpoint is made durable on a thread of its own while the writers append
// past the lengths it records; its record is written last ("checkpoint.next.json"), so a
// kill when that name appears lands inside one. Each round kills a run at a later one.
TEST(CrashResume, KilledWhileACheckpointIsMadeDurableTheResumeGivesTheSameBytes) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());
  const auto expected = uninterrupted_outputs(harness);

  int killed_in_flight = 0;
  bool resume = false;
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(harness.out() / ".mirok-jobs");
    std::optional<DirectoryWatch> jobs;
    if (!resume) jobs.emplace(harness.out() / ".mirok-jobs");
    std::optional<DirectoryWatch> area;
    ChildProcess child =
        harness.start(resume ? std::vector<std::string>{"--resume"} : std::vector<std::string>{},
                      scratch.path() / "stderr.txt");
    ASSERT_TRUE(child.started());
    bool reached = !jobs || jobs->wait_for("crash-job");
    if (reached) {
      area.emplace(harness.work_dir());
      // The start's own checkpoint is written on the run's thread; later ones are not.
      for (int seen = 0; reached && seen < 2 + round; ++seen) {
        reached = area->wait_for("checkpoint.next.json");
      }
    }
    if (reached) child.kill();
    ChildRun run = testing_support::finish_child(child);
    ASSERT_NE(run.exit_code, 1) << run.stderr_text;
    if (run.exit_code == -1 && fs::exists(harness.work_dir() / "checkpoint.next.json")) {
      ++killed_in_flight;
    }
    if (harness.published()) break;
    resume = harness.next_is_resume();
  }
  EXPECT_GT(killed_in_flight, 0);
  if (!harness.published()) {
    expect_finished_run(harness, harness.next_is_resume(), expected);
  } else {
    EXPECT_EQ(harness.outputs(), expected);
  }
}

TEST(CrashResume, ASecondDriverOnTheSameRequestIsRefusedAtOnce) {
  ScratchDir scratch;
  CrashHarness harness(scratch.path());
  const auto expected = uninterrupted_outputs(harness);

  const fs::path first_err = scratch.path() / "first.txt";
  ChildProcess first = harness.start({}, first_err);
  ASSERT_TRUE(first.started());
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(harness.work_dir() / "checkpoint.json") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Held still inside its run, the first driver keeps its work area locked.
  first.signal(SIGSTOP);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--resume"}, {"--restart"}}) {
    ChildRun second = harness.run(flags);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.stderr_text,
              "resume/checkpoint error: job crash-job is running in another process (its work "
              "area " +
                  harness.work_dir().string() + " is locked)\n");
  }
  first.signal(SIGCONT);
  ChildRun finished = testing_support::finish_child(first);
  ASSERT_EQ(finished.exit_code, 0) << finished.stderr_text;
  EXPECT_EQ(harness.outputs(), expected);
}

}  // namespace
}  // namespace mirok::core
