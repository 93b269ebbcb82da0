// The mirok-convert driver as a user runs it: what it reads from the command line and
// what it makes of output streams that refuse its lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::run_child;
using testing_support::ScratchDir;

TEST(ConvertDriver, ReadsOnlyARegularRequestFileWithinTheSizeLimit) {
  ScratchDir dir{"mirok-driver"};
  const fs::path fifo = dir.path() / "request.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir.write("large.json", "");
  fs::resize_file(large, 16777217);  // sparse: nothing written
  const struct {
    fs::path request;
    std::string message;
  } cases[] = {
      // A FIFO would block the read for ever, /dev/zero fill memory.
      {fifo, "I/O error at " + fifo.string() + ": not a regular file\n"},
      {"/dev/zero", "I/O error at /dev/zero: not a regular file\n"},
      {large, "I/O error at " + large.string() + ": file is larger than 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Bounded: a driver that blocks is killed and shows as exit code -1.
    const auto attempt = run_child(MIROK_CONVERT_BINARY, {c.request.string()},
                                   dir.path() / "stderr.txt", std::chrono::seconds(20));
    EXPECT_EQ(attempt.exit_code, 1);
    EXPECT_EQ(attempt.stderr_text, c.message);
  }
}

// A request over `ticks` one-second ticks into `out`, with a progress report every 20.
fs::path write_request(ScratchDir& dir, const std::string& name, const fs::path& out, int ticks) {
  std::string csv = "Time,Bid,Ask,Volume\n";
  for (int i = 0; i < ticks; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "2024.01.02 %02d:%02d:%02d.000,1.%05d,1.%05d,1\n", i / 3600,
                  i / 60 % 60, i % 60, 10000 + i % 50, 10003 + i % 50);
    csv += line;
  }
  const fs::path input = dir.write(name + "/EURUSD.csv", csv);
  const fs::path profile =
      dir.write(name + "/ticks.json", std::string(testing_support::kTickProfileJson));
  return dir.write(name + "/request.json",
                   R"({"id": ")" + name + R"(", "input": ")" + input.string() +
                       R"(", "profile": ")" + profile.string() + R"(", "outputDir": ")" +
                       out.string() +
                       R"(", "symbol": "EURUSD", "currency": "USD", "digits": 5,
                       "fxtTimeframes": ["M1"], "hstTimeframes": ["M1"],
                       "settings": {"progressEveryRecords": 20}})");
}

// A full disk behind standard error or output: progress lines are dropped and the run
// publishes; a report path that cannot be printed fails the run after the commit, with
// the outputs kept.
TEST(ConvertDriver, OutputStreamsThatRefuseWritesNeitherAbortNorHideTheOutcome) {
  ScratchDir dir{"mirok-driver-streams"};
  const struct {
    std::string name;
    bool full_stderr;
    int exit_code;
  } cases[] = {{"full-stderr", true, 0}, {"full-stdout", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / c.name / "out";
    const fs::path request = write_request(dir, c.name, out, 600);
    const fs::path captured = dir.path() / c.name / "captured.txt";
    ChildOptions options;
    options.stdout_path = c.full_stderr ? captured : fs::path("/dev/full");
    options.stderr_path = c.full_stderr ? fs::path("/dev/full") : captured;
    ChildProcess child({MIROK_CONVERT_BINARY, request.string()}, options);
    ASSERT_TRUE(child.wait(std::chrono::seconds(120)));
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(child.exit_code(), c.exit_code) << testing_support::read_file(captured);
    const fs::path report = out / "EURUSD-conversion-report.json";
    EXPECT_TRUE(fs::is_regular_file(report));
    if (c.full_stderr) {
      EXPECT_EQ(testing_support::read_file(captured), report.string() + "\n");
    } else {
      EXPECT_NE(testing_support::read_file(captured).find("cannot print the report path " +
                                                          report.string() + ": "),
                std::string::npos)
          << testing_support::read_file(captured);
    }
  }
}

}  // namespace
}  // namespace mirok::core
