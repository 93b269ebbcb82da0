// mirok-command runs as its own process here, as developers and page tests use it.
#include <gtest/gtest.h>

#include <sstream>

#include "app_test_support.h"
#include "child_process.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::AppFixture;
using testing_support::compact;
using testing_support::json;
using testing_support::message_type;
using namespace std::chrono_literals;

// The exit code stays -1 when the tool could not be started, so it cannot be mistaken for the 0, 1
// or 2 that the tests expect.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The newline is dropped and a final one adds no empty entry: "a\nb\n" gives two lines, and empty
// text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MirokCommandTest : public AppFixture {
 protected:
  // Runs the tool with `args` (bounded: killed after a minute).
  ToolRun run_tool(std::vector<std::string> args) {
    // The tool's path goes in front as the program to run, so callers pass only its arguments.
    args.insert(args.begin(), MIROK_COMMAND_PATH);
    core::testing_support::ChildProcess child(
        std::move(args),
        {.stdout_path = scratch_ / "tool.out", .stderr_path = scratch_ / "tool.err"});
    ToolRun run;
    if (!child.started()) {
      // ADD_FAILURE rather than a fatal assertion, because those can only be used in functions
      // that return void.
      ADD_FAILURE() << "cannot start " << MIROK_COMMAND_PATH;
      return run;
    }
    if (!child.wait(60s)) ADD_FAILURE() << "mirok-command did not end";
    run.exit_code = child.exit_code();
    run.out = child.stdout_text();
    run.err = child.stderr_text();
    return run;
  }
  // Each call is a new process on the fixture's data directory, so what one command stores there
  // can be found by the next.
  ToolRun run_command(const std::string& name, const std::string& args = "{}") {
    return run_tool({"--data-dir", data_dir_.native(), name, args});
  }
};

TEST_F(MirokCommandTest, AnswersOneLineAndExitsByOutcome) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // empty: nothing on standard output
  };
  const std::string dir = data_dir_.native();
  // Exit code 0 goes with an answer, 1 with a command's error as a JSON string on standard output,
  // and 2 with a wrong call, which prints only the usage on standard error. The wrong calls are a
  // missing command, a missing directory, broken JSON and a surplus argument. The first row also
  // shows that the command's arguments may be left out.
  const Case cases[] = {
      {{"--data-dir", dir, "startup_recovery"}, 0, "{\"interruptedJobs\":0,\"candidates\":[]}\n"},
      {{"--data-dir", dir, "get_job", "{}"}, 1, "\"command get_job missing required key jobId\"\n"},
      {{"--data-dir", dir, "get_job", R"({"jobId":"x"})"}, 1, "\"job not found: x\"\n"},
      {{"--data-dir", dir, "no_such_command"}, 1, "\"command no_such_command not found\"\n"},
      {{"--data-dir", dir}, 2, ""},
      {{"--data-dir"}, 2, ""},
      {{"--data-dir", dir, "get_job", "{\"jobId\":"}, 2, ""},
      {{"--data-dir", dir, "app_info", "{}", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back() << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.args.back();
    if (c.exit_code == 2) {
      EXPECT_NE(run.err.find("usage: mirok-command"), std::string::npos);
    }
  }
}

TEST_F(MirokCommandTest, ATaskRunsToItsTerminalMessageWithEventsOnStandardError) {
  ToolRun created = run_command("create_job", compact(create_request("tool-1")));
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  ToolRun started = run_command("start_job", R"({"jobId":"tool-1","mode":"fresh"})");
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  // Standard output holds the record as it was at the start, hence "running", although the process
  // stays until the terminal message has been written.
  EXPECT_EQ(json(started.out).find("status")->as_string(), "running");

  std::vector<std::string> channel_types;
  std::size_t events = 0;
  // Every line must be JSON of one of two shapes: a channel message with its channel number, or a
  // global event with its name.
  for (const std::string& line : lines_of(started.err)) {
    core::JsonValue value = json(line);
    if (const core::JsonValue* message = value.find("message")) {
      EXPECT_EQ(value.find("channel")->as_uint(), 1u);
      channel_types.push_back(message->find("type")->as_string());
    } else {
      ASSERT_NE(value.find("event"), nullptr) << line;
      EXPECT_EQ(value.find("event")->as_string(), "mirok-converter-job-notification");
      ++events;
    }
  }
  ASSERT_GE(channel_types.size(), 2u);
  EXPECT_EQ(channel_types.front(), "state");
  EXPECT_EQ(channel_types.back(), "terminal");
  // Each notification goes out on both roads, so the counts must agree.
  EXPECT_EQ(events, channel_types.size());

  ToolRun job = run_command("get_job", R"({"jobId":"tool-1"})");
  ASSERT_EQ(job.exit_code, 0);
  // A separate process reads the final status, which shows that it was stored and not just
  // announced.
  EXPECT_EQ(json(job.out).find("status")->as_string(), "succeeded");
}

TEST_F(MirokCommandTest, ASecondInstanceSaysSoAndTouchesNothing) {
  SingleInstanceLock::Outcome outcome{};
  // The test process itself plays the first instance; the lock has to stay held while the tool
  // runs.
  auto held = SingleInstanceLock::acquire(data_dir_, outcome);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(outcome, SingleInstanceLock::Outcome::Acquired);

  ToolRun run = run_command("app_info");
  EXPECT_EQ(run.exit_code, 1);
  // Unlike a failed command, this refusal leaves standard output empty and explains itself on
  // standard error.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "another 弥罗数据转换 process is already using " + data_dir_.native() + "\n");
  // Only the lock file may be there: the second instance must stop before it creates a store or
  // anything else.
  EXPECT_EQ(core::testing_support::names_in(data_dir_), std::vector<std::string>{"instance.lock"});
}

TEST_F(MirokCommandTest, ShutdownAnswersNullAndExitsCleanly) {
  ToolRun run = run_command("shutdown_and_exit");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
}

}  // namespace
}  // namespace mirok::desktop
