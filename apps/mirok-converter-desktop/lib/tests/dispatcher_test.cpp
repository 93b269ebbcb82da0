#include "mirok/desktop/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app_test_support.h"

namespace mirok::desktop {
namespace {

using testing_support::AppFixture;
using testing_support::call;
using testing_support::compact;
using testing_support::json;
using namespace std::chrono_literals;

class DispatcherTest : public AppFixture {};

TEST_F(DispatcherTest, NamesMatchExactlyAndADeclinedNameIsNeverAnswered) {
  start_app();
  for (const char* name : {"App_info", "app_info ", "appInfo", "app_inf", ""}) {
    bool answered = false;
    EXPECT_FALSE(dispatcher_->dispatch(name, core::JsonValue::object(), [&](CommandAnswer) {
      answered = true;
    })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(dispatcher_->runs("start_job"), CommandRuns::Task);
  EXPECT_EQ(dispatcher_->runs("get_job"), CommandRuns::Serial);
  auto info = call(*dispatcher_, "app_info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(compact(*info), R"({"name":"弥罗数据转换","version":"0.11.9","databasePath":")" +
                                (data_dir_ / "jobs.sqlite3").native() +
                                R"(","maxConcurrency":2,"updateServiceAvailable":false})");
}

TEST_F(DispatcherTest, ArgumentsAreReadByKeyWithTheDispatcherTexts) {
  start_app();
  struct Case {
    const char* command;
    CommandArguments args;
    const char* answer;  // the error text, or the result as compact JSON
    bool ok;
  };
  const Case cases[] = {
      {"get_job", json("{}"), "command get_job missing required key jobId", false},
      {"get_job", json(R"({"jobId":7})"),
       "invalid args `jobId` for command `get_job`: invalid type: integer `7`, expected a string "
       "at line 1 column 10",
       false},
      {"get_job", json(R"({"jobId":null})"),
       "invalid args `jobId` for command `get_job`: invalid type: null, expected a string at line "
       "1 column 13",
       false},
      {"get_job", json(R"(["x"])"), "command get_job missing required key jobId", false},
      {"get_job", RawPayload{"x"},
       "command get_job expected argument jobId in a JSON object, but the call carried a byte "
       "payload",
       false},
      {"get_job", json(R"({"jobId":"nope"})"), "job not found: nope", false},
      {"list_jobs", json(R"({"limit":-1})"),
       "invalid args `limit` for command `list_jobs`: invalid value: integer `-1`, expected u32 at "
       "line 1 column 11",
       false},
      {"list_jobs", json(R"({"limit":2.5})"),
       "invalid args `limit` for command `list_jobs`: invalid type: floating point `2.5`, expected "
       "u32 at line 1 column 12",
       false},
      // Absent optional arguments, null, or no object at all: the defaults.
      {"list_jobs", json("{}"), "[]", true},
      {"list_jobs", json(R"({"limit":null,"offset":3})"), "[]", true},
      {"list_jobs", json("[]"), "[]", true},
      {"active_job_ids", json(R"({"unknown":1})"), "[]", true},
      {"startup_recovery", json("{}"), R"({"interruptedJobs":0,"candidates":[]})", true},
  };
  for (const Case& c : cases) {
    auto answer = call(*dispatcher_, c.command, c.args);
    ASSERT_EQ(answer.ok(), c.ok) << c.command << " " << c.answer;
    EXPECT_EQ(answer.ok() ? compact(*answer) : answer.error(), c.answer) << c.command;
  }
}

TEST_F(DispatcherTest, AStateThatIsNotRegisteredIsAnsweredWithItsName) {
  Dispatcher dispatcher(shell_, std::make_shared<StateRegistry>());
  register_app_commands(dispatcher);
  auto answer = call(dispatcher, "active_job_ids");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "state AppState is not registered for command active_job_ids");
}

TEST_F(DispatcherTest, AResultHoldingANonUtf8PathAnswersTheWriterText) {
  Dispatcher dispatcher(shell_, std::make_shared<StateRegistry>());
  dispatcher.add_command("paths", CommandRuns::Serial, [](CommandCall&) -> CommandAnswer {
    core::JsonValue out = core::JsonValue::object();
    out.add("paths", core::JsonValue::array()).push("/data/\xff\xfe");
    return out;
  });
  auto answer = call(dispatcher, "paths");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "path contains invalid UTF-8 characters");
}

TEST_F(DispatcherTest, SerialCommandsAnswerOnceEachInCallOrder) {
  Dispatcher dispatcher(shell_, std::make_shared<StateRegistry>());
  std::atomic<int> running{0};
  bool overlapped = false;
  dispatcher.add_command("step", CommandRuns::Serial, [&](CommandCall& call) -> CommandAnswer {
    overlapped = overlapped || running.fetch_add(1) != 0;
    MIROK_ARG(auto n, call.count("n"));
    running.fetch_sub(1);
    return core::JsonValue(n);
  });
  dispatcher.add_command("throws", CommandRuns::Serial,
                         [](CommandCall&) -> CommandAnswer { throw std::runtime_error("boom"); });
  std::mutex mutex;
  std::vector<std::string> answers;
  auto record = [&](CommandAnswer answer) {
    std::lock_guard lock(mutex);
    answers.push_back(answer.ok() ? compact(*answer) : answer.error());
  };
  for (int i = 0; i < 40; ++i) {
    core::JsonValue args = core::JsonValue::object();
    args.add("n", i);
    ASSERT_TRUE(dispatcher.dispatch("step", std::move(args), record));
    if (i == 20) {
      ASSERT_TRUE(dispatcher.dispatch("throws", core::JsonValue::object(), record));
    }
  }
  // The last answer arrives before this one: the thread keeps the order.
  auto last = call(dispatcher, "step", json(R"({"n":99})"));
  ASSERT_TRUE(last.ok());
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 41u);
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(answers[i], std::to_string(i));
  EXPECT_EQ(answers[21], "command throws panicked: boom");
  for (int i = 21; i < 40; ++i) EXPECT_EQ(answers[i + 1], std::to_string(i));
  EXPECT_FALSE(overlapped);
}

TEST_F(DispatcherTest, ATaskReadsItsOwnArgumentsAndAnswersTheirError) {
  start_app();
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  int answers = 0;
  std::promise<std::string> text;
  ASSERT_TRUE(
      dispatcher_->dispatch("start_job", start_args("any", "Fresh", 3), [&](CommandAnswer answer) {
        answered_on = std::this_thread::get_id();
        ++answers;
        text.set_value(answer.ok() ? "ok" : answer.error());
      }));
  auto future = text.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(),
            "invalid args `mode` for command `start_job`: unknown variant `Fresh`, expected one of "
            "`fresh`, `resume`, `restart`");
  EXPECT_NE(answered_on, caller);
  EXPECT_EQ(answers, 1);
  // The channel was never read, so it never ends either: nothing was sent on it.
  EXPECT_TRUE(shell_->channel_messages(3).empty());
}

TEST(StartModeArgument, ExactWordsOrTheirUnitObjectFormOnly) {
  struct Case {
    const char* json;
    const char* expected;  // the mode word, or the reader's error
  };
  const Case cases[] = {
      {R"("fresh")", "fresh"},
      {R"("restart")", "restart"},
      {R"({"resume":null})", "resume"},
      {R"("Fresh")",
       "unknown variant `Fresh`, expected one of `fresh`, `resume`, `restart` at line 1 column 7"},
      {R"({"resume":1})", "invalid type: integer `1`, expected unit variant at line 1 column 11"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {"3", "invalid type: integer `3`, expected variant identifier at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto mode = start_mode_from_value(json(c.json));
    EXPECT_EQ(mode.ok() ? std::string(start_mode_word(*mode)) : mode.error().message(), c.expected)
        << c.json;
  }
}

}  // namespace
}  // namespace mirok::desktop
