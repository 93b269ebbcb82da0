// The drivers read their request file with the bounded regular-file read: a pipe or a
// folder given as the request is refused at once instead of waited on for ever.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ScratchDir;

TEST(ToolRequestFiles, APipeOrAFolderAsTheRequestIsRefusedAtOnce) {
  ScratchDir scratch("mirok-tool-request");
  const fs::path pipe = scratch.path() / "request.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = scratch.path() / "request.d";
  fs::create_directories(folder);
  for (const fs::path& request : {pipe, folder}) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{MIROK_SPLIT_BINARY, request.string()},
          std::vector<std::string>{MIROK_MERGE_BINARY, request.string(), "run-1"}}) {
      SCOPED_TRACE(argv[0] + " " + request.string());
      testing_support::ChildOptions options;
      options.stderr_path = scratch.path() / "stderr.txt";
      ChildProcess child(argv, options);
      // A driver that waits for a writer is killed at the limit and fails here.
      const auto ended = testing_support::finish_child(child, std::chrono::seconds(30));
      EXPECT_GT(ended.exit_code, 0);
      EXPECT_THAT(ended.stderr_text, testing::HasSubstr("not a regular file"));
    }
  }
}

}  // namespace
}  // namespace mirok::core
