// The update commands through the application's own dispatcher and set-up.
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "support/loopback_http_server.h"
#include "support/update_test_support.h"
#include "updater/update_commands.h"

namespace mirok::desktop {
namespace {

using testing_support::AppFixture;
using testing_support::call;
using testing_support::compact;
using testing_support::HttpReply;
using testing_support::json;
using testing_support::LoopbackHttpServer;

// Drives the commands as JSON text through the dispatcher, so argument parsing, registered state
// and the wording of errors are tested together.
class UpdateCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Jobs started here run until cancelled.
    start_app(testing_support::blocking_runs());
  }
  // Gives the compact JSON of a success or the bare text of an error, so both kinds compare as
  // strings; a result of null reads "null".
  std::string answer_text(const std::string& name, const std::string& args) {
    auto answer = call(*dispatcher_, name, json(args));
    return answer ? compact(*answer) : answer.error();
  }
};

TEST_F(UpdateCommandsTest, ABuildWithoutAKeyAsksNoServiceAndSaysSoInOneSentence) {
  std::string manifest = R"({"version":"0.11.9"})";
  LoopbackHttpServer server([&](const std::string&) { return HttpReply::body(manifest); });
  // The two commands that use the network run as tasks, while the install is serial.
  EXPECT_EQ(dispatcher_->runs("converter_check_update"), CommandRuns::Task);
  EXPECT_EQ(dispatcher_->runs("converter_download_update"), CommandRuns::Task);
  EXPECT_EQ(dispatcher_->runs("converter_install_update"), CommandRuns::Serial);

  // The default build names a host but trusts no key: nothing could ever be installed.
  const std::string request =
      R"({"request":{"manifestUrl":")" + server.url("/latest.json") + R"(","channel":"stable"}})";
  const std::string missing(kUpdateServiceMissingText);
  // Neither a null request nor one with its own manifestUrl gets past the missing key: an address
  // from the caller does not make up for it.
  EXPECT_EQ(answer_text("converter_check_update", R"({"request":null})"), missing);
  EXPECT_EQ(answer_text("converter_check_update", request), missing);
  const std::string sha(64, 'a');
  // Complete and correctly signed with the test key, so the refusal can only come from the build
  // having no key of its own.
  const std::string package = R"({"package":{"version":"0.12.0","downloadUrl":")" +
                              server.url("/setup.run") + R"(","fileName":"s.run","sha256":")" +
                              sha + R"(","signature":")" +
                              testing_support::test_key().sign_package("0.12.0", sha) + R"("}})";
  EXPECT_EQ(answer_text("converter_download_update", package), missing);
  // Both commands were given this server's address, so an empty list proves that they stopped
  // before any request.
  EXPECT_TRUE(server.targets().empty());
  EXPECT_NE(answer_text("app_info", "{}").find(R"("updateServiceAvailable":false)"),
            std::string::npos);

  // A host that serves its own update service registers it, and the check goes out.
  dispatcher_->states()->manage(std::make_shared<UpdateServiceOverride>(UpdateServiceOverride{
      server.url("/latest.json"), testing_support::test_key().public_base64()}));
  // The same request text as before now succeeds on the same dispatcher, so the override takes
  // effect without a new start. It brings both an address and the key, and the manifest's equal
  // version gives an answer without a package.
  EXPECT_EQ(answer_text("converter_check_update", request),
            R"({"currentVersion":"0.11.9","latestVersion":"0.11.9","updateAvailable":false,)"
            R"("channel":"stable","releaseNotes":"","publishedAt":null,"mandatory":false,)"
            R"("package":null})");
  EXPECT_NE(answer_text("app_info", "{}").find(R"("updateServiceAvailable":true)"),
            std::string::npos);

  // The service is available by now, so what is refused here is the argument itself: first a
  // channel of the wrong type, then a missing package key.
  EXPECT_EQ(
      answer_text("converter_check_update", R"({"request":{"channel":5}})")
          .rfind("invalid args `request` for command `converter_check_update`: invalid type", 0),
      0u);
  EXPECT_EQ(answer_text("converter_download_update", "{}"),
            "command converter_download_update missing required key package");
}

TEST_F(UpdateCommandsTest, HandOffCommandsAnswerFromTheApplicationsUpdateFolder) {
  // The three answers differ on purpose: finishing with no hand-off is an error, an id with a
  // space is refused for its form, and asking without an id in an empty folder is a plain null.
  EXPECT_EQ(answer_text("converter_finish_update_exit", R"({"handoffId":"x"})"),
            "UPDATE.HANDOFF_MISSING: no update handoff is active");
  EXPECT_EQ(answer_text("converter_get_update_handoff_status", R"({"handoffId":"a b"})"),
            "UPDATE.HANDOFF_ID_INVALID: invalid update handoff id");
  EXPECT_EQ(answer_text("converter_get_update_handoff_status", "{}"), "null");

  // The file is never created and the signature is null, yet the expected error names the update
  // folder: resolving the folder fails before either of those is reported.
  const std::string downloaded =
      R"({"downloaded":{"version":"0.12.0","path":")" + (scratch_ / "setup.run").string() +
      R"(","fileName":"setup.run","fileSize":1,"sha256":")" + std::string(64, 'a') +
      R"(","downloadedAtMs":1,"signature":null}})";
  EXPECT_EQ(answer_text("converter_install_update", downloaded)
                .rfind("UPDATE.DIR_CANONICALIZE: " + paths().updates_dir.string() + ": ", 0),
            0u);

  // Only the id and state are set, so the JSON expected below also fixes the defaults: zero for
  // the parent and helper pids and the time, null for the installer, relaunch, exit code and
  // error.
  UpdateHandoffStatus status;
  status.handoff_id = "1-2-0.12.0";
  status.state = "parent_exited";
  // The file name is derived from the id by the application's own function, so that the query
  // without an id can find the status in the folder.
  ASSERT_TRUE(write_update_handoff_status(
      paths().updates_dir / handoff_status_file_name(status.handoff_id), status));
  EXPECT_EQ(answer_text("converter_get_update_handoff_status", "{}"),
            R"({"schemaVersion":1,"handoffId":"1-2-0.12.0","version":"","state":"parent_exited",)"
            R"("parentPid":0,"helperPid":0,"installerPid":null,"relaunchPid":null,"updatedAtMs":0,)"
            R"("exitCode":null,"error":null})");
  // The refused finish command must not have made the application exit.
  EXPECT_TRUE(shell_->exits().empty());
}

TEST_F(UpdateCommandsTest, TheNextStartRemovesAPartialDownloadCutOffByClosingAndKeepsOtherFiles) {
  namespace fs = std::filesystem;
  // A window closed mid-download leaves its partial file (a process long gone wrote it).
  const auto partial =
      paths().updates_dir / "mirok-data-converter-0.12.0-linux-x64-setup.run.2147483646-1.download";
  // The folder is made here because the test writes into it before the second set-up has run.
  fs::create_directories(partial.parent_path());
  core::testing_support::write_file(partial, "half");
  const auto foreign = paths().updates_dir / "CHANGELOG.md";
  core::testing_support::write_file(foreign, "kept");
  // A new shell, dispatcher and state registry over the same paths stand for the next start of the
  // program; nothing carries over except the files on disk.
  auto next_shell = std::make_shared<testing_support::RecordingShell>();
  Dispatcher next(next_shell, std::make_shared<StateRegistry>());
  ASSERT_TRUE(setup_application(next, paths()).ok());
  EXPECT_FALSE(fs::exists(partial));
  // The cleanup picks files by what they are and does not empty the folder, so a file it does not
  // know keeps its content.
  EXPECT_EQ(core::testing_support::read_file(foreign), "kept");
}

TEST_F(UpdateCommandsTest, InstallIsRefusedWhileAJobRunsAndGoesOnOnceItStopped) {
  ASSERT_TRUE(call(*dispatcher_, "create_job", create_request("long-1")).ok());
  ASSERT_TRUE(call(*dispatcher_, "start_job", start_args("long-1", "fresh", 3)).ok());
  // Checked before the install is tried; without an active job the refusal below would have
  // nothing to refuse for.
  ASSERT_EQ(state_->job_manager.list_active_job_ids(), std::vector<std::string>{"long-1"});

  const std::string downloaded =
      R"({"downloaded":{"version":"0.12.0","path":")" + (scratch_ / "setup.run").string() +
      R"(","fileName":"setup.run","fileSize":1,"sha256":")" + std::string(64, 'a') +
      R"(","downloadedAtMs":1,"signature":null}})";
  EXPECT_EQ(answer_text("converter_install_update", downloaded),
            "UPDATE.ACTIVE_JOBS: 请先安全停止所有转换、CSV 拆分或 CSV 合并任务，再安装更新");
  // The refusal leaves the job as it was: stopping it is up to the user, and the install command
  // does not cancel it.
  EXPECT_EQ(state_->job_manager.list_active_job_ids(), std::vector<std::string>{"long-1"});

  ASSERT_TRUE(call(*dispatcher_, "cancel_job", json(R"({"jobId":"long-1"})")).ok());
  // The wait makes sure that the job has really ended, up to 20 s, since the install is refused
  // for as long as one is active.
  ASSERT_TRUE(state_->job_manager.wait_until_idle(std::chrono::seconds(20)));
  // The same arguments now fail at a later step, on the update folder, which shows that the check
  // for active jobs let them through.
  EXPECT_EQ(
      answer_text("converter_install_update", downloaded).rfind("UPDATE.DIR_CANONICALIZE: ", 0),
      0u);
}

}  // namespace
}  // namespace mirok::desktop
