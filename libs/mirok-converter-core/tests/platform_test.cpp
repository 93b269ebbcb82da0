/*
 * Exercises the platform helpers against the real system: files, descriptors, paths, environment
 * variables, threads and large memory blocks. The file tests each build their input in a scratch
 * folder, call one helper and then inspect both the returned result and what is left on disk,
 * because a correct error with a damaged folder would still be a failure. The environment test
 * changes process-wide state through a scope guard, so its expectations must run while the guard
 * is alive. The thread tests share locals with the spawned threads and read them after the join.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/large_buffer.h"
#include "mirok/core/platform.h"
#include "test_support.h"

namespace mirok::core::platform {
namespace {

using testing_support::names_in;
using testing_support::ScratchDir;

// Sets an environment variable for one test and restores the old value.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old value is copied into a string before
  // the change, since the pointer from getenv can become invalid once setenv or unsetenv runs.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again instead of being left behind as empty.
  // Several guards in one block are undone in reverse order of their declaration.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy and used again in the destructor, so the name must outlive
  // the guard. String literals meet this.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PlatformFilesTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  ScratchDir dir{"mirok-platform"};
  const fs::path target = dir.path() / "job.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  // The second text is longer than the first and meets an existing target, so this call covers
  // replacement while the one above covers creation.
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  auto read = read_file(target);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "second, longer");
  // Listing the whole folder catches a leftover temporary file under whatever name it was given.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.json"});
}

TEST(PlatformFilesTest, AtomicWriteFailureKeepsOldContentAndRemovesTemporaryFile) {
  ScratchDir dir{"mirok-platform"};
  const fs::path target = dir.path() / "occupied";
  // A non-empty directory cannot be replaced by a file: the rename step fails.
  fs::create_directories(target / "child");
  Status st = write_file_atomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ConverterError::Kind::Io);
  // The listing shows that the failed write cleaned up its temporary file, and the next check
  // shows that the occupied folder kept its child.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(PlatformFilesTest, ReadErrorsNameThePathAndCarryTheSystemText) {
  ScratchDir dir{"mirok-platform"};
  const fs::path missing = dir.path() / "missing.csv";
  auto read = read_file(missing);
  ASSERT_FALSE(read);
  // The typed view of the error gives null when the error is of another kind, so it is asserted
  // before the path and source are read.
  const auto* io = read.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, missing);
  EXPECT_TRUE(io->source.is_not_found());
  EXPECT_EQ(io->source.message(), "No such file or directory (os error 2)");
  // The free function must give the same text as an error met during a real read, so both are held
  // to one literal.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(PlatformFilesTest, TextReadRefusesInvalidUtf8) {
  ScratchDir dir{"mirok-platform"};
  const fs::path good = dir.path() / "good.json";
  const fs::path bad = dir.path() / "bad.json";
  // The bytes E5 BC A5 form one complete three-byte character. The other file ends the sequence
  // after BC, so the closing quote stands where a continuation byte is required.
  testing_support::write_file(good, "{\"name\":\"\xE5\xBC\xA5\"}");
  testing_support::write_file(bad, "{\"name\":\"\xE5\xBC\"}");  // a cut three-byte sequence
  auto ok = read_text_file(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"name\":\"\xE5\xBC\xA5\"}");
  auto err = read_text_file(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "I/O error at " + bad.string() + ": stream did not contain valid UTF-8");
}

TEST(PlatformFilesTest, RegularFileCheckRefusesEverythingElseWithoutOpening) {
  ScratchDir dir{"mirok-platform"};
  const fs::path file = dir.path() / "ticks.csv";
  const fs::path fifo = dir.path() / "pipe";
  const fs::path link = dir.path() / "link.csv";
  testing_support::write_file(file, "a");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);

  EXPECT_TRUE(require_regular_file(file));
  EXPECT_TRUE(require_regular_file(link));  // links are followed
  // Each of these paths exists but has another type: a FIFO, a folder and a character device. The
  // refusal is an argument error, unlike the missing path below, which is an I/O error.
  for (const fs::path& refused : {fifo, dir.path(), fs::path("/dev/null")}) {
    Status st = require_regular_file(refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error().message(),
              "invalid argument: input is not a regular file: " + refused.string());
  }
  Status missing = require_regular_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConverterError::Kind::Io);
}

TEST(PlatformFilesTest, BoundedReadTakesRegularFilesUpToTheLimit) {
  ScratchDir dir{"mirok-platform"};
  const fs::path five = dir.write("five.json", "abcde");
  // The limit is inclusive: four bytes pass a limit of 4, while the five-byte file is refused.
  auto read = read_regular_file_bounded(dir.write("four.json", "abcd"), 4);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "abcd");

  auto large = read_regular_file_bounded(five, 4);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "I/O error at " + five.string() + ": file is larger than 4 bytes");
  // This device delivers bytes without end, so it must be refused for its type and not by reading
  // until the limit is passed.
  auto device = read_regular_file_bounded("/dev/zero", 4);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "I/O error at /dev/zero: not a regular file");
  auto missing = read_regular_file_bounded(dir.path() / "nope", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<ConverterError::Io>()->source.is_not_found());
}

TEST(PlatformFilesTest, ReadingOpenTakesOnlyRegularFilesAndLeavesThemBlocking) {
  ScratchDir dir{"mirok-platform"};
  const fs::path file = dir.write("ticks.csv", "0123456789");
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const IoError refused = IoError::custom("input is not a regular file");

  struct stat meta {};
  auto opened = open_regular_for_reading(file, refused, &meta);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(meta.st_size, 10);
  // The returned descriptor must be in blocking mode, whatever flags the open itself needed, so
  // that later reads wait for data in the ordinary way.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  std::array<std::byte, 4> four{};
  // Offset 6 plus 4 bytes ends exactly at the file's size of 10, which is the last position where
  // a full read succeeds.
  ASSERT_TRUE(read_exact_at(opened->get(), four, 6, file));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(four.data()), 4), "6789");
  // From offset 8 just two of the four bytes exist. A partial read counts as an error, so callers
  // need not check a length.
  Status short_read = read_exact_at(opened->get(), four, 8, file);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(),
            "I/O error at " + file.string() + ": unexpected end of file");

  // A FIFO would block an open without O_NONBLOCK: refused with the caller's text.
  for (const fs::path& other : {fifo, dir.path(), fs::path("/dev/null")}) {
    auto not_regular = open_regular_for_reading(other, refused);
    ASSERT_FALSE(not_regular) << other;
    EXPECT_EQ(not_regular.error().message(),
              "I/O error at " + other.string() + ": input is not a regular file");
  }
}

TEST(PlatformFilesTest, UniqueFdClosesOnceAndHandsOver) {
  ScratchDir dir{"mirok-platform"};
  const fs::path file = dir.write("a.txt", "a");
  UniqueFd first(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid());
  // The number is remembered so that the kernel can be asked about it after the owner has given it
  // up.
  const int raw = first.get();
  UniqueFd second = std::move(first);
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.get(), raw);
  EXPECT_EQ(second.close_checked(), 0);
  EXPECT_FALSE(second.valid());
  // This holds as long as nothing opens another descriptor after the close, because the system may
  // hand out the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, and the destructor closes nothing twice
}

TEST(PlatformFilesTest, RenameNoReplaceRefusesAnExistingTarget) {
  ScratchDir dir{"mirok-platform"};
  const fs::path from = dir.path() / "a";
  const fs::path to = dir.path() / "b";
  testing_support::write_file(from, "new");
  testing_support::write_file(to, "old");
  Status st = rename_no_replace(from, to);
  ASSERT_FALSE(st);
  const auto* io = st.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  // The error names the target and not the source, since the target is what stands in the way.
  EXPECT_EQ(io->source.os_code, EEXIST);
  EXPECT_EQ(io->path, to);
  EXPECT_EQ(*read_file(to), "old");
  EXPECT_EQ(*read_file(from), "new");

  // With the target gone the same call must succeed, which shows that the refusal came from the
  // existing name alone.
  ASSERT_TRUE(fs::remove(to));
  ASSERT_TRUE(rename_no_replace(from, to));
  EXPECT_EQ(*read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(PlatformFilesTest, CopyToNewFileNeverWritesThroughWhatLiesAtTheName) {
  ScratchDir dir{"mirok-platform"};
  const fs::path source = dir.path() / "program";
  const fs::path victim = dir.path() / "victim";
  testing_support::write_file(source, "program bytes");
  testing_support::write_file(victim, "precious");
  fs::create_symlink(victim, dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // Three ways for a name to be taken: a link to a file, a link to nothing and a plain file. All
  // must fail with EEXIST, so a link is treated as an occupied name and is not followed.
  for (const char* taken : {"link", "dangling", "victim"}) {
    Status st = copy_to_new_file(source, dir.path() / taken, 0700);
    ASSERT_FALSE(st) << taken;
    const auto* io = st.error().get<ConverterError::Io>();
    ASSERT_NE(io, nullptr) << taken;
    EXPECT_EQ(io->source.os_code, EEXIST) << taken;
  }
  EXPECT_EQ(*read_file(victim), "precious");
  // Following the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  const fs::path copy = dir.path() / "copy";
  ASSERT_TRUE(copy_to_new_file(source, copy, 0700));
  EXPECT_EQ(*read_file(copy), "program bytes");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
  // The argument counts bytes, and each byte becomes two hexadecimal digits, so 16 gives 32
  // characters.
  EXPECT_EQ(random_hex(16).size(), 32u);
  EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(PlatformFilesTest, RenameReplaceOverwritesAndDirectoryFlushWorks) {
  ScratchDir dir{"mirok-platform"};
  testing_support::write_file(dir.path() / "a", "new");
  testing_support::write_file(dir.path() / "b", "old");
  ASSERT_TRUE(rename_replace(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(*read_file(dir.path() / "b"), "new");
  EXPECT_TRUE(flush_directory(dir.path()));
  EXPECT_FALSE(flush_directory(dir.path() / "gone"));
  // The first rename already moved "a" away, so this one fails for lack of a source.
  EXPECT_FALSE(rename_replace(dir.path() / "a", dir.path() / "c"));
}

TEST(PlatformFilesTest, FreeDiskSpaceNeedsAnExistingPath) {
  ScratchDir dir{"mirok-platform"};
  EXPECT_TRUE(free_disk_space(dir.path()));
  EXPECT_FALSE(free_disk_space(dir.path() / "missing"));
}

// One row of the comparison table. Equality is symmetric, while containment is stated in one
// direction: whether the first path is the second or lies below it.
struct PathCase {
  const char* a;
  const char* b;
  bool equal;
  bool a_within_b;
};

TEST(PlatformPathsTest, ComparisonIsComponentWise) {
  const PathCase cases[] = {
      {"/a/b", "/a/b", true, true},
      {"/a/b/", "/a/b", true, true},
      {"/a//b", "/a/b", true, true},
      {"/a/./b/.", "/a/b", true, true},
      {"/a/b/c", "/a/b", false, true},
      {"/a/b/c", "/a/b/", false, true},
      {"/a/bc", "/a/b", false, false},  // a name prefix is not a folder prefix
      {"/a", "/a/b", false, false},
      {"a/b", "/a/b", false, false},    // relative is never inside absolute
      {"/a/../b", "/b", false, false},  // ".." is not resolved without the file system
      {"/", "/", true, true},
      {"/x", "/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments must not change equality. Containment is not swapped, because
    // "/a/b/c" lies in "/a/b" but not the other way round.
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(path_is_within(c.a, c.b), c.a_within_b) << c.a << " in " << c.b;
  }
}

TEST(PlatformPathsTest, CanonicalPathResolvesLinksAndDots) {
  ScratchDir dir{"mirok-platform"};
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto canon = canonical_path(dir.path() / "alias" / "." / ".." / "alias");
  ASSERT_TRUE(canon);
  // The expected path is made canonical too, because the scratch folder itself may be reached
  // through a link.
  auto expected = canonical_path(dir.path() / "real");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*canon, *expected);
  EXPECT_FALSE(canonical_path(dir.path() / "missing"));
}

TEST(PlatformPathsTest, UserFoldersFollowXdgThenHome) {
  {
    // Both variables are absolute here, so they decide the result and the identifier is appended
    // as one more folder.
    ScopedEnv data("XDG_DATA_HOME", "/tmp/data");
    ScopedEnv state("XDG_STATE_HOME", "/tmp/st");
    EXPECT_EQ(*app_data_dir("com.example.app"), fs::path("/tmp/data/com.example.app"));
    EXPECT_EQ(*local_app_data_dir("com.example.app"), fs::path("/tmp/st/com.example.app"));
  }
  {
    // Relative XDG values are ignored, as are empty ones.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv state("XDG_STATE_HOME", "");
    // HOME is replaced as well, so that the fallback gives a known path on every machine.
    ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(*app_data_dir("id"), fs::path("/home/tester/.local/share/id"));
    EXPECT_EQ(*local_app_data_dir("id"), fs::path("/home/tester/.local/state/id"));
  }
}

TEST(PlatformPathsTest, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(PlatformThreadsTest, ShortNamesFitTheSystemLimitWithoutSplittingCharacters) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Linux allows 15 bytes plus a terminator. The first name has 16 bytes and loses its last one.
  // In the last row 12 ASCII bytes and a three-byte character fill exactly 15, so the character
  // stays and the "x" goes.
  const Case cases[] = {
      {"mirok-csv-reader", "mirok-csv-reade"},
      {"mirok-writer", "mirok-writer"},
      {"123456789012345", "123456789012345"},
      // 13 ASCII bytes then a three-byte character would end at byte 16: it is dropped.
      {"mirok-parser-\xE5\xBC\xA5", "mirok-parser-"},
      {"mirok-parse-\xE5\xBC\xA5x", "mirok-parse-\xE5\xBC\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_thread_name(c.name), c.expected) << c.name;
}

TEST(PlatformThreadsTest, ThreadCarriesItsNameAndStackSize) {
  std::string os_name;
  std::size_t stack = 0;
  constexpr std::size_t kStack = 4 * 1024 * 1024;
  // The thread body writes to locals of the test by reference, so the test must join before it
  // reads them.
  auto thread = NamedThread::spawn("mirok-csv-parser-12", kStack, [&] {
    // Sixteen bytes hold the longest system name with its terminator. The 19-character name comes
    // back cut to 15, while the object keeps the full one.
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    os_name = buf;
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->full_name(), "mirok-csv-parser-12");
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(os_name, "mirok-csv-parse");
  // The system may grant more stack than was asked for, so the request is a lower bound.
  EXPECT_GE(stack, kStack);
}

TEST(PlatformThreadsTest, EscapingExceptionsReachThePanicHandler) {
  std::vector<std::string> panics;
  // Two threads may report at the same moment, so the shared vector needs a lock while they run.
  std::mutex mu;
  auto on_panic = [&](std::string text) {
    std::lock_guard lock(mu);
    panics.push_back(std::move(text));
  };
  {
    auto a = NamedThread::spawn(
        "mirok-a", 0, [] { throw std::runtime_error("boom"); }, on_panic);
    // An int carries no message text, so the handler receives the fixed words "unknown panic".
    auto b = NamedThread::spawn(
        "mirok-b", 0, [] { throw 42; }, on_panic);
    // Without a handler the exception must still end inside the thread, as one that leaves a
    // thread function would terminate the whole process. Its text must not appear in the list.
    auto c = NamedThread::spawn("mirok-c", 0, [] { throw std::runtime_error("silent"); });
    ASSERT_TRUE(a && b && c);
    // Moving keeps one owner; the destructors join.
    NamedThread moved = std::move(*a);
    EXPECT_FALSE(a->joinable());
  }
  // The order in which the threads report is not fixed, so the list is sorted before the
  // comparison.
  std::sort(panics.begin(), panics.end());
  EXPECT_EQ(panics, (std::vector<std::string>{"boom", "unknown panic"}));
}

// Large buffers start on a 2 MiB boundary, hold every byte asked for and go back
// whole; a container keeps its elements when it grows from heap storage into one.
TEST(LargeBufferTest, BlocksAreAlignedUsableAndKeepContentsWhenGrowing) {
  // One size is below the 2 MiB alignment unit and the other is an odd number of bytes above it,
  // so neither is a multiple of the unit.
  for (const std::size_t bytes : {std::size_t{1} << 20, (std::size_t{3} << 20) + 5}) {
    SCOPED_TRACE(bytes);
    void* block = reserve_large_buffer(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::size_t{2} << 20), 0u);
    auto* p = static_cast<unsigned char*>(block);
    std::fill(p, p + bytes, static_cast<unsigned char>(0xA5));
    EXPECT_EQ(p[bytes - 1], 0xA5);
    // The release takes the same byte count as the reservation, so callers have to keep the size
    // beside the pointer.
    release_large_buffer(block, bytes);
  }
  EXPECT_EQ(reserve_large_buffer(0), nullptr);

  LargeVector<std::uint64_t> values;
  // 600,000 elements of 8 bytes are 4,800,000 bytes, more than 4,194,304, so the vector has to
  // move its elements several times on the way.
  for (std::uint64_t i = 0; i < 600'000; ++i) values.push_back(i * 3);  // past 4 MiB
  // A step of 997 samples 602 positions spread over the whole vector. Any element lost or shifted
  // in a move would break the rule that the value is three times the index.
  for (std::uint64_t i = 0; i < values.size(); i += 997) ASSERT_EQ(values[i], i * 3);
  LargeBuffer<char> buffer = make_large_buffer<char>(std::size_t{5} << 20);
  buffer[(std::size_t{5} << 20) - 1] = 'z';
  LargeBuffer<char> moved = std::move(buffer);
  EXPECT_EQ(moved[(std::size_t{5} << 20) - 1], 'z');
  // The source must be null after the move, otherwise two owners would release the same block.
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
}  // namespace mirok::core::platform
