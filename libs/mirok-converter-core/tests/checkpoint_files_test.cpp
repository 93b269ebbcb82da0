/*
 * Drives the checkpoint files of a work directory through writing, loading and removal. A write
 * puts the text in the next file, then demotes a usable current file to previous and moves next
 * into its place; loading tries current, then previous, and does not consider next. The module
 * does not know the record's format: the tests supply a small JSON reader for loading and a check
 * built on it for writing. Much of the suite prepares files as a crash or damage would leave them
 * and checks which checkpoint survives.
 */
#include "mirok/core/checkpoint_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mirok/core/json.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// A stand-in record: its "id" member, accepted with schema 1 and contract "test-v1".
struct TestRecord {
  std::string id;
};

// Serves as the reader that load_newest_checkpoint() calls for a candidate file; its error text
// becomes the reason shown when nothing is usable. Missing fields are ruled out before types, and
// types before values, so the pointers and the as_uint() and as_string() calls below are used only
// on members that fit.
Expected<TestRecord, std::string> read_test_checkpoint(const fs::path& path) {
  auto text = read_checkpoint_text(path);
  if (!text) return text.error().message;
  auto value = parse_json(*text);
  if (!value) return invalid_checkpoint_json_message(path, value.error().message());
  const JsonValue* schema = value->find("schemaVersion");
  const JsonValue* contract = value->find("contract");
  const JsonValue* id = value->find("id");
  if (schema == nullptr || contract == nullptr || id == nullptr) {
    return invalid_checkpoint_json_message(path, "missing field");
  }
  if (!schema->is_number() || !contract->is_string() || !id->is_string()) {
    return invalid_checkpoint_json_message(path, "invalid type");
  }
  if (schema->as_uint() != 1 || contract->as_string() != "test-v1") {
    return unsupported_checkpoint_contract_message(path, schema->as_uint(), contract->as_string());
  }
  return TestRecord{id->as_string()};
}

// Reduces the reader to yes or no, which decides whether a write demotes the current file or
// deletes it.
bool test_checkpoint_usable(const fs::path& path) { return read_test_checkpoint(path).ok(); }

// Ends without a newline because the write adds one, hence the + "\n" in expected contents and in
// files prepared by hand. The id is inserted unescaped, so it must not contain quotes or
// backslashes.
std::string checkpoint(const std::string& id, int schema = 1) {
  return "{\n  \"schemaVersion\": " + std::to_string(schema) +
         ",\n  \"contract\": \"test-v1\",\n  \"id\": \"" + id + "\"\n}";
}

class CheckpointFilesTest : public ::testing::Test {
 protected:
  // Only works out the paths; the work directory does not exist until something is written to it.
  void SetUp() override { paths_ = checkpoint_paths(root_ / ".mirok-jobs" / "job-1"); }

  // An absent file gives an empty optional and so stays distinct from an empty file; binary mode
  // keeps the bytes exact.
  static std::optional<std::string> contents(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  Status write(const std::string& id) {
    return write_checkpoint_text(paths_, checkpoint(id), test_checkpoint_usable);
  }
  // Folds success and failure into one string, so a single comparison checks the id and the file
  // it came from, or the full error text.
  std::string loaded_id() {
    auto loaded = load_newest_checkpoint(paths_.dir, read_test_checkpoint);
    if (!loaded) return loaded.error().message();
    return loaded->record.id + " from " + loaded->path.filename().string();
  }

  testing_support::ScratchDir root_{"mirok-checkpoint"};
  CheckpointPaths paths_;
};

TEST_F(CheckpointFilesTest, PathsAreTheThreeFilesOfTheWorkDirectory) {
  CheckpointPaths paths = checkpoint_paths("/data/out/.mirok-jobs/j");
  EXPECT_EQ(paths.dir, fs::path("/data/out/.mirok-jobs/j"));
  EXPECT_EQ(paths.current, fs::path("/data/out/.mirok-jobs/j/checkpoint.json"));
  EXPECT_EQ(paths.previous, fs::path("/data/out/.mirok-jobs/j/checkpoint.previous.json"));
  EXPECT_EQ(paths.next, fs::path("/data/out/.mirok-jobs/j/checkpoint.next.json"));
}

TEST_F(CheckpointFilesTest, WritesRotateCurrentIntoPreviousAndLeaveNoNextFile) {
  ASSERT_TRUE(write("first"));
  EXPECT_EQ(contents(paths_.current), checkpoint("first") + "\n");
  EXPECT_EQ(contents(paths_.previous), std::nullopt);
  EXPECT_EQ(contents(paths_.next), std::nullopt);
  EXPECT_TRUE(has_checkpoint_files(paths_));

  // Two generations are kept: after the third write "second" is the previous checkpoint and
  // "first" is gone.
  ASSERT_TRUE(write("second"));
  ASSERT_TRUE(write("third"));
  EXPECT_EQ(contents(paths_.current), checkpoint("third") + "\n");
  EXPECT_EQ(contents(paths_.previous), checkpoint("second") + "\n");
  EXPECT_EQ(contents(paths_.next), std::nullopt);
  EXPECT_EQ(loaded_id(), "third from checkpoint.json");
}

TEST_F(CheckpointFilesTest, InvalidCurrentIsDeletedAndThePreviousKept) {
  write_file(paths_.previous, checkpoint("older") + "\n");
  // Cut off in the middle of a key. Demoting it would replace the good older checkpoint with an
  // unreadable one, so the write deletes it instead.
  write_file(paths_.current, "{\"schemaVersion\": 1, \"contr");
  ASSERT_TRUE(write("new"));
  EXPECT_EQ(contents(paths_.current), checkpoint("new") + "\n");
  EXPECT_EQ(contents(paths_.previous), checkpoint("older") + "\n");

  // A missing current leaves the previous file alone as well.
  fs::remove(paths_.current);
  ASSERT_TRUE(write("newer"));
  EXPECT_EQ(contents(paths_.previous), checkpoint("older") + "\n");
}

TEST_F(CheckpointFilesTest, WithoutACheckEveryCurrentFileIsDemoted) {
  write_file(paths_.current, "not judged");
  // The check is left out here, so even text that is not JSON moves to previous.
  ASSERT_TRUE(write_checkpoint_text(paths_, checkpoint("new")));
  EXPECT_EQ(contents(paths_.previous), "not judged");
  EXPECT_EQ(contents(paths_.current), checkpoint("new") + "\n");
}

TEST_F(CheckpointFilesTest, FailuresNameTheirFileAndKeepTheLastCheckpoint) {
  // A folder named checkpoint.json reads as missing and cannot be deleted as a file.
  fs::create_directories(paths_.current);
  write_file(paths_.previous, checkpoint("kept") + "\n");
  Status written = write("new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "I/O error at " + paths_.current.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_test_checkpoint(paths_.current).error(), paths_.current.string() + " is missing");
  // The failed write has not touched previous, so there is still a checkpoint to resume from.
  EXPECT_EQ(loaded_id(), "kept from checkpoint.previous.json");

  // A next file that cannot be created stops the write before anything moves.
  fs::remove(paths_.current);
  write_file(paths_.current, checkpoint("current") + "\n");
  // The write that failed above may have left its next file; it must go before a folder can take
  // its name.
  fs::remove(paths_.next);
  fs::create_directories(paths_.next);
  written = write("lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "I/O error at " + paths_.next.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(contents(paths_.current), checkpoint("current") + "\n");
  EXPECT_EQ(contents(paths_.previous), checkpoint("kept") + "\n");

  // The work directory cannot be created under a file.
  write_file(root_ / "file", "x");
  written = write_checkpoint_text(checkpoint_paths(root_ / "file" / "job"), checkpoint("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "I/O error at " + (root_ / "file" / "job").string() +
                                           ": Not a directory (os error 20)");
}

// What a crash at each point of a rotation from {current: c1, previous: p0} to n2 leaves
// on disk: the newest complete checkpoint must load, and the next write must recover.
TEST_F(CheckpointFilesTest, EveryCrashPointOfTheRotationLeavesTheNewestCompleteCheckpoint) {
  struct Case {
    const char* point;
    std::optional<std::string> current, previous, next;
    std::string loads;
    std::string previous_after_next_write;
  };
  const std::string c1 = checkpoint("c1") + "\n", p0 = checkpoint("p0") + "\n",
                    n2 = checkpoint("n2") + "\n";
  // Rows follow the order of the rotation. A complete next file is still passed over in favour of
  // current or previous. The last column shows how the following write treats what it finds: a
  // valid current is demoted, while a missing one leaves previous as it was, so p0 stays p0 in the
  // third row.
  const Case cases[] = {
      {"next partly written", c1, p0, "{\n  \"schemaVer", "c1 from checkpoint.json", c1},
      {"next complete, not yet rotated", c1, p0, n2, "c1 from checkpoint.json", c1},
      {"invalid current deleted", std::nullopt, p0, n2, "p0 from checkpoint.previous.json", p0},
      {"previous deleted", c1, std::nullopt, n2, "c1 from checkpoint.json", c1},
      {"current demoted", std::nullopt, c1, n2, "c1 from checkpoint.previous.json", c1},
      {"rotation done", n2, c1, std::nullopt, "n2 from checkpoint.json", n2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Starts each case from an empty directory, since the write at the end of the previous case
    // left its own files.
    fs::remove_all(paths_.dir);
    fs::create_directories(paths_.dir);
    if (c.current) write_file(paths_.current, *c.current);
    if (c.previous) write_file(paths_.previous, *c.previous);
    if (c.next) write_file(paths_.next, *c.next);

    EXPECT_TRUE(has_checkpoint_files(paths_));
    EXPECT_EQ(loaded_id(), c.loads);

    ASSERT_TRUE(write("n3"));
    EXPECT_EQ(loaded_id(), "n3 from checkpoint.json");
    EXPECT_EQ(contents(paths_.previous), c.previous_after_next_write);
    EXPECT_EQ(contents(paths_.next), std::nullopt);
  }
}

TEST_F(CheckpointFilesTest, NextFileAloneIsNoCheckpoint) {
  // Even a complete and valid next file does not count, because the rotation that would have made
  // it current did not happen.
  write_file(paths_.next, checkpoint("n1") + "\n");
  EXPECT_FALSE(has_checkpoint_files(paths_));
  const std::string dir = paths_.dir.string();
  EXPECT_EQ(loaded_id(), "resume/checkpoint error: no usable checkpoint in " + dir +
                             " (current: " + dir + "/checkpoint.json is missing; previous: " + dir +
                             "/checkpoint.previous.json is missing)");
}

TEST_F(CheckpointFilesTest, UnusableCurrentFallsBackToPreviousWithBothReasonsOnFailure) {
  // Well-formed JSON with schema 2: it parses, but the reader refuses its contract, and that is
  // enough to fall back to previous.
  write_file(paths_.current, checkpoint("c", 2) + "\n");
  write_file(paths_.previous, checkpoint("p") + "\n");
  EXPECT_EQ(loaded_id(), "p from checkpoint.previous.json");

  // A valid value followed by stray text. The expected message takes the parser's own wording from
  // a second call, so rewording the parser does not break this test.
  write_file(paths_.previous, "{} x");
  const std::string dir = paths_.dir.string();
  EXPECT_EQ(loaded_id(),
            "resume/checkpoint error: no usable checkpoint in " + dir +
                " (current: unsupported checkpoint contract in " + dir +
                "/checkpoint.json: schema=2 contract=test-v1; previous: invalid JSON in " + dir +
                "/checkpoint.previous.json: " + parse_json("{} x").error().message() + ")");
}

TEST_F(CheckpointFilesTest, RemoveDeletesTheTreeButNeverFollowsALink) {
  EXPECT_TRUE(remove_checkpoint_dir(paths_));  // nothing there yet

  write_file(root_ / "elsewhere" / "precious.txt", "keep");
  ASSERT_TRUE(write("c1"));
  write_file(paths_.dir / "fxt-M1-seg-00001.work", "bytes");
  write_file(paths_.dir / "nested" / "deeper" / "file", "bytes");
  // Placed two levels down so that the recursive removal meets it on its way: the link itself must
  // be deleted and the folder it points to left alone.
  fs::create_directory_symlink(root_ / "elsewhere", paths_.dir / "nested" / "link");

  ASSERT_TRUE(remove_checkpoint_dir(paths_));
  EXPECT_FALSE(fs::exists(paths_.dir));
  // Only the job's own directory goes; the parent it shares with other jobs stays.
  EXPECT_TRUE(fs::exists(root_ / ".mirok-jobs"));
  EXPECT_EQ(contents(root_ / "elsewhere" / "precious.txt"), "keep");

  // A work directory that is itself a link is refused, its target untouched.
  fs::create_directory_symlink(root_ / "elsewhere", paths_.dir);
  Status removed = remove_checkpoint_dir(paths_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "I/O error at " + paths_.dir.string() +
                                           ": work directory is a symbolic link; refusing to "
                                           "remove it");
  EXPECT_EQ(contents(root_ / "elsewhere" / "precious.txt"), "keep");
  // A trailing slash makes the system resolve the link, so a check on the path as given would see
  // an ordinary directory; the refusal has to hold for this spelling too.
  Status via_slash = remove_checkpoint_dir(checkpoint_paths(paths_.dir.string() + "/"));
  EXPECT_FALSE(via_slash);
  EXPECT_EQ(contents(root_ / "elsewhere" / "precious.txt"), "keep");
}

}  // namespace
}  // namespace mirok::core
