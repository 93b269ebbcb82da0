/*
 * Takes an update from a downloaded installer to the restarted application, using real child
 * processes. `install` starts a helper that waits for a parent process to end; a test then ends
 * that parent, directly or through the finish call, and `status_after_helper` waits for the helper
 * and reads the status file it left. That file, the exit codes and the argument logs written by
 * the started programs are what the tests compare. Other tests cover the status file, the helper's
 * options, the clean-up of leftovers and, last, the whole path from manifest check to relaunch.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "mirok/core/platform_process.h"
#include "mirok/desktop/update_download.h"
#include "mirok/desktop/update_handoff.h"
#include "mirok/desktop/update_helper.h"
#include "support/loopback_http_server.h"
#include "support/update_test_support.h"
#include "test_support.h"
#include "updater/update_check.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;
using core::testing_support::read_file;
using core::testing_support::ScratchDir;
using core::testing_support::write_file;
using testing_support::test_environment;
using testing_support::test_key;

using Clock = std::chrono::steady_clock;

// Polls until `done` holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock does not jump when the system time is changed, so the limit holds.
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the limit, for a condition that came true during the last sleep.
  return done();
}

// The exit code of a child that has ended.
std::optional<int> ended_child(pid_t pid) {
  // An empty result means still running. A poll that fails counts as ended with -1, so a waiting
  // loop does not run on for a process that can no longer be polled.
  auto r = platform::poll_child(pid);
  return r ? *r : std::optional<int>(-1);
}

void make_executable(const fs::path& path) {
  // Replaces the whole mode with owner read, write and execute; without the execute bit the system
  // would not start the script.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(UpdateHandoffStatusFile, WritesPrettyJsonCreatingFoldersAndReadsAbsentOptionalsAsNull) {
  ScratchDir dir("mirok-handoff-status");
  // Neither `new` nor `deeper` exists yet, so the write has to create both.
  const fs::path path = dir / "new" / "deeper" / "update-handoff-1.json";
  UpdateHandoffStatus s;
  s.handoff_id = "1";
  s.version = "0.12.0";
  s.state = "ready";
  s.parent_pid = 7;
  s.helper_pid = 8;
  s.updated_at_ms = 9;
  ASSERT_TRUE(write_update_handoff_status(path, s));
  // The optional fields were not set above and still appear, as null. The comparison covers the
  // whole text, so key order and indentation count too.
  EXPECT_EQ(read_file(path),
            "{\n  \"schemaVersion\": 1,\n  \"handoffId\": \"1\",\n  \"version\": \"0.12.0\",\n"
            "  \"state\": \"ready\",\n  \"parentPid\": 7,\n  \"helperPid\": 8,\n  "
            "\"installerPid\": null,\n"
            "  \"relaunchPid\": null,\n  \"updatedAtMs\": 9,\n  \"exitCode\": null,\n  \"error\": "
            "null\n}");

  write_file(
      path,
      R"({"schemaVersion":1,"handoffId":"1","version":"v","state":"s","parentPid":1,"helperPid":2,"updatedAtMs":3})");
  auto read = read_update_handoff_status(path);
  ASSERT_TRUE(read) << read.error();
  // The four optional keys do not occur in this text at all, which reads as unset and not as an
  // error.
  EXPECT_FALSE(read->installer_pid || read->relaunch_pid || read->exit_code || read->error);

  write_file(
      path,
      R"({"schemaVersion":1,"handoffId":"1","version":"v","state":"s","parentPid":1,"helperPid":2})");
  // This time the required `updatedAtMs` is left out. Column 89 is the closing brace, where the
  // object ends without it.
  EXPECT_EQ(read_update_handoff_status(path).error(),
            "parse update handoff status " + path.string() +
                ": missing field `updatedAtMs` at line 1 column 89");
  // A file that does not exist fails with `read` and not with `parse`, so the two causes can be
  // told apart.
  EXPECT_EQ(
      read_update_handoff_status(dir / "none.json").error().rfind("read update handoff status ", 0),
      0u);
}

TEST(UpdateHelperArgs, ReadsOptionsInAnyOrderAndNamesTheFault) {
  const std::vector<std::string> full = {
      "--status",     "s.json", "--app",     "app",    "--installer",  "i",
      "--parent-pid", "42",     "--version", "0.12.0", "--handoff-id", "h",
      "--size",       "5",      "--sha256",  "ab",     "--signature",  "sig"};
  auto parsed = parse_update_helper_args(full);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->parent_pid, 42u);
  EXPECT_EQ(parsed->status, fs::path("s.json"));

  struct Case {
    std::vector<std::string> args;
    std::string error_prefix;
  };
  // The lists with a bad pid stop before `--installer` and `--app`, yet the pid is the fault
  // named. 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds. The
  // byte FF never occurs in valid UTF-8.
  const Case cases[] = {
      {{"--handoff-id", "h", "--version", "1", "--parent-pid", "1", "--installer", "i", "--app",
        "a", "--status"},
       "missing value for --status"},
      {{"--version", "1"}, "missing --handoff-id"},
      {{"--handoff-id", "h", "--version", "1", "--parent-pid", "4294967296"},
       "invalid parent pid: "},
      {{"--handoff-id", "h", "--version", "1", "--parent-pid", "-1"}, "invalid parent pid: "},
      {{"--handoff-id", "\xFF", "--version", "1"}, "handoff id is not valid Unicode"},
  };
  for (const auto& c : cases) {
    auto r = parse_update_helper_args(c.args);
    ASSERT_FALSE(r) << c.error_prefix;
    EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << r.error().text;
  }

  // The helper's flag stands behind another option here, and then the process is not taken for a
  // helper.
  const char* second[] = {"prog", "--other", "--mirok-update-helper"};
  EXPECT_EQ(run_update_helper(3, second), UpdateHelperOutcome::NotHelper);
}

// The road after a download: an update directory holding a signed installer script, a
// stand-in parent process and the helper probe as the running executable (started
// again as the application, it notes its arguments).
class UpdateInstallTest : public ::testing::Test {
 protected:
  // The variables are set before any process is started, so that children can inherit them. The
  // body runs once all members are initialised, so it can use `dir_` and `updates_` although they
  // are declared further down.
  UpdateInstallTest() {
    ::setenv("MIROK_TEST_UPDATE_KEY", test_key().public_base64().c_str(), 1);
    ::setenv("MIROK_TEST_APP_ARGS", (dir_ / "app-args").c_str(), 1);
    fs::create_directories(updates_);
    // Reads the member at each call, so a test can switch the answer after the context is built.
    context_.work_running = [this] { return work_running_; };
    context_.executable = fs::path(MIROK_UPDATE_HELPER_PROBE);
    // A real process, so a test can bring about its end at a chosen moment. If the test program
    // dies early, the sleep still ends by itself after 30 s.
    auto parent = platform::spawn_process("/bin/sleep", {"30"});
    // `ASSERT` cannot be used in a constructor, so the failure is thrown.
    if (!parent) throw std::runtime_error("cannot start the stand-in parent");
    parent_ = *parent;
    context_.parent_pid = parent_;
  }
  // The parent goes first, so that a helper still waiting for it can finish on its own. The helper
  // gets 5 s before it is killed. All this happens before `dir_` is destroyed, since members go
  // after the destructor's body.
  ~UpdateInstallTest() override {
    end_parent();
    if (helper_ > 0) {
      if (!eventually([&] { return ended_child(helper_).has_value(); }, std::chrono::seconds(5))) {
        platform::kill_child(helper_);
      }
    }
    ::unsetenv("MIROK_TEST_PARENT_WAIT_MS");
    ::unsetenv("MIROK_TEST_APP_ARGS");
  }
  // Can be called more than once. The id is cleared because the system may give the number to
  // another process, which must not be killed by a second call.
  void end_parent() {
    if (parent_ > 0) platform::kill_child(parent_);
    parent_ = -1;
  }

  // An installer script in the update directory that notes its arguments and exits `code`.
  DownloadedUpdate installer(
      int code, const std::string& name = "mirok-data-converter-0.12.0-linux-x64-setup.run",
      const std::string& version = "0.12.0") {
    // `>>` appends, so a second run would add a second line; tests compare the whole file to show
    // that the installer ran once. With `code` 3 the script ends in `exit 3`.
    const std::string script = "#!/bin/sh\necho \"$@\" >> " + (dir_ / "installer-args").string() +
                               "\nexit " + std::to_string(code) + "\n";
    const fs::path path = updates_ / name;
    write_file(path, script);
    make_executable(path);
    DownloadedUpdate d;
    d.version = version;
    d.path = path.string();
    d.file_name = name;
    d.file_size = script.size();
    d.sha256 = core::sha256_hex(script);
    // The signature is made from the version and the hash, so both have to be set first.
    d.signature = test_key().sign_package(d.version, d.sha256);
    return d;
  }

  UpdateResult<UpdateInstallResult> install(const DownloadedUpdate& d) {
    auto r = converter_install_update(d, state_, env_, context_);
    // Kept for the destructor and for `status_after_helper`; a refused install leaves it as it
    // was.
    if (r) helper_ = static_cast<pid_t>(r->helper_pid);
    return r;
  }
  std::size_t helper_copies() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(updates_)) {
      // Counts by name alone, so a link whose name has the prefix counts as well.
      n += e.path().filename().string().starts_with(kHelperCopyPrefix) ? 1 : 0;
    }
    return n;
  }
  // Waits for the helper to end before reading, so the record is its last one and not a step on
  // the way. It needs an accepted install, since the active hand-off is dereferenced. The checks
  // use `EXPECT` because `ASSERT` does not fit a function that returns a value.
  UpdateHandoffStatus status_after_helper() {
    std::optional<int> code;
    EXPECT_TRUE(eventually([&] {
      code = ended_child(helper_);
      return code.has_value();
    }));
    // -1 stands for a helper that did not end within the limit.
    helper_exit_code_ = code.value_or(-1);
    // Cleared so that the destructor does not poll a process that has already been collected.
    helper_ = -1;
    auto status = read_update_handoff_status(state_.active_handoff()->status_path);
    EXPECT_TRUE(status) << status.error();
    return status ? *status : UpdateHandoffStatus{};
  }

  ScratchDir dir_{"mirok-update-install"};
  fs::path updates_ = dir_ / "updates";
  UpdateEnvironment env_ = test_environment(updates_);
  UpdateState state_;
  UpdateInstallContext context_;
  bool work_running_ = false;
  pid_t parent_ = -1;
  pid_t helper_ = -1;
  int helper_exit_code_ = -1;
};

TEST_F(UpdateInstallTest, RefusesBeforeStartingAHelper) {
  struct Case {
    const char* name;
    std::function<void(DownloadedUpdate&)> change;
    std::string error;
  };
  // The table also shows the order of the checks. The grown file no longer fits its recorded size
  // either, but the checksum is what gets reported; the size error takes an unchanged file with a
  // different record.
  const Case cases[] = {
      {"work runs", [this](DownloadedUpdate&) { work_running_ = true; },
       std::string(kInstallActiveJobsText)},
      {"not newer", [](DownloadedUpdate& d) { d.version = "0.11.9"; },
       "UPDATE.VERSION_NOT_NEWER: target version 0.11.9 must be newer than current version 0.11.9"},
      {"changed by one byte",
       [](DownloadedUpdate& d) {
         std::string text = read_file(d.path);
         // The last byte is a newline, so the one before it is the exit code: `exit 0` becomes
         // `exit 9`. The size stays the same, which leaves the change to the checksum.
         text[text.size() - 2] = '9';
         write_file(d.path, text);
       },
       "UPDATE.INSTALL_CHECKSUM: downloaded file changed"},
      {"grown by one byte",
       [](DownloadedUpdate& d) { write_file(d.path, read_file(d.path) + "\n"); },
       "UPDATE.INSTALL_CHECKSUM: downloaded file changed"},
      {"size record differs", [](DownloadedUpdate& d) { d.file_size += 1; },
       "UPDATE.INSTALL_SIZE: downloaded file size changed"},
      {"outside through ..",
       [this](DownloadedUpdate& d) {
         // The copy has the right bytes, so its place is the only reason to refuse it. The path
         // text still begins with the update directory and leaves it through `..`.
         write_file(dir_ / "setup.run", read_file(d.path));
         d.path = (updates_ / ".." / "setup.run").string();
       },
       "UPDATE.INSTALL_FORBIDDEN: file is outside update directory"},
      {"sibling folder with the same prefix",
       [this](DownloadedUpdate& d) {
         // `updates-evil` begins with the text `updates`, so a plain comparison of strings would
         // take this path for one inside the directory.
         write_file(dir_ / "updates-evil" / "setup.run", read_file(d.path));
         d.path = (dir_ / "updates-evil" / "setup.run").string();
       },
       "UPDATE.INSTALL_FORBIDDEN: file is outside update directory"},
      {"a file the updater never saved",
       [this](DownloadedUpdate& d) {
         // The folder and the bytes are right, but the name is not one the updater gives to an
         // installer.
         write_file(updates_ / "CHANGELOG.md", read_file(d.path));
         d.path = (updates_ / "CHANGELOG.md").string();
       },
       "UPDATE.INSTALL_FORBIDDEN: file is not an installer the updater saved"},
  };
  for (const auto& c : cases) {
    // The first case sets this flag and others change the file, so both are put back before each
    // case.
    work_running_ = false;
    DownloadedUpdate d = installer(0);
    c.change(d);
    auto r = install(d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  const DownloadedUpdate elsewhere = installer(0);
  // With the directory gone, its real path cannot be found. The end of that message comes from the
  // failed lookup, so only its start is compared.
  fs::remove_all(updates_);
  auto missing = install(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("UPDATE.DIR_CANONICALIZE: " + updates_.string() + ": ", 0), 0u);
  // None of the refusals left an active hand-off behind.
  EXPECT_FALSE(state_.active_handoff());
}

TEST_F(UpdateInstallTest, HelperThatCannotOpenItsParentEndsBeforeAcknowledging) {
  end_parent();  // reaped: the id names no process
  // The id just freed could be given to a new process. This number is above the largest process id
  // Linux hands out (4194304), so it cannot be.
  context_.parent_pid = 0x3fffffff;
  auto r = install(installer(0));
  ASSERT_FALSE(r);
  // `Some(1)` carries the helper's exit code, which is 1.
  EXPECT_EQ(r.error(), "UPDATE.HELPER_EXITED: helper exited before acknowledgement (Some(1))");
}

TEST_F(UpdateInstallTest,
       FinishWaitsForTheRightTokenAndReadyHelperThenTheHelperInstallsAndRelaunches) {
  // Before an install there is nothing to finish. The empty function in place of the work check is
  // accepted and counts as no work running.
  EXPECT_EQ(converter_finish_update_exit("x", state_, {}, [] {}).error(),
            "UPDATE.HANDOFF_MISSING: no update handoff is active");
  auto accepted = install(installer(0));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->state, "ready");
  // The id joins the process id, a time in milliseconds and the version with hyphens, in the form
  // `4242-5000-0.12.0`. The time is not known here, so the two ends are checked.
  EXPECT_EQ(accepted->handoff_id.rfind(std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_TRUE(accepted->handoff_id.ends_with("-0.12.0"));
  EXPECT_EQ(helper_copies(), 1u);

  bool exited = false;
  work_running_ = true;
  // The token is wrong and work is running; the running work is what gets reported.
  EXPECT_EQ(converter_finish_update_exit(
                "wrong", state_, [&] { return work_running_; }, [&] { exited = true; })
                .error(),
            kFinishActiveJobsText);
  // The whole token has to match; a right beginning is not enough.
  EXPECT_EQ(
      converter_finish_update_exit(accepted->handoff_id + "X", state_, {}, [&] { exited = true; })
          .error(),
      "UPDATE.HANDOFF_MISMATCH: update handoff token does not match");
  // Neither refusal ran the exit callback, so the application would still be open.
  EXPECT_FALSE(exited);
  // The application's exit: the parent the helper waits for ends.
  ASSERT_TRUE(
      converter_finish_update_exit(accepted->handoff_id, state_, {}, [&] { end_parent(); }));

  const UpdateHandoffStatus done = status_after_helper();
  EXPECT_EQ(helper_exit_code_, 0);
  EXPECT_EQ(done.state, "installer_succeeded");
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(done.installer_pid && done.relaunch_pid);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(read_file(dir_ / "installer-args"), "--update --passive\n");
  // The relaunched application is a process of its own and may write its arguments after the
  // helper has ended, so the file is polled.
  EXPECT_TRUE(
      eventually([&] { return read_file(dir_ / "app-args") == "--update-relaunch-fallback\n"; }));

  // After the helper moved on, finishing again names the new state; the status command finds it.
  EXPECT_EQ(converter_finish_update_exit(accepted->handoff_id, state_, {}, [] {}).error(),
            "UPDATE.HANDOFF_NOT_READY: helper state is installer_succeeded");
  // Passing no id asks for the newest status file in the update directory.
  auto newest = converter_get_update_handoff_status(std::nullopt, state_, env_);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->handoff_id, accepted->handoff_id);
}

TEST_F(UpdateInstallTest, FailedInstallerStartsTheOldApplicationForRecovery) {
  auto accepted = install(installer(3));
  ASSERT_TRUE(accepted) << accepted.error();
  // The parent is ended directly, without the finish call: its end alone lets the helper go on.
  end_parent();
  const UpdateHandoffStatus done = status_after_helper();
  // Two different codes: the helper itself ends with 1 because the install failed, while the
  // record keeps the installer's own 3.
  EXPECT_EQ(helper_exit_code_, 1);
  EXPECT_EQ(done.state, "recovery_app_started");
  EXPECT_EQ(done.exit_code, 3);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->rfind("installer failed; recovery application started as pid ", 0), 0u);
  EXPECT_TRUE(eventually([&] { return read_file(dir_ / "app-args") == "--update-recovery\n"; }));
}

TEST_F(UpdateInstallTest, HelperRefusesAnInstallerSwappedAfterTheHandOff) {
  const DownloadedUpdate d = installer(0);
  auto accepted = install(d);
  ASSERT_TRUE(accepted) << accepted.error();
  // Same name and size, other bytes, put in place by a rename as an attacker would.
  std::string swapped = read_file(d.path);
  // `exit 0` and `exit 7` have the same length, so the size still fits and the hash has to find
  // the change.
  swapped.replace(swapped.find("exit 0"), 6, "exit 7");
  write_file(updates_ / "swap.tmp", swapped);
  // Made executable, so that a lacking permission cannot be the reason it does not start.
  make_executable(updates_ / "swap.tmp");
  fs::rename(updates_ / "swap.tmp", d.path);
  end_parent();

  const UpdateHandoffStatus done = status_after_helper();
  EXPECT_EQ(helper_exit_code_, 1);
  // The swapped script would note its arguments before it exits, so the absent file shows that it
  // never ran.
  EXPECT_FALSE(fs::exists(dir_ / "installer-args"));
  EXPECT_FALSE(done.installer_pid);
  EXPECT_EQ(done.state, "recovery_app_started");
  // The record says why the installer never ran, not that it failed.
  EXPECT_EQ(done.error.value_or("").rfind(
                "cannot launch installer " + fs::canonical(d.path).string() +
                    ": UPDATE.INSTALL_CHECKSUM: downloaded file changed; recovery application "
                    "started as pid ",
                0),
            0u)
      << done.error.value_or("");
}

TEST_F(UpdateInstallTest, ASecondInstallWhileTheHelperWaitsNeverStartsASecondInstaller) {
  const DownloadedUpdate d = installer(0);
  auto first = install(d);
  ASSERT_TRUE(first) << first.error();
  // A retry of the same installer is answered with the waiting hand-off.
  auto again = converter_install_update(d, state_, env_, context_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->handoff_id, first->handoff_id);
  EXPECT_EQ(again->helper_pid, first->helper_pid);
  // Another package is refused while that helper waits.
  auto other = converter_install_update(
      installer(0, "mirok-data-converter-0.12.1-linux-x64-setup.run", "0.12.1"), state_, env_,
      context_);
  // The second package is newer and correctly signed, so the waiting helper is the one reason to
  // refuse it.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "UPDATE.HANDOFF_BUSY: an update helper is already waiting to install version 0.12.0; "
            "exit the application to let it install");
  // Neither the retry nor the refused package added a second helper program to the folder.
  EXPECT_EQ(helper_copies(), 1u);

  ASSERT_TRUE(converter_finish_update_exit(first->handoff_id, state_, {}, [&] { end_parent(); }));
  EXPECT_EQ(status_after_helper().state, "installer_succeeded");
  EXPECT_EQ(read_file(dir_ / "installer-args"), "--update --passive\n");
}

TEST_F(UpdateInstallTest, LinksPlantedAtTheHelperNamesAreNeverWrittenThrough) {
  // Links at every name the hand-off id could give the helper in the next seconds.
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  // Owner read and write only. If the helper's execute permission were set through a link, the
  // mode compared below would differ.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const auto now = update_unix_millis_now();
  // 3000 links, one for each millisecond, cover an install that takes its id within the next 3 s.
  // The names follow the pattern of process id, time and version.
  for (std::uint64_t ms = now; ms < now + 3000; ++ms) {
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(ms) + "-0.12.0";
    fs::create_symlink(victim, updates_ / ("mirok-converter-update-helper-" + id));
  }
  auto accepted = install(installer(0));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::size_t regular = 0;
  for (const auto& e : fs::directory_iterator(updates_)) {
    const auto name = e.path().filename().string();
    // `is_regular_file` follows links and would accept the planted ones, since they lead to a
    // regular file, so links are ruled out separately.
    if (name.starts_with(kHelperCopyPrefix) && e.is_regular_file() && !e.is_symlink()) {
      ++regular;
      EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  EXPECT_EQ(regular, 1u);
}

TEST_F(UpdateInstallTest, StartUpRemovesOnlyTheUpdatersOwnFilesThatNothingUses) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  const std::string live_pid = std::to_string(parent_);  // a process that runs
  // Far above the process ids Linux hands out, so no running process has it.
  const std::string dead_pid = "2147483646";
  // In this test the name `installer` is a string and hides the fixture's method.
  const std::string installer = "mirok-data-converter-0.12.0-linux-x64-setup.run";
  // Writes a status file and then sets its age. The order matters, because writing gives the file
  // the current time.
  auto status = [&](const std::string& id, std::uint32_t helper_pid, int age_hours) {
    UpdateHandoffStatus s;
    s.handoff_id = id;
    s.state = "installer_succeeded";
    s.helper_pid = helper_pid;
    const fs::path path = updates_ / handoff_status_file_name(id);
    ASSERT_TRUE(write_update_handoff_status(path, s));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
  };
  // Three finished hand-offs, 3, 2 and 1 hours old, whose helpers no longer run. Only the newest
  // record is expected to stay.
  status("1-1-0.11.0", 2147483646, 3);
  status("1-2-0.11.5", 2147483646, 2);
  status("1-3-0.11.9", 2147483646, 1);
  struct Planted {
    std::string name;
    bool kept;
  };
  const Planted planted[] = {
      // The updater's own kinds, unused now.
      {installer, false},
      {"mirok-data-converter-0.11.5-linux-x64-setup.run", false},
      {installer + "." + dead_pid + "-5.download", false},
      {"mirok-converter-update-helper-1-2-0.11.5-ab12", false},
      {"mirok-converter-update-helper-1-3-0.11.9", false},
      {".update-handoff-1-3-0.11.9.json.tmp-1-2-3", false},
      // A download still being written by a running process.
      {installer + "." + live_pid + "-6.download", true},
      // Somebody else's, whatever their names resemble.
      {"CHANGELOG.md", true},
      {"setup.run", true},
      {"a.123-456.download", true},
      {"setup." + dead_pid + "-5.download", true},
      {installer + ".bak", true},
      {installer + ".x-5.download", true},
      {"update-handoff-notes.txt", true},
      {"update-handoff-a b.json", true},
      {".update-handoff-1-3-0.11.9.json", true},
      {"mirok-converter-update-helper-", true},
  };
  // Begins with the entries that are not in the table: the folder, the link and the newest of the
  // three status files. The kept names from the table are added below.
  std::vector<std::string> expected = {"folder", "link.run", "update-handoff-1-3-0.11.9.json"};
  for (const auto& p : planted) {
    write_file(updates_ / p.name, "x");
    if (p.kept) expected.push_back(p.name);
  }
  std::sort(expected.begin(), expected.end());
  fs::create_directory(updates_ / "folder");
  write_file(updates_ / "folder" / "inside", "kept");
  fs::create_symlink(victim, updates_ / "link.run");
  // A link at a status file's name is not read through; it goes, as a link.
  fs::create_symlink(victim, updates_ / "update-handoff-9-9-9.9.9.json");

  remove_update_leftovers(updates_);
  EXPECT_EQ(core::testing_support::names_in(updates_), expected);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(updates_ / "folder" / "inside"), "kept");
  EXPECT_EQ(read_file(updates_ / "CHANGELOG.md"), "x");

  // While a helper still runs, its files and every installer stay.
  status("1-4-0.12.0", static_cast<std::uint32_t>(parent_), 5);
  const std::vector<std::string> running = {installer,
                                            "mirok-converter-update-helper-1-4-0.12.0-cd34"};
  for (const auto& name : running) write_file(updates_ / name, "x");
  // The helper of `1-3` has ended, so this copy goes even while another helper is active. It is
  // therefore not added to the expected names.
  write_file(updates_ / "mirok-converter-update-helper-1-3-0.11.9-ef56", "x");
  remove_update_leftovers(updates_);
  // What survived the first clean-up stays, including `1-3`, which is still the newest record.
  expected.insert(expected.end(), running.begin(), running.end());
  expected.push_back("update-handoff-1-4-0.12.0.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(core::testing_support::names_in(updates_), expected);
}

TEST_F(UpdateInstallTest, ALinkAtTheUpdateFolderIsLeftAloneWithWhatItLeadsTo) {
  // The user's own downloads folder, linked where the updater keeps its files.
  const fs::path downloads = dir_ / "downloads";
  // Apart from the change log, these are names of the kinds the clean-up removes from a real
  // update directory, so a followed link would show at once.
  const std::vector<std::string> names = {
      "CHANGELOG.md", "mirok-data-converter-0.11.5-linux-x64-setup.run",
      "mirok-converter-update-helper-1-2-0.11.5-ab12",
      "mirok-data-converter-0.12.0-linux-x64-setup.run.2147483646-5.download"};
  fs::create_directories(downloads);
  for (const auto& name : names) write_file(downloads / name, "mine");
  const fs::path linked = dir_ / "linked" / "updates";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(downloads, linked);

  remove_update_leftovers(linked);
  EXPECT_TRUE(fs::is_symlink(linked));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(core::testing_support::names_in(downloads), sorted);

  // A link before the folder's own name is followed as the system follows it.
  const fs::path through = dir_ / "through";
  // `through/updates` reaches the real update directory by way of a link to its parent, so the
  // installer put there is removed.
  fs::create_symlink(dir_.path(), through);
  write_file(updates_ / "mirok-data-converter-0.11.5-linux-x64-setup.run", "x");
  remove_update_leftovers(through / "updates");
  EXPECT_TRUE(core::testing_support::names_in(updates_).empty());
}

TEST_F(UpdateInstallTest, ParentThatDoesNotEndLeavesTheTimeoutStateAndNoInstallerRun) {
  ::setenv("MIROK_TEST_PARENT_WAIT_MS", "300", 1);
  // The variable is set before this call because the helper is started here and inherits the
  // environment as it is then.
  auto accepted = install(installer(0));
  ASSERT_TRUE(accepted) << accepted.error();
  // The parent is left running. It sleeps for 30 s, longer than the 20 s this call allows, so the
  // helper must have stopped waiting by itself.
  const UpdateHandoffStatus done = status_after_helper();
  EXPECT_EQ(helper_exit_code_, 1);
  EXPECT_EQ(done.state, "parent_exit_timeout");
  // The message speaks of 120 seconds even though the wait is shortened to 300 ms for this test.
  EXPECT_EQ(done.error, "old application did not exit within 120 seconds");
  EXPECT_FALSE(fs::exists(dir_ / "installer-args"));
}

TEST_F(UpdateInstallTest, HandoffStatusCommandChecksTheIdAndFindsTheNewestFile) {
  // One character too many, a path separator, a space, and nothing at all. The id becomes part of
  // a file name, so a separator could lead into another folder.
  for (const std::string& bad :
       {std::string(161, 'a'), std::string("a/b"), std::string("a b"), std::string()}) {
    EXPECT_EQ(converter_get_update_handoff_status(bad, state_, env_).error(),
              "UPDATE.HANDOFF_ID_INVALID: invalid update handoff id");
  }
  // 160 characters is the longest id allowed. A valid id without a file gives a success that holds
  // no value, which differs from an error.
  auto none = converter_get_update_handoff_status(std::string(160, 'a'), state_, env_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  UpdateHandoffStatus s;
  s.state = "ready";
  s.handoff_id = "old";
  ASSERT_TRUE(write_update_handoff_status(updates_ / handoff_status_file_name("old"), s));
  // The file's time decides which is newest. By name alone, `old` would sort after `new`.
  fs::last_write_time(updates_ / handoff_status_file_name("old"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  s.handoff_id = "new";
  ASSERT_TRUE(write_update_handoff_status(updates_ / handoff_status_file_name("new"), s));
  auto newest = converter_get_update_handoff_status(std::nullopt, state_, env_);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->handoff_id, "new");

  fs::remove_all(updates_);
  // A folder that does not exist means that there is no hand-off, and it is not an error.
  auto missing_dir = converter_get_update_handoff_status(std::nullopt, state_, env_);
  ASSERT_TRUE(missing_dir);
  EXPECT_FALSE(*missing_dir);
}

}  // namespace
}  // namespace mirok::desktop

namespace mirok::desktop {
namespace {

// The whole road against a loopback update service: check, download with progress
// events, install hand-off, the application's exit, the helper's install and relaunch.
TEST_F(UpdateInstallTest, CheckDownloadInstallAndRelaunchAgainstALoopbackService) {
  const std::string script =
      "#!/bin/sh\necho \"$@\" > " + (dir_ / "installer-args").string() + "\nexit 0\n";
  const std::string sha = core::sha256_hex(script);
  // Declared before the server, whose handler refers to it, and filled afterwards because its text
  // needs the server's address.
  std::string manifest;
  testing_support::LoopbackHttpServer server([&](const std::string& target) {
    // `starts_with` also accepts a query after the path. Any other target is answered with the
    // script.
    return testing_support::HttpReply::body(target.starts_with("/latest.json") ? manifest : script);
  });
  manifest = R"({"version":"0.12.0","packages":{"linux-x86_64":{"downloadUrl":")" +
             server.url("/dl/mirok-setup.run") + R"(","fileSize":)" +
             std::to_string(script.size()) + R"(,"sha256":")" + sha + R"(","signature":")" +
             test_key().sign_package("0.12.0", sha) + R"("}}})";
  auto events = std::make_shared<testing_support::RecordingEvents>();
  // The fixture builds its environment without an event recorder, so one is put in before the
  // download.
  env_.events = events;

  UpdateCheckRequest request;
  request.manifest_url = server.url("/latest.json");
  auto offered = check_for_update(request, env_);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->update_available);

  auto downloaded = download_update_package(env_, state_, *offered->package);
  ASSERT_TRUE(downloaded) << downloaded.error();
  // The download address ends in `mirok-setup.run`, while the saved name is composed from the
  // version.
  EXPECT_EQ(downloaded->file_name, "mirok-data-converter-0.12.0-linux-x64-setup.run");
  const auto progress = events->events();
  // The number of progress events depends on timing, so just a lower bound is checked.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_NE(progress.back().find(R"("percent":100.0,"done":true)"), std::string::npos);

  // The record goes to the pages and comes back as the install's argument.
  auto returned = read_downloaded_update(downloaded_update_to_json(*downloaded));
  ASSERT_TRUE(returned);
  auto accepted = install(*returned);
  ASSERT_TRUE(accepted) << accepted.error();
  // The exit callback ends the parent, and with it the helper's wait.
  ASSERT_TRUE(
      converter_finish_update_exit(accepted->handoff_id, state_, {}, [&] { end_parent(); }));

  const UpdateHandoffStatus done = status_after_helper();
  EXPECT_EQ(done.state, "installer_succeeded");
  EXPECT_EQ(read_file(dir_ / "installer-args"), "--update --passive\n");
  EXPECT_TRUE(
      eventually([&] { return read_file(dir_ / "app-args") == "--update-relaunch-fallback\n"; }));
}

}  // namespace
}  // namespace mirok::desktop
