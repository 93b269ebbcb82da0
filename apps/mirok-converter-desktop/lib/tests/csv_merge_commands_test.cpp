// The merge commands through the dispatcher, as the pages call them.
#include "csv_merge/csv_merge_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

#include "csv_merge_app_support.h"
#include "mirok/desktop/close_guard.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using testing_support::message_type;
using namespace std::chrono_literals;

using RunFn = decltype(CsvMergeWorkerHooks::run);

// Wraps the real merge, so that a run cancelled under it still leaves a work directory on disk.
// The tests that resume or discard a cancelled run depend on that.
RunFn wait_for_cancel() {
  return testing_support::hold_until_cancelled<CsvMergeWorkerHooks>(&core::run_csv_merge);
}

// Runs the merge as far as its first checkpoint, then fails with `error`.
RunFn fail_after_checkpoint(core::ConverterError error) {
  // The error is captured by value because the hook runs later on the worker, after this function
  // has returned. The worker's own cancel flag is left unnamed, since the outcome is fixed
  // beforehand.
  return [error](const core::CsvMergeSpec& spec, const core::CsvMergeRunOptions& options,
                 const std::atomic<bool>&,
                 const core::CsvMergeProgressFn& progress) -> core::Result<core::CsvMergeReport> {
    // The stop flag is set before the merge is entered, so the merge ends itself early and what
    // stays behind is its checkpoint on disk.
    const std::atomic<bool> stop{true};
    (void)core::run_csv_merge(spec, options, stop, progress);
    // The result of the real merge was dropped above. The application sees this error instead,
    // together with a work directory made by a real run.
    return error;
  };
}

class CsvMergeCommandsTest : public testing_support::MergeAppFixture {
 protected:
  CommandAnswer cancel(const std::string& run_id) {
    return call(*dispatcher_, "cancel_csv_merge", run_args(run_id));
  }
  // Starts a merge whose worker waits for its cancel flag; answers its id.
  std::string start_held(ChannelId channel, bool discard = false) {
    // The hook must be in place before the start command, which launches the worker.
    set_hooks(wait_for_cancel());
    core::JsonValue args = tool_args(merge_spec(), "fresh", channel);
    if (discard) args.add("discardSaved", true);
    auto started = call(*dispatcher_, "start_csv_merge", std::move(args));
    EXPECT_TRUE(started.ok()) << started.error();
    // ASSERT macros cannot be used in a function that returns a value, so a refused start is
    // recorded by the EXPECT above and answered as an empty id.
    return started.ok() ? started->find("id")->as_string() : std::string();
  }
  // Polls up to 500 times with 10 ms between, about five seconds in all. A single look would race
  // with the worker, which gives its claim back after the terminal message has gone out.
  bool wait_for_no_claims() const {
    for (int i = 0; i < 500; ++i) {
      if (state_->resource_claims.held_keys().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(CsvMergeCommandsTest, AFreshMergeReportsStateProgressAndTerminalAndPublishesTheMergedFile) {
  start_app();
  // With no run saved yet, the current run is answered as null rather than as an error.
  EXPECT_TRUE(current().is_null());
  // A fresh start makes its own id; a runId argument is ignored.
  auto started = call(*dispatcher_, "start_csv_merge",
                      tool_args(merge_spec(), "fresh", 1, std::string("my-id")));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->find("id")->as_string();
  // The thirteen digits are a time in milliseconds, which is why tests that start two fresh runs
  // in a row sleep 2 ms between them to get distinct ids.
  EXPECT_TRUE(std::regex_match(id, std::regex("csv-merge-[0-9]{13}"))) << id;
  EXPECT_EQ(started->find("status")->as_string(), "running");
  // The total is the byte size of both input files, header lines included, and it is already known
  // in the answer to the start.
  EXPECT_EQ(started->find("progress")->find("totalBytes")->as_uint(),
            testing_support::kMergeBaseCsv.size() + testing_support::kMergeIncrementCsv.size());

  const std::vector<std::string> messages = wait_for_terminal(1);
  // At least one "state", one "progress" and one "terminal". The request asks for progress after
  // every record, so even five records must produce a report.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(message_type(messages.front()), "state");
  EXPECT_EQ(run_of(messages.front()).find("status")->as_string(), "running");
  // Covers the messages between the first and the last. Writing the bound as i + 1 < size avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(message_type(messages[i]), "progress") << messages[i];
    EXPECT_EQ(json(messages[i]).find("runId")->as_string(), id);
  }
  const core::JsonValue done = run_of(messages.back());
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  EXPECT_FALSE(done.find("resumable")->as_bool());
  EXPECT_TRUE(done.find("error")->is_null());
  const core::JsonValue* report = done.find("report");
  // The base has 2 records and the increment 3, which makes 5. The record of 00:00:03 is in both,
  // so 1 is removed and 4 are written.
  EXPECT_EQ(report->find("duplicatesRemoved")->as_uint(), 1u);
  EXPECT_EQ(report->find("output")->find("recordCount")->as_uint(), 4u);
  EXPECT_TRUE(report->find("output")->find("verificationPassed")->as_bool());

  EXPECT_EQ(job_fixtures::read_file(merged_path()), testing_support::kMergedCsv);
  EXPECT_TRUE(fs::is_regular_file(scratch_ / "merge-out" / "merged-merge-report.json"));
  // Success takes the run's work directory away, while the merged file and its report stay side by
  // side in the output directory.
  EXPECT_FALSE(fs::exists(work_dir(id)));
  EXPECT_TRUE(wait_for_no_claims());
  // The terminal message, the answer of the current-run command and the state file must all hold
  // the same run. The file is compared as parsed JSON, so its layout does not matter here.
  EXPECT_EQ(current(), done);
  EXPECT_EQ(json(state_file_text()), done);
}

TEST_F(CsvMergeCommandsTest, ACancelledMergeIsResumedToTheSameFileKeepingItsStart) {
  start_app();
  const std::string id = start_held(1);
  ASSERT_FALSE(id.empty());
  // Read while the worker is still held, so the claim must be there. The key carries the run's id,
  // and the same text turns up in the refusals of a clashing start.
  EXPECT_EQ(state_->resource_claims.held_keys(), std::vector<std::string>{"CSV 合并任务 " + id});
  // A repeated cancel gets the same null answer as the first and is not an error.
  for (int i = 0; i < 2; ++i) {
    auto answer = cancel(id);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  const core::JsonValue stopped = run_of(wait_for_terminal(1).back());
  EXPECT_EQ(stopped.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(stopped.find("error")->is_null());
  EXPECT_TRUE(stopped.find("resumable")->as_bool());
  // Once the run has ended, the same command is refused with the id in its text.
  EXPECT_EQ(cancel(id).error(), "CSV 合并任务未在运行: " + id);
  // The resume below takes the same key again, so the claim has to be gone first or the start
  // could be refused as occupied.
  EXPECT_TRUE(wait_for_no_claims());

  // Resume without runId: the saved run; its other request values may change.
  set_hooks({});
  // Just the reporting interval changes, from 1 to 1000. Inputs, profile and output stay as they
  // were in the cancelled run.
  const core::JsonValue spec =
      testing_support::with_member(merge_spec(), "progressEveryRecords", 1000);
  auto resumed = call(*dispatcher_, "start_csv_merge", tool_args(spec, "resume", 2));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->find("id")->as_string(), id);
  // The resumed run opens with the progress saved at the cancel, not with zeros, and keeps its
  // first start time.
  EXPECT_EQ(*resumed->find("progress"), *stopped.find("progress"));
  EXPECT_EQ(*resumed->find("startedUnixMillis"), *stopped.find("startedUnixMillis"));
  const core::JsonValue done = run_of(wait_for_terminal(2).back());
  ASSERT_EQ(done.find("status")->as_string(), "succeeded") << compact(done);
  // The saved request is replaced by the one that came with the resume, so 1000 is kept and not
  // the earlier 1.
  EXPECT_EQ(done.find("spec")->find("progressEveryRecords")->as_uint(), 1000u);
  EXPECT_EQ(job_fixtures::read_file(merged_path()), testing_support::kMergedCsv);
}

// A failed run is offered a resume only where a resume can succeed.
TEST_F(CsvMergeCommandsTest, AFailureIsResumableOnlyWhenAResumeCanSucceed) {
  start_app();
  struct Case {
    core::ConverterError error;
    bool resumable;
  };
  // Each case goes through the same hook and leaves its checkpoint in the same way, so the
  // expected flag turns on the kind of error alone. A changed source, a failed verification and a
  // lack of disk space rule a resume out.
  const Case cases[] = {
      {core::ConverterError::io_errno(base_, EIO), true},
      {core::ConverterError::commit("rename failed"), true},
      {core::ConverterError::injected_fault("after checkpoint"), true},
      {core::ConverterError::source_changed(base_, "size changed"), false},
      {core::ConverterError::verification(merged_path(), "record count"), false},
      {core::ConverterError::disk_space(merged_path(), 10, 1), false},
  };
  // Raised before each start, so the cases use channels 11 to 16 and each wait sees the messages
  // of its own run.
  ChannelId channel = 10;
  for (const Case& c : cases) {
    std::this_thread::sleep_for(2ms);  // a new millisecond, so a new id
    set_hooks(fail_after_checkpoint(c.error));
    core::JsonValue args = tool_args(merge_spec(), "fresh", ++channel);
    // The first cases leave a resumable run behind, and a fresh start over such a run is refused
    // unless it is told to discard it.
    args.add("discardSaved", true);
    auto started = call(*dispatcher_, "start_csv_merge", std::move(args));
    ASSERT_TRUE(started.ok()) << started.error();
    const core::JsonValue failed = run_of(wait_for_terminal(channel).back());
    EXPECT_EQ(failed.find("status")->as_string(), "failed");
    EXPECT_EQ(failed.find("error")->as_string(), c.error.message());
    EXPECT_EQ(failed.find("resumable")->as_bool(), c.resumable) << c.error.message();
    // The claim is given back just after "terminal" is sent.
    ASSERT_TRUE(wait_for_no_claims());
  }
  // The last one: a resume is refused, a restart of the same run is not.
  set_hooks({});
  auto resumed = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "resume", 30));
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error(), "CSV 合并任务没有可用检查点。");
  auto restarted = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "restart", 31));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(run_of(wait_for_terminal(31).back()).find("status")->as_string(), "succeeded");
  EXPECT_TRUE(wait_for_no_claims());
}

TEST_F(CsvMergeCommandsTest, AFreshStartOverAResumableRunIsRefusedUntilItIsDiscarded) {
  start_app();
  const std::string old_id = start_held(1);
  ASSERT_TRUE(cancel(old_id).ok());
  // These checks set the scene: the old run has ended, can be resumed and has its work directory.
  // With its claim gone as well, the refusal below can come from nothing but the saved run.
  ASSERT_TRUE(run_of(wait_for_terminal(1).back()).find("resumable")->as_bool());
  ASSERT_TRUE(fs::exists(work_dir(old_id)));
  ASSERT_TRUE(wait_for_no_claims());
  // Taken before the refused start, so that the state file can be compared byte for byte
  // afterwards.
  const std::string saved_text = state_file_text();

  set_hooks({});
  // The output lies in another directory, so no path is shared with the old run's output and the
  // refusal is about the saved checkpoint.
  auto refused = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec("other"), "fresh", 2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "CSV 合并任务 " + old_id + " 可从检查点继续；请继续该任务，或确认放弃后再新建任务。");
  // A refused start leaves no trace: no message on its channel, not even "state", no change to the
  // saved run and no claim held.
  EXPECT_TRUE(shell_->channel_messages(2).empty());
  EXPECT_EQ(state_file_text(), saved_text);
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());

  core::JsonValue args = tool_args(merge_spec("other"), "fresh", 3);
  args.add("discardSaved", true);
  auto started = call(*dispatcher_, "start_csv_merge", std::move(args));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_NE(started->find("id")->as_string(), old_id);
  EXPECT_EQ(run_of(wait_for_terminal(3).back()).find("status")->as_string(), "succeeded");
  // Discarding removes the old run's work directory even though the new merge writes elsewhere.
  // The old output does not exist because that run was cancelled before publishing.
  EXPECT_FALSE(fs::exists(work_dir(old_id)));
  EXPECT_FALSE(fs::exists(merged_path()));
  EXPECT_EQ(job_fixtures::read_file(merged_path("other")), testing_support::kMergedCsv);
}

TEST_F(CsvMergeCommandsTest, StartsAreRefusedBeforeAnythingIsInstalled) {
  start_app();
  // The root directory has no parent, so there is no place for a work directory beside the output.
  const core::JsonValue rootless = testing_support::with_member(merge_spec(), "output", "/");
  struct Case {
    core::JsonValue args;
    std::string answer;
  };
  // The first two cases fail because no run has been saved yet. The others fail on the request
  // itself: an output without a parent, a missing field, an unknown mode and a missing mode.
  const Case cases[] = {
      {tool_args(merge_spec(), "resume", 1), "没有可恢复或可重新开始的 CSV 合并任务。"},
      {tool_args(merge_spec(), "restart", 1), "没有可恢复或可重新开始的 CSV 合并任务。"},
      {tool_args(rootless, "fresh", 1), "合并输出没有父目录: /"},
      {json(R"({"spec":{"profile":"/p","output":"/o"},"onEvent":{"channelId":1}})"),
       "invalid args `spec` for command `start_csv_merge`: missing field `inputs`"},
      {tool_args(merge_spec(), "later", 1), "invalid args `mode` for command `start_csv_merge`"},
      // The pages always say which start they mean.
      {tool_args(merge_spec(), std::nullopt, 1),
       "command start_csv_merge missing required key mode"},
  };
  for (const Case& c : cases) {
    auto answer = call(*dispatcher_, "start_csv_merge", c.args);
    ASSERT_FALSE(answer.ok()) << c.answer;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets a message go on with further detail after the expected text.
    EXPECT_EQ(answer.error().rfind(c.answer, 0), 0u) << answer.error();
  }
  // All cases name channel 1, so one look covers them. The state file still holds the null written
  // when the application started.
  EXPECT_TRUE(shell_->channel_messages(1).empty());
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  EXPECT_TRUE(current().is_null());
  EXPECT_EQ(state_file_text(), "null\n");
}

TEST_F(CsvMergeCommandsTest, ARunningMergeHoldsItsKeyAndItsPaths) {
  start_app();
  const std::string id = start_held(1);
  const std::string key = "CSV 合并任务 " + id;

  // Resume and restart without runId take the running run's id, whose key is held.
  for (const char* mode : {"resume", "restart"}) {
    auto again = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), mode, 2));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "任务资源已经被占用: " + key);
  }
  // Another merge writing the same output.
  std::this_thread::sleep_for(2ms);  // a new millisecond, so a new id
  auto clash = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "fresh", 3));
  ASSERT_FALSE(clash.ok());
  // The refused run's id is not known to the test, so the message is checked in two pieces: the
  // text before that id, then the part naming the holder and the path.
  EXPECT_EQ(clash.error().rfind("任务资源冲突：CSV 合并任务 csv-merge-", 0), 0u) << clash.error();
  // The message shows the path in the form used for claims, which may differ from the one in the
  // request, so the expected text is built with the same function.
  EXPECT_NE(clash.error().find("与正在运行的 " + key + " 使用了同一个输入或输出路径（" +
                               canonical_claim_path(merged_path()).value().string() + "）"),
            std::string::npos)
      << clash.error();
  // One that shares no written path still waits for the running merge.
  auto second = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec("second"), "fresh", 4));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "已有 CSV 合并任务正在运行，请等待完成或先安全停止。");
  EXPECT_TRUE(shell_->channel_messages(4).empty());
  // The refused starts must not leave keys of their own behind, nor take away the one of the
  // running merge.
  EXPECT_EQ(state_->resource_claims.held_keys(), std::vector<std::string>{key});

  // The held worker waits for its cancel flag, so the test has to set it and see the run end
  // before the fixture goes away.
  ASSERT_TRUE(cancel(id).ok());
  wait_for_terminal(1);
  EXPECT_TRUE(wait_for_no_claims());
}

// Every run that sent "state" ends with "terminal", whatever stopped it.
TEST_F(CsvMergeCommandsTest, AWorkerThatCannotStartOrThrowsStillEndsItsRun) {
  start_app();
  // The second hook stands in for launching the thread. It answers an error number without calling
  // the body, so the merge itself does not run.
  set_hooks({}, [](std::string, std::size_t, std::function<void()>) { return EAGAIN; });
  auto refused = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "fresh", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("无法启动 CSV 合并线程: ", 0), 0u) << refused.error();
  const std::vector<std::string> messages = shell_->channel_messages(1);
  // Read without waiting, as no worker exists and both messages were sent within the start call.
  // "state" had already gone out when the launch failed, so "terminal" has to follow it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(message_type(messages[0]), "state");
  const core::JsonValue failed = run_of(messages[1]);
  EXPECT_EQ(message_type(messages[1]), "terminal");
  EXPECT_EQ(failed.find("status")->as_string(), "failed");
  EXPECT_EQ(failed.find("error")->as_string(), refused.error());
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  EXPECT_EQ(current(), failed);

  struct Case {
    std::function<void()> thrower;
    std::string error;
  };
  // A standard exception supplies its own text, while a thrown int has none and gets a fixed
  // message. Both must be caught on the worker, as an exception leaving a thread ends the process.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw 7; }, "CSV 合并工作线程发生未知异常"},
  };
  // Channel 1 already holds the messages of the failed launch, so the cases use 2 and 3.
  ChannelId channel = 1;
  for (const Case& c : cases) {
    set_hooks([thrower = c.thrower](
                  const core::CsvMergeSpec&, const core::CsvMergeRunOptions&,
                  const std::atomic<bool>&,
                  const core::CsvMergeProgressFn&) -> core::Result<core::CsvMergeReport> {
      thrower();
      // Not reached, because each thrower throws; it gives the lambda a result to return.
      return core::ConverterError::cancelled();
    });
    auto started =
        call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "fresh", ++channel));
    ASSERT_TRUE(started.ok()) << started.error();
    const core::JsonValue ended = run_of(wait_for_terminal(channel).back());
    EXPECT_EQ(ended.find("status")->as_string(), "failed");
    EXPECT_EQ(ended.find("error")->as_string(), c.error);
    // The hook throws before any merge work, so there is no checkpoint to resume from. That also
    // lets the next case start fresh without discardSaved.
    EXPECT_FALSE(ended.find("resumable")->as_bool());
    EXPECT_TRUE(wait_for_no_claims());
  }
}

TEST_F(CsvMergeCommandsTest, ARunningMergeHoldsTheWindowAndTheShutdownStopsIt) {
  start_app();
  const std::string id = start_held(1);
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::CloseRequested),
            WindowEventResponse::KeepOpen);
  // The refused close sends one event to the page, whose payload is a JSON array of the running
  // ids.
  ASSERT_EQ(shell_->events().size(), 1u);
  EXPECT_EQ(shell_->events()[0].payload, "[\"" + id + "\"]");

  // The test sends no cancel of its own here, so the stop seen below comes from the shutdown, and
  // the run stays resumable like one cancelled by hand.
  ASSERT_TRUE(call(*dispatcher_, "shutdown_and_exit").ok());
  ASSERT_TRUE(shell_->wait_for_exit());
  const core::JsonValue stopped = run_of(wait_for_terminal(1).back());
  EXPECT_EQ(stopped.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(stopped.find("resumable")->as_bool());

  // The saved run could be resumed, so what refuses this start is the shutdown. The text names the
  // saved id, since a resume without runId takes that one.
  auto later = call(*dispatcher_, "start_csv_merge", tool_args(merge_spec(), "resume", 2));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "application is shutting down; CSV merge " + id + " was not started");
  EXPECT_TRUE(shell_->channel_messages(2).empty());
  EXPECT_EQ(current(), stopped);
}

}  // namespace
}  // namespace mirok::desktop
