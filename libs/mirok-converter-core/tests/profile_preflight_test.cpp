/*
 * Tests the check that samples a tick CSV against a Profile and reports whether it can be
 * converted. Most tests put a file or an in-memory byte string through the sampler and compare the
 * report: byte and row counts, the verdict, the issues found and the inferred price digits. Others
 * call the option parser, the decimal counter, the raw text cutter and the issue log directly. Two
 * outcomes are kept apart: a bad argument or an unreadable input gives an error instead of a
 * report, while bad data gives a report whose issues make it fail. Expected sizes are counted in
 * exact bytes, so the shared header line and row builder must keep their lengths.
 */
#include "mirok/core/profile_preflight.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/csv_record_reader.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::ScratchDir;

const fs::path kPreflightFixtures = fs::path(MIROK_TEST_FIXTURES) / "preflight";

// The shared tick Profile under an id of its own, which the reports below name.
CsvProfile preflight_profile() {
  CsvProfile p = testing_support::tick_profile();
  p.id = "ticks-utc";
  return p;
}

// Bytes in memory, optionally failing with EIO once `fail_at` bytes have been read.
class PreflightSource final : public CsvByteSource {
 public:
  // Without fail_at the source ends normally after its last byte. A given fail_at must not be
  // larger than the number of bytes, because read() takes it as the end of the data without
  // comparing it with the real size.
  explicit PreflightSource(std::string bytes, std::optional<std::size_t> fail_at = std::nullopt)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    const std::size_t end = fail_at_.value_or(bytes_.size());
    // The error comes only on a call that starts at the failing position, so the bytes before it
    // are delivered first. With fail_at 72 the reader gets 72 bytes, in one call or several, and
    // EIO on the next one; with fail_at 0 the very first call fails.
    if (fail_at_ && pos_ >= end) return {0, EIO};
    const std::size_t n = std::min(capacity, end - pos_);
    std::memcpy(dest, bytes_.data() + pos_, n);
    pos_ += n;
    // At the end of the bytes n is 0 with error 0, which is how a plain end of input differs from
    // the failure above.
    return {n, 0};
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> fail_at_;
};

ProfilePreflightReport preflight(const fs::path& input, const CsvProfile& profile,
                                 std::uint32_t digits = 5, ProfilePreflightOptions options = {}) {
  auto report = preflight_profile_sample(input, profile, digits, options);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. On an error the message is recorded and the caller gets a default report, so its own
  // checks still run and will mostly fail as a consequence of this first failure.
  EXPECT_TRUE(report.ok()) << report.error().message();
  return report.ok() ? std::move(report).value() : ProfilePreflightReport{};
}

ProfilePreflightReport preflight_bytes(const std::string& bytes, const CsvProfile& profile,
                                       std::uint32_t digits = 5,
                                       ProfilePreflightOptions options = {},
                                       std::optional<std::size_t> fail_at = std::nullopt) {
  // The declared input size passed on below is the full length of the bytes even when the source
  // is told to fail earlier, just as a file keeps its size when reading it breaks off.
  PreflightSource source(bytes, fail_at);
  auto report =
      preflight_profile_source("memory.csv", profile, digits, options, bytes.size(), source);
  EXPECT_TRUE(report.ok()) << report.error().message();
  return report.ok() ? std::move(report).value() : ProfilePreflightReport{};
}

// Reads the examples and not the counts: the codes come in the order they were raised, repeats
// included, and stop at the example cap of the options. A test that needs totals must look at
// issueCounts.
std::vector<std::string> codes_of(const ProfilePreflightReport& report) {
  std::vector<std::string> codes;
  for (const IssueExample& e : report.issueExamples) codes.push_back(e.code);
  return codes;
}

// One record per second from 2024.01.02 10:00:00, each 42 bytes with its line feed.
std::string tick_rows(int count) {
  // The count may be 10 at most: the seconds are a fixed "0" followed by the index, so an index of
  // 10 would write "010" and break both the time format and the 42-byte length. Together with the
  // 20-byte header, 2 rows make 104 bytes and 10 rows make 440, numbers the tests on sample bounds
  // rely on.
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "2024.01.02 10:00:0" + std::to_string(i) + ".000,1.10000,1.10010,1\n";
  }
  return out;
}
constexpr std::string_view kHeaderLine = "Time,Bid,Ask,Volume\n";  // 20 bytes

// ---------------------------------------------------------------------------------------
// Arguments and options

TEST(ProfilePreflightArgumentsTest, OptionRangesAreCheckedInDeclarationOrder) {
  const fs::path input = kPreflightFixtures / "clean.csv";
  // The fields are maxSampleBytes, maxRows and maxIssueExamples in that order. Limits are tried at
  // the last accepted value and one step past it, such as 128 against 127 and 1000 against 1001.
  // The last two cases break several limits at once, and the single message they expect fixes
  // which one is checked first: {0, 0, 1001} must name maxSampleBytes, {128, 0, 1001} must name
  // maxRows.
  const struct {
    ProfilePreflightOptions options;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{127, 100000, 30}, "invalid argument: maxSampleBytes must be 128..=536870912"},
      {{128, 100000, 30}, nullptr},
      {{536870912, 100000, 30}, nullptr},
      {{536870913, 100000, 30}, "invalid argument: maxSampleBytes must be 128..=536870912"},
      {{128, 0, 30}, "invalid argument: maxRows must be 1..=1000000"},
      {{128, 1000000, 30}, nullptr},
      {{128, 1000001, 30}, "invalid argument: maxRows must be 1..=1000000"},
      {{128, 1, 1000}, nullptr},
      {{128, 1, 1001}, "invalid argument: maxIssueExamples must be 0..=1000"},
      {{0, 0, 1001}, "invalid argument: maxSampleBytes must be 128..=536870912"},
      {{128, 0, 1001}, "invalid argument: maxRows must be 1..=1000000"},
  };
  for (const auto& c : cases) {
    auto report = preflight_profile_sample(input, preflight_profile(), 5, c.options);
    const std::string label = std::to_string(c.options.maxSampleBytes) + "/" +
                              std::to_string(c.options.maxRows) + "/" +
                              std::to_string(c.options.maxIssueExamples);
    // An accepted case only has to give a report. A cap of 128 bytes is smaller than the 148 bytes
    // of the fixture, which shortens the sample but is no error.
    if (c.error == nullptr) {
      EXPECT_TRUE(report.ok()) << label << ": " << report.error().message();
    } else {
      ASSERT_FALSE(report.ok()) << label;
      EXPECT_EQ(report.error().kind(), ConverterError::Kind::Argument);
      EXPECT_EQ(report.error().message(), c.error) << label;
    }
  }
}

TEST(ProfilePreflightArgumentsTest, DigitsAreCheckedAfterOptionsAndProfile) {
  const fs::path input = kPreflightFixtures / "clean.csv";
  CsvProfile bad_profile = preflight_profile();
  bad_profile.ordering = "descending";

  auto digits_only = preflight_profile_sample(input, preflight_profile(), 11, {});
  ASSERT_FALSE(digits_only.ok());
  EXPECT_EQ(digits_only.error().message(), "invalid argument: digits must be 0..=10");

  // Both the byte cap of 127 and the 11 digits are wrong here, and the options must win. The next
  // call pairs the same 11 digits with the invalid Profile, and the Profile must win. Each pair
  // pins one step of the order: options, Profile, digits.
  auto options_first = preflight_profile_sample(input, preflight_profile(), 11, {127, 1, 0});
  ASSERT_FALSE(options_first.ok());
  EXPECT_EQ(options_first.error().message(),
            "invalid argument: maxSampleBytes must be 128..=536870912");

  auto profile_first = preflight_profile_sample(input, bad_profile, 11, {});
  ASSERT_FALSE(profile_first.ok());
  EXPECT_EQ(profile_first.error().kind(), ConverterError::Kind::Profile);

  // Both ends of 0..=10 are accepted. Only the making of a report is asked for, not that it
  // passed, because prices with more decimals than the digits allow are an issue in the report and
  // not an argument error.
  EXPECT_TRUE(preflight_profile_sample(input, preflight_profile(), 10, {}).ok());
  EXPECT_TRUE(preflight_profile_sample(input, preflight_profile(), 0, {}).ok());
}

TEST(ProfilePreflightArgumentsTest, InputThatIsMissingOrNotARegularFileIsAnError) {
  ScratchDir dir{"mirok-preflight"};
  const fs::path missing = dir.path() / "missing.csv";
  auto absent = preflight_profile_sample(missing, preflight_profile(), 5, {});
  ASSERT_FALSE(absent.ok());
  ASSERT_EQ(absent.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(absent.error().get<ConverterError::Io>()->path, missing);
  EXPECT_TRUE(absent.error().get<ConverterError::Io>()->source.is_not_found());

  auto directory = preflight_profile_sample(dir.path(), preflight_profile(), 5, {});
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(),
            "invalid argument: input is not a regular file: " + dir.path().string());

  // A FIFO would block the reader forever: refused before it is opened.
  const fs::path fifo = dir.path() / "ticks.fifo";
  // Fatal on failure, because without the FIFO the call below would be given a missing path and
  // would test the wrong error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = preflight_profile_sample(fifo, preflight_profile(), 5, {});
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(),
            "invalid argument: input is not a regular file: " + fifo.string());
}

TEST(ProfilePreflightArgumentsTest, FailedFirstReadIsAnIoErrorNamingTheInput) {
  // Failing at byte 0 means nothing was ever read, and only then does the whole call fail. Once
  // some bytes have arrived, as with a failure at byte 3 in the test of reader failures further
  // down, the same EIO becomes a csv_parse issue inside a report.
  PreflightSource source("Time,Bid,Ask,Volume\n", 0);
  auto report = preflight_profile_source("ticks.csv", preflight_profile(), 5, {}, 20, source);
  ASSERT_FALSE(report.ok());
  ASSERT_EQ(report.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(report.error().get<ConverterError::Io>()->path, fs::path("ticks.csv"));
}

TEST(ParsePreflightOptionsTest, ReadsObjectAndArrayFormsWithDefaults) {
  // JSON null means no options at all, which is different from an empty object or array, where
  // each field takes its default. Keys that are not known are ignored, and an array fills the
  // fields by position, so [4096,7] leaves maxIssueExamples at 30. A maxSampleBytes of 1 is
  // accepted here although the preflight refuses it: parsing checks shape and type, and the ranges
  // are checked later.
  const struct {
    const char* json;
    std::optional<ProfilePreflightOptions> options;
  } cases[] = {
      {"null", std::nullopt},
      {"{}", ProfilePreflightOptions{67108864, 100000, 30}},
      {R"({"maxRows":5,"other":true})", ProfilePreflightOptions{67108864, 5, 30}},
      {R"({"maxIssueExamples":0,"maxSampleBytes":1})", ProfilePreflightOptions{1, 100000, 0}},
      {"[]", ProfilePreflightOptions{67108864, 100000, 30}},
      {"[4096,7]", ProfilePreflightOptions{4096, 7, 30}},
      {"[4096,7,2]", ProfilePreflightOptions{4096, 7, 2}},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    auto options = parse_preflight_options(&*value);
    ASSERT_TRUE(options.ok()) << c.json << ": " << options.error().message();
    EXPECT_EQ(*options, c.options) << c.json;
  }
  // A null pointer stands for an option argument that was not given and is treated like JSON null:
  // success, but with no value inside.
  auto absent = parse_preflight_options(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

TEST(ParsePreflightOptionsTest, RefusesWrongShapesAndValues) {
  const struct {
    const char* json;
    const char* description;
  } cases[] = {
      // The rest of the text after "expected" is the JSON reader's own.
      {"[1,2,3,4]", "invalid length 4, expected"},
      {R"("big")", "invalid type: string \"big\", expected struct ProfilePreflightOptions"},
      {R"({"maxRows":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxRows":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"maxRows":1,"maxRows":2})", "duplicate field `maxRows`"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    // Each text must be valid JSON for the reader, the repeated key included, so that the refusal
    // checked below is known to come from the option parser.
    ASSERT_TRUE(value.ok()) << c.json;
    auto options = parse_preflight_options(&*value);
    ASSERT_FALSE(options.ok()) << c.json;
    // Only the beginning is compared, with the length of the expected text as the limit. A
    // description shorter than that still compares unequal, since substr then returns what there
    // is.
    EXPECT_EQ(options.error().description.substr(0, std::strlen(c.description)), c.description)
        << c.json;
  }
}

// ---------------------------------------------------------------------------------------
// Verdict and report

TEST(ProfilePreflightTest, CleanFilePasses) {
  const ProfilePreflightReport report =
      preflight(kPreflightFixtures / "clean.csv", preflight_profile());
  EXPECT_EQ(report.input, kPreflightFixtures / "clean.csv");
  EXPECT_EQ(report.profileId, "ticks-utc");
  EXPECT_EQ(report.inputBytes, 148u);
  EXPECT_EQ(report.sampledBytes, 148u);
  EXPECT_EQ(report.sampledRows, 3u);
  EXPECT_EQ(report.validRows, 3u);
  EXPECT_EQ(report.invalidRows, 0u);
  EXPECT_FALSE(report.truncated);
  EXPECT_FALSE(report.bomPresent);
  EXPECT_TRUE(report.headerMatch);
  EXPECT_TRUE(report.passed);
  // 1704189600000 is 2024-01-02 10:00:00 UTC. The three rows span only one second up to the latest
  // time, so at least one row lies at or between these two times without being an ordering
  // problem.
  EXPECT_EQ(report.earliestEpochMillis, 1704189600000);
  EXPECT_EQ(report.latestEpochMillis, 1704189601000);
  EXPECT_EQ(report.inferredPriceDigits, 5u);
  EXPECT_TRUE(report.issueCounts.empty());
  EXPECT_TRUE(report.issueExamples.empty());
}

TEST(ProfilePreflightTest, ReportJsonHasKeysInDeclarationOrder) {
  // The bytes add up to 96: 20 for the header, 42 for the first row and 34 for the shorter second
  // one. The first row has an ask below its bid and is invalid, yet its time is still the earliest
  // in the report and its five decimals set the inferred digits, since the second row writes only
  // one.
  const std::string bytes =
      "Time,Bid,Ask,Volume\n"
      "2024.01.02 10:00:00.000,1.10000,1.09990,1\n"
      "2024.01.02 10:00:01.000,1.1,1.2,3\n";
  PreflightSource source(bytes);
  // The size of 96 is given by hand and is reported as inputBytes, while sampledBytes is what the
  // reader consumed. They agree here because the sample reaches the end.
  auto report = preflight_profile_source("EURUSD.csv", preflight_profile(), 5, {}, 96, source);
  ASSERT_TRUE(report.ok()) << report.error().message();
  auto json = preflight_report_to_json(*report);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(*json,
            R"({"schemaVersion":1,"contract":"stage4-profile-preflight-v1","input":"EURUSD.csv",)"
            R"("profileId":"ticks-utc","inputBytes":96,"sampledBytes":96,"sampledRows":2,)"
            R"("validRows":1,"invalidRows":1,"truncated":false,"bomPresent":false,)"
            R"("headerMatch":true,"passed":false,"earliestEpochMillis":1704189600000,)"
            R"("latestEpochMillis":1704189601000,"inferredPriceDigits":5,)"
            R"("issueCounts":[{"code":"ask_less_than_bid","count":1}],)"
            R"("issueExamples":[{"row":2,"code":"ask_less_than_bid","field":"ask",)"
            R"("message":"Ask is smaller than Bid","raw":"1.09990"}]})");

  // Absent values are null.
  PreflightSource empty("");
  auto nothing = preflight_profile_source("empty.csv", preflight_profile(), 5, {}, 0, empty);
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  auto empty_json = preflight_report_to_json(*nothing);
  ASSERT_TRUE(empty_json.ok());
  // The empty input lacks all four columns of the Profile, but only the timestamp is reported as
  // missing: the check stops at the first mapped column it can't find. The header mismatch is
  // raised before it, with an empty list as what was found.
  EXPECT_EQ(*empty_json,
            R"({"schemaVersion":1,"contract":"stage4-profile-preflight-v1","input":"empty.csv",)"
            R"("profileId":"ticks-utc","inputBytes":0,"sampledBytes":0,"sampledRows":0,)"
            R"("validRows":0,"invalidRows":0,"truncated":false,"bomPresent":false,)"
            R"("headerMatch":false,"passed":false,"earliestEpochMillis":null,)"
            R"("latestEpochMillis":null,"inferredPriceDigits":null,)"
            R"("issueCounts":[{"code":"header_mismatch","count":1},)"
            R"({"code":"mapped_column_missing","count":1}],)"
            R"("issueExamples":[{"row":1,"code":"header_mismatch","field":null,)"
            R"("message":"expected [\"Time\", \"Bid\", \"Ask\", \"Volume\"], got []","raw":null},)"
            R"({"row":1,"code":"mapped_column_missing","field":"timestamp",)"
            R"("message":"mapped column Time is absent from the input header","raw":null}]})");
}

TEST(ProfilePreflightTest, ReportJsonRefusesAnInputPathThatIsNotUtf8) {
  ProfilePreflightReport report;
  // The byte 0xFF can't occur in UTF-8. A path holding it makes the JSON fail as a whole, unlike
  // raw texts from the data, where such a byte is replaced by U+FFFD and the report goes on.
  report.input = fs::path("ticks-\xff.csv");
  auto json = preflight_report_to_json(report);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "JSON error: path contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------
// Issues

TEST(ProfilePreflightTest, RowIssuesCarryTheirRowFieldMessageAndRawText) {
  const ProfilePreflightReport report =
      preflight(kPreflightFixtures / "row_issues.csv", preflight_profile());
  struct Expected {
    std::uint64_t row;
    const char* code;
    const char* field;
    const char* message;
    const char* raw;
  };
  // A row can raise more than one issue, because its fields are checked one by one: row 8 fails on
  // bid and volume, row 9 on time and volume. Row 11 is short and raises one issue for the whole
  // record plus one for each mapped column it lacks, the latter without raw text as there is none
  // to show. Row 10 has a column too many, and that is its only issue.
  const Expected expected[] = {
      {3, "duplicate_tick", nullptr, "exact duplicate tick already appeared in the sampled rows",
       "2024.01.02 10:00:00.000,1.10000,1.10010,1"},
      {5, "time_order", "timestamp", "timestamp is earlier than the previous parsed row",
       "2024.01.02 09:59:59.999"},
      {6, "ask_less_than_bid", "ask", "Ask is smaller than Bid", "1.09990"},
      {7, "price_precision", "bid",
       "row 7: price_precision: bid has non-zero digits beyond the configured 5 decimal places",
       "1.100001"},
      {8, "bad_price", "bid", "row 8: bad_number: bid is not a plain decimal: \"abc\"", "abc"},
      {8, "volume_fractional", "volume",
       "row 8: volume_fractional: volume contains a non-zero fractional part that cannot be "
       "represented by integer MT4/MT5 volume fields: \"1.5\"",
       "1.5"},
      {9, "bad_timestamp", "timestamp",
       "row 9: bad_timestamp: expected configured format, got \"2024-01-02 10:00:04.000\"",
       "2024-01-02 10:00:04.000"},
      {9, "bad_volume", "volume", "row 9: bad_number: volume must be an integer: \"x\"", "x"},
      {10, "column_count", nullptr, "expected 4 columns from header, got 5",
       "2024.01.02 10:00:05.000,1.10000,1.10010,1,extra"},
      {11, "column_count", nullptr, "expected 4 columns from header, got 2",
       "2024.01.02 10:00:06.000,1.10000"},
      {11, "column_count", "ask", "missing ask column at index 2", nullptr},
      {11, "column_count", "volume", "missing volume column at index 3", nullptr},
      {12, "decode_error", "bid",
       "invalid profile: invalid UTF-8 input: invalid utf-8 sequence of 1 bytes from index 6",
       "1.1000\xEF\xBF\xBD"},
      // The quoted line break of row 13 does not advance the row.
      {14, "bad_price", "bid", "row 14: range: bid must be > 0", "0"},
  };
  // Fatal on failure, so that the loop below can't index past the end of a shorter list.
  ASSERT_EQ(report.issueExamples.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const IssueExample& got = report.issueExamples[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(testing::Message() << "example " << i << " (" << want.code << ")");
    EXPECT_EQ(got.row, want.row);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.field, want.field ? std::optional<std::string>(want.field) : std::nullopt);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.raw, want.raw ? std::optional<std::string>(want.raw) : std::nullopt);
  }
  // Counts are sorted by code, while the examples above follow the order of the rows. They add up
  // to the 14 examples, spread over 10 different rows.
  EXPECT_EQ(report.issueCounts, (std::vector<IssueCount>{{"ask_less_than_bid", 1},
                                                         {"bad_price", 2},
                                                         {"bad_timestamp", 1},
                                                         {"bad_volume", 1},
                                                         {"column_count", 4},
                                                         {"decode_error", 1},
                                                         {"duplicate_tick", 1},
                                                         {"price_precision", 1},
                                                         {"time_order", 1},
                                                         {"volume_fractional", 1}}));
  // Rows 2, 4 (same time, other volume) and 13 are clean.
  EXPECT_EQ(report.sampledRows, 13u);
  // A row with several issues counts once as invalid, which gives 3 valid and 10 invalid rows out
  // of 13. The time range takes in rows with issues too: the earliest time, one millisecond before
  // 10:00:00, belongs to row 5, which was reported for its order.
  EXPECT_EQ(report.validRows, 3u);
  EXPECT_EQ(report.invalidRows, 10u);
  EXPECT_TRUE(report.headerMatch);
  EXPECT_FALSE(report.passed);
  EXPECT_EQ(report.earliestEpochMillis, 1704189599999);
  EXPECT_EQ(report.latestEpochMillis, 1704189609000);
  // 1.100001 counts although it failed to parse.
  EXPECT_EQ(report.inferredPriceDigits, 6u);
}

TEST(ProfilePreflightTest, ByteOrderMarkIsSkippedAndComparedWithTheProfile) {
  const fs::path input = kPreflightFixtures / "bom_utf8.csv";
  // The mark is taken off before the header is compared, so the header still matches and both rows
  // are valid. The difference from the Profile is an issue on row 1, and that alone is enough to
  // fail the report.
  const ProfilePreflightReport unexpected = preflight(input, preflight_profile());
  EXPECT_TRUE(unexpected.bomPresent);
  EXPECT_TRUE(unexpected.headerMatch);
  EXPECT_EQ(unexpected.sampledBytes, 107u);
  EXPECT_EQ(unexpected.validRows, 2u);
  EXPECT_FALSE(unexpected.passed);
  ASSERT_EQ(unexpected.issueExamples.size(), 1u);
  EXPECT_EQ(unexpected.issueExamples[0],
            (IssueExample{1, "bom_mismatch", std::nullopt,
                          "Profile expects BOM=false, input has BOM=true", std::nullopt}));

  CsvProfile with_bom = preflight_profile();
  with_bom.bom = true;
  EXPECT_TRUE(preflight(input, with_bom).passed);
  // The reverse case: a Profile that expects a mark refuses a file without one, so the setting is
  // a requirement and not merely a permission.
  const ProfilePreflightReport missing = preflight(kPreflightFixtures / "clean.csv", with_bom);
  EXPECT_EQ(codes_of(missing), std::vector<std::string>{"bom_mismatch"});
  EXPECT_EQ(missing.issueExamples[0].message, "Profile expects BOM=true, input has BOM=false");
}

TEST(ProfilePreflightTest, ReorderedHeaderMismatchesButRecordsUseTheInputPositions) {
  CsvProfile profile = preflight_profile();
  // The delimiter has to change together with the decimal separator, since a comma can't both
  // separate fields and stand inside a price.
  profile.delimiter = ";";
  profile.decimalSeparator = ",";
  const ProfilePreflightReport report =
      preflight(kPreflightFixtures / "reordered_semicolon.csv", profile);
  EXPECT_FALSE(report.headerMatch);
  ASSERT_EQ(report.issueExamples.size(), 1u);
  EXPECT_EQ(report.issueExamples[0].code, "header_mismatch");
  EXPECT_EQ(report.issueExamples[0].message,
            R"(expected ["Time", "Bid", "Ask", "Volume"], got ["Volume", "Ask", "Time", "Bid"])");
  // Both rows are valid although the columns are in another order, because each field is looked up
  // by the position its name has in the input header. The wrong order still fails the report
  // through the header mismatch.
  EXPECT_EQ(report.sampledRows, 2u);
  EXPECT_EQ(report.validRows, 2u);
  EXPECT_EQ(report.inferredPriceDigits, 5u);  // "1,10000" under a comma separator
  EXPECT_FALSE(report.passed);
}

TEST(ProfilePreflightTest, HeaderProblemsStopBeforeTheRecords) {
  const ProfilePreflightReport undecodable =
      preflight(kPreflightFixtures / "undecodable_header.csv", preflight_profile());
  // With a header name that can't be decoded, the header counts as empty and no missing column is
  // reported on top of it. The raw text is written as two adjacent literals because a "d" directly
  // after \xBD would be read as one more hexadecimal digit of the escape.
  EXPECT_EQ(undecodable.issueExamples,
            (std::vector<IssueExample>{
                {1, "decode_error", std::nullopt,
                 "header column 1: invalid profile: invalid UTF-8 input: invalid utf-8 sequence "
                 "of 1 bytes from index 1",
                 "B\xEF\xBF\xBD"
                 "d"},
                {1, "header_mismatch", std::nullopt,
                 R"(expected ["Time", "Bid", "Ask", "Volume"], got [])", std::nullopt}}));
  EXPECT_EQ(undecodable.sampledRows, 0u);
  EXPECT_FALSE(undecodable.truncated);

  const ProfilePreflightReport missing =
      preflight(kPreflightFixtures / "missing_ask_column.csv", preflight_profile());
  EXPECT_EQ(missing.issueExamples,
            (std::vector<IssueExample>{
                {1, "header_mismatch", std::nullopt,
                 R"(expected ["Time", "Bid", "Ask", "Volume"], got ["Time", "Bid", "Volume"])",
                 std::nullopt},
                {1, "mapped_column_missing", "ask",
                 "mapped column Ask is absent from the input header", std::nullopt}}));
  EXPECT_EQ(missing.sampledRows, 0u);
  // "Time,Bid,Volume" is 15 bytes and its line feed the 16th. The records after it are never read,
  // yet truncated stays false, since the sample was stopped by a header that can't be used and not
  // by a limit or a failed read.
  EXPECT_EQ(missing.sampledBytes, 16u);  // the header record only
  EXPECT_FALSE(missing.truncated);
  EXPECT_FALSE(missing.passed);
}

TEST(ProfilePreflightTest, EmptyAndMarkOnlyFilesHaveAnEmptyHeader) {
  ScratchDir dir{"mirok-preflight"};
  const struct {
    const char* name;
    std::string bytes;
    bool bom_present;
    std::vector<std::string> codes;
  } cases[] = {
      {"empty.csv", "", false, {"header_mismatch", "mapped_column_missing"}},
      {"bom.csv",
       "\xEF\xBB\xBF",
       true,
       {"bom_mismatch", "header_mismatch", "mapped_column_missing"}},
      // Two bytes are no mark: they are an undecodable header name.
      {"short.csv", "\xEF\xBB", false, {"decode_error", "header_mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfilePreflightReport report =
        preflight(dir.write(c.name, c.bytes), preflight_profile());
    // The order of the codes is the order of the checks: first the mark, then decoding and
    // comparing the header, then the mapped columns. A decoding error ends the checks before the
    // mapped columns are looked at.
    EXPECT_EQ(codes_of(report), c.codes);
    EXPECT_EQ(report.bomPresent, c.bom_present);
    // The bytes of a mark count as sampled, so the file holding nothing else reports 3.
    EXPECT_EQ(report.sampledBytes, c.bytes.size());
    EXPECT_EQ(report.sampledRows, 0u);
    EXPECT_FALSE(report.truncated);
    EXPECT_FALSE(report.passed);
  }
}

TEST(ProfilePreflightTest, ReaderFailuresBecomeCsvParseIssues) {
  const std::string bytes = std::string(kHeaderLine) + tick_rows(2);  // 104 bytes

  // On the header: row 1, no records, and the sample did not reach the end.
  const ProfilePreflightReport header = preflight_bytes(bytes, preflight_profile(), 5, {}, 3);
  EXPECT_EQ(header.issueExamples,
            (std::vector<IssueExample>{{1, "csv_parse", std::nullopt,
                                        "read CSV input at byte 3: Input/output error (os error 5)",
                                        std::nullopt}}));
  EXPECT_EQ(header.sampledRows, 0u);
  EXPECT_EQ(header.sampledBytes, 3u);
  EXPECT_TRUE(header.truncated);

  // On a record: it counts as sampled and invalid; raw is what had been gathered.
  const ProfilePreflightReport record = preflight_bytes(bytes, preflight_profile(), 5, {}, 72);
  EXPECT_EQ(record.issueExamples,
            (std::vector<IssueExample>{
                {3, "csv_parse", std::nullopt,
                 "read CSV input at byte 72: Input/output error (os error 5)", "2024.01.02"}}));
  EXPECT_EQ(record.sampledRows, 2u);
  EXPECT_EQ(record.validRows, 1u);
  EXPECT_EQ(record.invalidRows, 1u);
  EXPECT_TRUE(record.truncated);
  EXPECT_FALSE(record.passed);
}

TEST(ProfilePreflightTest, ExamplesAreCappedWhileEveryIssueIsCounted) {
  std::string bytes(kHeaderLine);
  // Each row is wrong in its time and in its volume, so 100 rows raise 200 issues. They take 2220
  // bytes with the header, far below the byte and row limits used here, which leaves the example
  // cap as the only limit that acts.
  for (int i = 0; i < 100; ++i) bytes += "bad,1.10000,1.10010,x\n";
  for (const std::uint64_t cap : {30u, 0u}) {
    SCOPED_TRACE(cap);
    const ProfilePreflightReport report =
        preflight_bytes(bytes, preflight_profile(), 5, {128 * 1024, 1000, cap});
    EXPECT_EQ(report.issueCounts,
              (std::vector<IssueCount>{{"bad_timestamp", 100}, {"bad_volume", 100}}));
    EXPECT_EQ(report.invalidRows, 100u);
    // With a cap of 0 no example is kept while both counts stay at 100. With 30, two issues a row
    // fill the list after 15 rows, so the last example is the volume of row 16.
    ASSERT_EQ(report.issueExamples.size(), cap);
    if (cap == 30) {
      // In raising order, across codes: two issues per row, rows 2 to 16.
      EXPECT_EQ(report.issueExamples[0].row, 2u);
      EXPECT_EQ(report.issueExamples[0].code, "bad_timestamp");
      EXPECT_EQ(report.issueExamples[1].code, "bad_volume");
      EXPECT_EQ(report.issueExamples[29].row, 16u);
      EXPECT_EQ(report.issueExamples[29].code, "bad_volume");
    }
  }
}

// A tick is a duplicate exactly when an equal one came earlier in the sample, in order
// or not: within one timestamp, after a long run of one timestamp and after time went
// back, also for a tick from far back.
TEST(ProfilePreflightTest, DuplicatesAreFoundWhereverTheEarlierTickIs) {
  // The second is split into minutes and seconds within the hour from 10:00, so it must stay below
  // 3600. The highest one used, 2999, is written as 10:49:59.
  auto row = [](int second, int volume) {
    return fmt::format("2024.01.02 10:{:02}:{:02}.000,1.10000,1.10010,{}\n", second / 60,
                       second % 60, volume);
  };
  std::string bytes(kHeaderLine);
  std::vector<std::uint64_t> expected_rows;
  // Row 1 is the header, so the first tick is row 2. The expected rows are noted while the input
  // is built, and a changed step below moves them along: as written, the duplicates are rows 202,
  // 261, 262, 264, 3065 and 3066.
  std::uint64_t next_row = 2;
  auto add = [&](int second, int volume, bool duplicate) {
    bytes += row(second, volume);
    if (duplicate) expected_rows.push_back(next_row);
    ++next_row;
  };
  for (int s = 0; s < 200; ++s) add(s, 1, false);   // in order, one tick a second
  add(199, 1, true);                                // the same as the one before
  add(199, 2, false);                               // same time, other volume
  for (int v = 3; v < 60; ++v) add(199, v, false);  // a long run of one timestamp
  add(199, 7, true);                                // inside that run
  add(5, 1, true);                                  // time goes back to an early tick
  add(5, 2, false);                                 // back, but new
  add(120, 1, true);                                // from far back, once indexed
  for (int s = 200; s < 3000; ++s) add(s, 1, false);
  add(2999, 1, true);
  add(0, 1, true);

  const ProfilePreflightReport report =
      preflight_bytes(bytes, preflight_profile(), 5, {1024 * 1024, 100000, 1000});
  std::vector<std::uint64_t> rows;
  for (const IssueExample& e : report.issueExamples) {
    // The filter is needed because going back in time, as the ticks at seconds 5 and 0 do, also
    // raises a time_order issue for the same row.
    if (e.code == "duplicate_tick") rows.push_back(e.row);
  }
  EXPECT_EQ(rows, expected_rows);
}

// ---------------------------------------------------------------------------------------
// Sample bounds and truncation

TEST(ProfilePreflightTest, TruncatedSaysWhetherTheSampleStoppedBeforeTheEnd) {
  ScratchDir dir{"mirok-preflight"};
  const fs::path ten_rows = dir.write("ten.csv", std::string(kHeaderLine) + tick_rows(10));  // 440
  // A header of 200 bytes that lacks the mapped columns.
  const fs::path long_header =
      dir.write("long_header.csv", std::string(200, 'H') + "\n" + tick_rows(1));
  // A row cap equal to the number of records is no truncation: after the tenth row the sampler
  // still has to find out whether anything follows. A cap inside a record moves the sample back to
  // the last whole one, but a header cut at 128 bytes has no whole record before it, so all 128
  // are reported with no rows.
  const struct {
    const char* label;
    fs::path input;
    ProfilePreflightOptions options;
    std::uint64_t sampled_bytes;
    std::uint64_t sampled_rows;
    bool truncated;
  } cases[] = {
      {"end of input", ten_rows, {}, 440, 10, false},
      {"row cap before the end", ten_rows, {4096, 2, 30}, 104, 2, true},
      {"row cap at the last record", ten_rows, {4096, 10, 30}, 440, 10, false},
      // 108 bytes after the header: two records and the first 24 bytes of the third,
      // which is left out.
      {"byte cap inside a record", ten_rows, {128, 1000, 30}, 104, 2, true},
      {"byte cap inside the header", long_header, {128, 1000, 30}, 128, 0, true},
      {"header read, mapped column missing", long_header, {4096, 1000, 30}, 201, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProfilePreflightReport report = preflight(c.input, preflight_profile(), 5, c.options);
    EXPECT_EQ(report.sampledBytes, c.sampled_bytes);
    EXPECT_EQ(report.sampledRows, c.sampled_rows);
    EXPECT_EQ(report.truncated, c.truncated);
  }
}

TEST(ProfilePreflightTest, AByteCapInsideARecordNeverFailsACleanFile) {
  // Wherever the cap falls within a record (after a comma, inside a price, just before
  // the line feed), the sample ends at the last whole record and passes.
  const std::string bytes = std::string(kHeaderLine) + tick_rows(10);
  // The 42 caps in a row cover each position within a record once. For a cap of 128, (128 - 20) /
  // 42 rounds down to 2 rows and 104 bytes. From 146 on, which is exactly the end of the third
  // row, it is 3 rows and 146 bytes. At 146 the sample is still truncated, because seven rows
  // follow.
  for (std::uint64_t cap = 128; cap < 128 + 42; ++cap) {
    SCOPED_TRACE(cap);
    const ProfilePreflightReport report =
        preflight_bytes(bytes, preflight_profile(), 5, {cap, 1000, 8});
    EXPECT_TRUE(report.passed) << (report.issueExamples.empty() ? std::string()
                                                                : report.issueExamples[0].message);
    EXPECT_EQ(report.sampledRows, (cap - 20) / 42);
    EXPECT_EQ(report.sampledBytes, 20 + 42 * ((cap - 20) / 42));
    EXPECT_TRUE(report.truncated);
  }
}

TEST(ProfilePreflightTest, ByteCapEndsTheSampleAtTheLastWholeRecord) {
  const std::string rows = std::string(kHeaderLine) + tick_rows(2);  // 104 bytes
  // In the first case the cap of 204 falls among the spaces of an open quoted field; the field is
  // dropped as a cut record and not reported as malformed. In the second, the third row ends with
  // its carriage return at byte 104 + 34 = 138, the cap. It counts as whole, and the line feed is
  // not part of the sample. The row "x,y" after it would be invalid if it were read.
  const struct {
    const char* label;
    std::string tail;
    std::uint64_t cap;
    std::uint64_t sampled_rows;
    std::uint64_t sampled_bytes;
  } cases[] = {
      // Inside a quoted volume that goes on past the cap.
      {"inside a quoted field",
       "2024.01.02 10:00:05.000,1.1,1.2,\"7" + std::string(200, ' ') + "\"\n", 204, 2, 104},
      // Between CR and LF: the CR already ended the record.
      {"after a carriage return", "2024.01.02 10:00:05.000,1.1,1.2,7\r\nx,y\n", 138, 3, 138},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProfilePreflightReport report =
        preflight_bytes(rows + c.tail, preflight_profile(), 5, {c.cap, 1000, 30});
    EXPECT_EQ(report.sampledRows, c.sampled_rows);
    EXPECT_EQ(report.validRows, c.sampled_rows);
    EXPECT_EQ(report.sampledBytes, c.sampled_bytes);
    EXPECT_TRUE(report.truncated);
    EXPECT_TRUE(report.passed);
  }
}

// ---------------------------------------------------------------------------------------
// Price digits

TEST(ProfilePreflightTest, InferredDigitsComeFromTheWrittenDecimals) {
  const std::string header(kHeaderLine);
  // The Profile is checked for 4 digits but the bid has 5 decimals. The row is refused for that,
  // and the inferred value is still 5, the largest number of decimals written, so the report shows
  // which setting the data would need.
  const ProfilePreflightReport precise =
      preflight_bytes(header + "2024.01.02 10:00:00.000,1.23456,1.2,1\n", preflight_profile(), 4);
  EXPECT_EQ(codes_of(precise), std::vector<std::string>{"price_precision"});
  EXPECT_EQ(precise.issueExamples[0].field, "bid");
  EXPECT_EQ(precise.inferredPriceDigits, 5u);

  // Prices without a decimal point tell nothing about digits, so the result is empty and not 0.
  const ProfilePreflightReport integral =
      preflight_bytes(header + "2024.01.02 10:00:00.000,110000,110010,1\n", preflight_profile(), 4);
  EXPECT_TRUE(integral.passed);
  EXPECT_EQ(integral.inferredPriceDigits, std::nullopt);
}

TEST(CountPriceDecimalsTest, CountsDigitsAfterTheFirstPoint) {
  CsvProfile comma = preflight_profile();
  comma.delimiter = ";";
  comma.decimalSeparator = ",";
  // A point with nothing after it gives 0, while a text without one gives no value. After the
  // first separator only digits may follow, so an exponent or a second point gives no value
  // either. The text "1,25" appears twice to show that the separator comes from the Profile.
  const struct {
    const char* text;
    bool comma_profile;
    std::optional<std::uint32_t> decimals;
  } cases[] = {
      {"1.2345", false, 4},
      {"\u00A0 1.20 \t", false, 2},  // Unicode white space around it
      {"1.", false, 0},
      {".5", false, 1},
      {"12", false, std::nullopt},
      {"1.2e5", false, std::nullopt},
      {"1.2.3", false, std::nullopt},
      {"1,25", false, std::nullopt},
      {"1,25", true, 2},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_price_decimals(c.text, c.comma_profile ? comma : preflight_profile()),
              c.decimals)
        << c.text;
  }
}

// ---------------------------------------------------------------------------------------
// Raw texts and the issue log

TEST(PreflightRawTextTest, LongTextsAreCutAfter256Characters) {
  const std::string exact(256, 'a');
  // A text of exactly 256 characters is returned unchanged. A longer one keeps 256 and gets an
  // ellipsis added, which makes the result 257 characters long.
  EXPECT_EQ(cut_raw_text(exact), exact);
  EXPECT_EQ(cut_raw_text(std::string(300, 'a')), exact + "\u2026");
  // Characters, not bytes: 257 two-byte characters keep 256 of them.
  std::string wide;
  // Each character takes two bytes, 514 in all. Cutting by bytes would stop after 128 characters;
  // the expected text keeps 512 bytes, which are 256 whole characters.
  for (int i = 0; i < 257; ++i) wide += "\u00e9";
  EXPECT_EQ(cut_raw_text(wide), wide.substr(0, 512) + "\u2026");
  EXPECT_EQ(cut_raw_text(""), "");
}

TEST(PreflightRawTextTest, RecordTextJoinsLossyFieldsWithTheDelimiter) {
  CsvProfile profile = preflight_profile();
  profile.delimiter = "\t";
  CsvRecordArena arena;
  // The fields cover what the joining must leave alone: a quote is not doubled, a comma is plain
  // text when the delimiter is a tab, and an empty field leaves two tabs side by side. The invalid
  // byte 0xFF becomes U+FFFD. The result is for reading and does not restore the quoting of the
  // input.
  const CsvByteRecord record = arena.append_fields({"a\"b", "\xff", "", "x,y"});
  EXPECT_EQ(raw_record_text(record, profile), "a\"b\t\xEF\xBF\xBD\t\tx,y");
  EXPECT_EQ(raw_record_text(CsvByteRecord(), profile), "");
}

TEST(PreflightIssueLogTest, CountsEveryIssueAndKeepsExamplesUpToTheCap) {
  PreflightIssueLog log;
  log.maxIssueExamples = 2;
  record_preflight_issue(log, "time_order", 3, "timestamp", "m1", "t");
  record_preflight_issue(log, "bad_price", 4, std::nullopt, "m2", std::string(300, 'r'));
  // The third issue comes after the cap of 2 is reached: it raises the count of bad_price to 2 but
  // adds no example.
  record_preflight_issue(log, "bad_price", 5, "bid", "m3", std::nullopt);
  EXPECT_EQ(log.counts, (std::map<std::string, std::uint64_t, std::less<>>{{"bad_price", 2},
                                                                           {"time_order", 1}}));
  ASSERT_EQ(log.examples.size(), 2u);
  EXPECT_EQ(log.examples[0], (IssueExample{3, "time_order", "timestamp", "m1", "t"}));
  // The 300 characters were passed uncut, so the log itself shortens the raw text before keeping
  // it and callers need not do so.
  EXPECT_EQ(log.examples[1].raw, std::string(256, 'r') + "\u2026");
}

}  // namespace
}  // namespace mirok::core
