/*
 * Checks that conversion requests and job options are accepted or refused with exact messages, and
 * that a request's fingerprint and job id come out as fixed text. The validation tests start from
 * a value that passes, change it per table row and compare the whole message, so both the wording
 * and the order of the rules are pinned. The fingerprint tests build request, options and input
 * identity from fixed helpers, because the expected text and digest depend on their exact values.
 * The job id tests then feed a fingerprint string into the id derivation.
 */
#include "mirok/core/conversion_request.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// Validation looks at real paths, so the fixture gives each test its own scratch directory holding
// the two files a valid request points to.
class ConversionRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before a test body runs. A header line without ticks is enough for validation to pass.
    std::ofstream(root_ / "EURUSD.csv") << "time,bid,ask,volume\n";
    std::ofstream(root_ / "profile.json") << "{}";
  }

  // Returns a new request that passes each rule, so a row's change cannot leak into the next one.
  // The fixture does not create the "out" directory, and the "valid" row shows that validation
  // accepts this.
  ConversionRequest valid_request() const {
    ConversionRequest r;
    r.input = root_ / "EURUSD.csv";
    r.profile = root_ / "profile.json";
    r.output_dir = root_ / "out";
    r.symbol = "EURUSD";
    r.currency = "USD";
    r.digits = 5;
    r.fxt_header = default_fxt_header_properties("forex", "USD", 5);
    // This is the only output the request asks for; rows that clear it must set another one, or
    // the rule that requires an output fires.
    r.fxt_timeframes = {Timeframe::M1};
    return r;
  }

  testing_support::ScratchDir root_{"mirok-request"};
};

// Reduces a status to one comparable string. An error of a kind other than Argument yields its
// debug text, so a failure of the wrong kind cannot match an expected message and shows up
// readably in the test output.
std::string argument_text(const Status& status) {
  if (status) return "(passed)";
  if (status.error().kind() != ConverterError::Kind::Argument) return status.error().debug();
  return status.error().message();
}

struct RequestCase {
  const char* name;
  // Receives the request to alter and the scratch directory, since the rows do not capture the
  // fixture.
  std::function<void(ConversionRequest&, const fs::path& root)> change;
  const char* expected;  // nullptr: passes
};

// Most rows break a single rule, so the message identifies the check that fired. Limits are tested
// from both sides: a symbol of 11 bytes passes and 12 fails, 10 digits pass and 11 fail, a ratio
// of 4.0 passes and 4.01 fails.
TEST_F(ConversionRequestTest, ValidationRulesAndMessages) {
  constexpr const char* kSymbolText =
      "invalid argument: symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'";
  constexpr const char* kCurrencyText =
      "invalid argument: currency must be 1..=11 ASCII bytes using letters, digits, '.', '_' or "
      "'-'";
  const RequestCase cases[] = {
      {"valid", [](auto&, auto&) {}, nullptr},
      {"input missing", [](auto& r, auto& root) { r.input = root / "nope.csv"; },
       "invalid argument: input file does not exist: {root}/nope.csv"},
      {"input is a directory", [](auto& r, auto& root) { r.input = root; },
       "invalid argument: input file is a directory, not a regular file: {root}"},
      {"profile is a directory", [](auto& r, auto& root) { r.profile = root; },
       "invalid argument: profile is a directory, not a regular file: {root}"},
      {"input is a device", [](auto& r, auto&) { r.input = "/dev/null"; },
       "invalid argument: input file is a device, not a regular file: /dev/null"},
      {"NUL in input",
       [](auto& r, auto&) { r.input = fs::path(r.input.native() + std::string("\0x", 2)); },
       "invalid argument: input contains a NUL character"},
      {"NUL in outputDir",
       [](auto& r, auto& root) {
         // The explicit length 3 keeps the NUL, the slash and the x. Built from the literal alone,
         // the string would end at the NUL and be empty, leaving a valid path.
         r.output_dir = fs::path((root / "out").native() + std::string("\0/x", 3));
       },
       "invalid argument: outputDir contains a NUL character"},
      {"NUL in rejectPath",
       [](auto& r, auto& root) {
         // Here the NUL is the very last byte, so the check has to cover the full stored length of
         // the path.
         r.reject_path = fs::path((root / "r.csv").native() + std::string("\0", 1));
       },
       "invalid argument: rejectPath contains a NUL character"},
      {"empty outputDir", [](auto& r, auto&) { r.output_dir.clear(); },
       "invalid argument: outputDir is empty"},
      {"empty rejectPath", [](auto& r, auto&) { r.reject_path = fs::path(); },
       "invalid argument: rejectPath is empty"},
      {"profile missing", [](auto& r, auto& root) { r.profile = root / "p.json"; },
       "invalid argument: profile does not exist: {root}/p.json"},
      {"symbol of 11 letters", [](auto& r, auto&) { r.symbol = "ABCDEFGHIJK"; }, nullptr},
      {"symbol of 12 bytes", [](auto& r, auto&) { r.symbol = "ABCDEFGHIJKL"; }, kSymbolText},
      {"empty symbol", [](auto& r, auto&) { r.symbol = ""; }, kSymbolText},
      {"symbol with slash", [](auto& r, auto&) { r.symbol = "EUR/USD"; }, kSymbolText},
      {"symbol with space", [](auto& r, auto&) { r.symbol = "EUR USD"; }, kSymbolText},
      {"non-ASCII symbol", [](auto& r, auto&) { r.symbol = "EUR\xC3\xA9"; }, kSymbolText},
      {"symbol .", [](auto& r, auto&) { r.symbol = "."; },
       "invalid argument: symbol may not be \".\" or \"..\""},
      {"symbol ..", [](auto& r, auto&) { r.symbol = ".."; },
       "invalid argument: symbol may not be \".\" or \"..\""},
      {"symbol with dots", [](auto& r, auto&) { r.symbol = "EURUSD.m"; }, nullptr},
      {"currency with slash", [](auto& r, auto&) { r.currency = "U/D"; }, kCurrencyText},
      {"digits 10", [](auto& r, auto&) { r.digits = 10; }, nullptr},
      {"digits 11", [](auto& r, auto&) { r.digits = 11; },
       "invalid argument: digits must be 0..=10"},
      {"bad FXT header", [](auto& r, auto&) { r.fxt_header.lotMin = 0.0; },
       "invalid argument: FXT lotMin must be a positive finite number"},
      {"negative fixed spread",
       [](auto& r, auto&) {
         // Both values are negative and the fixed spread is the one reported, so its check comes
         // before the markup check. The next row leaves only the markup negative.
         r.fxt_spread.fixed_points = -1;
         r.fxt_spread.markup_points = -1;
       },
       "invalid argument: FXT fixed spread must not be negative"},
      {"negative markup", [](auto& r, auto&) { r.fxt_spread.markup_points = -1; },
       "invalid argument: FXT spread markup must not be negative"},
      {"no output at all",
       [](auto& r, auto&) {
         r.fxt_timeframes.clear();
         r.fxt_limit_bytes = 727;  // the output rule comes first
       },
       "invalid argument: at least one FXT, HST, MT5 Tick CSV or MT5 M1 CSV output is required"},
      {"only the MT5 M1 CSV",
       [](auto& r, auto&) {
         r.fxt_timeframes.clear();
         r.mt5_bar_csv = true;
       },
       nullptr},
      {"repeated FXT timeframe",
       [](auto& r, auto&) {
         // The two M1 entries are not neighbours, so a check that compared only adjacent entries
         // would miss them.
         r.fxt_timeframes = {Timeframe::M1, Timeframe::H1, Timeframe::M1};
       },
       "invalid argument: fxtTimeframes contains M1 more than once"},
      {"repeated HST timeframe",
       [](auto& r, auto&) {
         r.hst_timeframes = {Timeframe::H1, Timeframe::H1};
       },
       "invalid argument: hstTimeframes contains H1 more than once"},
      {"fxt limit 728", [](auto& r, auto&) { r.fxt_limit_bytes = 728; }, nullptr},
      {"fxt limit 727 without FXT output",
       [](auto& r, auto&) {
         // The tick CSV satisfies the output rule, which lets the limit rule be reached. The limit
         // is enforced even though no FXT file is requested.
         r.fxt_timeframes.clear();
         r.mt5_tick_csv = true;
         r.fxt_limit_bytes = 727;
       },
       "invalid argument: fxt limit must be at least 728 bytes"},
      {"progress interval 0", [](auto& r, auto&) { r.progress_every_records = 0; },
       "invalid argument: progress interval must be greater than zero"},
      {"ratio 1.0", [](auto& r, auto&) { r.disk_safety_ratio = 1.0; }, nullptr},
      {"ratio 4.0", [](auto& r, auto&) { r.disk_safety_ratio = 4.0; }, nullptr},
      {"ratio 0.99", [](auto& r, auto&) { r.disk_safety_ratio = 0.99; },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"ratio 4.01", [](auto& r, auto&) { r.disk_safety_ratio = 4.01; },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"ratio NaN",
       [](auto& r, auto&) { r.disk_safety_ratio = std::numeric_limits<double>::quiet_NaN(); },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
  };
  for (const RequestCase& c : cases) {
    // Adds the row's name to each failure below, as the line number is the same for all rows.
    SCOPED_TRACE(c.name);
    ConversionRequest r = valid_request();
    c.change(r, root_.path());
    std::string expected = c.expected ? c.expected : "(passed)";
    // The scratch path is known only at run time, so the table writes {root}, which is 6
    // characters long. With a root of /tmp/x, "{root}/nope.csv" becomes "/tmp/x/nope.csv". Only
    // the first occurrence is replaced, and rows without one stay as they are.
    const auto at = expected.find("{root}");
    if (at != std::string::npos) expected.replace(at, 6, root_.path().string());
    EXPECT_EQ(argument_text(validate_conversion_request(r)), expected);
  }
}

// Kept out of the table because the FIFO has to be created first. Nothing ever writes to it, so a
// validator that opened it for blocking reads would hang instead of returning this message.
TEST_F(ConversionRequestTest, FifoIsNotAnInputFile) {
  const fs::path fifo = root_ / "ticks.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ConversionRequest r = valid_request();
  r.input = fifo;
  EXPECT_EQ(argument_text(validate_conversion_request(r)),
            "invalid argument: input file is a FIFO, not a regular file: " + fifo.string());
}

// Two rows break two rules at once to fix the order: the resume and restart conflict, then the
// checkpoint interval, then the job id. An unset job id is valid, as the defaults row shows, while
// an empty one is refused.
TEST(ConversionJobOptionsTest, ValidationRulesInOrder) {
  constexpr const char* kJobIdText =
      "invalid argument: job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or '.'";
  struct Case {
    const char* name;
    std::function<void(ConversionJobOptions&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, nullptr},
      {"resume and restart before a zero interval",
       [](auto& o) {
         // The zero interval would fail by itself too, so getting the conflict message proves that
         // the conflict is checked first.
         o.resume = o.restart = true;
         o.checkpoint_interval = 0;
       },
       "invalid argument: --resume and --restart cannot be used together"},
      {"zero interval before a bad job id",
       [](auto& o) {
         o.checkpoint_interval = 0;
         o.job_id = "a/b";
       },
       "invalid argument: checkpoint interval must be greater than zero"},
      {"job id of 80 bytes", [](auto& o) { o.job_id = std::string(80, 'a'); }, nullptr},
      {"job id of 81 bytes", [](auto& o) { o.job_id = std::string(81, 'a'); }, kJobIdText},
      {"empty job id", [](auto& o) { o.job_id = ""; }, kJobIdText},
      {"job id with slash", [](auto& o) { o.job_id = "job/1"; }, kJobIdText},
      {"job id with space", [](auto& o) { o.job_id = "job 1"; }, kJobIdText},
      {"job id '..' passes this rule", [](auto& o) { o.job_id = ".."; }, nullptr},
      {"job id with all allowed bytes", [](auto& o) { o.job_id = "Az09-_."; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionJobOptions o;
    c.change(o);
    EXPECT_EQ(argument_text(validate_conversion_job_options(o)),
              c.expected ? c.expected : "(passed)");
  }
}

// ---------------------------------------------------------------------------
// Fingerprint

ConversionRequest fingerprint_request() {
  // The expected text and digest are tied to these values, so editing a hashed one means updating
  // both. The input path is not created by the fingerprint tests.
  ConversionRequest r;
  r.input = "relative/input.csv";  // not hashed: the identity's canonical path is
  r.symbol = "EURUSD";
  r.currency = "USD";
  r.digits = 5;
  FxtHeaderProperties& h = r.fxt_header;
  h.lotMin = 0.01;
  h.lotMax = 100000.0;
  h.lotStep = 0.01;
  h.stopsLevel = 10;
  h.contractSize = 100000.0;
  h.tickValue = 1.0;
  h.tickSize = 0.00001;
  h.swapEnabled = true;
  h.swapLong = -0.7;
  h.swapShort = 0.25;
  h.marginHedged = 50000.0;
  h.marginCurrency = "USD";
  // A number this small can be written as 1e-7 or 0.0000001; the byte-exact comparison pins one
  // spelling.
  h.commissionBase = 1e-7;
  r.fxt_spread = FxtSpreadSettings{FxtSpreadMode::Fixed, 12, 0};
  r.fxt_timeframes = {Timeframe::M1, Timeframe::H1};
  r.mt5_tick_csv = true;
  r.error_policy = ErrorPolicy::Skip;
  // This is 2 to the power of 31, one more than a signed 32-bit integer can hold, so narrowing
  // would show in the text.
  r.fxt_limit_bytes = 2147483648;
  return r;
}

ConversionJobOptions fingerprint_options() {
  ConversionJobOptions o;
  // Split differs from the value-initialised policy, which is what lets the later "overflow
  // policy" row change the fingerprint by assigning {}.
  o.fxt_overflow_policy = FxtOverflowPolicy::Split;
  return o;
}

InputIdentity fingerprint_identity() {
  InputIdentity id;
  // The space and double quotes are deliberate: the quotes have to be escaped in the JSON text.
  id.canonicalPath = "/data/ticks/EURUSD \"2024\".csv";
  id.bytes = 1234;
  // Above 2 to the power of 53, so passing it through a double would lose the last digits, and a
  // change of one nanosecond could go unnoticed.
  id.modifiedUnixNanos = 1700000000123456789;
  id.prefixBytes = 1234;
  // Prefix and suffix both span all 1234 bytes, yet their digests use different letters, so
  // swapped fields would be visible in the text.
  id.prefixSha256 = std::string(64, 'a');
  id.suffixBytes = 1234;
  id.suffixSha256 = std::string(64, 'b');
  return id;
}

const std::string kProfileSha = std::string(64, 'c');

TEST(ConversionRequestFingerprintTest, CompactTextIsByteExact) {
  auto text =
      conversion_request_fingerprint_text(fingerprint_request(), fingerprint_options(),
                                          "/out/mirok", fingerprint_identity(), kProfileSha);
  // Stops here on an error, since the value is dereferenced next.
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, testing_support::fixture_text("fingerprint/conversion-request-compact.json"));

  // The fingerprint is the SHA-256 of exactly that text.
  auto fingerprint =
      conversion_request_fingerprint(fingerprint_request(), fingerprint_options(), "/out/mirok",
                                     fingerprint_identity(), kProfileSha);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, "5d1b888636b7b982695d1f79622ca242aed97dca01b7daddd8a765da60c8b9e8");
}

// Switches the optional settings on and compares everything from hstTimeframes to the closing
// brace, which pins member order as well as presence. The empty HST list is still written, as [],
// while the disabled tick CSV leaves no member in this part.
TEST(ConversionRequestFingerprintTest, OptionalMembersAppearOnlyWhenSet) {
  ConversionRequest r = fingerprint_request();
  r.mt5_tick_csv = false;
  r.mt5_bar_csv = true;
  r.reject_path = "/out/mirok/rejects.csv";
  // Zero is a set value and distinct from unset, so "maxTicks":0 must appear.
  r.max_ticks = 0;
  r.hash_outputs = true;
  ConversionJobOptions o = fingerprint_options();
  o.categorized_output = true;
  auto text =
      conversion_request_fingerprint_text(r, o, "/out/mirok", fingerprint_identity(), kProfileSha);
  ASSERT_TRUE(text);
  // If the member were absent, find would return npos and substr would throw std::out_of_range,
  // failing the test.
  const std::string tail = text->substr(text->find("\"hstTimeframes\""));
  EXPECT_EQ(tail,
            "\"hstTimeframes\":[],\"mt5BarCsv\":true,\"errorPolicy\":\"skip\","
            "\"rejectPath\":\"/out/mirok/rejects.csv\",\"fxtLimitBytes\":2147483648,"
            "\"fxtOverflowPolicy\":\"split\",\"categorizedOutput\":true,\"maxTicks\":0,"
            "\"hashOutputs\":true}");
}

// Each row changes one aspect of the inputs and compares the result with a common base. Whatever
// determines the converted output must change the fingerprint; settings that only steer the run
// must not.
TEST(ConversionRequestFingerprintTest, CoversTheRequestNotTheRunSettings) {
  const auto fingerprint = [](const ConversionRequest& r, const ConversionJobOptions& o,
                              const InputIdentity& id, const std::string& profile_sha) {
    auto f = conversion_request_fingerprint(r, o, "/out/mirok", id, profile_sha);
    // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded here and
    // an empty string is returned.
    EXPECT_TRUE(f);
    return f ? *f : std::string();
  };
  const std::string base = fingerprint(fingerprint_request(), fingerprint_options(),
                                       fingerprint_identity(), kProfileSha);

  struct Case {
    const char* name;
    std::function<void(ConversionRequest&, ConversionJobOptions&, InputIdentity&, std::string&)>
        change;
    bool changes;
  };
  const Case cases[] = {
      {"timeframes reordered",
       [](auto& r, auto&, auto&, auto&) {
         // Same timeframes in another order: the list is hashed as given, not sorted.
         r.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
       },
       true},
      {"explicit reject path", [](auto& r, auto&, auto&, auto&) { r.reject_path = "/r.csv"; },
       true},
      {"input modified", [](auto&, auto&, auto& id, auto&) { ++id.modifiedUnixNanos; }, true},
      {"profile edited", [](auto&, auto&, auto&, auto& sha) { sha[0] = 'd'; }, true},
      {"overflow policy", [](auto&, auto& o, auto&, auto&) { o.fxt_overflow_policy = {}; }, true},
      {"overwrite", [](auto& r, auto&, auto&, auto&) { r.overwrite = true; }, false},
      {"progress interval", [](auto& r, auto&, auto&, auto&) { r.progress_every_records = 7; },
       false},
      {"disk safety ratio", [](auto& r, auto&, auto&, auto&) { r.disk_safety_ratio = 3.0; }, false},
      {"sample size", [](auto& r, auto&, auto&, auto&) { r.preflight_sample_bytes = 1; }, false},
      {"limit exemption", [](auto& r, auto&, auto&, auto&) { r.fxt_limit_exempt = true; }, false},
      {"input as written", [](auto& r, auto&, auto&, auto&) { r.input = "other.csv"; }, false},
      {"job options",
       [](auto&, auto& o, auto&, auto&) {
         // Four run settings change together, so the row fails if any one of them enters the hash.
         o.job_id = "job-1";
         o.checkpoint_interval = 5;
         o.resume = true;
         o.fault.point = FaultInjection::PartialCommit{1};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionRequest r = fingerprint_request();
    ConversionJobOptions o = fingerprint_options();
    InputIdentity id = fingerprint_identity();
    // A copy, because the "profile edited" row overwrites the first character in place.
    std::string sha = kProfileSha;
    c.change(r, o, id, sha);
    EXPECT_EQ(fingerprint(r, o, id, sha) != base, c.changes);
  }
}

// The hashed text is JSON, which needs valid UTF-8, so a bad path must give an error and not a
// fingerprint. Each row puts the bad bytes in just one of the three paths.
TEST(ConversionRequestFingerprintTest, PathThatIsNotUtf8CannotBeHashed) {
  struct Case {
    const char* name;
    fs::path output_dir;
    std::optional<fs::path> reject_path;
    fs::path canonical_input;
  };
  // The bytes are invalid in different ways: FF never occurs in UTF-8, C3 needs a continuation
  // byte but is followed by a parenthesis, and 80 is a continuation byte without a lead.
  const Case cases[] = {
      {"output directory", "/out/\xFF", std::nullopt, "/in.csv"},
      {"reject path", "/out", fs::path("/out/\xC3("), "/in.csv"},
      {"input identity", "/out", std::nullopt, "/in\x80.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionRequest r = fingerprint_request();
    r.reject_path = c.reject_path;
    InputIdentity id = fingerprint_identity();
    id.canonicalPath = c.canonical_input;
    auto f =
        conversion_request_fingerprint(r, fingerprint_options(), c.output_dir, id, kProfileSha);
    ASSERT_FALSE(f);
    // The kind is Json, unlike the Argument errors that the validation functions return.
    EXPECT_EQ(f.error().kind(), ConverterError::Kind::Json);
    EXPECT_EQ(f.error().message(), "JSON error: path contains invalid UTF-8 characters");
  }
}

TEST(ResolveJobIdTest, DerivedFromSymbolAndFingerprintUnlessGiven) {
  const std::string fingerprint =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ConversionRequest r;
  r.symbol = "XAUUSD.m";
  ConversionJobOptions o;
  auto derived = resolve_job_id(r, o, fingerprint);
  ASSERT_TRUE(derived);
  // The symbol, a hyphen and the first 20 characters of the fingerprint. With a symbol of at most
  // 11 bytes the result has at most 32, well within the 80 allowed for a job id.
  EXPECT_EQ(*derived, "XAUUSD.m-0123456789abcdef0123");

  // A given id is used as it stands, without symbol or fingerprint.
  o.job_id = "nightly_7";
  auto given = resolve_job_id(r, o, fingerprint);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "nightly_7");

  // The job id rule is applied here as well, so a bad id is refused even if the options were not
  // validated beforehand.
  o.job_id = "a b";
  auto bad = resolve_job_id(r, o, fingerprint);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid argument: job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' "
            "or '.'");
}

}  // namespace
}  // namespace mirok::core
