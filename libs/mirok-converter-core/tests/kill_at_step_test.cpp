// Kills each driver at exact steps of publication and clean-up
// (MIROK_CRASH_AT), then goes on as a user would: the end state must be the one
// an uninterrupted run leaves, the same published bytes, no staged, moved-aside
// or work file beside them, no work area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "csv_split_fixtures.h"
#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_split.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/job_work_area.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildRun;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tree_of;
using testing_support::write_file;

enum class Ends { Killed, Fails, Succeeds };

// A kill placed on the driver's system calls: strace stops it with SIGKILL on entering
// the `when`-th of `calls` that touches `path` (each call counted apart). A name with a
// leading "?" may be missing on this machine's architecture.
struct SyscallKill {
  std::string calls;
  fs::path path;
  int when = 1;
};

struct Attempt {
  std::string mode;      // "" (fresh), "--resume" or "--restart"
  std::string crash_at;  // MIROK_CRASH_AT; empty: none
  Ends ends;
  std::optional<SyscallKill> kill;  // run under strace with this kill
};

struct StepCase {
  std::string name;
  std::vector<Attempt> attempts;
};

// One driver over one request in a scratch folder.
struct Tool {
  std::string binary;
  // The driver's arguments for a mode, the request's path included.
  std::function<std::vector<std::string>(const std::string& mode)> args;
  fs::path out;
  std::string report_name;
  fs::path work_dir;
};

// strace, when it is installed and may trace a child here; empty otherwise.
const std::string& usable_strace() {
  static const std::string found = [] {
    std::string strace;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "strace";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
        strace = candidate.string();
        break;
      }
      start = end + 1;
    }
    if (strace.empty()) return strace;
    // Without leave to trace (a container without ptrace) strace fails at once.
    ChildProcess probe({strace, "-f", "-o", "/dev/null", "-e", "trace=none", "/bin/true"});
    return testing_support::finish_child(probe).exit_code == 0 ? strace : std::string();
  }();
  return found;
}

// What every driver of a test is started through: nothing, a fresh PID namespace or an
// unprivileged user.
enum class Wrapper { None, PidNamespace, Unprivileged };
Wrapper g_wrapper = Wrapper::None;

struct WrapperScope {
  explicit WrapperScope(Wrapper wrapper) { g_wrapper = wrapper; }
  ~WrapperScope() { g_wrapper = Wrapper::None; }
  WrapperScope(const WrapperScope&) = delete;
  WrapperScope& operator=(const WrapperScope&) = delete;
};

// The uid and gid the unprivileged driver runs as.
constexpr int kUnprivilegedId = 65534;

std::vector<std::string> wrapper_argv(Wrapper wrapper) {
  switch (wrapper) {
    case Wrapper::None:
      return {};
    case Wrapper::PidNamespace:
      // The shell is the namespace's first process and the driver, its child, the second,
      // as in a container or a desktop sandbox: every attempt runs with the same PID.
      return {"/usr/bin/unshare", "-pf", "--mount-proc", "/bin/sh", "-c", "\"$@\"", "sh"};
    case Wrapper::Unprivileged:
      return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivilegedId),
              "--regid=" + std::to_string(kUnprivilegedId), "--clear-groups"};
  }
  return {};
}

// Whether drivers can be started through `wrapper` here (a container may refuse new
// namespaces; changing the user needs root).
bool wrapper_usable(Wrapper wrapper) {
  std::vector<std::string> argv = wrapper_argv(wrapper);
  if (argv.empty()) return true;
  if (::access(argv.front().c_str(), X_OK) != 0) return false;
  if (wrapper == Wrapper::Unprivileged && ::geteuid() != 0) return false;
  argv.push_back("/bin/true");
  ChildProcess probe(std::move(argv));
  return testing_support::finish_child(probe).exit_code == 0;
}

ChildRun run_tool(const Tool& tool, const Attempt& attempt, const fs::path& err) {
  std::vector<std::string> argv = wrapper_argv(g_wrapper);
  if (attempt.kill) {
    const SyscallKill& kill = *attempt.kill;
    // The leak check cannot run in a traced process; it would fail every run that ends.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.insert(argv.end(),
                {usable_strace(), "-f", "-o", "/dev/null", "-E",
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                 "-P", kill.path.string(), "-e", "trace=" + kill.calls, "-e",
                 "inject=" + kill.calls + ":signal=SIGKILL:when=" + std::to_string(kill.when)});
  }
  argv.push_back(tool.binary);
  for (std::string& arg : tool.args(attempt.mode)) argv.push_back(std::move(arg));
  testing_support::ChildOptions options;
  options.stderr_path = err;
  if (!attempt.crash_at.empty()) options.extra_env.push_back("MIROK_CRASH_AT=" + attempt.crash_at);
  ChildProcess child(std::move(argv), options);
  ChildRun run = testing_support::finish_child(child);
  // A namespace's first process reports its child's kill as the shell's exit status.
  if (g_wrapper == Wrapper::PidNamespace && run.exit_code == 128 + SIGKILL) run.exit_code = -1;
  return run;
}

// A file of a work area as the driver names it there: relative to the folder's held
// descriptor, so strace matches the name itself.
fs::path in_work_area(std::string_view name) { return fs::path(name); }

// The published files by their digests, the report (whose timings differ per
// run) only by name.
std::map<std::string, std::string> published(const Tool& tool) {
  std::map<std::string, std::string> files;
  for (const std::string& name : tree_of(tool.out)) {
    if (!fs::is_regular_file(tool.out / name)) continue;
    files[name] =
        name.ends_with(tool.report_name) ? "report" : sha256_hex(read_file(tool.out / name));
  }
  return files;
}

// The published files are an uninterrupted run's, with nothing staged, moved aside or
// left of the work area beside them.
void expect_uninterrupted_end(const Tool& tool,
                              const std::map<std::string, std::string>& expected) {
  EXPECT_EQ(published(tool), expected);
  for (const std::string& name : tree_of(tool.out)) {
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".mirok-"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".part"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".backup"))) << name;
    EXPECT_THAT(name, testing::Not(testing::HasSubstr(".work"))) << name;
  }
}

// Runs the attempts in turn from an empty output folder, or from what `keep_out` leaves.
void run_case(const Tool& tool, const StepCase& step_case,
              const std::map<std::string, std::string>& expected, bool keep_out = false) {
  SCOPED_TRACE(step_case.name);
  if (!keep_out) fs::remove_all(tool.out);
  const fs::path err = tool.out.parent_path() / "stderr.txt";
  for (std::size_t i = 0; i < step_case.attempts.size(); ++i) {
    const Attempt& attempt = step_case.attempts[i];
    const ChildRun run = run_tool(tool, attempt, err);
    switch (attempt.ends) {
      case Ends::Killed:
        ASSERT_EQ(run.exit_code, -1) << "attempt " << i << " was not killed at " << attempt.crash_at
                                     << ": " << run.stderr_text;
        break;
      case Ends::Fails:
        ASSERT_GT(run.exit_code, 0) << "attempt " << i;
        break;
      case Ends::Succeeds:
        ASSERT_EQ(run.exit_code, 0) << "attempt " << i << ": " << run.stderr_text;
        break;
    }
  }
  expect_uninterrupted_end(tool, expected);
}

std::map<std::string, std::string> uninterrupted(const Tool& tool) {
  fs::remove_all(tool.out);
  const ChildRun whole = run_tool(tool, {"", "", Ends::Succeeds}, tool.out.parent_path() / "e.txt");
  EXPECT_EQ(whole.exit_code, 0) << whole.stderr_text;
  return published(tool);
}

std::string two_ticks_a_second(int seconds, int from) {
  std::string csv = "Time,Bid,Ask,Volume\n";
  for (int s = from; s < from + seconds; ++s) {
    char line[80];
    std::snprintf(line, sizeof line, "2024.01.02 %02d:%02d:%02d.000,1.%05d,1.%05d,1\n",
                  s / 3600 % 24, s / 60 % 60, s % 60, 10000 + s % 97, 10003 + s % 97);
    csv += line;
    csv += line;  // a repeat, which the merge drops
  }
  return csv;
}

class ConversionTool {
 public:
  explicit ConversionTool(const fs::path& root) : root_(root) {
    write_file(root / "src" / "EURUSD.csv", two_ticks_a_second(900, 0));
    write_file(root / "src" / "ticks.json", testing_support::kTickProfileJson);
    write_file(root / "request.json",
               R"({"id": "step-job", "input": ")" + (root / "src" / "EURUSD.csv").string() +
                   R"(", "profile": ")" + (root / "src" / "ticks.json").string() +
                   R"(", "outputDir": ")" + (root / "out").string() +
                   R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5,
      "fxtTimeframes": ["M1"], "hstTimeframes": ["M1"],
      "settings": {"mt5TickCsv": true, "errorPolicy": "skip", "checkpointEveryRecords": 400}})");
  }

  Tool tool() const {
    const fs::path root = root_;
    return Tool{MIROK_CONVERT_BINARY,
                [root](const std::string& mode) {
                  std::vector<std::string> args;
                  if (!mode.empty()) args.push_back(mode);
                  args.push_back((root / "request.json").string());
                  return args;
                },
                root / "out", "EURUSD-conversion-report.json",
                root / "out" / ".mirok-jobs" / "step-job"};
  }

 private:
  fs::path root_;
};

TEST(KillAtStep, ConversionEndsAsAnUninterruptedRun) {
  ScratchDir scratch("mirok-kill-step");
  const Tool tool = ConversionTool(scratch.path()).tool();
  const auto expected = uninterrupted(tool);
  ASSERT_GE(expected.size(), 4u);

  const std::vector<StepCase> cases = {
      {"a backup moved aside by an interrupted resume is removed",
       {{"", "commit-publish@2", Ends::Killed},
        {"--resume", "commit-backup@1", Ends::Killed},
        {"--resume", "", Ends::Succeeds}}},
      {"killed with the work area emptied",
       {{"", "work-area-emptied", Ends::Killed}, {"--resume", "", Ends::Succeeds}}},
  };
  for (const StepCase& step_case : cases) run_case(tool, step_case, expected);
}

class SplitTool {
 public:
  explicit SplitTool(const fs::path& root) : root_(root) {
    const auto ticks = testing_support::generate_ticks(testing_support::utc_millis(2023, 11, 20),
                                                       60 * 60000 + 7, 1500, 0);
    write_file(root / "src" / "EURUSD.csv", testing_support::ticks_csv(ticks));
    write_file(root / "src" / "ticks.json", testing_support::tick_profile_json());
    write_file(root / "spec.json", R"({"input": ")" + (root / "src" / "EURUSD.csv").string() +
                                       R"(", "profile": ")" +
                                       (root / "src" / "ticks.json").string() +
                                       R"(", "outputDir": ")" + (root / "out").string() +
                                       R"(", "mode": "month", "rangeStartEpochMillis": null,
      "rangeEndEpochMillis": null, "createYearDirectories": false, "overwrite": false,
      "hashOutputs": true, "progressEveryRecords": 1000, "diskSafetyRatio": 1.0})");
  }

  Tool tool() const {
    const fs::path root = root_;
    return Tool{
        MIROK_SPLIT_BINARY,
        [root](const std::string& mode) {
          std::vector<std::string> args = {"--run-id", "step-run", "--checkpoint-every", "500"};
          if (!mode.empty()) args.push_back(mode);
          args.push_back((root / "spec.json").string());
          return args;
        },
        root / "out", "EURUSD-split-report.json", root / "out" / ".mirok-split" / "step-run"};
  }

 private:
  fs::path root_;
};

TEST(KillAtStep, SplitEndsAsAnUninterruptedRun) {
  ScratchDir scratch("mirok-kill-step");
  const SplitTool split(scratch.path());
  const Tool tool = split.tool();
  const auto expected = uninterrupted(tool);
  ASSERT_GE(expected.size(), 4u);  // three months and the report

  const std::vector<StepCase> cases = {
      {"killed in its clean-up, resumed: nothing published is moved aside or back",
       {{"", "work-area-removal", Ends::Killed}, {"--resume", "commit-backup@1", Ends::Succeeds}}},
      {"killed while taking back a published partition",
       {{"", "commit-publish@2", Ends::Killed},
        {"--resume", "finalizing-restore@1", Ends::Killed},
        {"--resume", "", Ends::Succeeds}}},
      {"killed with the work area emptied, resumed",
       {{"", "work-area-emptied", Ends::Killed}, {"--resume", "", Ends::Succeeds}}},
      {"killed before the first checkpoint, started afresh",
       {{"", "first-checkpoint", Ends::Killed}, {"", "", Ends::Succeeds}}},
      {"killed before the first checkpoint, restarted",
       {{"", "first-checkpoint", Ends::Killed}, {"--restart", "", Ends::Succeeds}}},
  };
  for (const StepCase& step_case : cases) run_case(tool, step_case, expected);
}

class MergeTool {
 public:
  explicit MergeTool(const fs::path& root) : root_(root) {
    write_file(root / "src" / "ticks.json", testing_support::kTickProfileJson);
    write_file(root / "src" / "base.csv", two_ticks_a_second(600, 0));
    write_file(root / "src" / "inc.csv", two_ticks_a_second(600, 300));
    write_file(root / "request.json",
               R"({"inputs": [")" + (root / "src" / "base.csv").string() + R"(", ")" +
                   (root / "src" / "inc.csv").string() + R"("], "profile": ")" +
                   (root / "src" / "ticks.json").string() + R"(", "output": ")" +
                   (root / "out" / "merged.csv").string() + R"(", "hashOutput": true})");
  }

  Tool tool() const {
    const fs::path root = root_;
    return Tool{MIROK_MERGE_BINARY,
                [root](const std::string& mode) {
                  std::vector<std::string> args = {"--checkpoint-every", "300"};
                  if (!mode.empty()) args.push_back(mode);
                  args.push_back((root / "request.json").string());
                  args.push_back("step-run");
                  return args;
                },
                root / "out", "merged-merge-report.json",
                root / "out" / ".mirok-merge" / "step-run"};
  }

 private:
  fs::path root_;
};

TEST(KillAtStep, MergeEndsAsAnUninterruptedRun) {
  ScratchDir scratch("mirok-kill-step");
  const MergeTool merge(scratch.path());
  const Tool tool = merge.tool();
  const auto expected = uninterrupted(tool);
  ASSERT_EQ(expected.size(), 2u);

  const std::vector<StepCase> cases = {
      {"killed while taking back the output published without its report",
       {{"", "commit-publish@1", Ends::Killed},
        {"--resume", "finalizing-restore", Ends::Killed},
        {"--resume", "", Ends::Succeeds}}},
      {"killed in its clean-up, resumed: the published output is never taken back",
       {{"", "work-area-removal", Ends::Killed},
        {"--resume", "finalizing-restore", Ends::Succeeds}}},
      {"killed with the work area emptied, resumed",
       {{"", "work-area-emptied", Ends::Killed}, {"--resume", "", Ends::Succeeds}}},
      {"killed before the first checkpoint, started afresh",
       {{"", "first-checkpoint", Ends::Killed}, {"", "", Ends::Succeeds}}},
  };
  for (const StepCase& step_case : cases) run_case(tool, step_case, expected);
}

// Resumes of a merge killed after it published, each killed again at one of its own
// system calls and then resumed to the end. The clean-up's steps are where such a resume
// can be killed; the steps of taking the output back and publishing it again (rename,
// sync, checkpoint write) it never reaches.
TEST(KillAtStep, MergeResumedAfterItsPublicationOnlyCleansUp) {
  if (usable_strace().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
  ScratchDir scratch("mirok-kill-step");
  const MergeTool merge(scratch.path());
  const Tool tool = merge.tool();
  const auto expected = uninterrupted(tool);
  ASSERT_EQ(expected.size(), 2u);
  const fs::path merged = tool.out / "merged.csv";
  const fs::path work_output = tool.work_dir / "merged.csv.part";
  const std::string renames = "?rename,?renameat,?renameat2";
  const std::string syncs = "?fsync,?fdatasync";
  const Attempt published{"", "work-area-removal", Ends::Killed};
  auto resume_with = [](SyscallKill kill, Ends ends) {
    return Attempt{"--resume", "", ends, std::move(kill)};
  };
  const Attempt resume{"--resume", "", Ends::Succeeds};

  const std::vector<StepCase> cases = {
      {"killed at the commit's folder sync, then at the second sync of the work file",
       {{"", "", Ends::Killed, SyscallKill{"fsync", tool.out, 1}},
        resume_with({"fdatasync", work_output, 2}, Ends::Succeeds),
        resume}},
      {"the output is not renamed back",
       {published, resume_with({renames, merged, 1}, Ends::Succeeds)}},
      {"no checkpoint is written",
       {published,
        resume_with({"?open,?openat", in_work_area("checkpoint.next.json"), 1}, Ends::Succeeds)}},
      {"the work file is not synced",
       {published, resume_with({syncs, work_output, 1}, Ends::Succeeds)}},
      {"killed removing the previous checkpoint",
       {published,
        resume_with({"?unlink,?unlinkat", in_work_area("checkpoint.previous.json"), 1},
                    Ends::Killed),
        resume}},
      {"killed removing the last checkpoint",
       {published, resume_with({"?unlink,?unlinkat", tool.work_dir, 1}, Ends::Killed), resume}},
      {"killed removing the run's folder",
       {published, resume_with({"?unlinkat,?rmdir", tool.work_dir.parent_path(), 1}, Ends::Killed),
        resume}},
      {"killed removing the shared work folder",
       {published, resume_with({"?unlinkat,?rmdir", tool.out, 1}, Ends::Killed), resume}},
  };
  for (const StepCase& step_case : cases) run_case(tool, step_case, expected);
}

// A merge killed between publishing its output and its report must take the output back
// to publish both again. A resume killed at any step of that ends as an uninterrupted
// run once resumed again.
TEST(KillAtStep, MergeResumeThatTakesItsOutputBackEndsAsAnUninterruptedRun) {
  if (usable_strace().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
  ScratchDir scratch("mirok-kill-step");
  const MergeTool merge(scratch.path());
  const Tool tool = merge.tool();
  const auto expected = uninterrupted(tool);
  ASSERT_EQ(expected.size(), 2u);
  const std::string renames = "?rename,?renameat,?renameat2";
  const fs::path next = in_work_area("checkpoint.next.json");
  const std::vector<std::pair<std::string, SyscallKill>> steps = {
      {"taking the output back", {renames, tool.out / "merged.csv", 1}},
      {"syncing the work file", {"?fsync,?fdatasync", tool.work_dir / "merged.csv.part", 1}},
      {"writing the checkpoint", {"?open,?openat", next, 1}},
      {"rotating the checkpoints", {renames, in_work_area("checkpoint.json"), 1}},
      {"renaming the new checkpoint into place", {renames, next, 1}},
      {"publishing the report", {renames, tool.out / "merged-merge-report.json", 1}},
      {"syncing the output folder after publishing", {"?fsync,?fdatasync", tool.out, 1}},
  };
  for (const auto& [name, kill] : steps) {
    run_case(tool,
             {name,
              {{"", "commit-publish@1", Ends::Killed},
               {"--resume", "", Ends::Killed, kill},
               {"--resume", "", Ends::Succeeds}}},
             expected);
  }
}

// What a resume of an earlier version left when it was killed after taking a published
// output back: the merged file only in the work area, the run's own report published, an
// in-progress checkpoint. The report is known
// as the run's own: the start check passes and the resume ends as an uninterrupted run,
// also when it is killed once more while it moves that report aside; a restart, which
// would throw the only copy of the merged file away, is refused and keeps it.
TEST(KillAtStep, MergeLeftTakenBackWithItsReportPublishedResumes) {
  ScratchDir scratch("mirok-kill-step");
  const MergeTool merge(scratch.path());
  const Tool tool = merge.tool();
  const auto expected = uninterrupted(tool);
  ASSERT_EQ(expected.size(), 2u);
  auto request = parse_json(read_file(scratch.path() / "request.json"));
  ASSERT_TRUE(request.ok());
  auto spec = csv_merge_spec_from_json(*request);
  ASSERT_TRUE(spec.ok());
  const fs::path work_output = tool.work_dir / "merged.csv.part";
  const fs::path err = scratch.path() / "stderr.txt";

  for (const bool killed_again : {false, true}) {
    fs::remove_all(tool.out);
    ASSERT_EQ(run_tool(tool, {"", "work-area-removal", Ends::Killed}, err).exit_code, -1);
    const fs::path current = tool.work_dir / "checkpoint.json";
    fs::copy_file(current, tool.work_dir / "checkpoint.previous.json",
                  fs::copy_options::overwrite_existing);
    std::string checkpoint = read_file(current);
    const std::size_t status = checkpoint.find("\"finalizing\"");
    ASSERT_NE(status, std::string::npos);
    checkpoint.replace(status, 12, "\"in_progress\"");
    write_file(current, checkpoint);
    fs::rename(tool.out / "merged.csv", work_output);

    EXPECT_TRUE(validate_csv_merge_start(*spec, "step-run", StartMode::Resume).ok());
    const std::string merged = read_file(work_output);
    EXPECT_GT(run_tool(tool, {"--restart", "", Ends::Fails}, err).exit_code, 0);
    EXPECT_EQ(read_file(work_output), merged);

    std::vector<Attempt> attempts;
    if (killed_again) attempts.push_back({"--resume", "commit-backup@1", Ends::Killed});
    attempts.push_back({"--resume", "", Ends::Succeeds});
    run_case(tool, {killed_again ? "killed moving the report aside" : "resumed", attempts},
             expected, true);
  }
}

// A run whose work area another process holds is refused and changes nothing;
// once the hold ends, the same resume finishes the run.
TEST(KillAtStep, ASecondRunOfTheSameWorkAreaIsRefused) {
  ScratchDir scratch("mirok-kill-step");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  for (const Tool& tool : {split.tool(), merge.tool()}) {
    SCOPED_TRACE(tool.binary);
    const auto expected = uninterrupted(tool);
    fs::remove_all(tool.out);
    const fs::path err = tool.out.parent_path() / "stderr.txt";
    ASSERT_EQ(run_tool(tool, {"", "commit-publish@1", Ends::Killed}, err).exit_code, -1);
    const auto before = tree_of(tool.out);
    {
      auto held = platform::DirectoryLock::try_acquire(tool.work_dir);
      ASSERT_TRUE(held && *held);
      const ChildRun refused = run_tool(tool, {"--resume", "", Ends::Fails}, err);
      EXPECT_GT(refused.exit_code, 0);
      EXPECT_THAT(refused.stderr_text, testing::HasSubstr("is running in another process"));
      EXPECT_EQ(tree_of(tool.out), before);
    }
    ASSERT_EQ(run_tool(tool, {"--resume", "", Ends::Succeeds}, err).exit_code, 0);
    EXPECT_EQ(published(tool), expected);
  }
}

// A work area that is a link to another folder is refused before anything is
// moved or deleted there.
TEST(KillAtStep, AWorkAreaThatIsALinkIsRefused) {
  ScratchDir scratch("mirok-kill-step");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  for (const Tool& tool : {split.tool(), merge.tool()}) {
    SCOPED_TRACE(tool.binary);
    fs::remove_all(tool.out);
    const fs::path err = tool.out.parent_path() / "stderr.txt";
    ASSERT_EQ(run_tool(tool, {"", "commit-publish@1", Ends::Killed}, err).exit_code, -1);
    const fs::path elsewhere = tool.out.parent_path() / "elsewhere";
    fs::rename(tool.work_dir, elsewhere);
    fs::create_directory_symlink(elsewhere, tool.work_dir);
    const auto before = tree_of(elsewhere);
    const ChildRun refused = run_tool(tool, {"--resume", "", Ends::Fails}, err);
    EXPECT_GT(refused.exit_code, 0);
    EXPECT_THAT(refused.stderr_text, testing::HasSubstr("is a symbolic link"));
    EXPECT_EQ(tree_of(elsewhere), before);
  }
}

// Every attempt runs as the second process of a fresh PID namespace, so the killed
// attempt and the one that recovers share their process id, as in a container: what an
// attempt staged or moved aside is known by its run's work area, never by whether a
// process of that id still runs.
TEST(KillAtStep, LeftoversOfAKilledAttemptOfTheSamePidAreRemoved) {
  if (!wrapper_usable(Wrapper::PidNamespace)) GTEST_SKIP() << "no new PID namespace here";
  ScratchDir scratch("mirok-kill-step");
  const ConversionTool conversion(scratch.path() / "conversion");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  const WrapperScope namespaced(Wrapper::PidNamespace);
  const Attempt resume{"--resume", "", Ends::Succeeds};
  const std::vector<std::pair<Tool, std::vector<StepCase>>> table = {
      {conversion.tool(),
       {{"killed in its commit, its resume killed after moving a published file aside",
         {{"", "commit-publish@2", Ends::Killed},
          {"--resume", "commit-backup@1", Ends::Killed},
          resume}},
        {"killed in its clean-up", {{"", "work-area-removal", Ends::Killed}, resume}}}},
      {split.tool(),
       {{"killed in its commit", {{"", "commit-publish@1", Ends::Killed}, resume}},
        {"killed in its clean-up", {{"", "work-area-removal", Ends::Killed}, resume}}}},
      {merge.tool(),
       {{"killed after publishing its output, before its report",
         {{"", "commit-publish@1", Ends::Killed}, resume}},
        {"killed in its clean-up", {{"", "work-area-removal", Ends::Killed}, resume}}}},
  };
  for (const auto& [tool, cases] : table) {
    SCOPED_TRACE(tool.binary);
    const auto expected = uninterrupted(tool);
    for (const StepCase& step_case : cases) run_case(tool, step_case, expected);
  }
}

// A merge killed at its commit's first rename, then started over: nothing the killed
// attempt staged is left beside the output.
TEST(KillAtStep, ARestartAfterAKillInTheCommitLeavesNoStagedReport) {
  if (usable_strace().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
  ScratchDir scratch("mirok-kill-step");
  const Tool tool = MergeTool(scratch.path()).tool();
  const auto expected = uninterrupted(tool);
  run_case(tool,
           {"killed at the first rename, restarted",
            {{"", "", Ends::Killed,
              SyscallKill{"?rename,?renameat,?renameat2", tool.out / "merged.csv", 1}},
             {"--restart", "", Ends::Succeeds}}},
           expected);
}

// The inode of every published file, by name.
std::map<std::string, ino_t> published_inodes(const Tool& tool) {
  std::map<std::string, ino_t> inodes;
  for (const std::string& name : tree_of(tool.out)) {
    struct stat st {};
    if (!name.starts_with(".mirok-") && ::lstat((tool.out / name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      inodes[name] = st.st_ino;
    }
  }
  return inodes;
}

// The tool's CSV inputs, each given a later modification time, its bytes unchanged.
void touch_inputs(const Tool& tool) {
  for (const auto& entry : fs::directory_iterator(tool.out.parent_path() / "src")) {
    if (entry.path().extension() != ".csv") continue;
    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) + std::chrono::seconds(5));
  }
}

// Killed after its commit, before its clean-up: a resume only removes the work area. The
// published files stay where they are (same inodes), also when an input was touched
// since, which a resume that reads no input has no reason to mind.
TEST(KillAtStep, AResumeOfAPublishedRunOnlyRemovesItsWorkArea) {
  ScratchDir scratch("mirok-kill-step");
  const ConversionTool conversion(scratch.path() / "conversion");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  for (const Tool& tool : {conversion.tool(), split.tool(), merge.tool()}) {
    const auto expected = uninterrupted(tool);
    for (const bool touched : {false, true}) {
      SCOPED_TRACE(tool.binary + (touched ? ", input touched" : ""));
      fs::remove_all(tool.out);
      const fs::path err = tool.out.parent_path() / "stderr.txt";
      ASSERT_EQ(run_tool(tool, {"", "work-area-removal", Ends::Killed}, err).exit_code, -1);
      const auto inodes = published_inodes(tool);
      if (touched) touch_inputs(tool);
      const ChildRun resumed = run_tool(tool, {"--resume", "", Ends::Succeeds}, err);
      EXPECT_EQ(resumed.exit_code, 0) << resumed.stderr_text;
      EXPECT_EQ(published_inodes(tool), inodes);
      expect_uninterrupted_end(tool, expected);
    }
  }
}

// Gives `path` and everything below it to the unprivileged user.
void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0) << entry.path();
  }
}

// The same resume by a user who may not change the top output folder: it succeeds and
// keeps every published file in place, and the emptied container of work areas that it
// cannot remove from that folder is named on the standard error stream.
TEST(KillAtStep, AResumeOfAPublishedRunUnderAReadOnlyOutputFolderKeepsItsOutputs) {
  if (!wrapper_usable(Wrapper::Unprivileged)) GTEST_SKIP() << "cannot run as another user here";
  ScratchDir scratch("mirok-kill-step");
  // The unprivileged driver reads the requests and inputs below the scratch folder.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  const ConversionTool conversion(scratch.path() / "conversion");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  for (const Tool& tool : {conversion.tool(), split.tool(), merge.tool()}) {
    SCOPED_TRACE(tool.binary);
    fs::remove_all(tool.out);
    const fs::path err = tool.out.parent_path() / "stderr.txt";
    ASSERT_EQ(run_tool(tool, {"", "work-area-removal", Ends::Killed}, err).exit_code, -1);
    const auto inodes = published_inodes(tool);
    give_away(tool.out);
    fs::permissions(tool.out,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ChildRun resumed;
    {
      const WrapperScope unprivileged(Wrapper::Unprivileged);
      resumed = run_tool(tool, {"--resume", "", Ends::Succeeds}, err);
    }
    fs::permissions(tool.out, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.stderr_text;
    EXPECT_THAT(resumed.stderr_text,
                testing::HasSubstr("succeeded, but checkpoint cleanup failed"));
    EXPECT_EQ(published_inodes(tool), inodes);
    EXPECT_TRUE(fs::is_empty(tool.work_dir.parent_path()));
  }
}

// The request or spec file a tool reads, given leave to replace existing outputs.
void allow_overwrite(const Tool& tool) {
  const fs::path dir = tool.out.parent_path();
  const fs::path file = fs::exists(dir / "spec.json") ? dir / "spec.json" : dir / "request.json";
  std::string text = read_file(file);
  if (const std::size_t at = text.find("\"overwrite\": false"); at != std::string::npos) {
    text.replace(at, 18, "\"overwrite\": true");
  } else if (const std::size_t settings = text.find("\"settings\": {");
             settings != std::string::npos) {
    text.insert(settings + 13, "\"overwrite\": true, ");
  } else {
    text.insert(1, "\"overwrite\": true, ");
  }
  write_file(file, text);
}

// Older files of the user at every name a run publishes, each with bytes of its own.
std::map<std::string, std::string> place_older_outputs(
    const Tool& tool, const std::map<std::string, std::string>& names) {
  std::map<std::string, std::string> older;
  fs::remove_all(tool.out);
  for (const auto& [name, digest] : names) {
    older[name] = "older " + name + "\n";
    write_file(tool.out / name, older[name]);
  }
  return older;
}

// A run killed at each move of its commit, then started over: the restart first undoes
// the interrupted commit, so it ends as an uninterrupted run, with or without leave to
// replace what was there before.
TEST(KillAtStep, ARestartAfterAKillAnywhereInTheCommitEndsAsAnUninterruptedRun) {
  ScratchDir scratch("mirok-kill-step");
  const ConversionTool conversion(scratch.path() / "conversion");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  for (const Tool& tool : {conversion.tool(), split.tool(), merge.tool()}) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(tool.binary + (overwrite ? ", over older outputs" : ""));
      if (overwrite) allow_overwrite(tool);
      const auto expected = uninterrupted(tool);
      std::vector<std::string> kills;
      for (std::size_t n = 1; n <= expected.size(); ++n) {
        kills.push_back("commit-publish@" + std::to_string(n));
      }
      if (overwrite) kills.push_back("commit-backup@1");
      for (const std::string& kill : kills) {
        if (overwrite) {
          place_older_outputs(tool, expected);
        } else {
          fs::remove_all(tool.out);
        }
        run_case(
            tool,
            {"killed at " + kill, {{"", kill, Ends::Killed}, {"--restart", "", Ends::Succeeds}}},
            expected, true);
      }
    }
  }
}

// Moved-aside copies without the journal that says whose they are (what an earlier
// version left), also once a resume killed in its own commit has added a journal of its
// own: the restart refuses before it removes anything, and a resume finishes.
TEST(KillAtStep, ARestartNeverGuessesWhoseMovedAsideCopiesAre) {
  ScratchDir scratch("mirok-kill-step");
  const Tool tool = ConversionTool(scratch.path()).tool();
  allow_overwrite(tool);
  const auto expected = uninterrupted(tool);
  const fs::path err = scratch.path() / "stderr.txt";
  for (const bool resumed_first : {false, true}) {
    SCOPED_TRACE(resumed_first ? "a resume killed in its commit since" : "as left");
    place_older_outputs(tool, expected);
    ASSERT_EQ(run_tool(tool, {"", "commit-publish@2", Ends::Killed}, err).exit_code, -1);
    ASSERT_TRUE(fs::remove(tool.work_dir / "commit-journal.json"));
    if (resumed_first) {
      ASSERT_EQ(run_tool(tool, {"--resume", "commit-publish@1", Ends::Killed}, err).exit_code, -1);
    }
    const auto before = tree_of(tool.out);

    const ChildRun refused = run_tool(tool, {"--restart", "", Ends::Fails}, err);
    EXPECT_GT(refused.exit_code, 0);
    EXPECT_THAT(refused.stderr_text,
                testing::AllOf(testing::HasSubstr((tool.work_dir / "set-aside").string()),
                               testing::HasSubstr("--resume")));
    EXPECT_EQ(tree_of(tool.out), before);
    run_case(tool, {"resumed", {{"--resume", "", Ends::Succeeds}}}, expected, true);
  }
}

// A job's record deleted after the job was killed inside its commit (or after a resume
// of it was killed in its own): the user's older outputs are back at their names, what
// the commit published where nothing stood is gone, and so is the work area.
TEST(KillAtStep, DeletingTheRecordOfAJobKilledInItsCommitGivesTheOlderOutputsBack) {
  ScratchDir scratch("mirok-kill-step");
  const Tool tool = ConversionTool(scratch.path()).tool();
  allow_overwrite(tool);
  const auto expected = uninterrupted(tool);
  const fs::path err = scratch.path() / "stderr.txt";
  const std::vector<StepCase> cases = {
      {"moving the first older output aside", {{"", "commit-backup@1", Ends::Killed}}},
      {"after the first publication", {{"", "commit-publish@1", Ends::Killed}}},
      {"after the third publication", {{"", "commit-publish@3", Ends::Killed}}},
      {"its resume killed moving its own publication aside",
       {{"", "commit-publish@2", Ends::Killed}, {"--resume", "commit-backup@1", Ends::Killed}}},
      {"its resume killed after publishing again",
       {{"", "commit-publish@2", Ends::Killed}, {"--resume", "commit-publish@3", Ends::Killed}}},
  };
  for (const StepCase& step_case : cases) {
    SCOPED_TRACE(step_case.name);
    auto older = place_older_outputs(tool, expected);
    // One name held nothing before: the commit only adds a file there.
    const std::string added = expected.rbegin()->first;
    fs::remove(tool.out / added);
    older.erase(added);
    for (const Attempt& attempt : step_case.attempts) {
      ASSERT_EQ(run_tool(tool, attempt, err).exit_code, -1) << attempt.crash_at;
    }

    ASSERT_TRUE(remove_job_work_area(tool.out, "step-job"));
    std::map<std::string, std::string> left;
    for (const std::string& name : tree_of(tool.out)) {
      if (fs::is_regular_file(tool.out / name)) left[name] = read_file(tool.out / name);
    }
    EXPECT_EQ(left, older);
    EXPECT_FALSE(fs::exists(tool.work_dir.parent_path()));
  }
}

// The desktop checks a restart with the start's own preflight before the run: that check
// undoes the interrupted commit first, instead of refusing the outputs it published.
TEST(KillAtStep, TheStartCheckOfARestartUndoesTheInterruptedCommit) {
  ScratchDir scratch("mirok-kill-step");
  const SplitTool split(scratch.path() / "split");
  const MergeTool merge(scratch.path() / "merge");
  const std::vector<std::pair<Tool, std::function<Status()>>> table = {
      {split.tool(),
       [&scratch] {
         auto value = parse_json(read_file(scratch.path() / "split" / "spec.json"));
         EXPECT_TRUE(value.ok());
         auto spec = csv_split_spec_from_value(*value);
         EXPECT_TRUE(spec.ok());
         auto prepared = prepare_csv_split_start(*spec, "step-run", false, true);
         return prepared ? Status() : Status(prepared.error());
       }},
      {merge.tool(),
       [&scratch] {
         auto value = parse_json(read_file(scratch.path() / "merge" / "request.json"));
         EXPECT_TRUE(value.ok());
         auto spec = csv_merge_spec_from_json(*value);
         EXPECT_TRUE(spec.ok());
         return validate_csv_merge_start(*spec, "step-run", StartMode::Restart);
       }},
  };
  for (const auto& [tool, check_restart] : table) {
    SCOPED_TRACE(tool.binary);
    const auto expected = uninterrupted(tool);
    fs::remove_all(tool.out);
    const fs::path err = tool.out.parent_path() / "stderr.txt";
    ASSERT_EQ(run_tool(tool, {"", "commit-publish@1", Ends::Killed}, err).exit_code, -1);
    const Status checked = check_restart();
    EXPECT_TRUE(checked.ok()) << (checked ? "" : checked.error().message());
    run_case(tool, {"restarted", {{"--restart", "", Ends::Succeeds}}}, expected, true);
  }
}

}  // namespace
}  // namespace mirok::core
