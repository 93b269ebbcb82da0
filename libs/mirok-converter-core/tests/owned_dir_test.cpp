// Folders held by descriptor: a link is never followed out of the folder opened.
#include "mirok/core/owned_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using platform::HeldDir;
using testing_support::names_in;
using testing_support::ScratchDir;
using testing_support::write_file;

// Puts a file in a folder beside the held one, so a link planted inside has somewhere real to
// lead. Tests that plant links look at that outside folder or its file afterwards, where a
// followed link would show as a lost or added entry.
class HeldDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(elsewhere_ / "keep.txt", "not ours");
    fs::create_directories(held_path_);
    auto opened = HeldDir::open(held_path_);
    ASSERT_TRUE(opened) << opened.error().message();
    held_ = std::move(opened).value();
  }

  // Declaration order matters: both paths are built from scratch_, so it has to come first.
  // Members are destroyed in reverse, so held_ goes before the scratch folder it lies in.
  ScratchDir scratch_{"mirok-held-dir"};
  fs::path elsewhere_ = scratch_ / "elsewhere";
  fs::path held_path_ = scratch_ / "held";
  HeldDir held_;
};

std::string error_text(const ConverterError& error) { return error.message(); }

TEST_F(HeldDirTest, ALinkAsTheLastComponentIsRefusedNeverFollowed) {
  fs::create_directory_symlink(elsewhere_, held_path_ / "link");
  fs::create_directory_symlink(elsewhere_, scratch_ / "top-link");
  // The lambdas put off each open until the loop, where its trace name is in place. child takes a
  // name inside the held folder, so it needs its own link there, while open is given a full path.
  const std::vector<std::pair<std::string, std::function<Result<HeldDir>()>>> opens = {
      {"open", [&] { return HeldDir::open(scratch_ / "top-link"); }},
      {"child", [&] { return held_.child("link"); }},
      {"child creating", [&] { return held_.child("link", true); }},
  };
  for (const auto& [name, open] : opens) {
    SCOPED_TRACE(name);
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_THAT(error_text(opened.error()),
                ::testing::HasSubstr("is a symbolic link, which is not followed"));
  }
  // Nothing was added or lost behind the links, even by the creating call.
  EXPECT_EQ(names_in(elsewhere_), std::vector<std::string>{"keep.txt"});
}

TEST_F(HeldDirTest, RemovalsRemoveALinkAsALinkAndKeepItsTarget) {
  write_file(held_path_ / "tree" / "deep" / "file", "ours");
  fs::create_directory_symlink(elsewhere_, held_path_ / "tree" / "deep" / "link");
  fs::create_symlink(elsewhere_ / "keep.txt", held_path_ / "tree" / "file-link");
  ASSERT_TRUE(held_.remove_tree("tree"));
  // symlink_status looks at the entry itself, so a leftover dangling link would count as existing
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(held_path_ / "tree")));

  // clear: every entry goes, links as links, and the folder itself stays.
  write_file(held_path_ / "sub" / "file", "ours");
  fs::create_directory_symlink(elsewhere_, held_path_ / "link");
  ASSERT_TRUE(held_.clear());
  EXPECT_TRUE(fs::is_directory(held_path_));
  EXPECT_TRUE(fs::is_empty(held_path_));
  EXPECT_EQ(testing_support::read_file(elsewhere_ / "keep.txt"), "not ours");
}

TEST_F(HeldDirTest, RemoveChildIfEmptyLeavesAnythingButAnEmptyFolder) {
  fs::create_directory_symlink(elsewhere_, held_path_ / "link");
  write_file(held_path_ / "file", "x");
  write_file(held_path_ / "full" / "file", "x");
  fs::create_directory(held_path_ / "empty");
  // True means the call had no error, not that something was removed: of the five names only
  // "empty" goes, and a missing name is no error either.
  for (const char* name : {"link", "file", "full", "empty", "missing"}) {
    EXPECT_TRUE(held_.remove_child_if_empty(name)) << name;
  }
  EXPECT_EQ(names_in(held_path_), (std::vector<std::string>{"file", "full", "link"}));
  EXPECT_EQ(names_in(elsewhere_), std::vector<std::string>{"keep.txt"});
}

TEST_F(HeldDirTest, RenameWithoutReplaceRefusesAnExistingTarget) {
  write_file(held_path_ / "from", "new");
  write_file(held_path_ / "to", "old");
  Status renamed = platform::rename_between(held_, "from", held_, "to", false);
  ASSERT_FALSE(renamed);
  const auto* io = renamed.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  // EEXIST tells a taken target name apart from other I/O errors.
  EXPECT_EQ(io->source.os_code, EEXIST);
  EXPECT_EQ(testing_support::read_file(held_path_ / "from"), "new");
  EXPECT_EQ(testing_support::read_file(held_path_ / "to"), "old");
}

TEST_F(HeldDirTest, AFolderMadeByChildIsTheOwnersAlone) {
  auto made = held_.child("made", true);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat((held_path_ / "made").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky with the permissions, so
  // 040700 would compare as 0700.
  EXPECT_EQ(st.st_mode & 07777, platform::kOwnFolderMode);
  EXPECT_TRUE(made->same_folder(*held_.child("made")));
}

}  // namespace
}  // namespace mirok::core
