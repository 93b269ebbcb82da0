#include "work_area/work_file.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class WorkFileTest : public ::testing::Test {
 protected:
  WorkFile create(const std::string& name = "out.work") {
    auto file = create_work_file(root_ / "final" / "out.fxt", root_ / "job" / name);
    EXPECT_TRUE(file) << (file ? "" : file.error().message());
    return std::move(*file);
  }

  testing_support::ScratchDir root_{"mirok-workfile"};
};

TEST_F(WorkFileTest, CreateMakesBothDirectoriesAndEmptiesAnExistingFile) {
  fs::create_directories(root_ / "job");
  write_file(root_ / "job" / "out.work", "stale bytes from an earlier run");
  WorkFile file = create();
  EXPECT_TRUE(fs::is_directory(root_ / "final"));
  EXPECT_FALSE(fs::exists(root_ / "final" / "out.fxt"));  // never opened
  EXPECT_EQ(fs::file_size(root_ / "job" / "out.work"), 0U);
  EXPECT_EQ(file.final_path(), root_ / "final" / "out.fxt");
  EXPECT_EQ(file.work_path(), root_ / "job" / "out.work");

  auto first = sync_work_file(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0U);
}

TEST_F(WorkFileTest, SyncMakesBufferedBytesVisibleAndRepeatsItsLength) {
  WorkFile file = create();
  ASSERT_TRUE(file.write("tick,1\n"));
  ASSERT_TRUE(file.write("tick,2\n", 7));
  EXPECT_EQ(file.position(), 14U);
  EXPECT_EQ(read_file(file.work_path()), "");  // still in the buffer
  EXPECT_EQ(*sync_work_file(file), 14U);
  EXPECT_EQ(*sync_work_file(file), 14U);
  EXPECT_EQ(read_file(file.work_path()), "tick,1\ntick,2\n");
}

// A checkpoint taken on the run's thread leaves the device flush to another one: the
// recorded length is what reached the file, the writer may append and even close the
// file before the flush runs.
TEST_F(WorkFileTest, DeferredSyncRecordsTheWrittenLengthAndFlushesAfterTheWriterMovedOn) {
  WorkFile file = create();
  ASSERT_TRUE(file.write("tick,1\n"));
  DeferredSyncs syncs;
  auto recorded = sync_work_file(file, &syncs);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, 7U);
  EXPECT_EQ(read_file(file.work_path()), "tick,1\n");
  ASSERT_TRUE(file.write("tick,2\n"));
  ASSERT_TRUE(close_work_file(std::move(file)));
  EXPECT_TRUE(syncs.flush());
  EXPECT_EQ(read_file(root_ / "job" / "out.work"), "tick,1\ntick,2\n");
}

// With a write-behind thread the checkpoint does not wait for the buffer to be written:
// the recorded length counts it, and the flush waits for those bytes before it asks
// the device for them, while the writer has gone on.
TEST_F(WorkFileTest, DeferredSyncOfAFileWritingBehindWaitsForItsBytes) {
  WorkFile file = create();
  file.write_behind();
  const std::string first(kWorkFileBufferBytes / 2, 'a');
  ASSERT_TRUE(file.write(first));
  DeferredSyncs syncs;
  auto recorded = sync_work_file(file, &syncs);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, first.size());
  const std::string more(kWorkFileBufferBytes + 3, 'b');  // another hand-off, then a write
  ASSERT_TRUE(file.write(more));
  ASSERT_TRUE(syncs.flush());
  EXPECT_TRUE(read_file(file.work_path()).starts_with(first));
  auto closed = close_work_file(std::move(file));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(read_file(closed->work_path) == first + more);
}

// A write that fails on the other thread fails the flush waiting for it, instead of
// leaving it waiting for bytes that never come.
TEST_F(WorkFileTest, ADeferredSyncWaitingForAFailedWriteBehindFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = create_work_file(root_ / "final" / "out.fxt", "/dev/full");
  ASSERT_TRUE(file);
  file->write_behind();
  ASSERT_TRUE(file->write("a"));
  DeferredSyncs syncs;
  auto recorded = sync_work_file(*file, &syncs);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, 1U);
  Status flushed = syncs.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().get<ConverterError::Io>()->source.os_code, ENOSPC);
}

TEST_F(WorkFileTest, WritesAroundAndBeyondTheBufferKeepEveryByteInOrder) {
  WorkFile file = create();
  std::string expected;
  auto chunk = [](char c, std::size_t n) { return std::string(n, c); };
  // Fill almost the whole buffer, overflow it, then write more than a buffer at once.
  for (const std::string& part : {chunk('a', kWorkFileBufferBytes - 3), chunk('b', 10),
                                  chunk('c', kWorkFileBufferBytes + 5), chunk('d', 1)}) {
    ASSERT_TRUE(file.write(part));
    expected += part;
  }
  EXPECT_EQ(file.position(), expected.size());
  auto closed = close_work_file(std::move(file));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes, expected.size());
  EXPECT_EQ(closed->work_path, root_ / "job" / "out.work");
  EXPECT_EQ(closed->final_path, root_ / "final" / "out.fxt");
  EXPECT_TRUE(read_file(closed->work_path) == expected);
}

TEST_F(WorkFileTest, WritingBehindKeepsEveryByteRewriteAndPosition) {
  WorkFile file = create();
  file.write_behind();
  std::string expected;
  auto append = [&](char c, std::size_t n) {
    const std::string part(n, c);
    ASSERT_TRUE(file.write(part));
    expected += part;
  };
  append('a', kWorkFileBufferBytes - 3);
  append('b', 10);  // the full buffer goes to the other thread
  EXPECT_EQ(file.position(), expected.size());
  // Into the bytes being written out, then into the ones still buffered.
  ASSERT_TRUE(file.write_at(5, "HDR"));
  expected.replace(5, 3, "HDR");
  ASSERT_TRUE(file.write_at(expected.size() - 4, "tail"));
  expected.replace(expected.size() - 4, 4, "tail");
  append('c', kWorkFileBufferBytes);
  WorkFile moved = std::move(file);  // moved while a buffer is on its way
  file = std::move(moved);
  append('d', kWorkFileBufferBytes + 5);  // larger than a buffer: straight to the file
  append('e', 1);
  EXPECT_EQ(file.position(), expected.size());
  auto closed = close_work_file(std::move(file));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes, expected.size());
  EXPECT_TRUE(read_file(closed->work_path) == expected);
}

TEST_F(WorkFileTest, AFailedWriteBehindIsReportedAndKeepsThePosition) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = create_work_file(root_ / "final" / "out.fxt", "/dev/full");
  ASSERT_TRUE(file);
  file->write_behind();
  ASSERT_TRUE(file->write(std::string(kWorkFileBufferBytes, 'a')));
  ASSERT_TRUE(file->write("b"));  // hands the full buffer over; its failure comes later
  EXPECT_EQ(file->position(), kWorkFileBufferBytes + 1);
  auto synced = sync_work_file(*file);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().get<ConverterError::Io>()->source.os_code, ENOSPC);
  EXPECT_EQ(file->position(), kWorkFileBufferBytes + 1);
  EXPECT_FALSE(file->write(std::string(kWorkFileBufferBytes, 'c')));
  EXPECT_EQ(file->position(), kWorkFileBufferBytes + 1);
}

TEST_F(WorkFileTest, InPlaceRewriteKeepsTheAppendPosition) {
  WorkFile file = create();
  ASSERT_TRUE(file.write("HDR0body1"));
  // Still buffered: the rewrite must land in the buffer, not be overwritten by it.
  ASSERT_TRUE(file.write_at(0, "HDR1"));
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.write("body2"));
  // Now partly in the file and partly buffered.
  ASSERT_TRUE(file.write_at(5, "BODY1bo"));
  EXPECT_EQ(file.position(), 14U);
  ASSERT_TRUE(file.write("|"));
  EXPECT_EQ(*sync_work_file(file), 15U);
  EXPECT_EQ(read_file(file.work_path()), "HDR1bBODY1boy2|");

  Status past_end = file.write_at(13, "xyz");
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(*sync_work_file(file), 15U);
}

struct ReopenCase {
  const char* name;
  std::uint64_t length;
  const char* expected_after_append;
};

TEST_F(WorkFileTest, ReopenCutsToTheCheckpointAndAppendsThere) {
  const ReopenCase cases[] = {
      {"same.work", 10, "0123456789X"},
      {"tail.work", 4, "0123X"},
      {"empty.work", 0, "X"},
  };
  fs::create_directories(root_ / "job");
  for (const auto& c : cases) {
    const fs::path work = root_ / "job" / c.name;
    write_file(work, "0123456789");
    auto file = reopen_work_file_at(root_ / "later" / "out.fxt", work, c.length);
    ASSERT_TRUE(file) << c.name;
    EXPECT_TRUE(fs::is_directory(root_ / "later"));
    EXPECT_EQ(file->position(), c.length);
    ASSERT_TRUE(file->write("X"));
    auto closed = close_work_file(std::move(*file));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->bytes, c.length + 1);
    EXPECT_EQ(read_file(work), c.expected_after_append) << c.name;
  }
}

TEST_F(WorkFileTest, ReopenRefusesAShorterFileAndLeavesItAlone) {
  fs::create_directories(root_ / "job");
  const fs::path work = root_ / "job" / "out.work";
  write_file(work, "012345");
  auto file = reopen_work_file_at(root_ / "final" / "out.fxt", work, 10);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "resume/checkpoint error: work file is shorter than checkpoint: " + work.string() +
                " (6 < 10)");
  EXPECT_EQ(read_file(work), "012345");
}

TEST_F(WorkFileTest, ReopenOfAMissingFileNamesTheWorkPath) {
  const fs::path work = root_ / "job" / "missing.work";
  auto file = reopen_work_file_at(root_ / "final" / "out.fxt", work, 0);
  ASSERT_FALSE(file);
  const auto* io = file.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, work);
  EXPECT_EQ(io->source.os_code, ENOENT);
  EXPECT_FALSE(fs::exists(root_ / "job"));  // the work directory is not created
}

TEST_F(WorkFileTest, PathErrorsNameThePathConcerned) {
  auto no_parent = create_work_file("/", root_ / "job" / "a.work");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "invalid argument: path has no parent: /");

  write_file(root_ / "blocker", "a file where a directory should be");
  auto blocked = create_work_file(root_ / "final" / "out.fxt", root_ / "blocker" / "x" / "a.work");
  ASSERT_FALSE(blocked);
  const auto* io = blocked.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, root_ / "blocker" / "x");
}

TEST_F(WorkFileTest, DroppingWritesOutTheBuffer) {
  const fs::path work = root_ / "job" / "out.work";
  {
    WorkFile file = create();
    ASSERT_TRUE(file.write("unsynced"));
    WorkFile moved = std::move(file);  // the moved-from file owns nothing
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.write("x"));
  }
  EXPECT_EQ(read_file(work), "unsynced");
}

TEST_F(WorkFileTest, FailedSyncKeepsThePositionAndCloseReportsIt) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails with ENOSPC.
  auto file = create_work_file(root_ / "final" / "out.fxt", "/dev/full");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("buffered"));
  auto synced = sync_work_file(*file);
  ASSERT_FALSE(synced);
  const auto* io = synced.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, fs::path("/dev/full"));
  EXPECT_EQ(io->source.os_code, ENOSPC);
  EXPECT_EQ(file->position(), 8U);
  auto closed = close_work_file(std::move(*file));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().get<ConverterError::Io>()->source.os_code, ENOSPC);
}

TEST_F(WorkFileTest, DeletedWorkAreaIsNoticed) {
  WorkFile file = create();
  ASSERT_TRUE(file.write("data"));
  EXPECT_EQ(*file.is_unlinked(), false);
  fs::remove_all(root_ / "job");
  EXPECT_EQ(*file.is_unlinked(), true);
}

}  // namespace
}  // namespace mirok::core
