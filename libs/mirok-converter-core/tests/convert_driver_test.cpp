// The mirok-convert driver as a user runs it: what it reads from the command line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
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

}  // namespace
}  // namespace mirok::core
