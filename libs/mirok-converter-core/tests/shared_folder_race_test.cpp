// Runs in an output folder shared with a second user, who swaps a folder the run works in
// for a symbolic link to a folder of root's holding the same names, again and again while
// the run goes. The runs may fail or succeed; the victim folder never changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mirok/core/job_work_area.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ScratchDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

constexpr int kAttackerId = 65534;
constexpr std::string_view kJobId = "race-job";
// How long the attack goes on for each case, and at most how many runs it meets.
constexpr auto kCaseBudget = std::chrono::seconds(6);
constexpr int kMaxRuns = 30;

// What the victim folder holds: the names a job's work area, its set-aside folder and the
// jobs root hold, so that any action walked through the link finds its name there.
const std::vector<std::string> kVictimFiles = {"checkpoint.json",
                                               "checkpoint.previous.json",
                                               "checkpoint.next.json",
                                               "fxt-M1-seg-00001.work",
                                               "hst-M1.work",
                                               "mt5-ticks.work",
                                               "conversion-report.work",
                                               "output-verification.work",
                                               "fxt-segments-manifest.work",
                                               "EURUSD1.hst"};

std::vector<std::string> wrapped_as_attacker(std::vector<std::string> argv) {
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kAttackerId),
                                      "--regid=" + std::to_string(kAttackerId), "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Why the attack cannot be staged here; empty when it can (root, with setpriv).
std::string attack_unavailable() {
  if (::geteuid() != 0) return "the second user needs root to be made";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv";
  ChildProcess probe(wrapped_as_attacker({"/bin/true"}));
  if (testing_support::finish_child(probe).exit_code != 0) return "setpriv is refused";
  return {};
}

// Every entry below `dir` with what it is: a folder, a link and its target, a file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = testing_support::read_file(it->path());
    }
  }
  return entries;
}

// The names whose entry differs between two snapshots: changed, gone or new.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, what] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      names.push_back(name + " (gone)");
    } else if (found->second != what) {
      names.push_back(name + " (changed)");
    }
  }
  for (const auto& [name, what] : after) {
    if (!before.contains(name)) names.push_back(name + " (new)");
  }
  return names;
}

// A folder the second user made, where anyone may write.
void make_attacker_folder(const fs::path& dir) {
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kAttackerId, kAttackerId), 0) << dir;
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0) << dir;
}

// The scene: a scratch folder others may enter, root's victim folder in it, and an output
// folder of mode 0777 (not sticky) where the second user may rename anything.
class SharedFolderRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = attack_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    for (const fs::path& dir : {victim_, victim_ / kJobId}) {
      for (const std::string& name : kVictimFiles) write_file(dir / name, "victim " + name + "\n");
    }
    write_file(victim_ / "set-aside" / "0.1.EURUSD1.hst", "victim's set-aside\n");
    victim_before_ = snapshot(victim_);
    fs::create_directories(out_);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
  }

  // The second user swapping `parent`/`name` with a link to the victim until killed.
  // With `after`, the swaps begin once that file exists.
  ChildProcess attack(const fs::path& parent, const std::string& name,
                      const fs::path& after = {}) const {
    std::vector<std::string> argv = {MIROK_RACE_SWAPPER_BINARY};
    if (!after.empty()) argv.insert(argv.end(), {"--after", after.string()});
    argv.insert(argv.end(), {parent.string(), name, name + ".swap", victim_.string(), "60"});
    argv.insert(argv.end(), kVictimFiles.begin(), kVictimFiles.end());
    return ChildProcess(wrapped_as_attacker(std::move(argv)));
  }

  // Waits until the attack has swapped the link in at least once.
  static void wait_for_first_swap(ChildProcess& attacker, const fs::path& parent,
                                  const std::string& name) {
    attacker.wait_until([&] { return fs::is_symlink(fs::symlink_status(parent / name)); },
                        std::chrono::seconds(10));
  }

  // The request of one small conversion job into the shared output folder.
  fs::path conversion_request(bool overwrite) const {
    std::string csv = "Time,Bid,Ask,Volume\n";
    for (int s = 0; s < 180; ++s) {
      char line[80];
      std::snprintf(line, sizeof line, "2024.01.02 00:%02d:%02d.000,1.%05d,1.%05d,1\n", s / 60,
                    s % 60, 10000 + s % 97, 10003 + s % 97);
      csv += line;
    }
    const fs::path source = scratch_.write("src/EURUSD.csv", csv);
    const fs::path profile = scratch_.write("src/ticks.json", testing_support::kTickProfileJson);
    return scratch_.write(
        "request.json", R"({"id": ")" + std::string(kJobId) + R"(", "input": ")" + source.string() +
                            R"(", "profile": ")" + profile.string() + R"(", "outputDir": ")" +
                            out_.string() +
                            R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5,
      "fxtTimeframes": ["M1"], "hstTimeframes": ["M1"],
      "settings": {"mt5TickCsv": true, "errorPolicy": "skip", "checkpointEveryRecords": 40,
                   "overwrite": )" +
                            (overwrite ? "true" : "false") + "}}");
  }

  // Removes what a run and the second user left of the work areas (and the outputs, unless
  // `keep_outputs`), never through a link.
  void reset_output_folder(bool keep_outputs = false) const {
    for (const auto& entry : fs::directory_iterator(out_)) {
      if (!keep_outputs || entry.path().filename().string().starts_with(".mirok-jobs")) {
        fs::remove_all(entry);
      }
    }
  }

  ScratchDir scratch_{"mirok-race"};
  fs::path victim_ = scratch_ / "victim";
  fs::path out_ = scratch_ / "out";
  std::map<std::string, std::string> victim_before_;
};

// Where the second user swaps during a conversion run, and what he made beforehand.
struct ConversionAttack {
  const char* name;
  bool replaces_outputs;  // earlier outputs present, the request overwrites them
  // The folders he makes (relative to the output folder), then the one whose entry he swaps.
  std::vector<std::string> own_folders;
  std::string parent;
  std::string swapped;
  // Not empty: the swaps begin once this file (relative to the output folder) appears, so
  // that most runs reach the step attacked.
  std::string after;
};

void PrintTo(const ConversionAttack& attack, std::ostream* os) { *os << attack.name; }

class ConversionRace : public SharedFolderRace,
                       public ::testing::WithParamInterface<ConversionAttack> {};

TEST_P(ConversionRace, NeverReachesTheVictimThroughASwappedFolder) {
  const ConversionAttack& attack_case = GetParam();
  const fs::path request = conversion_request(attack_case.replaces_outputs);
  if (attack_case.replaces_outputs) {
    ChildProcess first({MIROK_CONVERT_BINARY, request.string()});
    ASSERT_EQ(testing_support::finish_child(first).exit_code, 0);
  }
  int runs = 0;
  int succeeded = 0;
  for (const auto until = Clock::now() + kCaseBudget; runs < kMaxRuns && Clock::now() < until;
       ++runs) {
    reset_output_folder(attack_case.replaces_outputs);
    for (const std::string& folder : attack_case.own_folders) make_attacker_folder(out_ / folder);
    ChildProcess attacker =
        attack(out_ / attack_case.parent, attack_case.swapped,
               attack_case.after.empty() ? fs::path() : out_ / attack_case.after);
    ASSERT_TRUE(attacker.started());
    ChildProcess run({MIROK_CONVERT_BINARY, request.string()});
    const int exit_code = testing_support::finish_child(run, std::chrono::seconds(120)).exit_code;
    attacker.kill();
    if (exit_code == 0) ++succeeded;
    ASSERT_EQ(changed(victim_before_, snapshot(victim_)), std::vector<std::string>{})
        << "run " << runs << " ended with " << exit_code;
  }
  std::printf("%d runs, %d succeeded\n", runs, succeeded);
}

const std::string kArea = ".mirok-jobs/" + std::string(kJobId);

INSTANTIATE_TEST_SUITE_P(
    Swaps, ConversionRace,
    ::testing::Values(
        ConversionAttack{
            "TheWorkAreaThroughTheRun", false, {".mirok-jobs"}, ".mirok-jobs", std::string(kJobId)},
        ConversionAttack{"TheWorkAreaInTheCleanUpAfterPublication",
                         false,
                         {".mirok-jobs"},
                         ".mirok-jobs",
                         std::string(kJobId),
                         "EURUSD-conversion-report.json"},
        ConversionAttack{"TheSetAsideFolderOfACommitReplacingEarlierOutputs",
                         true,
                         {".mirok-jobs", kArea},
                         kArea,
                         "set-aside",
                         kArea + "/conversion-report.work"}),
    [](const ::testing::TestParamInfo<ConversionAttack>& info) { return info.param.name; });

// A deleted record's work area goes while the second user swaps the jobs root: only what
// lies in the folders opened may go.
TEST_F(SharedFolderRace, RecordDeletionNeverRemovesThroughASwappedJobsRoot) {
  const std::string parent = ".";
  const std::string swapped = ".mirok-jobs";
  int accepted = 0;
  int runs = 0;
  for (const auto until = Clock::now() + kCaseBudget; runs < kMaxRuns && Clock::now() < until;
       ++runs) {
    reset_output_folder();
    make_attacker_folder(out_ / ".mirok-jobs");
    make_attacker_folder(out_ / ".mirok-jobs" / kJobId);
    for (const std::string& name : kVictimFiles) {
      write_file(out_ / ".mirok-jobs" / kJobId / name, "the job's " + name + "\n");
    }
    ChildProcess attacker = attack(out_ / parent, swapped);
    ASSERT_TRUE(attacker.started());
    wait_for_first_swap(attacker, out_ / parent, swapped);
    // A few attempts each, as a user who presses delete again after a refusal would.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (remove_job_work_area(out_, kJobId)) ++accepted;
    }
    attacker.kill();
    ASSERT_EQ(changed(victim_before_, snapshot(victim_)), std::vector<std::string>{})
        << "run " << runs;
  }
  std::printf("%d runs, %d deletions accepted\n", runs, accepted);
}

}  // namespace
}  // namespace mirok::core
