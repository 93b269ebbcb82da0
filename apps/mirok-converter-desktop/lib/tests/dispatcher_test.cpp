/*
 * Checks how a command call travels through the dispatcher: name lookup, reading of arguments, the
 * run itself and the one answer handed to the callback. Tests that use the fixture's dispatcher
 * call start_app first; others build their own dispatcher on the fixture's shell with an empty
 * state registry, so that only the commands under test matter. The last part of the path,
 * shortening long texts and reading a start mode, is also tested directly without an app. Error
 * texts are compared whole, so a change of wording or of a reported column breaks these tests.
 */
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
using testing_support::channel_argument;
using testing_support::compact;
using testing_support::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DispatcherTest : public AppFixture {};

TEST_F(DispatcherTest, NamesMatchExactlyAndADeclinedNameIsNeverAnswered) {
  start_app();
  for (const char* name : {"App_info", "app_info ", "appInfo", "app_inf", ""}) {
    // Two signals are checked for a declined name: dispatch returns false, and the callback stays
    // uncalled. A caller can therefore pass the name on elsewhere without risking a second answer.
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
  // The comparison is on compact text, so member order counts as well as the values. The database
  // path is pasted in without JSON escaping, which holds only while the data directory has no
  // character that JSON would escape.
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
  // The reported column is that of the last character of the offending value. In {"jobId":7} the 7
  // stands at column 10; in {"jobId":null} the word null fills columns 10 to 13, so the text says
  // 13.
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
    // This must stop the test on a mismatch, because the next line picks the result or the error
    // by the same flag.
    ASSERT_EQ(answer.ok(), c.ok) << c.command << " " << c.answer;
    EXPECT_EQ(answer.ok() ? compact(*answer) : answer.error(), c.answer) << c.command;
  }
}

TEST_F(DispatcherTest, AStateThatIsNotRegisteredIsAnsweredWithItsName) {
  // The commands are registered but the registry is empty, so the name is found and the lookup of
  // the state is what fails. That failure has to come back as an ordinary error answer.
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
    // The bytes FF and FE never occur in valid UTF-8. The handler itself returns a successful
    // value, so the error expected below can only arise after it, when the result is turned into
    // an answer.
    out.add("paths", core::JsonValue::array()).push("/data/\xff\xfe");
    return out;
  });
  auto answer = call(dispatcher, "paths");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "path contains invalid UTF-8 characters");
}

// A NUL ends a path at every system call: "victim\0.json" would be written as "victim".
TEST_F(DispatcherTest, ATextHoldingANulIsRefusedBeforeAnyCommandUsesIt) {
  start_app();
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty, and the cases below would carry no NUL.
  const std::string nul("\0", 1);
  const fs::path victim = scratch_ / "victim";
  auto object = [](std::initializer_list<std::pair<const char*, core::JsonValue>> members) {
    core::JsonValue out = core::JsonValue::object();
    for (const auto& [key, value] : members) out.add(key, value);
    return out;
  };
  core::JsonValue downloaded =
      object({{"version", core::JsonValue("0.12.0")},
              {"path", core::JsonValue((scratch_ / "setup.exe").native() + nul + "junk")},
              {"fileName", core::JsonValue("setup.exe")},
              {"fileSize", core::JsonValue(1)},
              {"sha256", core::JsonValue(std::string(64, '0'))},
              {"downloadedAtMs", core::JsonValue(1)}});
  core::JsonValue create = create_request("nul-job");
  // Members are reached by position: the first argument, then its third member, which the expected
  // text names as request.profile. Reordering what create_request builds would put the NUL into
  // another member.
  create.as_object()[0].value.as_object()[2].value = core::JsonValue(profile_.native() + nul);
  core::JsonValue merge_spec =
      object({{"inputs", json("[]")},
              {"profile", core::JsonValue(profile_.native())},
              {"output", core::JsonValue((scratch_ / "merged.csv").native())}});
  // Position 0 is inputs, the first member listed above. The first path is plain and the second
  // holds the NUL, so the expected text must point at inputs[1].
  merge_spec.as_object()[0].value.push(input_.native());
  merge_spec.as_object()[0].value.push(input_.native() + nul + ".csv");
  struct Case {
    const char* command;
    core::JsonValue args;
    std::string answer;
  };
  // The NUL sits at a different depth in these cases: in a direct argument, in a member of an
  // object, in an element of a nested array, and as the whole text.
  const Case cases[] = {
      {"export_csv_profile",
       object({{"path", core::JsonValue(profile_.native())},
               {"destination", core::JsonValue(victim.native() + nul + ".json")}}),
       "invalid args `destination` for command `export_csv_profile`: `destination` contains a "
       "NUL character (U+0000)"},
      {"converter_install_update", object({{"downloaded", downloaded}}),
       "invalid args `downloaded` for command `converter_install_update`: `downloaded.path` "
       "contains a NUL character (U+0000)"},
      {"create_job", create,
       "invalid args `request` for command `create_job`: `request.profile` contains a NUL "
       "character (U+0000)"},
      {"start_csv_merge",
       object({{"spec", merge_spec},
               {"mode", core::JsonValue("fresh")},
               {"onEvent", channel_argument(4)}}),
       "invalid args `spec` for command `start_csv_merge`: `spec.inputs[1]` contains a NUL "
       "character (U+0000)"},
      {"read_json_report", object({{"path", core::JsonValue(nul)}}),
       "invalid args `path` for command `read_json_report`: `path` contains a NUL character "
       "(U+0000)"},
  };
  for (const Case& c : cases) {
    auto answer = call(*dispatcher_, c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), c.answer);
  }
  // A destination cut at its NUL would have created exactly this file. The empty job list below
  // shows likewise that the refused create_job stored nothing.
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(compact(*call(*dispatcher_, "list_jobs")), "[]");
}

TEST_F(DispatcherTest, AHugeValueComesBackCutInTheErrorText) {
  start_app();
  core::JsonValue args = core::JsonValue::object();
  // The error text keeps the first 192 and last 64 characters of the long value: HEAD plus 188 x,
  // the ellipsis, then 60 x plus TAIL.
  args.add("jobId", "HEAD" + std::string(10 * 1024 * 1024, 'x') + "TAIL");
  auto answer = call(*dispatcher_, "get_job", args);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "job not found: HEAD" + std::string(188, 'x') + "…" + std::string(60, 'x') + "TAIL");
}

TEST(ShortenLongValues, CutsLongValuesBetweenCharactersAndKeepsTheRest) {
  const std::string han = "数";  // three bytes
  std::string many_words;
  // Each word has five characters and a space, 6000 in all. No single word is long enough to be
  // cut, so only the limit on the whole text applies, leaving 3072 characters, the ellipsis and
  // the last 1024.
  for (int i = 0; i < 1000; ++i) many_words += "word" + std::to_string(i % 10) + " ";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string han_value;
  for (int i = 0; i < 300; ++i) han_value += han;
  std::string han_head, han_tail;
  for (int i = 0; i < 192; ++i) han_head += han;
  for (int i = 0; i < 64; ++i) han_tail += han;
  // Up to 256 characters a value stays whole; from 257 on it becomes 192, an ellipsis and 64. In
  // the Chinese case the text has no spaces and counts as one value of 304 characters: the head is
  // 3 leading characters plus 189 repeats, and the tail is 63 repeats plus the closing bracket,
  // hence the substr calls in steps of three bytes.
  const Case cases[] = {
      {"short text", "job not found: a b\tc\n", "job not found: a b\tc\n"},
      {"value of exactly 256", "id " + std::string(256, 'a') + " end",
       "id " + std::string(256, 'a') + " end"},
      {"value of 257", "id " + std::string(257, 'a') + " end",
       "id " + std::string(192, 'a') + "…" + std::string(64, 'a') + " end"},
      {"characters, not bytes", "路径（" + han_value + "）",
       "路径（" + std::string(han_head.substr(0, 189 * 3)) + "…" + han_tail.substr(3) + "）"},
      {"bytes that are not UTF-8 are counted one each", std::string(300, '\xff'),
       std::string(192, '\xff') + "…" + std::string(64, '\xff')},
      {"many short values cap the whole text", many_words,
       many_words.substr(0, 3072) + "…" + many_words.substr(many_words.size() - 1024)},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_long_values(c.text), c.expected) << c.name;
}

TEST_F(DispatcherTest, SerialCommandsAnswerOnceEachInCallOrder) {
  Dispatcher dispatcher(shell_, std::make_shared<StateRegistry>());
  std::atomic<int> running{0};
  bool overlapped = false;
  dispatcher.add_command("step", CommandRuns::Serial, [&](CommandCall& call) -> CommandAnswer {
    // The counter is zero on entry unless another step is still between this line and the
    // decrement, so a nonzero old value proves an overlap.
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
    // The callback runs on the dispatcher's side while the test thread also uses the vector, so
    // both take this lock.
    std::lock_guard lock(mutex);
    answers.push_back(answer.ok() ? compact(*answer) : answer.error());
  };
  for (int i = 0; i < 40; ++i) {
    core::JsonValue args = core::JsonValue::object();
    args.add("n", i);
    ASSERT_TRUE(dispatcher.dispatch("step", std::move(args), record));
    // The throwing command is queued straight after step 20, which places its answer at index 21
    // and shows that the steps behind it still run.
    if (i == 20) {
      ASSERT_TRUE(dispatcher.dispatch("throws", core::JsonValue::object(), record));
    }
  }
  // The last answer arrives before this one: the thread keeps the order.
  auto last = call(dispatcher, "step", json(R"({"n":99})"));
  ASSERT_TRUE(last.ok());
  std::lock_guard lock(mutex);
  // 40 steps and one throw make 41. The call with 99 has its own callback and is not recorded
  // here.
  ASSERT_EQ(answers.size(), 41u);
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(answers[i], std::to_string(i));
  EXPECT_EQ(answers[21], "command throws panicked: boom");
  // Steps after the throw sit one place later, so step 21 is found at index 22.
  for (int i = 21; i < 40; ++i) EXPECT_EQ(answers[i + 1], std::to_string(i));
  EXPECT_FALSE(overlapped);
}

TEST_F(DispatcherTest, ATaskReadsItsOwnArgumentsAndAnswersTheirError) {
  start_app();
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  int answers = 0;
  std::promise<std::string> text;
  // The name matches, so dispatch returns true even though the mode is wrong; the argument error
  // arrives through the callback. No job called "any" was created, yet the answer is about the
  // mode, so arguments are read before the job is looked up.
  ASSERT_TRUE(
      dispatcher_->dispatch("start_job", start_args("any", "Fresh", 3), [&](CommandAnswer answer) {
        // Both variables are written before set_value and read after the future is ready, which is
        // what makes the plain, unlocked access from two threads correct.
        answered_on = std::this_thread::get_id();
        ++answers;
        text.set_value(answer.ok() ? "ok" : answer.error());
      }));
  auto future = text.get_future();
  // The time limit turns a lost answer into a failed test instead of a hang.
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
  // Read directly, the error still carries its line and column; the start_job answer for the same
  // word in the test above has none.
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
