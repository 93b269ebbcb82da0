/*
 * Exercises the path from a staged file to a published output: create_staged_output makes a file
 * beside its target, the writer fills it, finish_staged_output turns it into a CommitItem, and
 * commit_outputs moves a list of items onto their targets. A commit takes effect for the whole
 * list or is undone, so the tests look at the targets, the staged files and the folder listing
 * after success and after failure. While an item is armed it owns its staged file and deletes it
 * when dropped; a successful commit disarms it, a failed one leaves it armed with its file back in
 * place. Work files and sources live in root_, outputs in out_ below it.
 */
#include "work_area/staged_commit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::write_file;

class StagedCommitTest : public ::testing::Test {
 protected:
  // out_ is a subfolder so that names_in(out_) lists just what staging and committing left there,
  // without the work files and sources the tests put directly in root_.
  void SetUp() override {
    out_ = root_ / "out";
    fs::create_directories(out_);
  }

  // A finished staged output holding `bytes`, ready to commit onto `final_path`.
  CommitItem staged(const fs::path& final_path, const std::string& bytes) {
    auto output = create_staged_output(final_path);
    // ASSERT macros return without a value, so a helper that returns a CommitItem has to use
    // EXPECT.
    EXPECT_TRUE(output) << output.error().message();
    auto writer = staged_output_writer(*output);
    EXPECT_TRUE(writer);
    EXPECT_TRUE((*writer)->write(bytes));
    auto item = finish_staged_output(std::move(*output));
    EXPECT_TRUE(item) << item.error().message();
    return std::move(*item);
  }

  testing_support::ScratchDir root_{"mirok-commit"};
  fs::path out_;
};

// The missing folder "new" is already created when the output is staged, not at the commit. For
// report.json the staged name is ".report.json.", the process id, a dot, digits and ".part".
TEST_F(StagedCommitTest, StagedOutputIsAHiddenSiblingNamedByPidAndTime) {
  auto output = create_staged_output(out_ / "new" / "report.json");
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(fs::is_directory(out_ / "new"));
  EXPECT_EQ(output->staged_path().parent_path(), out_ / "new");

  const std::string name = output->staged_path().filename();
  const std::string prefix = ".report.json." + std::to_string(::getpid()) + ".";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(name.rfind(prefix, 0), 0U) << name;
  // 5 is the length of ".part". The strict comparison demands at least one character between
  // prefix and suffix; without it an empty middle part would pass, since all_of is true for an
  // empty range.
  ASSERT_GT(name.size(), prefix.size() + 5);
  EXPECT_EQ(name.substr(name.size() - 5), ".part");
  const std::string nanos = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  EXPECT_TRUE(std::all_of(nanos.begin(), nanos.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << nanos;
}

TEST_F(StagedCommitTest, FinishFlushesEverythingAndAnsweringTheWriterAfterwardsIsRefused) {
  auto output = create_staged_output(out_ / "big.csv");
  ASSERT_TRUE(output);
  auto writer = staged_output_writer(*output);
  ASSERT_TRUE(writer);
  // More than the 1 MiB buffer in three writes, the middle one larger than the buffer.
  const std::string a(700 * 1024, 'a'), b(1300 * 1024, 'b'), c(5, 'c');
  // The first part fits in the buffer, the second cannot, and the five bytes of the third are
  // small enough to still be waiting there when the output is finished. The expected size is 2000
  // * 1024 + 5 = 2048005 bytes.
  for (const std::string* part : {&a, &b, &c}) ASSERT_TRUE((*writer)->write(*part));
  const fs::path staged_path = output->staged_path();

  auto item = finish_staged_output(std::move(*output));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_TRUE(item->armed);
  EXPECT_EQ(item->final_path, out_ / "big.csv");
  EXPECT_EQ(item->staged_path, staged_path);
  EXPECT_EQ(item->bytes, a.size() + b.size() + c.size());
  // Read before any commit, so the whole content has to be on its way out of the buffer by the end
  // of finish_staged_output, not at publication.
  EXPECT_EQ(read_file(staged_path), a + b + c);

  // The output was moved into finish_staged_output, but the object still exists here. Asking it
  // for a writer must give an error, not a writer onto a file whose size is already recorded in
  // the item.
  auto again = staged_output_writer(*output);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid argument: writer already finished");
}

// Each inner block ends the life of one owner: an output never finished, an armed item that was
// moved, and an item for a work file. The paths are copied out first because the owner is gone
// when they are checked.
TEST_F(StagedCommitTest, UnpublishedStagedFilesDisappearWhenTheirOwnerIsDropped) {
  fs::path dropped_unfinished;
  {
    auto output = create_staged_output(out_ / "a.csv");
    ASSERT_TRUE(output);
    ASSERT_TRUE((*staged_output_writer(*output))->write("partial"));
    dropped_unfinished = output->staged_path();
  }
  EXPECT_FALSE(fs::exists(dropped_unfinished));

  fs::path dropped_armed;
  {
    CommitItem item = staged(out_ / "b.csv", "finished");
    dropped_armed = item.staged_path;
    ASSERT_TRUE(fs::exists(dropped_armed));
    // Both objects live until the end of the block, so the file must survive the move and be
    // deleted by the new owner alone.
    CommitItem moved = std::move(item);  // the guard moves with the item, it does not fire twice
    EXPECT_TRUE(fs::exists(dropped_armed));
  }
  EXPECT_FALSE(fs::exists(dropped_armed));

  // A run's work file is never deleted by its item: a resume needs it.
  write_file(root_ / "fxt.work", "work bytes");
  { CommitItem item = commit_item_for_work_file({out_ / "c.fxt", root_ / "fxt.work", 10}); }
  EXPECT_EQ(read_file(root_ / "fxt.work"), "work bytes");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

TEST_F(StagedCommitTest, CreateRefusesPathsWithoutParentOrUtf8Name) {
  // The last case uses this regular file as a parent folder. The error therefore names plain-file
  // and not x.csv, with 20 being ENOTDIR on Linux.
  write_file(root_ / "plain-file", "x");
  struct Case {
    fs::path path;
    std::string message;
  };
  // The byte 0xff cannot occur in UTF-8. A path ending in ".." gives no usable file name either
  // and gets the same message.
  const Case cases[] = {
      {"/", "invalid argument: output has no parent: /"},
      {out_ / "bad\xff.csv", "invalid argument: output file name is not UTF-8"},
      {out_ / "..", "invalid argument: output file name is not UTF-8"},
      {root_ / "plain-file" / "x.csv",
       "I/O error at " + (root_ / "plain-file").string() + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto output = create_staged_output(c.path);
    ASSERT_FALSE(output) << c.path;
    EXPECT_EQ(output.error().message(), c.message);
  }
}

// One commit takes both kinds of item: a staged sibling of its target and a work file from another
// folder. Both leave their old place.
TEST_F(StagedCommitTest, CommitPublishesEveryItemAndGivesUpTheStagedPaths) {
  write_file(root_ / "hst.work", "hst bytes");
  std::vector<CommitItem> items;
  items.push_back(staged(out_ / "report.json", "{}"));
  // The last value is the size in bytes: "hst bytes" has 9.
  items.push_back(commit_item_for_work_file({out_ / "EURUSD60.hst", root_ / "hst.work", 9}));

  ASSERT_TRUE(commit_outputs(items, false));
  EXPECT_EQ(read_file(out_ / "report.json"), "{}");
  EXPECT_EQ(read_file(out_ / "EURUSD60.hst"), "hst bytes");
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"EURUSD60.hst", "report.json"}));
  EXPECT_FALSE(fs::exists(root_ / "hst.work"));
  // With an empty path and armed false, dropping the items afterwards has nothing left to delete.
  for (const CommitItem& item : items) {
    EXPECT_TRUE(item.staged_path.empty());
    EXPECT_FALSE(item.armed);
  }
}

// Overwriting is allowed here, so the refusal comes from the two items alone and not from an
// existing file. Both staged files must still be there and the first target absent, which shows
// the check runs over the whole list before the first move.
TEST_F(StagedCommitTest, DuplicateDestinationsInAnyFormAreRefusedBeforeAnythingMoves) {
  // "sub/.." leads back to out_ only if sub exists.
  fs::create_directories(out_ / "sub");
  const fs::path relative_out = fs::relative(out_);
  struct Case {
    fs::path first;
    fs::path second;
  };
  // The same target is spelled relative to the current folder, in other letter case, and by a
  // detour through "..". Names that differ only in case count as one target even where the file
  // system would keep them apart.
  const Case cases[] = {
      {out_ / "a.csv", relative_out / "a.csv"},
      {out_ / "Report.JSON", out_ / "report.json"},
      {out_ / "a.csv", out_ / "sub" / ".." / "a.csv"},
  };
  for (const Case& c : cases) {
    std::vector<CommitItem> items;
    items.push_back(staged(c.first, "one"));
    items.push_back(staged(c.second, "two"));
    Status committed = commit_outputs(items, true);
    ASSERT_FALSE(committed) << c.second;
    // The message gives the second path as the caller wrote it, not a normalized form.
    EXPECT_EQ(committed.error().message(),
              "invalid argument: duplicate output destination: " + c.second.string());
    EXPECT_FALSE(fs::exists(c.first));
    EXPECT_TRUE(fs::exists(items[0].staged_path));
    EXPECT_TRUE(fs::exists(items[1].staged_path));
  }
}

// The order of the list makes the case: a.csv and b.csv are published, c.csv meets a file that may
// not be replaced, and d.csv is never reached. Undoing takes the first two off their targets and
// back to their staged names, so the items still match the disk.
TEST_F(StagedCommitTest, ExistingTargetWithoutOverwriteRollsBackEarlierPublications) {
  write_file(out_ / "c.csv", "someone else's file");
  std::vector<CommitItem> items;
  for (const char* name : {"a.csv", "b.csv", "c.csv", "d.csv"}) {
    items.push_back(staged(out_ / name, std::string("new ") + name));
  }

  Status committed = commit_outputs(items, false);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "output already exists: " + (out_ / "c.csv").string());
  EXPECT_EQ(read_file(out_ / "c.csv"), "someone else's file");
  EXPECT_FALSE(fs::exists(out_ / "a.csv"));
  EXPECT_FALSE(fs::exists(out_ / "b.csv"));
  EXPECT_EQ(read_file(items[0].staged_path), "new a.csv");
  EXPECT_EQ(read_file(items[1].staged_path), "new b.csv");

  items.clear();  // armed items take their staged files with them
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"c.csv"});
}

// One commit meets an existing file, a missing target and a link. The listing at the end would
// also show a replaced original left beside its target.
TEST_F(StagedCommitTest, OverwriteReplacesTargetsAndLeavesNoBackup) {
  write_file(out_ / "a.csv", "old a");
  // A link at a target is replaced as a link: the file it points at stays as it was.
  write_file(root_ / "elsewhere.csv", "not an output");
  fs::create_symlink(root_ / "elsewhere.csv", out_ / "c.csv");
  std::vector<CommitItem> items;
  items.push_back(staged(out_ / "a.csv", "new a"));
  items.push_back(staged(out_ / "b.csv", "new b"));
  items.push_back(staged(out_ / "c.csv", "new c"));

  ASSERT_TRUE(commit_outputs(items, true));
  EXPECT_EQ(read_file(out_ / "a.csv"), "new a");
  EXPECT_EQ(read_file(out_ / "b.csv"), "new b");
  EXPECT_FALSE(fs::is_symlink(out_ / "c.csv"));
  EXPECT_EQ(read_file(out_ / "c.csv"), "new c");
  EXPECT_EQ(read_file(root_ / "elsewhere.csv"), "not an output");
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
}

// A run's commit moves replaced targets into its own set-aside folder, never beside them:
// there a killed attempt's copies are the run's by their place, and the next successful
// commit of the run removes them with its own.
TEST_F(StagedCommitTest, ReplacedTargetsWaitInTheRunsSetAsideFolder) {
  const fs::path set_aside = root_ / "work" / std::string(kSetAsideFolderName);
  // The two targets share the file name x.csv, and their old versions go into one folder, so a
  // set-aside copy cannot simply keep its bare name.
  write_file(out_ / "2023" / "x.csv", "old 2023");
  write_file(out_ / "2024" / "x.csv", "old 2024");
  write_file(set_aside / "0.1.x.csv", "moved aside by a killed attempt");
  // Writing the leftover file above is what makes root_/work exist, so it has to come before the
  // open. work points into held, which must outlive the commits that use it.
  auto held = platform::HeldDir::open(root_ / "work");
  ASSERT_TRUE(held);
  const platform::HeldDir* work = &*held;

  // Failing at the second target's publication: the first is back in place.
  std::vector<CommitItem> items;
  items.push_back(staged(out_ / "2023" / "x.csv", "new 2023"));
  items.push_back(staged(out_ / "2024" / "x.csv", "new 2024"));
  // With both targets existing, the moves are: 1 first aside, 2 first published, 3 second aside, 4
  // second published. Failing the fourth leaves two originals to bring back from the folder, while
  // the killed attempt's file stays, since only a successful commit clears it.
  ASSERT_FALSE(staged_commit_testing::commit_outputs_failing_move(items, true, 4, EIO, work));
  EXPECT_EQ(read_file(out_ / "2023" / "x.csv"), "old 2023");
  EXPECT_EQ(read_file(out_ / "2024" / "x.csv"), "old 2024");
  EXPECT_EQ(names_in(set_aside), (std::vector<std::string>{"0.1.x.csv"}));

  // The same items are committed again: the failed attempt put their staged files back and left
  // them armed.
  ASSERT_TRUE(commit_outputs(items, true, work));
  EXPECT_EQ(read_file(out_ / "2023" / "x.csv"), "new 2023");
  EXPECT_EQ(read_file(out_ / "2024" / "x.csv"), "new 2024");
  items.clear();
  EXPECT_EQ(names_in(out_ / "2023"), (std::vector<std::string>{"x.csv"}));
  EXPECT_EQ(names_in(out_ / "2024"), (std::vector<std::string>{"x.csv"}));
  EXPECT_FALSE(fs::exists(set_aside));

  // A link planted in place of the folder is refused, and nothing moves through it.
  fs::create_directories(root_ / "elsewhere");
  // The link can take this name only because the successful commit removed the folder itself, not
  // just its contents.
  fs::create_directory_symlink(root_ / "elsewhere", set_aside);
  items.push_back(staged(out_ / "2023" / "x.csv", "newer 2023"));
  ASSERT_FALSE(commit_outputs(items, true, work));
  EXPECT_EQ(read_file(out_ / "2023" / "x.csv"), "new 2023");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// Each half sets the item's replace_existing against the flag given to commit_outputs, once in
// each direction, and the item wins both times. Items that leave it unset, as in the other tests,
// follow the flag.
TEST_F(StagedCommitTest, PerItemPermissionDecidesOverTheCommitFlag) {
  write_file(out_ / "published-earlier.csv", "first attempt");
  write_file(out_ / "users.csv", "keep me");
  std::vector<CommitItem> items;
  items.push_back(staged(out_ / "published-earlier.csv", "second attempt"));
  items.back().replace_existing = true;
  ASSERT_TRUE(commit_outputs(items, false));
  EXPECT_EQ(read_file(out_ / "published-earlier.csv"), "second attempt");

  items.clear();
  items.push_back(staged(out_ / "users.csv", "mine"));
  items.back().replace_existing = false;
  Status committed = commit_outputs(items, true);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "output already exists: " + (out_ / "users.csv").string());
  EXPECT_EQ(read_file(out_ / "users.csv"), "keep me");
}

// Moves of a commit over {a: existing, b: new, c: existing link} with overwrite:
// 1 a aside, 2 a published, 3 b published, 4 c aside, 5 c published.
TEST_F(StagedCommitTest, AFailingMoveAtAnyPointRestoresEveryTarget) {
  struct Case {
    std::size_t failing_move;
    std::string message;  // {out} stands for the output folder, {staged-x} for x's staged file
  };
  // Failures when setting a target aside (1 and 4) name only the target. Failures when publishing
  // (2, 3 and 5) name the staged file and the target, so the messages show which kind of move
  // broke.
  const Case cases[] = {
      {1, "I/O error at {out}/a.csv: Input/output error (os error 5)"},
      {2, "commit failed: {staged-a} -> {out}/a.csv: Input/output error (os error 5)"},
      {3, "commit failed: {staged-b} -> {out}/b.csv: Input/output error (os error 5)"},
      {4, "I/O error at {out}/c.csv: Input/output error (os error 5)"},
      {5, "commit failed: {staged-c} -> {out}/c.csv: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_move);
    write_file(out_ / "a.csv", "old a");
    write_file(root_ / "old-c.csv", "old c");
    // create_symlink fails on a name already taken, so the link from the round before has to go.
    // In the first round there is none, and remove just returns false.
    fs::remove(out_ / "c.csv");
    fs::create_symlink(root_ / "old-c.csv", out_ / "c.csv");
    std::vector<CommitItem> items;
    items.push_back(staged(out_ / "a.csv", "new a"));
    items.push_back(staged(out_ / "b.csv", "new b"));
    items.push_back(staged(out_ / "c.csv", "new c"));

    Status committed =
        staged_commit_testing::commit_outputs_failing_move(items, true, c.failing_move, EIO);
    ASSERT_FALSE(committed);
    std::string expected = c.message;
    // Staged names contain the process id and a time, so the expected text can be completed only
    // now. A placeholder the message does not contain changes nothing.
    auto replace = [&expected](const std::string& from, const std::string& to) {
      if (auto at = expected.find(from); at != std::string::npos)
        expected.replace(at, from.size(), to);
    };
    replace("{staged-a}", items[0].staged_path.string());
    replace("{staged-b}", items[1].staged_path.string());
    replace("{staged-c}", items[2].staged_path.string());
    replace("{out}", out_.string());
    EXPECT_EQ(committed.error().message(), expected);

    // The checks are the same whichever move failed. For move 5 that means undoing the most: c's
    // link returns, b.csv is taken off its target, and a.csv gives way to its old version.
    EXPECT_EQ(read_file(out_ / "a.csv"), "old a");
    EXPECT_FALSE(fs::exists(out_ / "b.csv"));
    EXPECT_TRUE(fs::is_symlink(out_ / "c.csv"));
    EXPECT_EQ(read_file(out_ / "c.csv"), "old c");
    // Items already published before the failure must have their bytes back under the staged name,
    // just like those not yet moved.
    EXPECT_EQ(read_file(items[0].staged_path), "new a");
    EXPECT_EQ(read_file(items[1].staged_path), "new b");
    EXPECT_EQ(read_file(items[2].staged_path), "new c");
    // The staged files are siblings of the targets, so they have to go with their items before the
    // folder is listed.
    items.clear();
    EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a.csv", "c.csv"}));
  }
}

TEST_F(StagedCommitTest, FolderAtATargetIsRefusedEvenWithOverwrite) {
  // Moved aside, a folder would take everything below it along (the input's folder, the
  // output folder with the work area); the commit refuses it and takes back what it
  // already published.
  write_file(out_ / "a.csv", "old a");
  fs::create_directories(out_ / "data" / "inner");
  write_file(out_ / "data" / "inner" / "keep.txt", "precious");
  std::vector<CommitItem> items;
  // a.csv comes first so that it has been set aside and published by the time the folder is
  // refused, which gives the commit something to take back.
  items.push_back(staged(out_ / "a.csv", "new a"));
  items.push_back(staged(out_ / "data", "file now"));

  Status committed = commit_outputs(items, true);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(),
            "invalid argument: output path is a directory: " + (out_ / "data").string());
  EXPECT_EQ(read_file(out_ / "a.csv"), "old a");
  EXPECT_EQ(read_file(out_ / "data" / "inner" / "keep.txt"), "precious");
  EXPECT_EQ(read_file(items[0].staged_path), "new a");
  items.clear();
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a.csv", "data"}));
}

TEST_F(StagedCommitTest, OutputsMayNotDenoteASourceByAnyPath) {
  write_file(root_ / "profile.json", "{}");
  // The link leads from the output folder back up to root_, so out_/via-link/profile.json is the
  // source profile.json under another path.
  fs::create_symlink(root_.path(), out_ / "via-link");
  // input.csv is never created: a source need not exist on disk to be protected from an output of
  // the same name.
  const std::vector<fs::path> sources = {root_ / "input.csv", root_ / "profile.json"};

  EXPECT_TRUE(check_output_conflicts({out_ / "a.fxt", out_ / "rejects.csv"}, sources));

  struct Case {
    fs::path output;
  };
  // The conflicts are the same path, the same file through a link, and a name that differs only in
  // letter case.
  const Case cases[] = {
      {root_ / "profile.json"}, {out_ / "via-link" / "profile.json"}, {root_ / "INPUT.csv"}};
  for (const Case& c : cases) {
    // The conflicting path stands second, behind a harmless one, so a check that stopped at the
    // first output would miss it.
    Status checked = check_output_conflicts({out_ / "a.fxt", c.output}, sources);
    ASSERT_FALSE(checked) << c.output;
    EXPECT_EQ(checked.error().message(),
              "invalid argument: output path conflicts with a source or configuration file: " +
                  c.output.string());
  }

  // No sources are given, so the path is refused for its own form: it ends in ".." and names no
  // file.
  Status no_name = check_output_conflicts({out_ / "missing" / ".."}, {});
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(),
            "invalid argument: output has no file name: " + (out_ / "missing" / "..").string());
}

TEST_F(StagedCommitTest, EnsureOutputsAbsentNamesTheFirstExistingEntry) {
  // The link's target does not exist, so a test that follows links would call this name free. The
  // entry still occupies it and must count as existing.
  fs::create_symlink(root_ / "nowhere", out_ / "dangling.csv");
  write_file(out_ / "b.csv", "x");
  const std::vector<fs::path> paths = {out_ / "a.csv", out_ / "dangling.csv", out_ / "b.csv"};

  // Two of the three paths are taken; the one named is the first in the order of the list. With
  // overwriting allowed, the same list passes.
  Status checked = ensure_outputs_absent(paths, false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "output already exists: " + (out_ / "dangling.csv").string());
  EXPECT_TRUE(ensure_outputs_absent(paths, true));
  EXPECT_TRUE(ensure_outputs_absent({out_ / "a.csv"}, false));
}

}  // namespace
}  // namespace mirok::core
