/*
 * Checks the SHA-256 helpers, the identity computed for an input file, the comparison of two
 * identities, the test that a source and its profile are still unchanged, and the JSON forms of an
 * identity. Tests that need files build them in a ScratchDir and, where the time matters, pin it
 * with set_mtime so that expected values can be literals. The comparison and JSON writing tests
 * need no file: they alter fields of sample_identity(). VerifySourceTest records an identity
 * before each test, and its tests then change the files, or leave them alone, and verify again.
 */
#include "mirok/core/input_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// SHA-256 of known contents, computed with an independent tool.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// "0123456789" ten times.
constexpr std::string_view kDigits100Sha =
    "9cfe7faff7054298ca87557e15a10262de8d3eee77827417fbdfea1c41b9ec23";
// 1048576 bytes 'y'.
constexpr std::string_view kMebibyteYSha =
    "34bc6ad8178071438d388d4680bc6c236abeb0c88be1cee99a16f921d7d84999";
// 'x' followed by 1048575 bytes 'y'.
constexpr std::string_view kXThenYSha =
    "1e828ba527751661ae9ddf8808dd28cba515def10ab02d18a52b7a5c61867165";

// Returns false when the file system refuses the time.
bool set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  // UTIME_OMIT keeps the access time as it is, so only the second entry, the modification time, is
  // set. utimensat takes nanoseconds from 0 to 999999999 and fails on others, which reaches the
  // caller as false.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The one differing byte comes first. With y_count 1048576 the first mebibyte holds the 'x' and
// the last one does not, so the two samples hash differently and a mix-up of prefix and suffix
// shows.
std::string x_then_y(std::size_t y_count) { return "x" + std::string(y_count, 'y'); }

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptySha);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// 4194305 is 4 * 1048576 + 1, so a single byte is left for the second read. A hash that lost this
// byte, or started anew with each buffer, would not match. The second half checks that a file that
// cannot be opened gives an Io error with the path that was asked for.
TEST(Sha256Test, WholeFileHashSpansSeveralReadBuffers) {
  ScratchDir dir{"mirok-identity"};
  const fs::path file = dir.path() / "profile.json";
  write_file(file, std::string(4194305, 'y'));  // one byte past the 4 MiB buffer
  auto hash = file_sha256_hex(file);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, "f902843f09a7281b31900e25e262d5dbb97d1c9acf53ddc02d41b9a7c12d1549");

  auto missing = file_sha256_hex(dir.path() / "absent.json");
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(missing.error().get<ConverterError::Io>()->path, dir.path() / "absent.json");
}

// One input with its expected samples. A single sample_bytes serves for both lengths, because each
// sample is as long as the file but at most 1048576 bytes. The two hashes are separate because the
// samples may cover different bytes.
struct SampleCase {
  const char* name;
  std::string content;
  std::uint64_t sample_bytes;
  std::string_view prefix_sha;
  std::string_view suffix_sha;
};

// Walks the size across the point where the samples part. Up to 1048576 bytes both cover the
// entire file and share one hash; at 1048577 they overlap but start one byte apart. An empty file
// is no error: both lengths are 0 and both hashes are those of zero bytes.
TEST(InputIdentityTest, SamplesTheFirstAndLastMebibyte) {
  const SampleCase cases[] = {
      {"empty", "", 0, kEmptySha, kEmptySha},
      {"100 bytes",
       [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "0123456789";
         return s;
       }(),
       100, kDigits100Sha, kDigits100Sha},
      {"exactly 1 MiB", std::string(1048576, 'y'), 1048576, kMebibyteYSha, kMebibyteYSha},
      // The prefix is bytes 0..=1048575 ('x' and 'y's), the suffix bytes 1..=1048576.
      {"1 MiB + 1", x_then_y(1048576), 1048576, kXThenYSha, kMebibyteYSha},
  };
  ScratchDir dir{"mirok-identity"};
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "input.csv";
    write_file(file, c.content);
    // Must come after the write, since writing moves the modification time. Each case rewrites the
    // same file, so each has to set it again.
    ASSERT_TRUE(set_mtime(file, 1700000000, 123456789));
    auto identity = compute_input_identity(file);
    ASSERT_TRUE(identity) << identity.error().message();
    // The left side has its links resolved, so this holds only while the scratch directory's own
    // path contains no symbolic link.
    EXPECT_EQ(identity->canonicalPath, file);
    EXPECT_EQ(identity->bytes, c.content.size());
    // Seconds times 1000000000 plus nanoseconds: 1700000000 * 1000000000 + 123456789. The last
    // digits are kept, so the file system under the scratch directory must store times to the
    // nanosecond.
    EXPECT_EQ(identity->modifiedUnixNanos, 1700000000123456789u);
    EXPECT_EQ(identity->prefixBytes, c.sample_bytes);
    EXPECT_EQ(identity->suffixBytes, c.sample_bytes);
    EXPECT_EQ(identity->prefixSha256, c.prefix_sha);
    EXPECT_EQ(identity->suffixSha256, c.suffix_sha);
  }
}

// The path goes in with a "." in the middle and a link at the end, and comes out as the link's
// target. One file reached by either name therefore gets one canonical path.
TEST(InputIdentityTest, CanonicalPathResolvesLinksAndDotComponents) {
  ScratchDir dir{"mirok-identity"};
  write_file(dir.path() / "real.csv", "a,b\n");
  fs::create_symlink(dir.path() / "real.csv", dir.path() / "link.csv");
  auto identity = compute_input_identity(dir.path() / "." / "link.csv");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->canonicalPath, dir.path() / "real.csv");
}

TEST(InputIdentityTest, RefusesWhatIsNotAReadableRegularFile) {
  ScratchDir dir{"mirok-identity"};
  const fs::path missing = dir.path() / "absent.csv";
  auto absent = compute_input_identity(missing);
  ASSERT_FALSE(absent);
  ASSERT_EQ(absent.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(absent.error().get<ConverterError::Io>()->path, missing);
  // The system's error is kept inside the Io error, so a caller can tell a missing file from one
  // that fails for another reason.
  EXPECT_TRUE(absent.error().get<ConverterError::Io>()->source.is_not_found());

  // A FIFO without a writer would block an open or a read for ever.
  const fs::path fifo = dir.path() / "ticks.fifo";
  // Mode 0600 lets the owner open the FIFO, so a refusal comes from the kind of file and not from
  // its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Identity and whole-file hash are separate entry points, and both have to refuse. If one of
  // them opened the FIFO in the ordinary blocking way, this test would hang instead of fail.
  for (const fs::path& special : {fifo, dir.path()}) {
    SCOPED_TRACE(special.string());
    auto refused = compute_input_identity(special);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ConverterError::Kind::Io);
    auto hashed = file_sha256_hex(special);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().kind(), ConverterError::Kind::Io);
  }
}

// The time is kept as an unsigned 64-bit count of nanoseconds, which leaves an edge below 0 and
// one above 2^64 - 1. Crossing either is an error with its own message, not a wrapped number.
TEST(InputIdentityTest, ModifiedTimeOutsideTheUnsignedNanosecondRange) {
  ScratchDir dir{"mirok-identity"};
  fs::path file = dir.path() / "input.csv";
  write_file(file, "a\n");

  // The nanoseconds count forward from the second, so this is -1 + 0.5 = -0.5 s, just before the
  // epoch. Cut to whole seconds toward zero it would be 0 and pass as valid. A skip here ends the
  // test, so the upper edge is then not tried either.
  if (!set_mtime(file, -1, 500000000)) GTEST_SKIP() << "file system refuses times before 1970";
  auto before = compute_input_identity(file);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "resume/checkpoint error: input modified time is before UNIX epoch");

  // 18446744073.709551615 s is the last representable instant. Disk file systems
  // clamp times that far out; tmpfs keeps them.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  ScratchDir shm("mirok-identity", "/dev/shm");
  file = shm.path() / "input.csv";
  write_file(file, "a\n");
  ASSERT_TRUE(set_mtime(file, 18446744073, 709551615));
  struct stat st {};
  // utimensat can report success and still store a clamped time. Reading the second back keeps
  // such a file system from showing up as a failure of the code under test.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != 18446744073) GTEST_SKIP() << "file system clamps far-future times";
  auto last = compute_input_identity(file);
  ASSERT_TRUE(last) << last.error().message();
  // 18446744073 * 1000000000 + 709551615 is exactly 2^64 - 1, so the largest value itself must
  // still be accepted.
  EXPECT_EQ(last->modifiedUnixNanos, 18446744073709551615u);

  // One nanosecond more makes 2^64, which would wrap to 0. The seconds alone still fit after the
  // multiplication, so it is the addition of the nanoseconds that overflows.
  ASSERT_TRUE(set_mtime(file, 18446744073, 709551616));
  auto beyond = compute_input_identity(file);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "numeric overflow: input modified timestamp nanoseconds");
}

// Describes a file made by x_then_y(1048576): 1048577 bytes, with the matching hashes of its two
// samples. The hashes differ, so swapped fields would be noticed. Nothing is created at the path.
InputIdentity sample_identity() {
  InputIdentity id;
  id.canonicalPath = "/data/ticks/eurusd.csv";
  id.bytes = 1048577;
  id.modifiedUnixNanos = 1700000000123456789u;
  id.prefixBytes = 1048576;
  id.prefixSha256 = std::string(kXThenYSha);
  id.suffixBytes = 1048576;
  id.suffixSha256 = std::string(kMebibyteYSha);
  return id;
}

// The comparison is looser than operator== of std::filesystem::path, which gives a trailing
// separator an empty last element and counts "." as an element, and so would call those two forms
// different. Letter case still matters, and every other field must match exactly.
TEST(InputIdentityTest, EqualityComparesPathsByComponent) {
  const InputIdentity base = sample_identity();
  struct Case {
    const char* name;
    void (*change)(InputIdentity&);
    bool equal;
  };
  const Case cases[] = {
      {"same", [](InputIdentity&) {}, true},
      {"trailing separator", [](InputIdentity& i) { i.canonicalPath = "/data/ticks/eurusd.csv/"; },
       true},
      {"doubled separator", [](InputIdentity& i) { i.canonicalPath = "/data//ticks/eurusd.csv"; },
       true},
      {"dot component", [](InputIdentity& i) { i.canonicalPath = "/data/./ticks/eurusd.csv"; },
       true},
      {"other name", [](InputIdentity& i) { i.canonicalPath = "/data/ticks/EURUSD.csv"; }, false},
      {"size", [](InputIdentity& i) { i.bytes += 1; }, false},
      {"time", [](InputIdentity& i) { i.modifiedUnixNanos += 1; }, false},
      {"prefix length", [](InputIdentity& i) { i.prefixBytes -= 1; }, false},
      {"suffix length", [](InputIdentity& i) { i.suffixBytes -= 1; }, false},
      // Hash texts are compared as written, not as numbers.
      {"hash case", [](InputIdentity& i) { i.prefixSha256[0] = 'A'; }, false},
      {"suffix hash", [](InputIdentity& i) { i.suffixSha256 = std::string(kEmptySha); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change does not carry over into the next.
    InputIdentity other = base;
    c.change(other);
    // Both orders are tried, because a comparison that walked only one side's components could
    // accept a path that is merely the beginning of the other.
    EXPECT_EQ(input_identity_eq(base, other), c.equal);
    EXPECT_EQ(input_identity_eq(other, base), c.equal);
  }
}

// Changing five items at once fixes their order and the "; " between them. Path and size are given
// with old and new value, while time and samples are only named.
TEST(InputIdentityTest, ChangeSummaryListsItemsInFixedOrder) {
  const InputIdentity recorded = sample_identity();
  InputIdentity all = recorded;
  all.canonicalPath = "/data/other/eurusd.csv";
  all.bytes = 2000000;
  all.modifiedUnixNanos = 1;
  all.prefixSha256 = std::string(kEmptySha);
  all.suffixSha256 = std::string(kEmptySha);
  EXPECT_EQ(input_identity_change_summary(recorded, all),
            "canonical path changed from /data/ticks/eurusd.csv to /data/other/eurusd.csv; "
            "size changed from 1048577 to 2000000 bytes; modified timestamp changed; "
            "prefix sample changed; suffix sample changed");

  // A sample length has no item of its own in the summary, yet input_identity_eq counts it as a
  // difference. The general text keeps the summary from being empty in that case.
  InputIdentity lengths_only = recorded;
  lengths_only.suffixBytes = 5;
  EXPECT_EQ(input_identity_change_summary(recorded, lengths_only), "input identity changed");
}

// Gives each test an input of 1048577 bytes, a small profile and the identity recorded from that
// input.
class VerifySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_.path() / "input.csv";
    profile_ = dir_.path() / "profile.json";
    write_file(input_, x_then_y(1048576));
    // Set before the identity is computed. Done afterwards, even an untouched input would differ
    // from recorded_ in its time.
    ASSERT_TRUE(set_mtime(input_, 1700000000, 0));
    write_file(profile_, R"({"v":1})");
    auto recorded = compute_input_identity(input_);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // recorded_.
    ASSERT_TRUE(recorded);
    recorded_ = *recorded;
  }

  // The literal is the SHA-256 of the profile text written in SetUp, so the two have to be changed
  // together.
  Status verify() {
    return verify_source_unchanged(
        input_, recorded_, profile_,
        "afbf9d0f3560b0fd7795e81c42a0a79ee6b6fc67e064f77826aee642cad28d91");
  }

  ScratchDir dir_{"mirok-identity"};
  fs::path input_;
  fs::path profile_;
  InputIdentity recorded_;
};

TEST_F(VerifySourceTest, UnchangedInputAndProfilePass) {
  Status st = verify();
  EXPECT_TRUE(st) << st.error().message();
}

// The size goes from 1048577 to 1048578. The prefix still covers bytes 0 to 1048575 and is
// unchanged, so it is not listed; the suffix now covers bytes 2 to 1048577 and ends in the new
// 'z'.
TEST_F(VerifySourceTest, AppendedByteReportsSizeTimeAndSuffix) {
  std::ofstream(input_, std::ios::binary | std::ios::app) << "z";
  ASSERT_TRUE(set_mtime(input_, 1700000060, 0));
  Status st = verify();
  ASSERT_FALSE(st);
  const auto* changed = st.error().get<ConverterError::SourceChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->path, input_);
  EXPECT_EQ(changed->summary,
            "size changed from 1048577 to 1048578 bytes; modified timestamp changed; "
            "suffix sample changed");
}

// Size and both samples are the same as recorded, so this shows that a different time alone counts
// as a change.
TEST_F(VerifySourceTest, SameBytesWithNewTimeReportOnlyTheTime) {
  write_file(input_, x_then_y(1048576));
  ASSERT_TRUE(set_mtime(input_, 1700000001, 0));
  // The input path is reported as the caller gave it, not in its canonical form.
  const fs::path given = dir_.path() / "." / "input.csv";
  // "unused" is no digest and cannot match the profile. The error still names the input, because
  // the input is judged first and a change there ends the check.
  Status st = verify_source_unchanged(given, recorded_, profile_, "unused");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "source changed while the operation was running: " +
                                      given.string() + ": modified timestamp changed");
}

// The input is intact, so the check goes on to the profile, and path then names the profile. Both
// texts have the same length, so only the hash can show the edit.
TEST_F(VerifySourceTest, EditedProfileIsReportedWithBothHashes) {
  write_file(profile_, R"({"v":2})");
  Status st = verify();
  ASSERT_FALSE(st);
  const auto* changed = st.error().get<ConverterError::SourceChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->path, profile_);
  EXPECT_EQ(changed->summary,
            "profile SHA-256 changed from "
            "afbf9d0f3560b0fd7795e81c42a0a79ee6b6fc67e064f77826aee642cad28d91 to "
            "2b5442799fccc3af2e7e790017697373913b7afcac933d72fb5876de994f659a");
}

// A file that cannot be read stays an Io error and is not turned into SourceChanged. The profile
// is removed first, while the input is still good, or its error would not be reached.
TEST_F(VerifySourceTest, ErrorsOfRecomputingArePassedOn) {
  fs::remove(profile_);
  Status no_profile = verify();
  ASSERT_FALSE(no_profile);
  ASSERT_EQ(no_profile.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(no_profile.error().get<ConverterError::Io>()->path, profile_);

  // Now both files are gone, and the error names the input, the first of the two to be checked.
  fs::remove(input_);
  Status no_input = verify();
  ASSERT_FALSE(no_input);
  ASSERT_EQ(no_input.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(no_input.error().get<ConverterError::Io>()->path, input_);
}

// The entire text is compared, which fixes the member order, the lack of spaces and the path as
// plain UTF-8 without escapes. The number is 2^64 - 1, which a double would round to 2^64, so
// reading it back also checks the integer path.
TEST(InputIdentityJsonTest, CompactTextIsExact) {
  InputIdentity id = sample_identity();
  id.canonicalPath = "/data/行情/eurusd.csv";
  id.modifiedUnixNanos = 18446744073709551615u;  // integers, never through a double
  auto compact = write_input_identity_compact(id);
  ASSERT_TRUE(compact);
  EXPECT_EQ(
      *compact,
      "{\"canonicalPath\":\"/data/行情/eurusd.csv\",\"bytes\":1048577,"
      "\"modifiedUnixNanos\":18446744073709551615,\"prefixBytes\":1048576,"
      "\"prefixSha256\":\"1e828ba527751661ae9ddf8808dd28cba515def10ab02d18a52b7a5c61867165\","
      "\"suffixBytes\":1048576,"
      "\"suffixSha256\":\"34bc6ad8178071438d388d4680bc6c236abeb0c88be1cee99a16f921d7d84999\"}");

  auto back = input_identity_from_json(*compact);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, id);
}

// The hashes "p" and "s" come out as given, so the writer does not check their length or digits.
TEST(InputIdentityJsonTest, PrettyFormsNestInTheEnclosingDocument) {
  InputIdentity id = sample_identity();
  id.prefixSha256 = "p";
  id.suffixSha256 = "s";
  auto pretty = write_input_identity_pretty(id);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"canonicalPath\": \"/data/ticks/eurusd.csv\",\n"
            "  \"bytes\": 1048577,\n"
            "  \"modifiedUnixNanos\": 1700000000123456789,\n"
            "  \"prefixBytes\": 1048576,\n"
            "  \"prefixSha256\": \"p\",\n"
            "  \"suffixBytes\": 1048576,\n"
            "  \"suffixSha256\": \"s\"\n"
            "}");

  // One function writes under the fixed key inputIdentity, the other under the key it is given.
  // The four spaces before canonicalPath show that the identity is indented as part of the
  // enclosing document.
  JsonValue checkpoint = JsonValue::object();
  checkpoint.add("schemaVersion", 1);
  ASSERT_TRUE(write_input_identity_field(checkpoint, id));
  ASSERT_TRUE(write_input_identity_report(checkpoint, "input", id));
  const std::string text = write_json(checkpoint, {JsonStyle::Pretty, false});
  EXPECT_NE(text.find("\n  \"inputIdentity\": {\n    \"canonicalPath\": "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  \"input\": {\n    \"canonicalPath\": "), std::string::npos) << text;
}

// A file name may hold any byte but '/' and NUL, while JSON text has to be valid UTF-8. The byte
// 0xff never occurs in UTF-8, so writing fails instead of replacing it, and the object is left
// without a partial member.
TEST(InputIdentityJsonTest, PathThatIsNotUtf8CannotBeWritten) {
  InputIdentity id = sample_identity();
  id.canonicalPath = fs::path(std::string("/data/\xff.csv"));
  JsonValue object = JsonValue::object();
  const Status field = write_input_identity_field(object, id);
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().message(), "JSON error: path contains invalid UTF-8 characters");
  EXPECT_TRUE(object.as_object().empty());
  auto compact = write_input_identity_compact(id);
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().kind(), ConverterError::Kind::Json);
}

TEST(InputIdentityJsonTest, ReadsBothFormsAndRefusesBadRecords) {
  // The inside of an object, without braces and without suffixSha256, so that a case can put that
  // member last, put it first or leave it out.
  const std::string members =
      R"("canonicalPath":"/d/e.csv","bytes":3,"modifiedUnixNanos":4,"prefixBytes":3,)"
      R"("prefixSha256":"P","suffixBytes":3)";
  InputIdentity expected;
  expected.canonicalPath = "/d/e.csv";
  expected.bytes = 3;
  expected.modifiedUnixNanos = 4;
  expected.prefixBytes = 3;
  expected.prefixSha256 = "P";
  expected.suffixBytes = 3;
  expected.suffixSha256 = "S";

  // Unknown members are skipped even when nested, named members may come in any order, and an
  // array is read by position in the order in which the members are written.
  for (const std::string& text : std::vector<std::string>{
           "{" + members + R"(,"suffixSha256":"S","comment":[1,{"x":null}]})",
           R"({"suffixSha256":"S",)" + members + "}",
           R"(["/d/e.csv",3,4,3,"P",3,"S"])",
       }) {
    SCOPED_TRACE(text);
    auto read = input_identity_from_text(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, expected);
  }

  struct Bad {
    std::string text;
    std::string description;
  };
  // The record with bytes -1 also lacks five members, yet the error is about the number: a wrong
  // value stops the reading before missing fields are looked for.
  const Bad bad[] = {
      {"{" + members + "}", "missing field `suffixSha256`"},
      {R"({"bytes":1,)" + members + R"(,"suffixSha256":"S"})", "duplicate field `bytes`"},
      {R"({"canonicalPath":"/d","bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"canonicalPath":7})", "invalid type: integer `7`, expected a string"},
      {R"(["/d/e.csv",3,4,3,"P",3])",
       "invalid length 6, expected struct InputIdentity with 7 elements"},
      {R"("/d/e.csv")", "invalid type: string \"/d/e.csv\", expected struct InputIdentity"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto read = input_identity_from_json(b.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().description, b.description);
    // Even a missing field, which has no text of its own, must come with a position.
    EXPECT_TRUE(read.error().position.has_value());
  }
}

}  // namespace
}  // namespace mirok::core
