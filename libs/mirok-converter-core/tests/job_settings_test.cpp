/*
 * Covers the path of job settings from the JSON of a page to the stored form and back, plus the
 * reader for a whole job request. Text is parsed to a JsonValue, read into a settings struct,
 * written back as a value with sorted keys, and read again by the reader for stored requests.
 * Reading and validation are separate steps: the readers report wrong types and names with a
 * position, while validate_job_execution_settings judges the values and stops at the first broken
 * rule.
 */
#include "mirok/core/job_settings.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.h"

namespace mirok::core {
namespace {

// A parse failure is recorded but does not stop the test; the caller goes on with a null value.
// The error is touched only on failure, because gtest evaluates the streamed message only then.
JsonValue parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(v).value() : JsonValue();
}

// Falls back to default settings after recording a failure, so a test that expects defaults still
// fails through the EXPECT here.
JobExecutionSettings read_settings(std::string_view text) {
  auto s = job_execution_settings_from_request_value(parse(text));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(s).value() : JobExecutionSettings{};
}

// The second write option, key sorting, is off. The sorted keys the tests expect must therefore
// come from job_execution_settings_to_value itself and not from the writer.
std::string stored_text(const JobExecutionSettings& settings) {
  auto value = job_execution_settings_to_value(settings);
  EXPECT_TRUE(value) << value.error().message();
  return value ? write_json(*value, JsonWriteOptions{JsonStyle::Compact, false}) : std::string();
}

// A page's settings object: every member in declaration order, and a preference of a
// newer page that this version does not know.
constexpr std::string_view kPageSettings =
    R"({"fxtHeader":{"lotMin":0.01,"lotMax":100000.0,"lotStep":0.01,"stopsLevel":10,)"
    R"("contractSize":100000.0,"tickValue":1.0,"tickSize":0.001,"profitMode":0,"swapEnabled":true,)"
    R"("swapType":0,"swapLong":-0.7,"swapShort":0.25,"swapRollover3Days":3,"leverage":100,)"
    R"("freeMarginMode":1,"marginMode":0,"marginStopout":20,"marginStopoutMode":0,)"
    R"("marginInitial":0.0,"marginMaintenance":0.0,"marginHedged":50000.0,"marginCalcMode":0,)"
    R"("marginRatio":1.0,"marginCurrency":"USD","commissionBase":0.0,"commissionType":1,)"
    R"("freezeLevel":0},"fxtSpread":{"mode":"source_plus_markup","fixedPoints":0,"markupPoints":3},)"
    R"("fxtProfileId":"eurusd-ecn","fxtProfileLabel":"手动设置","fxtCustomized":true,)"
    R"("errorPolicy":"skip","rejectPath":"/data/out/rejects.csv","overwrite":true,)"
    R"("fxtOverflowPolicy":"split","categorizedOutput":true,"fxtLimitBytes":2147483648,)"
    R"("maxTicks":500,"mt5TickCsv":true,"mt5BarCsv":true,"hashOutputs":true,)"
    R"("verificationLevel":"strict","progressEveryRecords":5000,"checkpointEveryRecords":200000,)"
    R"("preflightSampleBytes":1048576,"diskSafetyRatio":2.5,"pageTheme":"dark"})";

// Values differ from the defaults for nearly all members, so a member the reader skips would be
// noticed. The unknown pageTheme must be ignored, not refused, or settings sent by a newer page
// could not be read.
TEST(JobSettingsTest, PageObjectReadsEveryMember) {
  const JobExecutionSettings s = read_settings(kPageSettings);
  ASSERT_TRUE(s.fxt_header);
  EXPECT_EQ(s.fxt_header->tickSize, 0.001);
  EXPECT_EQ(s.fxt_header->marginCurrency, "USD");
  EXPECT_EQ(s.fxt_spread, (FxtSpreadSettings{FxtSpreadMode::SourcePlusMarkup, 0, 3}));
  EXPECT_EQ(s.fxt_profile_id, "eurusd-ecn");
  EXPECT_EQ(s.fxt_profile_label, "手动设置");
  EXPECT_TRUE(s.fxt_customized);
  EXPECT_EQ(s.error_policy, ErrorPolicy::Skip);
  EXPECT_EQ(s.reject_path, std::filesystem::path("/data/out/rejects.csv"));
  EXPECT_TRUE(s.overwrite);
  EXPECT_EQ(s.fxt_overflow_policy, FxtOverflowPolicy::Split);
  EXPECT_TRUE(s.categorized_output);
  // This is one more than a signed 32-bit integer can hold, so the limit has to be read as a
  // 64-bit number.
  EXPECT_EQ(s.fxt_limit_bytes, 2147483648u);
  EXPECT_EQ(s.max_ticks, 500u);
  EXPECT_TRUE(s.mt5_tick_csv);
  EXPECT_TRUE(s.mt5_bar_csv);
  EXPECT_TRUE(s.hash_outputs);
  EXPECT_EQ(s.verification_level, VerificationLevel::Strict);
  EXPECT_EQ(s.progress_every_records, 5000u);
  EXPECT_EQ(s.checkpoint_every_records, 200000u);
  EXPECT_EQ(s.preflight_sample_bytes, 1048576u);
  EXPECT_EQ(s.disk_safety_ratio, 2.5);
}

TEST(JobSettingsTest, StoredValueIsSortedAtEveryLevelAndReadsBackEqual) {
  const JobExecutionSettings page = read_settings(kPageSettings);
  const std::string stored = stored_text(page);
  // The unknown page preference is gone; keys are in byte order inside fxtHeader too.
  EXPECT_EQ(stored, testing_support::fixture_text("settings/page-settings-stored.json"));

  // Uses the other entry point, the one for stored requests, on the sorted text. Equality with the
  // page's settings shows that neither the sorting nor the number formatting loses anything the
  // comparison covers.
  auto back = job_execution_settings_from_stored_request(parse(stored));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);
}

// Pins the default values through their stored text, so changing a default, adding a member or
// renaming a key breaks the literal below. Optional members are written as null and not left out.
TEST(JobSettingsTest, AbsentAndNullMembersTakeTheDefaults) {
  const JobExecutionSettings defaults = read_settings("{}");
  EXPECT_EQ(defaults, JobExecutionSettings{});
  EXPECT_TRUE(validate_job_execution_settings(defaults));
  EXPECT_EQ(stored_text(defaults),
            R"({"categorizedOutput":false,"checkpointEveryRecords":1000000,"diskSafetyRatio":1.15,)"
            R"("errorPolicy":"stop","fxtCustomized":false,"fxtHeader":null,)"
            R"("fxtLimitBytes":9007199254740991,"fxtOverflowPolicy":"single","fxtProfileId":null,)"
            R"("fxtProfileLabel":null,"fxtSpread":{"fixedPoints":0,"markupPoints":0,)"
            R"("mode":"source_bid_ask"},"hashOutputs":false,"maxTicks":null,"mt5BarCsv":false,)"
            R"("mt5TickCsv":false,"overwrite":false,"preflightSampleBytes":4194304,)"
            R"("progressEveryRecords":100000,"rejectPath":null,"verificationLevel":"standard"})");

  // Null means "none" just for optional members. A plain member such as fxtLimitBytes refuses
  // null, as the reader error cases show.
  EXPECT_EQ(read_settings(R"({"maxTicks":null,"fxtProfileId":null,"fxtProfileLabel":null,)"
                          R"("rejectPath":null,"fxtHeader":null})"),
            defaults);

  // Members missing inside a nested object take their defaults too: only the mode is given, and
  // both point values become 0.
  const JobExecutionSettings spread = read_settings(R"({"fxtSpread":{"mode":"fixed"}})");
  EXPECT_EQ(spread.fxt_spread, (FxtSpreadSettings{FxtSpreadMode::Fixed, 0, 0}));

  // An integral JSON number is a double like any other.
  EXPECT_EQ(read_settings(R"({"diskSafetyRatio":4})").disk_safety_ratio, 4.0);
}

// Columns count from 1 and name the last byte of the offending part. In {"errorPolicy":"Stop"} the
// value fills columns 16 to 21, so 21 is reported. A repeated member is reported at the end of its
// second key (29), and a missing header field at the brace that closes the header (25). Variant
// names are case-sensitive.
TEST(JobSettingsTest, ReaderErrorsCarryTheJsonTextsAndPositions) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"errorPolicy":"Stop"})",
       "unknown variant `Stop`, expected `stop` or `skip` at line 1 column 21"},
      {R"({"fxtOverflowPolicy":"Split"})",
       "unknown variant `Split`, expected one of `single`, `error`, `split` at line 1 column 28"},
      {R"({"verificationLevel":3})",
       "invalid type: integer `3`, expected string or map at line 1 column 22"},
      {R"({"overwrite":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"({"fxtLimitBytes":null})", "invalid type: null, expected u64 at line 1 column 21"},
      {R"({"fxtLimitBytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"maxTicks":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"fxtSpread":{"fixedPoints":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {R"({"fxtSpread":5})",
       "invalid type: integer `5`, expected struct FxtSpreadSettings at line 1 column 14"},
      {R"({"diskSafetyRatio":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 22"},
      {R"({"fxtHeader":{"lotMin":1}})", "missing field `lotMax` at line 1 column 25"},
      {R"({"overwrite":true,"overwrite":false})",
       "duplicate field `overwrite` at line 1 column 29"},
      {R"("x")",
       "invalid type: string \"x\", expected struct JobExecutionSettings at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = job_execution_settings_from_request_value(parse(c.text));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.expected);
  }
}

// The byte 0xFF never occurs in UTF-8, yet a POSIX path may contain it. The writer has to return
// an error, because a replaced character would store the name of a different file.
TEST(JobSettingsTest, WriterRefusesRejectPathThatIsNotUtf8) {
  JobExecutionSettings s;
  s.reject_path = std::filesystem::path("/out/\xFF.csv");
  auto value = job_execution_settings_to_value(s);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "JSON error: path contains invalid UTF-8 characters");
}

// Several cases break two rules at once, so the expected text also fixes which is checked first:
// header, fixed spread, markup, then the intervals. The limits are tested at their edges, with 727
// refused and 728 accepted. NaN needs its own case because it compares false with both bounds, so
// a test for "below 1.0 or above 4.0" would let it through.
TEST(JobSettingsTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(JobExecutionSettings&)> change;
    const char* expected;  // nullptr: passes
  };
  const Case cases[] = {
      {"valid header",
       [](auto& s) { s.fxt_header = default_fxt_header_properties("forex", "USD", 5); }, nullptr},
      {"bad header",
       [](auto& s) {
         s.fxt_header = default_fxt_header_properties("forex", "USD", 5);
         s.fxt_header->lotStep = -1.0;
         // Would fail the interval rule as well, but the header is judged earlier.
         s.progress_every_records = 0;
       },
       "invalid argument: FXT lotStep must be a positive finite number"},
      {"negative fixed spread before markup",
       [](auto& s) {
         s.fxt_spread = {FxtSpreadMode::Fixed, -1, -1};
       },
       "invalid argument: FXT fixed spread must not be negative"},
      {"negative markup", [](auto& s) { s.fxt_spread.markup_points = -5; },
       "invalid argument: FXT spread markup must not be negative"},
      {"both intervals zero",
       [](auto& s) {
         s.progress_every_records = 0;
         s.checkpoint_every_records = 0;
       },
       "invalid argument: progress interval must be greater than zero"},
      {"checkpoint interval zero", [](auto& s) { s.checkpoint_every_records = 0; },
       "invalid argument: checkpoint interval must be greater than zero"},
      {"limit 727", [](auto& s) { s.fxt_limit_bytes = 727; },
       "invalid argument: FXT limit must be at least 728 bytes"},
      {"limit 728", [](auto& s) { s.fxt_limit_bytes = 728; }, nullptr},
      {"ratio 4.01", [](auto& s) { s.disk_safety_ratio = 4.01; },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"ratio NaN", [](auto& s) { s.disk_safety_ratio = std::numeric_limits<double>::quiet_NaN(); },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"unchecked members",
       [](auto& s) {
         // Zero is accepted for these two members; this validator sets no lower bound on them.
         s.max_ticks = 0;
         s.preflight_sample_bytes = 0;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobExecutionSettings s;
    c.change(s);
    const Status status = validate_job_execution_settings(s);
    // Both sides turn a pass into the same word, so one comparison serves passing and failing
    // cases, and an unexpected refusal prints its own message.
    EXPECT_EQ(status ? "(passed)" : status.error().message(), c.expected ? c.expected : "(passed)");
  }
}

// The first request gives every member; the second has just the required ones, with null for two
// optional ones. A missing currency becomes USD, and missing timeframe lists are empty, not an
// error.
TEST(CreateJobRequestTest, ReadsMembersAndDefaults) {
  auto full = create_job_request_from_value(parse(
      R"({"id":"job-1","input":"/data/EURUSD.csv","profile":"/p/profile.json","outputDir":"/out",)"
      R"("symbol":"EURUSD","currency":"EUR","digits":5,"symbolSpec":"/specs/eurusd.json",)"
      R"("fxtTimeframes":["H1","M1"],"hstTimeframes":["D1"],"settings":{"overwrite":true}})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id, "job-1");
  EXPECT_EQ(full->input, "/data/EURUSD.csv");
  EXPECT_EQ(full->profile, "/p/profile.json");
  EXPECT_EQ(full->output_dir, "/out");
  EXPECT_EQ(full->symbol, "EURUSD");
  EXPECT_EQ(full->currency, "EUR");
  EXPECT_EQ(full->digits, 5u);
  EXPECT_EQ(full->symbol_spec, std::filesystem::path("/specs/eurusd.json"));
  EXPECT_EQ(full->fxt_timeframes, (std::vector<Timeframe>{Timeframe::H1, Timeframe::M1}));
  EXPECT_EQ(full->hst_timeframes, (std::vector<Timeframe>{Timeframe::D1}));
  EXPECT_TRUE(full->settings.overwrite);

  auto minimal = create_job_request_from_value(
      parse(R"({"id":null,"input":"i","profile":"p","outputDir":"o","symbol":"S","digits":2,)"
            R"("symbolSpec":null})"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->id, std::nullopt);
  EXPECT_EQ(minimal->currency, "USD");
  EXPECT_EQ(minimal->symbol_spec, std::nullopt);
  EXPECT_TRUE(minimal->fxt_timeframes.empty());
  EXPECT_TRUE(minimal->hst_timeframes.empty());
  EXPECT_EQ(minimal->settings, JobExecutionSettings{});
}

// Absent and null differ for settings: leaving the member out gives the defaults, while null is
// refused because a struct is expected. The missing digits are reported at the closing brace,
// column 56, since only there is it certain that the member will not come.
TEST(CreateJobRequestTest, RefusesMissingAndMistypedMembers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"input":"i","profile":"p","outputDir":"o","symbol":"S"})",
       "missing field `digits` at line 1 column 56"},
      {R"({"input":"i","profile":"p","outputDir":"o","symbol":"S","digits":2,"fxtTimeframes":["m1"]})",
       "unknown variant `m1`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, "
       "`MN1` at line 1 column 88"},
      {R"({"input":"i","profile":"p","outputDir":"o","symbol":"S","digits":2,"settings":null})",
       "invalid type: null, expected struct JobExecutionSettings at line 1 column 82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = create_job_request_from_value(parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace mirok::core
