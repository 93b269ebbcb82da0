// The runner every crash test starts its children with.
#include "child_process.h"

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_support.h"

namespace mirok::core::testing_support {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ChildEnvironmentLeavesOutTheShardSettingsAndAddsTheGivenOnes) {
  ScratchDir dir{"mirok-child"};
  // ctest sets the shard variables for the whole suite; they are put back as they were.
  const char* shard = ::getenv("GTEST_SHARD_INDEX");
  // The value is copied into a string because the pointer from getenv may no longer be good once
  // setenv changes the variable.
  const std::optional<std::string> saved = shard ? std::optional<std::string>(shard) : std::nullopt;
  ::setenv("GTEST_SHARD_INDEX", "3", 1);
  ::setenv("MIROK_CHILD_KEPT", "kept", 1);
  ChildProcess child({"/usr/bin/env"},
                     {.extra_env = {"MIROK_CHILD_ADDED=added"}, .stdout_path = dir / "out"});
  // The child was started by its constructor, so the parent's environment can be put back now. It
  // is done before the first ASSERT, which returns from the test on failure and would skip it.
  if (saved) {
    ::setenv("GTEST_SHARD_INDEX", saved->c_str(), 1);
  } else {
    ::unsetenv("GTEST_SHARD_INDEX");
  }
  ::unsetenv("MIROK_CHILD_KEPT");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait(60s));
  EXPECT_EQ(child.exit_code(), 0);
  const std::string env = child.stdout_text();
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("GTEST_")));
  EXPECT_THAT(env, ::testing::HasSubstr("MIROK_CHILD_KEPT=kept\n"));
  EXPECT_THAT(env, ::testing::HasSubstr("MIROK_CHILD_ADDED=added\n"));
}

TEST(ChildProcess, OneFileForBothStreamsKeepsTheirOrder) {
  ScratchDir dir{"mirok-child"};
  // The order holds only if both streams write through one shared file position; two separate ones
  // would overwrite each other from byte 0.
  ChildProcess child({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 4"},
                     {.stdout_path = dir / "log", .stderr_path = dir / "log"});
  ASSERT_TRUE(child.wait(60s));
  EXPECT_EQ(child.exit_code(), 4);
  EXPECT_EQ(child.term_signal(), 0);
  EXPECT_EQ(child.stdout_text(), "one\ntwo\nthree\n");
}

TEST(ChildProcess, AChildPastItsLimitIsKilled) {
  ChildProcess child({"/bin/sleep", "30"});
  EXPECT_FALSE(child.wait(20ms));
  // A killed child has no exit status, so -1 stands in for it and the signal is read separately.
  EXPECT_EQ(child.exit_code(), -1);
  EXPECT_EQ(child.term_signal(), SIGKILL);

  bool killed = false;
  ScratchDir dir{"mirok-child"};
  // exec keeps the shell's process id for sleep, so the kill reaches the sleeping process instead
  // of leaving it behind.
  const ChildRun run = run_child_until(
      "/bin/sh", {"-c", "echo ready >&2; exec sleep 30"}, dir / "err",
      [](const std::string& err) { return err == "ready\n"; }, killed);
  EXPECT_TRUE(killed);
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.stderr_text, "ready\n");
}

TEST(ChildProcess, AProgramThatCannotStartIsReportedSo) {
  ScratchDir dir{"mirok-child"};
  ChildProcess child({(dir / "missing").string()});
  EXPECT_FALSE(child.started());
  EXPECT_FALSE(child.wait(1s));
  const ChildRun run = run_child((dir / "missing").string(), {}, dir / "err", std::nullopt);
  EXPECT_EQ(run.exit_code, -1);
  // The exit code is -1 for a killed child too; this text tells the two apart.
  EXPECT_EQ(run.stderr_text, "spawn failed");
}

}  // namespace
}  // namespace mirok::core::testing_support
