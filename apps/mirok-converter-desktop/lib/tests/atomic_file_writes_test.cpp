/*
 * Exercises the write path that puts bytes in a temporary file and then moves it over the target.
 * The tests run on scratch folders and list the folder afterwards, so a leftover temporary file
 * fails them as surely as wrong content. The naming of temporary files and the bare move are also
 * tested on their own.
 */
#include "app/atomic_file_writes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::names_in;
using core::testing_support::read_file;
using core::testing_support::ScratchDir;
using core::testing_support::write_file;

TEST(AtomicFileWrites, CreatesTheFolderChainAndReplacesAnExistingFile) {
  ScratchDir dir;
  const fs::path target = dir / "a" / "b" / "desk-a.json";
  ASSERT_TRUE(write_file_atomically(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second, longer").ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"desk-a.json"});
}

TEST(AtomicFileWrites, AFailedMoveLeavesTheTargetAndNoTemporaryFile) {
  ScratchDir dir;
  // A non-empty directory at the target path cannot be replaced by a file, so the final move is
  // the step that fails.
  fs::create_directories(dir / "taken" / "inside");
  auto written = write_file_atomically(dir / "taken", "bytes");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().os_code, 0);
  EXPECT_NE(written.error().text.find("(os error "), std::string::npos) << written.error().text;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
}

TEST(AtomicFileWrites, APathWithoutParentIsRefusedBeforeAnythingIsCreated) {
  // std::filesystem gives "/" itself as the parent of "/", so checking for an empty parent would
  // catch just the first of these.
  for (const char* path : {"", "/"}) {
    auto written = write_file_atomically(path, "x");
    ASSERT_FALSE(written.ok()) << path;
    EXPECT_EQ(written.error().text, "profile path has no parent") << path;
  }
}

TEST(AtomicFileWrites, TemporaryNamesFollowTheTargetOrFallBackToProfile) {
  EXPECT_EQ(atomic_write_temp_path("/d/desk-a.json", 4242, 17),
            fs::path("/d/.desk-a.json.4242.17.tmp"));
  // The bytes 0xff and 0xfe never occur in UTF-8, so this name has no readable text and "profile"
  // takes its place.
  EXPECT_EQ(atomic_write_temp_path("/d/\xff\xfe.json", 1, 2), fs::path("/d/.profile.1.2.tmp"));
}

TEST(AtomicFileWrites, ReplaceMovesAFinishedFileOverItsTarget) {
  ScratchDir dir;
  write_file(dir / "csv-merge-runtime.json.next", "new");
  write_file(dir / "csv-merge-runtime.json", "old");
  ASSERT_TRUE(
      replace_file_atomically(dir / "csv-merge-runtime.json.next", dir / "csv-merge-runtime.json")
          .ok());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"csv-merge-runtime.json"});
  EXPECT_EQ(read_file(dir / "csv-merge-runtime.json"), "new");
}

}  // namespace
}  // namespace mirok::desktop
