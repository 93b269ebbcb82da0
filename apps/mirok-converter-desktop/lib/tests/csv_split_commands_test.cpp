// The split commands through the dispatcher, as the pages call them.
#include "csv_split/csv_split_commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "csv_split_app_support.h"
#include "mirok/desktop/close_guard.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using testing_support::message_type;
using namespace std::chrono_literals;

using SplitRunFn = decltype(CsvSplitWorkerHooks::run);

// A cancelled run leaves the split's own checkpoint behind.
SplitRunFn split_waiting_for_cancel() {
  // The wrapped function is the real core split, not a stub, so the tests below can go on from
  // what a cancelled run wrote: resume it, look for its work directory, discard it.
  return testing_support::hold_until_cancelled<CsvSplitWorkerHooks>(&core::run_csv_split);
}

using CsvSplitCommandsTest = testing_support::SplitAppFixture;

TEST_F(CsvSplitCommandsTest, PreviewPlansWithoutClaimingOrSavingAndRefusesExistingOutputs) {
  start_app();
  // A preview takes neither a start mode nor a channel; the spec is its only argument.
  auto preview = call(*dispatcher_, "preview_csv_split", tool_args(split_spec()));
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->find("profileId")->as_string(), "ticks");
  // 1500 hourly ticks from 15 January 2024 give 17 days or 408 ticks in January, 29 days or 696 in
  // February, and the remaining 396 in March, hence three outputs in month order.
  const auto& outputs = preview->find("outputs")->as_array();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].find("partitionKey")->as_string(), "2024-01");
  EXPECT_EQ(outputs[2].find("partitionKey")->as_string(), "2024-03");

  // The path is taken from the plan just answered, so the file is put exactly where the February
  // partition would go. As split_spec leaves overwrite false, one existing output is enough to
  // refuse the whole plan.
  const fs::path existing = outputs[1].find("path")->as_string();
  job_fixtures::write_file(existing, "keep me");
  auto refused = call(*dispatcher_, "preview_csv_split", tool_args(split_spec()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "output already exists: " + existing.string());
  EXPECT_EQ(job_fixtures::read_file(existing), "keep me");
  // A saved state of null means no run is recorded. It holds after both the accepted and the
  // refused preview, and so does the empty claim list.
  EXPECT_EQ(state_file_text(), "null\n");
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());

  // This is the spec's own `mode`, the way of partitioning. The start further down lacks the other
  // `mode`, the command argument that takes fresh, resume or restart.
  auto no_mode = call(*dispatcher_, "preview_csv_split",
                      json(R"({"spec":{"input":"/i","profile":"/p","outputDir":"/o"}})"));
  ASSERT_FALSE(no_mode.ok());
  EXPECT_EQ(no_mode.error().rfind(
                "invalid args `spec` for command `preview_csv_split`: missing field `mode`", 0),
            0u)
      << no_mode.error();
  // A start must say which start it means.
  auto no_start_mode = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), {}, 3));
  ASSERT_FALSE(no_start_mode.ok());
  EXPECT_EQ(no_start_mode.error(), "command start_csv_split missing required key mode");
  // The refusal comes before a run exists, so the channel gets no state message and the saved
  // state stays null.
  EXPECT_TRUE(shell_->channel_messages(3).empty());
  EXPECT_EQ(state_file_text(), "null\n");
}

TEST_F(CsvSplitCommandsTest, AFreshRunReportsStateProgressAndTerminalThenFreesItsPaths) {
  start_app();
  auto started = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 7));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->find("id")->as_string();
  // The pattern is a random version 4 UUID behind the csv-split prefix: the third group begins
  // with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id,
      std::regex("csv-split-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(started->find("status")->as_string(), "running");
  EXPECT_TRUE(started->find("finishedUnixMillis")->is_null());

  const std::vector<std::string> messages = wait_for_terminal(7);
  // Three is the least that proves the sequence: state first, at least one progress message,
  // terminal last. The number of progress messages is left open.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(message_type(messages.front()), "state");
  // The page can rely on either source, since the command's answer and the first channel message
  // carry the same record.
  EXPECT_EQ(compact(run_of(messages.front())), compact(*started));
  // Looks only at the messages between the first and the last. Another state or an early terminal
  // message there would fail, as would progress carrying another run's id.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(message_type(messages[i]), "progress") << messages[i];
    EXPECT_EQ(json(messages[i]).find("runId")->as_string(), id);
  }
  const core::JsonValue finished = run_of(messages.back());
  EXPECT_EQ(finished.find("status")->as_string(), "succeeded");
  EXPECT_FALSE(finished.find("resumable")->as_bool());
  const auto& outputs = finished.find("report")->find("outputs")->as_array();
  ASSERT_EQ(outputs.size(), 3u);
  for (const auto& output : outputs) {
    EXPECT_TRUE(fs::is_regular_file(output.find("path")->as_string()));
  }

  // The terminal message, the current-run query and the state file must hold the same record, so a
  // page that missed the message can still read the outcome.
  EXPECT_EQ(compact(current()), compact(finished));
  auto on_disk = json(state_file_text());
  EXPECT_EQ(compact(on_disk), compact(finished));
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  EXPECT_TRUE(shell_->wait_for_channel_end(7));

  // The finished record stays until it is cleared.
  auto again =
      call(*dispatcher_, "start_csv_split", tool_args(split_spec("other-out"), "fresh", 8));
  // The second request names another output directory, so neither existing files nor a path
  // conflict can explain the refusal: the saved record alone blocks a fresh start.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kSplitDiscardFirstText);
  EXPECT_TRUE(shell_->channel_messages(8).empty());
}

TEST_F(CsvSplitCommandsTest, CancelResumeRestartAndDiscardFollowTheStartRules) {
  start_app();
  set_hooks(split_waiting_for_cancel());
  auto started = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 1));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->find("id")->as_string();
  // Kept for comparison: a resume must answer this same start time, while a restart may take a
  // later one.
  const std::int64_t first_start = started->find("startedUnixMillis")->as_int();
  // The work directory is named after the run id, so a run that keeps its id finds it again.
  const fs::path work_dir = scratch_ / "split-out" / ".mirok-split" / id;

  auto resumed_while_running =
      call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 2));
  EXPECT_EQ(resumed_while_running.error(), kSplitStillRunningText);
  auto discard_running = call(*dispatcher_, "discard_csv_split", run_args(id));
  EXPECT_EQ(discard_running.error(), kSplitDiscardRunningText);
  // Cancelling goes by run id: an id that is not the running one is refused and the running split
  // is left alone.
  auto cancel_other = call(*dispatcher_, "cancel_csv_split", run_args("csv-split-other"));
  EXPECT_EQ(cancel_other.error(), "CSV 拆分任务未在运行: csv-split-other");

  auto cancelled = call(*dispatcher_, "cancel_csv_split", run_args(id));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  // The cancel command answers null without the outcome. The stopped record has to be taken from
  // the terminal message, so the test waits for that first.
  const core::JsonValue stopped = run_of(wait_for_terminal(1).back());
  EXPECT_EQ(stopped.find("status")->as_string(), "cancelled");
  // A requested stop is not a failure: error stays null, and the checkpoint makes the run
  // resumable.
  EXPECT_TRUE(stopped.find("error")->is_null());
  EXPECT_TRUE(stopped.find("resumable")->as_bool());
  EXPECT_TRUE(fs::is_directory(work_dir));
  EXPECT_EQ(call(*dispatcher_, "cancel_csv_split", run_args(id)).error(),
            "CSV 拆分任务未在运行: " + id);

  // Another request, another id, or nothing saved: no resume.
  core::JsonValue hashed = split_spec("split-out", true);
  // Only hashOutputs differs from the saved request. That is enough for a mismatch, because
  // resuming means continuing the same request.
  EXPECT_EQ(call(*dispatcher_, "start_csv_split", tool_args(hashed, "resume", 2)).error(),
            kSplitMismatchText);
  EXPECT_EQ(
      call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "restart", 2, "csv-split-x"))
          .error(),
      kSplitMismatchText);
  // Three starts were tried on channel 2, one during the run and two after it. None of them may
  // have sent a message.
  EXPECT_TRUE(shell_->channel_messages(2).empty());

  // Resume without a run id takes the saved one, its start time and its progress.
  set_hooks({});
  auto resumed = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 3));
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->find("id")->as_string(), id);
  EXPECT_EQ(resumed->find("startedUnixMillis")->as_int(), first_start);
  // The answer already shows the counters at which the cancelled run stopped, so a page does not
  // fall back to zero while the split picks up again.
  EXPECT_EQ(compact(*resumed->find("progress")), compact(*stopped.find("progress")));
  const core::JsonValue done = run_of(wait_for_terminal(3).back());
  EXPECT_EQ(done.find("status")->as_string(), "succeeded");
  EXPECT_TRUE(done.find("report")->find("resumed")->as_bool());

  // A restart starts over with zero counters, and is discarded only once it has stopped.
  set_hooks(split_waiting_for_cancel());
  // Changes one member in place so the other ten keys stay as saved. The restart is refused on the
  // request itself, although it names no run id.
  core::JsonValue overwrite = split_spec();
  for (auto& member : overwrite.as_object()) {
    if (member.key == "overwrite") member.value = true;
  }
  EXPECT_EQ(call(*dispatcher_, "start_csv_split", tool_args(overwrite, "restart", 4)).error(),
            kSplitMismatchText);
  auto restarted = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "restart", 4, id));
  // The published outputs of the resumed run are in the way of a restart without overwrite.
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().rfind("output already exists: ", 0), 0u) << restarted.error();
  // A refused restart must give back any claim on its paths; otherwise the next try, below, would
  // meet its own leftovers.
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  // With the published partitions gone the same restart goes through, which shows that they alone
  // stood in its way.
  fs::remove_all(scratch_ / "split-out");
  restarted = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "restart", 4, id));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(restarted->find("progress")->find("recordsRead")->as_uint(), 0u);
  // Not strictly greater, since the clock may not have moved between the two starts.
  EXPECT_GE(restarted->find("startedUnixMillis")->as_int(), first_start);
  ASSERT_TRUE(call(*dispatcher_, "cancel_csv_split", run_args(id)).ok());
  // Cancelling only asks the run to stop, and a running split cannot be discarded, so the terminal
  // message has to arrive before the discard.
  wait_for_terminal(4);
  ASSERT_TRUE(fs::is_directory(work_dir));

  // Tried while a discardable run is saved, so the refusal can only come from the id.
  EXPECT_EQ(call(*dispatcher_, "discard_csv_split", run_args("csv-split-x")).error(),
            "CSV 拆分任务不匹配: csv-split-x");
  auto discarded = call(*dispatcher_, "discard_csv_split", run_args(id));
  ASSERT_TRUE(discarded.ok()) << discarded.error();
  // Discarding removes both halves of a run, its work directory and its saved record. The next two
  // calls show the result: there is nothing left to discard or to resume.
  EXPECT_FALSE(fs::exists(work_dir));
  EXPECT_EQ(state_file_text(), "null\n");
  EXPECT_TRUE(current().is_null());
  EXPECT_EQ(call(*dispatcher_, "discard_csv_split", run_args(id)).error(),
            kSplitNothingToDiscardText);
  EXPECT_EQ(call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 5)).error(),
            kSplitNothingToResumeText);

  set_hooks({});
  auto fresh = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 6));
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // Resume and restart kept the id; a fresh start after a discard makes a new one.
  EXPECT_NE(fresh->find("id")->as_string(), id);
  wait_for_terminal(6);
}

TEST_F(CsvSplitCommandsTest, OutcomesOfTheSplitBecomeTheRunsStatusAndError) {
  struct Case {
    const char* name;
    SplitRunFn run;
    std::string status;
    std::string error;  // empty: null
  };
  // Each function replaces the split itself, so no real work is done. An argument error gains its
  // "invalid argument: " prefix, a std::exception gives its what() text, and a thrown int, which
  // has no text, gives the fixed text.
  const Case cases[] = {
      {"argument error",
       [](auto&, auto&, auto&, auto&) -> core::Result<core::CsvSplitReport> {
         return core::ConverterError::argument("bad range");
       },
       "failed", "invalid argument: bad range"},
      {"exception with text",
       [](auto&, auto&, auto&, auto&) -> core::Result<core::CsvSplitReport> {
         throw std::runtime_error("kaput");
       },
       "failed", "kaput"},
      {"exception without text",
       [](auto&, auto&, auto&, auto&) -> core::Result<core::CsvSplitReport> { throw 42; }, "failed",
       std::string(kSplitWorkerUnknownPanicText)},
  };
  start_app();
  // Gives the cases channels 10, 11 and 12, so waiting on one cannot pick up the terminal message
  // of another. 98 and 99 are kept for the extra starts of the first case.
  ChannelId channel = 10;
  for (const Case& c : cases) {
    set_hooks(c.run);
    ASSERT_TRUE(
        call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", channel)).ok());
    const core::JsonValue run = run_of(wait_for_terminal(channel).back());
    EXPECT_EQ(run.find("status")->as_string(), c.status) << c.name;
    EXPECT_EQ(run.find("error")->as_string(), c.error) << c.name;
    // These functions end before writing a checkpoint, so the failed run has nothing to resume
    // from.
    EXPECT_FALSE(run.find("resumable")->as_bool()) << c.name;
    EXPECT_TRUE(state_->resource_claims.held_keys().empty()) << c.name;
    const std::string id = run.find("id")->as_string();
    // Done once, in the first case, on channel 10. The refused resume uses 99 and the accepted
    // restart 98.
    if (c.status == "failed" && channel == 10) {
      // Without a checkpoint only a restart is offered.
      EXPECT_EQ(
          call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "resume", 99)).error(),
          kSplitNoCheckpointText);
      set_hooks(c.run);
      ASSERT_TRUE(
          call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "restart", 98)).ok());
      wait_for_terminal(98);
    }
    // The id was read before the restart, which was sent without one. That the discard still
    // accepts it shows the restart kept the saved id. The discard also clears the way for the next
    // case's fresh start, which a saved record would block.
    ASSERT_TRUE(call(*dispatcher_, "discard_csv_split", run_args(id)).ok());
    ++channel;
  }
}

// A run that told the pages it started also tells them it ended, when its thread cannot
// be started.
TEST_F(CsvSplitCommandsTest, AThreadThatCannotStartEndsTheRunWithATerminalMessage) {
  start_app();
  CsvSplitWorkerHooks hooks;
  // Answers the error number without ever calling the function it is given, as when the system
  // refuses a new thread.
  hooks.spawn = [](std::string, std::size_t, std::function<void()>) { return EAGAIN; };
  state_->csv_split_runtime->set_hooks(std::move(hooks));
  auto started = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 3));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "无法启动 CSV 拆分线程: " + core::platform::os_error_text(EAGAIN));
  const auto messages = shell_->channel_messages(3);
  // Exactly two messages: the state message went out before the thread was asked for, so the
  // failure has to close it with a terminal one, and no progress can lie between them.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(message_type(messages[0]), "state");
  EXPECT_EQ(message_type(messages[1]), "terminal");
  const core::JsonValue run = run_of(messages[1]);
  EXPECT_EQ(run.find("status")->as_string(), "failed");
  // The command's error and the saved run's error are the same text, so the caller and a page
  // reading the record later learn the same reason.
  EXPECT_EQ(run.find("error")->as_string(), started.error());
  EXPECT_FALSE(run.find("resumable")->as_bool());
  EXPECT_EQ(compact(current()), compact(run));
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
}

TEST_F(CsvSplitCommandsTest, ARunningSplitHoldsTheWindowAndTheShutdownStopsItAtACheckpoint) {
  start_app();
  // The split waits to be cancelled, so it is sure to be running when the window is asked to
  // close.
  set_hooks(split_waiting_for_cancel());
  auto started = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 1));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->find("id")->as_string();
  EXPECT_EQ(on_window_event(*state_, *shell_, WindowEvent::CloseRequested),
            WindowEventResponse::KeepOpen);
  ASSERT_EQ(shell_->events().size(), 1u);
  // The payload is a JSON array of run ids, here with the split as its single element.
  EXPECT_EQ(shell_->events()[0].payload, "[\"" + id + "\"]");

  ASSERT_TRUE(call(*dispatcher_, "shutdown_and_exit").ok());
  // Nothing here calls cancel_csv_split: the shutdown itself stops the split, which ends like a
  // cancelled run with its checkpoint kept.
  const core::JsonValue stopped = run_of(wait_for_terminal(1).back());
  EXPECT_EQ(stopped.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(stopped.find("resumable")->as_bool());
  ASSERT_TRUE(shell_->wait_for_exit());

  // Discarding still works during the shutdown. It is needed here so that a saved run cannot be
  // the reason for refusing the late start.
  ASSERT_TRUE(call(*dispatcher_, "discard_csv_split", run_args(id)).ok());
  auto late = call(*dispatcher_, "start_csv_split", tool_args(split_spec(), "fresh", 2));
  ASSERT_FALSE(late.ok());
  // The refused start already had an id of its own, which is random, so only the text before it is
  // compared.
  EXPECT_EQ(late.error().rfind("application is shutting down; CSV split csv-split-", 0), 0u)
      << late.error();
  EXPECT_TRUE(shell_->channel_messages(2).empty());
  EXPECT_TRUE(current().is_null());
  EXPECT_EQ(state_file_text(), "null\n");
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
}

TEST_F(CsvSplitCommandsTest, PathsOfARunningConversionRefuseTheSplitBeforeAnythingIsSaved) {
  // The conversion is held running, so its claim on its input is still in force when the split is
  // tried.
  start_app(testing_support::blocking_runs());
  // The conversion reads the file the split would write as its January partition.
  const fs::path january = scratch_ / "split-out" / "EURUSD_2024-01.csv";
  job_fixtures::write_file(january, job_fixtures::read_file(input_));
  core::JsonValue request = create_request("long-1");
  // The request object sits inside the first member of the arguments; only its input is pointed at
  // the January file.
  for (auto& member : request.as_object().front().value.as_object()) {
    if (member.key == "input") member.value = january.native();
  }
  ASSERT_TRUE(call(*dispatcher_, "create_job", request).ok());
  ASSERT_TRUE(call(*dispatcher_, "start_job", start_args("long-1", "fresh", 1)).ok());

  core::JsonValue spec = split_spec();
  // Without overwrite the existing January file could itself refuse the split. Allowing it leaves
  // the conflict with the conversion as the reason.
  for (auto& member : spec.as_object()) {
    if (member.key == "overwrite") member.value = true;
  }
  auto refused = call(*dispatcher_, "start_csv_split", tool_args(spec, "fresh", 2));
  ASSERT_FALSE(refused.ok());
  std::string lower = january.string();
  // The message shows the path in lower case, so the expected text is lowered too. The cast to
  // unsigned char is needed because tolower is undefined for negative values, which bytes outside
  // ASCII can have.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The id is random, so a pattern is needed: 32 hex digits and 4 hyphens make the 36 characters.
  // The path is escaped before it joins the pattern, as in eurusd_2024-01\.csv, so its dots match
  // only dots.
  EXPECT_TRUE(std::regex_match(
      refused.error(),
      std::regex("任务资源冲突：CSV 拆分任务 csv-split-[0-9a-f-]{36} "
                 "与正在运行的 转换任务 long-1 使用了同一个输入或输出路径（" +
                 std::regex_replace(lower, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "）")))
      << refused.error();
  EXPECT_TRUE(shell_->channel_messages(2).empty());
  EXPECT_TRUE(current().is_null());
  EXPECT_EQ(state_file_text(), "null\n");
  // Just the conversion's own claim is left: the refused split neither kept a claim nor released
  // one it did not hold.
  EXPECT_EQ(state_->resource_claims.held_keys(), std::vector<std::string>{"转换任务 long-1"});
}

}  // namespace
}  // namespace mirok::desktop
