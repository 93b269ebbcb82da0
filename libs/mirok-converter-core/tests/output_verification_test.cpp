// Structure, header and record checks of the FXT and HST re-reads: a known-good file is
// corrupted one way at a time and the exact issues are compared.
#include "verification/output_verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fixture_files.h"
#include "verification_fixtures.h"

namespace mirok::core {
namespace {

using testing_support::RecordingSink;
using testing_support::ScratchDir;
using testing_support::write_file;
using verification_testing::finished_output;
using verification_testing::kT0;
using verification_testing::openssl_sha256_hex;
using verification_testing::put;
using verification_testing::put_text;
namespace fx = verification_testing;

// One expected issue, all fields written out.
struct Want {
  // Every field is compared with the verifier's issue, so a new code or wording fails the test.
  // Records count from 1 and are empty for findings about the header or the whole file. The offset
  // counts bytes from the start of the file and is empty where a finding is tied to no position.
  std::string code;
  std::optional<std::uint64_t> record;
  std::optional<std::uint64_t> offset;
  std::string message;
  // The tables can leave the severity out for errors; only warnings spell it out.
  IssueSeverity severity = IssueSeverity::Error;
};

// The member order changes here: Want begins with the code, VerificationIssue with record and
// offset. The order of the list is kept, and since the tests compare whole vectors, the order in
// which the verifier reports its issues is part of what they expect.
std::vector<VerificationIssue> issues_of(const std::vector<Want>& wants) {
  std::vector<VerificationIssue> out;
  for (const Want& w : wants) out.push_back({w.record, w.offset, w.code, w.message, w.severity});
  return out;
}

// States the pass rule the re-read tests apply: one issue of severity Error fails the output,
// while warnings alone do not. An empty list gives false, so a clean file is expected to pass.
bool any_error(const std::vector<Want>& wants) {
  for (const Want& w : wants) {
    if (w.severity == IssueSeverity::Error) return true;
  }
  return false;
}

// Shared by the FXT and the HST tests. The values have to agree with the good fixture files, or
// each clean case would report expected_symbol, expected_currency or expected_digits issues. Five
// digits also fix the expected point at 0.00001.
ConversionRequest fxt_request() {
  ConversionRequest r;
  r.symbol = "EURUSD";
  r.currency = "USD";
  r.digits = 5;
  return r;
}

// The hash is off unless asked for, and then the result carries no SHA-256. Tests that compare a
// digest have to pass the interval too, because the hash flag is the second parameter.
VerificationOptions options(std::uint64_t interval = 100000, bool hash = false) {
  VerificationOptions o;
  o.progress_interval = interval;
  o.hash = hash;
  return o;
}

// Callers declare the sink before the progress object, so the sink is destroyed after it. Keep
// that order when adding a test.
VerificationProgress progress_into(RecordingSink& sink) {
  return VerificationProgress(sink, {}, std::chrono::steady_clock::now(), 0, 1);
}

// ---------------------------------------------------------------------------
// Structure (fast level)

struct StructureCase {
  // Also becomes the GoogleTest case name, so it must be unique within the suite and free of
  // spaces and punctuation.
  const char* name;
  std::string bytes;
  // The size the writer claims, which a case may set apart from the real length of the bytes.
  std::uint64_t expected_bytes;
  std::uint64_t minimum;
  // Zero for the CSV cases, which have no fixed record size and get no alignment check.
  std::uint64_t record;
  bool final_line_end;
  std::vector<Want> want;
};

class OutputStructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(OutputStructureTest, ReportsExactlyTheStructuralIssues) {
  const StructureCase& c = GetParam();
  ScratchDir dir;
  write_file(dir / "out.work", c.bytes);
  // A damaged file is still a successful call: the findings come back as a list, and the result
  // itself carries an error when the file cannot be read, as the missing file test shows.
  auto issues = check_output_structure(dir / "out.work", c.expected_bytes, c.minimum, c.record,
                                       c.final_line_end);
  ASSERT_TRUE(issues.ok()) << issues.error().message();
  EXPECT_EQ(*issues, issues_of(c.want));
}

// The payload is what follows the minimum size: 728 + 56 * 3 + 5 bytes leave 173, and 173 is no
// multiple of 56. A file of 208 bytes against 268 expected is still aligned, with 60 bytes after
// 148, so only the size differs. A file shorter than its header has no payload to measure, so the
// 100 byte case gives no alignment issue. A missing line end is reported at the last byte, offset
// 3 for 4 bytes and 5000 for 5001.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputStructureTest,
    ::testing::Values(
        StructureCase{"EmptyMt5Csv",
                      "",
                      0,
                      1,
                      0,
                      true,
                      {{"file_too_short", {}, 0, "requires at least 1 bytes, got 0"}}},
        StructureCase{"FxtOneByteShortOfHeader",
                      std::string(727, '\0'),
                      727,
                      728,
                      56,
                      false,
                      {{"file_too_short", {}, 727, "requires at least 728 bytes, got 727"}}},
        StructureCase{
            "FxtCutRecord",
            std::string(728 + 56 * 3 + 5, '\0'),
            728 + 56 * 3 + 5,
            728,
            56,
            false,
            {{"record_alignment", {}, 728, "payload 173 is not divisible by record size 56"}}},
        StructureCase{"SizeDiffersFromWriter",
                      std::string(148 + 60, '\0'),
                      148 + 120,
                      148,
                      60,
                      false,
                      {{"expected_bytes", {}, {}, "expected 268 bytes, got 208"}}},
        StructureCase{"ShortAndMisaligned",
                      std::string(100, '\0'),
                      148,
                      148,
                      60,
                      false,
                      {{"expected_bytes", {}, {}, "expected 148 bytes, got 100"},
                       {"file_too_short", {}, 100, "requires at least 148 bytes, got 100"}}},
        StructureCase{"CrLfLineEndIsComplete", "a,b\r\n", 5, 1, 0, true, {}},
        StructureCase{
            "CarriageReturnAloneIsNot",
            "a,b\r",
            4,
            1,
            0,
            true,
            {{"missing_trailing_newline", {}, 3, "MT5 CSV does not end with a complete line"}}},
        // The tail read, not the head read, decides the final line end.
        StructureCase{
            "LongCsvEndingWithoutLineFeed",
            std::string(5000, '\n') + "x",
            5001,
            1,
            0,
            true,
            {{"missing_trailing_newline", {}, 5000, "MT5 CSV does not end with a complete line"}}}),
    [](const auto& info) { return info.param.name; });

TEST(OutputStructure, MissingFileIsAnIoErrorNamingIt) {
  ScratchDir dir;
  auto issues = check_output_structure(dir / "gone.work", 728, 728, 56, false);
  ASSERT_FALSE(issues.ok());
  // get returns null when the error is of another kind, so the assertion must come before the path
  // is read. The error has to name the full path, not just the file name.
  const auto* io = issues.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir / "gone.work");
}

// ---------------------------------------------------------------------------
// Headers

TEST(VerifiedHeaderRead, TextSlotsStopAtZeroTrimAndReplaceBadBytes) {
  // The explicit length keeps the bytes after the zero; a plain string literal would end there.
  // The slot holds a space, E, U, FF, R, a space, the zero and "junk", 11 bytes in all.
  const std::string slot = std::string(" EU\xFFR \0junk", 11);
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(slot.data()), slot.size());
  // Reading stops at the zero in byte 6, then the outer spaces are trimmed and FF becomes the
  // three bytes of the Unicode replacement character. A slot whose first byte is zero, as in the
  // read from 6, gives an empty text.
  EXPECT_EQ(read_header_text(bytes, 0, 11), "EU\xEF\xBF\xBDR");
  EXPECT_EQ(read_header_text(bytes, 7, 4), "junk");
  EXPECT_EQ(read_header_text(bytes, 6, 5), "");
}

TEST(VerifiedHeaderRead, FxtHeaderFieldsComeFromTheirOffsets) {
  // The extreme values show how each number is widened. The same 32 bits of ones read as -1 in the
  // signed bar count and as 4294967295 in the unsigned start time; mixing up the two types would
  // swap these results.
  std::string h = fx::fxt_header(-1, 0xFFFFFFFFu, 7);
  put<std::int32_t>(h, 480, 9);
  put<double>(h, 424, 2.5);
  // The parser takes a span of exactly 728 bytes, so the length is part of the type and a shorter
  // header cannot be passed without an explicit conversion like this one.
  const auto header = parse_fxt_header(
      std::span<const unsigned char, 728>(reinterpret_cast<const unsigned char*>(h.data()), 728));
  EXPECT_EQ(header.version, 405);
  EXPECT_EQ(header.copyright, "Mirok Data Converter");
  EXPECT_EQ(header.server, "Mirok-Local");
  EXPECT_EQ(header.symbol, "EURUSD");
  EXPECT_EQ(header.currency, "USD");
  EXPECT_EQ(header.margin_currency, "EUR");
  EXPECT_EQ(header.header_bar_count, -1);              // sign-extended i32
  EXPECT_EQ(header.from_epoch_seconds, 4294967295LL);  // zero-extended u32
  EXPECT_EQ(header.to_epoch_seconds, 7);
  EXPECT_EQ(header.lot_min, 0.01);
  EXPECT_EQ(header.lot_max, 1000.0);
  EXPECT_EQ(header.swap_rollover_3_days, 3);
  EXPECT_EQ(header.free_margin_mode, 1);
  EXPECT_EQ(header.margin_stopout, 20);
  EXPECT_EQ(header.commission_base, 2.5);
  EXPECT_EQ(header.commission_type, 1);
  EXPECT_EQ(header.freeze_level, 9);
  // These two fields belong to the HST header. An FXT header leaves them empty instead of zero, so
  // a report can tell an absent field from one that was read as zero.
  EXPECT_FALSE(header.timesign.has_value());
  EXPECT_FALSE(header.last_sync.has_value());
}

TEST(VerifiedHeaderRead, TimeframeFromMinutesInvertsTimeframeMinutes) {
  // Each timeframe must come back from its own length in minutes. Lengths that belong to no
  // timeframe, such as 2 or 0, give an empty value instead of the nearest match.
  for (const Timeframe tf : ALL_TIMEFRAMES) {
    EXPECT_EQ(timeframe_from_minutes(timeframe_minutes(tf)), tf);
  }
  EXPECT_EQ(timeframe_from_minutes(2), std::nullopt);
  EXPECT_EQ(timeframe_from_minutes(0), std::nullopt);
}

// ---------------------------------------------------------------------------
// FXT re-read

struct FxtCase {
  const char* name;
  // Changes the file's bytes before they are written to disk. An empty function leaves the good
  // file as it is.
  std::function<void(std::string&)> corrupt;
  // Changes what the writer claims about the file, not the file itself. The second argument is the
  // writer's byte count.
  std::function<void(FxtSegmentState&, std::uint64_t&)> expect_other = {};
  std::vector<Want> want;
};

class FxtRereadTest : public ::testing::TestWithParam<FxtCase> {};

TEST_P(FxtRereadTest, ReportsTheCorruption) {
  const FxtCase& c = GetParam();
  ScratchDir dir;
  std::string bytes = fx::good_fxt_bytes();
  if (c.corrupt) c.corrupt(bytes);
  FxtSegmentState state = fx::good_fxt_state();
  FinishedOutput out = finished_output(dir, "EURUSD1_0.fxt", bytes, state);
  // The finished output already holds the state as a shared const object, so editing the local
  // copy would not reach it. The edited state has to be put in as a new object, and that before
  // the expectation is built from the output below.
  if (c.expect_other) {
    c.expect_other(state, out.bytes);
    out.state = std::make_shared<const FxtSegmentState>(state);
  }
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto result =
      verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(), progress);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // One corruption may lead to several issues, and the full list must match, so a check that fires
  // without need fails the test as surely as one that stays silent.
  EXPECT_EQ(result->issue_examples, issues_of(c.want));
  EXPECT_EQ(result->passed, !any_error(c.want));
}

// File offsets of the four good records, each 56 bytes long. Within a record the cases use bar
// time at 0, open, high, low and close at 8, 16, 24 and 32, tick volume at 40, spread at 44, tick
// time at 48 and flags at 52. Records 1 to 3 form the first bar and record 4 opens the second.
constexpr std::size_t R1 = fx::kFxtRecord1;
constexpr std::size_t R2 = fx::kFxtRecord2;
constexpr std::size_t R3 = fx::kFxtRecord3;
constexpr std::size_t R4 = fx::kFxtRecord4;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The last tick is at kT0 + 65, so its M1 bucket is kT0 + 60 = 1704189660. A bar time of kT0 - 60
// breaks both order and bucket, kT0 + 61 only the bucket. Price issues point to the start of the
// four prices at 8, whichever one is wrong. A non-finite price ends the price checks for that
// record. After a tick volume of 2147483647 no next value fits into 32 bits, so record 2 gets a
// warning instead of a sequence error.
INSTANTIATE_TEST_SUITE_P(
    Records, FxtRereadTest,
    ::testing::Values(
        FxtCase{"CleanFile", {}, {}, {}},
        FxtCase{"TickTimeBeforePrevious",
                [](std::string& b) { put<std::int32_t>(b, R3 + 48, kT0); },
                {},
                {{"tick_time_order", 3, R3 + 48,
                  "tick time 1704189600 is before previous Some(1704189601)"}}},
        FxtCase{
            "BarTimeBeforePrevious",
            [](std::string& b) { put<std::int64_t>(b, R4, kT0 - 60); },
            {},
            {{"bar_time_order", 4, R4, "bar time 1704189540 is before previous Some(1704189600)"},
             {"bar_bucket", 4, R4, "bar time 1704189540 != expected bucket 1704189660"}}},
        FxtCase{"BarTimeNotTheTicksBucket",
                [](std::string& b) { put<std::int64_t>(b, R4, kT0 + 61); },
                {},
                {{"bar_bucket", 4, R4, "bar time 1704189661 != expected bucket 1704189660"}}},
        FxtCase{"NonFinitePrice",
                [](std::string& b) { put<double>(b, R4 + 32, kNaN); },
                {},
                {{"price_non_finite", 4, R4 + 8, "OHLC contains NaN or infinity"}}},
        FxtCase{
            "LowAboveHigh",
            [](std::string& b) { put<double>(b, R4 + 24, 1.1003); },
            {},
            {{"ohlc_bounds", 4, R4 + 8,
              "invalid OHLC open=1.1002 high=1.1002 low=1.1003 close=1.1002"},
             {"bar_first_ohlc", 4, R4 + 8, "first record in a bar must have open=high=low=close"}}},
        FxtCase{"NegativeSpread",
                [](std::string& b) { put<std::int32_t>(b, R2 + 44, -1); },
                {},
                {{"negative_spread", 2, R2 + 44, "spread -1 is negative"}}},
        FxtCase{"FlagsNotFour",
                [](std::string& b) { put<std::int32_t>(b, R1 + 52, 0); },
                {},
                {{"flags", 1, R1 + 52, "flags must be 4 under frozen contract, got 0"}}},
        FxtCase{"TickVolumeSkipsOne",
                [](std::string& b) { put<std::int32_t>(b, R3 + 40, 4); },
                {},
                {{"tick_volume_sequence", 3, R3 + 40, "tick volume 4 does not follow previous 2"}}},
        FxtCase{"OpenChangesWithinBar",
                [](std::string& b) { put<double>(b, R3 + 8, 1.1001); },
                {},
                {{"ohlc_evolution", 3, R3 + 8,
                  "OHLC evolution mismatch; expected open=1.1 high=1.1001 low=1.0999"}}},
        FxtCase{"LowNotCarriedWithinBar",
                [](std::string& b) { put<double>(b, R3 + 24, 1.0998); },
                {},
                {{"ohlc_evolution", 3, R3 + 8,
                  "OHLC evolution mismatch; expected open=1.1 high=1.1001 low=1.0999"}}},
        FxtCase{"NewBarTickVolumeNotOne",
                [](std::string& b) { put<std::int32_t>(b, R4 + 40, 2); },
                {},
                {{"tick_volume_start", 4, R4 + 40,
                  "first record in bar must have tick volume 1, got 2"}}},
        FxtCase{
            "NewBarNotFlat",
            [](std::string& b) { put<double>(b, R4 + 16, 1.1003); },
            {},
            {{"bar_first_ohlc", 4, R4 + 8, "first record in a bar must have open=high=low=close"}}},
        FxtCase{"TickVolumeAtItsMaximum",
                [](std::string& b) { put<std::int32_t>(b, R1 + 40, 2147483647); },
                {},
                {{"tick_volume_start", 1, R1 + 40,
                  "first record in bar must have tick volume 1, got 2147483647"},
                 {"tick_volume_overflow", 2, R2 + 40, "tick volume would overflow at 2147483647",
                  IssueSeverity::Warning}}}),
    [](const auto& info) { return info.param.name; });

// The file stays good in these cases and only the writer's claims change. With M5 claimed there is
// no bar_bucket issue: the header's M1 decides the buckets. Under M5 the tick at kT0 + 65 would
// belong to kT0, and the bar time kT0 + 60 would be wrong.
INSTANTIATE_TEST_SUITE_P(
    FileAndRun, FxtRereadTest,
    ::testing::Values(
        FxtCase{"WriterCountedOtherBytes",
                {},
                [](FxtSegmentState&, std::uint64_t& bytes) { bytes = 953; },
                {{"expected_bytes", {}, {}, "file bytes 952 != expected 953"}}},
        FxtCase{"SegmentCountsAndTimesDiffer",
                {},
                [](FxtSegmentState& s, std::uint64_t&) {
                  // Each claim is off by one against the file's 4 records, 2 bars and ticks from
                  // kT0 to kT0 + 65, so each check has to report its own issue, in this order.
                  s.record_count = 5;
                  s.bar_count = 3;
                  s.first_tick_sec = kT0 - 1;
                  s.last_tick_sec = kT0 + 66;
                },
                {{"expected_record_count", {}, {}, "record count 4 != expected 5"},
                 {"expected_bar_count", {}, {}, "bar count 2 != expected 3"},
                 {"expected_first_time",
                  {},
                  {},
                  "first tick epoch seconds Some(1704189600) != expected 1704189599"},
                 {"expected_last_time",
                  {},
                  {},
                  "last tick epoch seconds Some(1704189665) != expected 1704189666"}}},
        FxtCase{"WriterTimeframeDiffers",
                {},
                [](FxtSegmentState& s, std::uint64_t&) { s.timeframe = Timeframe::M5; },
                {{"expected_timeframe", {}, {}, "timeframe Some(1) != expected 5 minutes"}}}),
    [](const auto& info) { return info.param.name; });

// Some fields are checked twice, once for a valid range and once against the request or the
// records: a bar count of 0 is not positive and also differs from the 2 bars scanned. The expected
// point is derived from the digits, so digits outside 0 to 10 leave it unchecked. A currency of
// spaces counts as empty after trimming. Negative zero is not positive, and the message keeps its
// sign.
INSTANTIATE_TEST_SUITE_P(
    Header, FxtRereadTest,
    ::testing::Values(
        FxtCase{"Version",
                [](std::string& b) { put<std::int32_t>(b, 0, 404); },
                {},
                {{"version", {}, 0, "FXT version must be 405, got Some(404)"}}},
        FxtCase{"SymbolAllZero",
                [](std::string& b) { put_text(b, 196, 12, ""); },
                {},
                {{"symbol", {}, {}, "symbol is empty"},
                 {"expected_symbol", {}, {}, "symbol Some(\"\") != expected EURUSD"}}},
        FxtCase{
            "SymbolNotUtf8",
            [](std::string& b) { put_text(b, 196, 12, "EUR\xFF"); },
            {},
            {{"expected_symbol", {}, {}, "symbol Some(\"EUR\xEF\xBF\xBD\") != expected EURUSD"}}},
        FxtCase{"DigitsOutOfRangeSkipsThePointCheck",
                [](std::string& b) { put<std::int32_t>(b, 256, 11); },
                {},
                {{"digits", {}, {}, "digits must be 0..=10, got Some(11)"},
                 {"expected_digits", {}, {}, "digits Some(11) != expected 5"}}},
        // Minutes that name no timeframe: records are bucketed by the writer's M1.
        FxtCase{"MinutesNameNoTimeframe",
                [](std::string& b) { put<std::int32_t>(b, 208, 2); },
                {},
                {{"expected_timeframe", {}, {}, "timeframe Some(2) != expected 1 minutes"}}},
        FxtCase{
            "HeaderBarCountZero",
            [](std::string& b) { put<std::int32_t>(b, 216, 0); },
            {},
            {{"header_bar_count", {}, 216, "FXT header bar count must be positive, got Some(0)"},
             {"header_bar_count", {}, 216, "header bars Some(0) != scanned bars 2"}}},
        FxtCase{
            "HeaderSpreadNegative",
            [](std::string& b) { put<std::int32_t>(b, 252, -1); },
            {},
            {{"header_spread", {}, 252, "FXT header spread must be non-negative, got Some(-1)"}}},
        FxtCase{"Currency",
                [](std::string& b) { put_text(b, 240, 12, "GBP"); },
                {},
                {{"expected_currency", {}, 240, "currency Some(\"GBP\") != expected USD"}}},
        FxtCase{"Point",
                [](std::string& b) { put<double>(b, 264, 0.001); },
                {},
                {{"point", {}, 264, "point Some(0.001) != expected 0.00001"}}},
        FxtCase{"LotMinZero",
                [](std::string& b) { put<std::int32_t>(b, 272, 0); },
                {},
                {{"lot_min", {}, 272, "lot_min must be positive and finite, got Some(0.0)"}}},
        FxtCase{"LotRange",
                [](std::string& b) {
                  // The lot fields hold hundredths: 100, 50 and 1 are read as 1, 0.5 and 0.01.
                  // Each value is positive by itself, so only the rule that the minimum may not
                  // exceed the maximum is broken.
                  put<std::int32_t>(b, 272, 100);
                  put<std::int32_t>(b, 276, 50);
                  put<std::int32_t>(b, 280, 1);
                },
                {},
                {{"lot_range", {}, 272, "invalid lot range min=1 max=0.5 step=0.01"}}},
        FxtCase{"ContractSizeNaN",
                [](std::string& b) { put<double>(b, 296, kNaN); },
                {},
                {{"contract_size",
                  {},
                  296,
                  "contract_size must be positive and finite, got Some(NaN)"}}},
        FxtCase{"TickSizeNegativeZero",
                [](std::string& b) { put<double>(b, 312, -0.0); },
                {},
                {{"tick_size", {}, 312, "tick_size must be positive and finite, got Some(-0.0)"}}},
        FxtCase{"ProfitMode",
                [](std::string& b) { put<std::int32_t>(b, 320, 3); },
                {},
                {{"profit_mode", {}, 320, "invalid profit mode Some(3)"}}},
        FxtCase{"SwapEnabled",
                [](std::string& b) { put<std::int32_t>(b, 324, 2); },
                {},
                {{"swap_enabled", {}, 324, "invalid swap enabled Some(2)"}}},
        FxtCase{"Leverage",
                [](std::string& b) { put<std::int32_t>(b, 356, 0); },
                {},
                {{"leverage", {}, 356, "leverage must be positive, got Some(0)"}}},
        FxtCase{"MarginMode",
                [](std::string& b) { put<std::int32_t>(b, 364, 4); },
                {},
                {{"margin_mode", {}, 364, "invalid margin mode Some(4)"}}},
        FxtCase{"MarginRatioNegative",
                [](std::string& b) { put<double>(b, 400, -1.0); },
                {},
                {{"margin_ratio",
                  {},
                  400,
                  "margin_ratio must be positive and finite, got Some(-1.0)"}}},
        FxtCase{"MarginCurrencyBlank",
                [](std::string& b) { put_text(b, 408, 12, "   "); },
                {},
                {{"margin_currency", {}, 408, "margin currency is empty"}}},
        FxtCase{"CompatibilityMarker",
                [](std::string& b) { put<std::int32_t>(b, 448, 0); },
                {},
                {{"compatibility_marker", {}, 448, "compatibility marker must be 1, got Some(0)"}}},
        FxtCase{"SwapLongInfinite",
                [](std::string& b) { put<double>(b, 336, kInf); },
                {},
                {{"swap_long", {}, 336, "swap_long must be finite, got Some(inf)"}}},
        FxtCase{"CommissionBaseNaN",
                [](std::string& b) { put<double>(b, 424, kNaN); },
                {},
                {{"commission_base", {}, 424, "commission_base must be finite, got Some(NaN)"}}},
        FxtCase{"HeaderFromTime",
                [](std::string& b) { put<std::uint32_t>(b, 220, kT0 - 1); },
                {},
                {{"header_from_time",
                  {},
                  220,
                  "header from Some(1704189599) != first tick Some(1704189600)"}}},
        FxtCase{"HeaderToTime",
                [](std::string& b) { put<std::uint32_t>(b, 224, kT0); },
                {},
                {{"header_to_time",
                  {},
                  224,
                  "header to Some(1704189600) != last tick Some(1704189665)"}}}),
    [](const auto& info) { return info.param.name; });

TEST(FxtReread, CleanFileGivesItsHeaderCountsTimesAndPrices) {
  ScratchDir dir;
  const auto out =
      finished_output(dir, "EURUSD1_0.fxt", fx::good_fxt_bytes(), fx::good_fxt_state());
  RecordingSink sink;
  auto progress = progress_into(sink);
  // The size follows from the parts: 728 + 4 * 56 = 952 bytes. Three records share the first bar,
  // so the bar count is 2. The lowest price 1.0999 comes from the first bar and the highest,
  // 1.1002, from the second.
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(), progress);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->contract, "phase6-output-verification-v1");
  EXPECT_EQ(r->schema_version, 2u);
  EXPECT_EQ(r->format, OutputFormat::Fxt);
  EXPECT_EQ(r->path, out.final_path);
  EXPECT_EQ(r->bytes, 952u);
  EXPECT_EQ(r->header_bytes, 728u);
  EXPECT_EQ(r->record_bytes, 56u);
  EXPECT_EQ(r->record_count, 4u);
  EXPECT_EQ(r->bar_count, 2u);
  EXPECT_EQ(r->first_epoch_seconds, kT0);
  EXPECT_EQ(r->last_epoch_seconds, kT0 + 65);
  EXPECT_EQ(r->min_price, 1.0999);
  EXPECT_EQ(r->max_price, 1.1002);
  EXPECT_EQ(r->header.header_bar_count, 2);
  EXPECT_EQ(r->sha256, std::nullopt);
  EXPECT_TRUE(r->passed);
}

TEST(FxtReread, NonFiniteRecordsStayOutOfThePriceRange) {
  ScratchDir dir;
  std::string bytes = fx::good_fxt_bytes();
  // One infinite field removes the whole record from the price range. Its open, low and close are
  // still 1.1002, yet the expected maximum falls back to 1.1001 from the first bar.
  put<double>(bytes, R4 + 16, kInf);  // the only record reaching 1.1002
  const auto out = finished_output(dir, "EURUSD1_0.fxt", bytes, fx::good_fxt_state());
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(), progress);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->max_price, 1.1001);
  EXPECT_EQ(r->min_price, 1.0999);
}

TEST(FxtReread, CutLastRecordIsHashedButNotChecked) {
  ScratchDir dir;
  // 20 bytes of a fifth record that would break every record rule.
  const std::string bytes = fx::good_fxt_bytes() + std::string(20, '\xFF');
  const auto out = finished_output(dir, "EURUSD1_0.fxt", bytes, fx::good_fxt_state());
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(100000, true),
                             progress);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The payload is 972 - 728 = 244 bytes, four records and 20 bytes over. The issue points to 952,
  // where the cut record begins, while the fast structure check gives 728, the start of the
  // payload. The digest still covers all 972 bytes.
  EXPECT_EQ(
      r->issue_examples,
      issues_of(
          {{"record_alignment", {}, 952, "FXT payload 244 is not divisible by record size 56"}}));
  EXPECT_EQ(r->record_count, 4u);
  EXPECT_EQ(r->bytes, 972u);
  EXPECT_EQ(r->sha256, openssl_sha256_hex(bytes));
}

TEST(FxtReread, FileShorterThanTheHeaderIsHashedAndNothingElseChecked) {
  ScratchDir dir;
  // 700 bytes do not hold a full header, so parsing never begins. The header stays at its
  // defaults, and the writer's claims of 4 records and 2 bars are not compared, which would only
  // add issues that follow from the first.
  const std::string bytes = fx::good_fxt_bytes().substr(0, 700);
  const auto out = finished_output(dir, "EURUSD1_0.fxt", bytes, fx::good_fxt_state());
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(100000, true),
                             progress);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->issue_examples,
            issues_of({{"file_too_short", {}, 700, "FXT requires at least 728 bytes, got 700"}}));
  EXPECT_EQ(r->header, VerifiedHeader{});
  EXPECT_EQ(r->record_count, 0u);
  EXPECT_EQ(r->first_epoch_seconds, std::nullopt);
  EXPECT_EQ(r->sha256, openssl_sha256_hex(bytes));
  EXPECT_FALSE(r->passed);
}

// Over 8 MiB, so records straddle refills of the read buffer; the digest must still
// cover every byte exactly once.
TEST(FxtReread, LargeFileAcrossReadBuffersPassesWithTheWholeFileDigest) {
  // 160000 records of 56 bytes and the header give 8960728 bytes, more than the 8388608 of 8 MiB.
  // The last tick lies 60 * 159999 seconds after kT0, which still fits into the signed 32-bit tick
  // time.
  constexpr std::int32_t kRecords = 160000;
  const auto t = static_cast<std::int32_t>(kT0);
  std::string bytes = fx::fxt_header(kRecords, static_cast<std::uint32_t>(kT0),
                                     static_cast<std::uint32_t>(kT0 + 60 * (kRecords - 1)));
  bytes.reserve(728 + 56 * static_cast<std::size_t>(kRecords));
  for (std::int32_t i = 0; i < kRecords; ++i) {
    const double price = 1.0 + i * 1e-5;
    // Each record opens a minute bar of its own, with four equal prices, tick volume 1 and a tick
    // on the bar's first second. No record rule can fail, so an issue would point to bytes lost or
    // repeated between two reads.
    bytes += fx::fxt_record(kT0 + 60 * i, price, price, price, price, 1, 12, t + 60 * i);
  }
  FxtSegmentState state = fx::good_fxt_state();
  state.record_count = kRecords;
  state.bar_count = kRecords;
  // The claimed counts and last time must follow the generated records, since the fixture state
  // describes the small file with four records.
  state.last_tick_sec = kT0 + 60 * (kRecords - 1);
  ScratchDir dir;
  const auto out = finished_output(dir, "EURUSD1_0.fxt", bytes, state);
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(100000, true),
                             progress);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->issue_examples, std::vector<VerificationIssue>{});
  EXPECT_EQ(r->record_count, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(r->sha256, openssl_sha256_hex(bytes));
}

TEST(FxtReread, EveryIssueIsCountedButOnlyFiftyKept) {
  // 60 records, each a new bar with flags 0: 60 `flags` issues.
  const auto t = static_cast<std::int32_t>(kT0);
  std::string bytes = fx::fxt_header(60, static_cast<std::uint32_t>(kT0),
                                     static_cast<std::uint32_t>(kT0 + 60 * 59));
  for (int i = 0; i < 60; ++i) {
    // The last argument sets the flags to 0 in place of the default 4. Everything else follows the
    // rules for a new bar, so each record adds exactly one issue.
    bytes += fx::fxt_record(kT0 + 60 * i, 1.1, 1.1, 1.1, 1.1, 1, 0, t + 60 * i, 0);
  }
  FxtSegmentState state = fx::good_fxt_state();
  state.record_count = 60;
  state.bar_count = 60;
  state.last_tick_sec = kT0 + 60 * 59;
  ScratchDir dir;
  const auto out = finished_output(dir, "EURUSD1_0.fxt", bytes, state);
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_fxt_output(out, fxt_output_expectation(out, fxt_request()), options(), progress);
  ASSERT_TRUE(r.ok());
  // The totals count all 60 issues, while the examples stop at 50. The first ones are kept, so the
  // last example belongs to record 50.
  EXPECT_EQ(r->error_count, 60u);
  EXPECT_EQ(r->issue_counts, (std::vector<IssueCountRow>{{IssueSeverity::Error, "flags", 60}}));
  ASSERT_EQ(r->issue_examples.size(), 50u);
  EXPECT_EQ(r->issue_examples.back().record_index, 50u);
}

// ---------------------------------------------------------------------------
// HST re-read

struct HstCase {
  const char* name;
  std::function<void(std::string&)> corrupt;
  // Takes only the writer's state; unlike the FXT cases, no HST case changes the claimed byte
  // count.
  std::function<void(HstWriterState&)> expect_other = {};
  std::vector<Want> want;
};

class HstRereadTest : public ::testing::TestWithParam<HstCase> {};

TEST_P(HstRereadTest, ReportsTheCorruption) {
  const HstCase& c = GetParam();
  ScratchDir dir;
  std::string bytes = fx::good_hst_bytes();
  if (c.corrupt) c.corrupt(bytes);
  HstWriterState state = fx::good_hst_state();
  // The state is changed before the finished output is built from it, so it need not be replaced
  // afterwards as in the FXT test.
  if (c.expect_other) c.expect_other(state);
  const auto out = finished_output(dir, "EURUSD60.hst", bytes, state);
  RecordingSink sink;
  auto progress = progress_into(sink);
  auto r = verify_hst_output(out, hst_output_expectation(out, fxt_request()), options(), progress);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->issue_examples, issues_of(c.want));
  EXPECT_EQ(r->passed, !any_error(c.want));
}

// File offsets of the three good records, each 60 bytes long. The cases use bar time at 0, the
// prices from 8 with high at 16, tick volume at 40, spread at 48 and real volume at 52. Both
// volumes are 64-bit here, whereas the FXT tick volume has 32 bits, so the field offsets of the
// two formats must not be mixed.
constexpr std::size_t H1 = fx::kHstRecord1;
constexpr std::size_t H2 = fx::kHstRecord2;
constexpr std::size_t H3 = fx::kHstRecord3;

// One HST record is one bar, so an equal bar time is already an error, where FXT records of the
// same bar share it. For the same reason one wrong record count gives two issues, for records and
// for bars. The time kT0 + 7260 lies 60 seconds past its H1 bucket, kT0 + 7200. The sync warning
// points to 88, where the pair of fields starts, although the changed value is at 92.
INSTANTIATE_TEST_SUITE_P(
    Cases, HstRereadTest,
    ::testing::Values(
        HstCase{"CleanFile", {}, {}, {}},
        HstCase{"SameBarTimeTwice",
                [](std::string& b) { put<std::int64_t>(b, H2, kT0); },
                {},
                {{"bar_time_order", 2, H2,
                  "bar time 1704189600 is not after previous Some(1704189600)"}}},
        HstCase{"BarNotABucketStart",
                [](std::string& b) { put<std::int64_t>(b, H3, kT0 + 7260); },
                {},
                {{"bar_bucket", 3, H3, "bar time 1704196860 is not a H1 bucket start 1704196800"}}},
        HstCase{"NonFinitePrice",
                [](std::string& b) { put<double>(b, H1 + 8, kNaN); },
                {},
                {{"price_non_finite", 1, H1 + 8, "OHLC contains NaN or infinity"}}},
        HstCase{"HighBelowClose",
                [](std::string& b) { put<double>(b, H2 + 16, 1.1005); },
                {},
                {{"ohlc_bounds", 2, H2 + 8,
                  "invalid OHLC open=1.1002 high=1.1005 low=1.1 close=1.1008"}}},
        HstCase{"TickVolumeZero",
                [](std::string& b) { put<std::int64_t>(b, H3 + 40, 0); },
                {},
                {{"tick_volume", 3, H3 + 40, "tick volume must be positive, got 0"}}},
        HstCase{"NegativeSpread",
                [](std::string& b) { put<std::int32_t>(b, H2 + 48, -5); },
                {},
                {{"negative_spread", 2, H2 + 48, "spread -5 is negative"}}},
        HstCase{"NegativeRealVolume",
                [](std::string& b) { put<std::int64_t>(b, H1 + 52, -1); },
                {},
                {{"real_volume", 1, H1 + 52, "real volume must be non-negative, got -1"}}},
        HstCase{"Version",
                [](std::string& b) { put<std::int32_t>(b, 0, 400); },
                {},
                {{"version", {}, 0, "HST version must be 401, got Some(400)"}}},
        // A warning alone does not fail the output.
        HstCase{"LastSyncSet",
                [](std::string& b) { put<std::int32_t>(b, 92, 3); },
                {},
                {{"header_sync_fields",
                  {},
                  88,
                  "frozen writer emits timesign=0 and lastSync=0, got Some(0)/Some(3)",
                  IssueSeverity::Warning}}},
        HstCase{"SymbolAndTimeframeDiffer",
                [](std::string& b) {
                  // The HST header keeps the symbol at 68 and the minutes at 80, against 196 and
                  // 208 in FXT. The new timeframe is a valid one, so it replaces H1 in the bucket
                  // check as well as failing the comparison with the writer.
                  put_text(b, 68, 12, "GBPUSD");
                  put<std::int32_t>(b, 80, 240);
                },
                {},
                {{"expected_symbol", {}, {}, "symbol Some(\"GBPUSD\") != expected EURUSD"},
                 {"expected_timeframe", {}, {}, "timeframe Some(240) != expected 60 minutes"},
                 // Bucketed by the header's H4: only 12:00 opens an H4 bar.
                 {"bar_bucket", 1, H1, "bar time 1704189600 is not a H4 bucket start 1704182400"},
                 {"bar_bucket", 2, H2, "bar time 1704193200 is not a H4 bucket start 1704182400"}}},
        HstCase{"WriterCountedAnotherBar",
                {},
                [](HstWriterState& s) { s.record_count = 4; },
                {{"expected_record_count", {}, {}, "record count 3 != expected 4"},
                 {"expected_bar_count", {}, {}, "bar count 3 != expected 4"}}}),
    [](const auto& info) { return info.param.name; });

TEST(HstReread, CleanFileGivesHeaderAndBarSpan) {
  ScratchDir dir;
  const auto out = finished_output(dir, "EURUSD60.hst", fx::good_hst_bytes(), fx::good_hst_state());
  RecordingSink sink;
  auto progress = progress_into(sink);
  // The three hourly bars span kT0 to kT0 + 7200; the last time is the start of the last bar, not
  // its end. The HST header has sync fields but no server, so timesign is 0 and server is empty,
  // the reverse of the FXT header.
  auto r = verify_hst_output(out, hst_output_expectation(out, fxt_request()), options(100000, true),
                             progress);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->format, OutputFormat::Hst);
  EXPECT_EQ(r->header_bytes, 148u);
  EXPECT_EQ(r->record_bytes, 60u);
  EXPECT_EQ(r->record_count, 3u);
  EXPECT_EQ(r->bar_count, 3u);
  EXPECT_EQ(r->first_epoch_seconds, kT0);
  EXPECT_EQ(r->last_epoch_seconds, kT0 + 7200);
  EXPECT_EQ(r->min_price, 1.0995);
  EXPECT_EQ(r->max_price, 1.101);
  EXPECT_EQ(r->header.timesign, 0);
  EXPECT_EQ(r->header.server, std::nullopt);
  EXPECT_EQ(r->sha256, openssl_sha256_hex(fx::good_hst_bytes()));
}

// ---------------------------------------------------------------------------
// Issue log

TEST(VerificationIssueLog, CountsOrderBySeverityThenCodeAndKeepTheFirstExamples) {
  VerificationIssueLog log;
  // With room for three examples, the last two of the five issues below are counted but not kept.
  log.example_limit = 3;
  push_verification_issue(log, IssueSeverity::Warning, "b", "w1");
  push_verification_issue(log, IssueSeverity::Error, "z", "e1", 1, 10);
  push_verification_issue(log, IssueSeverity::Error, "a", "e2");
  push_verification_issue(log, IssueSeverity::Error, "z", "e3");
  push_verification_issue(log, IssueSeverity::Warning, "a", "w2");

  // The counts are grouped by severity and code, errors first and then by code, so the two "z"
  // errors become one row. The examples stay in the order of arrival: a warning came first and
  // remains first. Three errors make the output fail.
  const auto verification = finish_output_verification(OutputFormat::Hst, "x.hst", 0, 148, 60, {},
                                                       0, 0, {}, {}, {}, {}, {}, log);
  EXPECT_EQ(verification.issue_counts, (std::vector<IssueCountRow>{
                                           {IssueSeverity::Error, "a", 1},
                                           {IssueSeverity::Error, "z", 2},
                                           {IssueSeverity::Warning, "a", 1},
                                           {IssueSeverity::Warning, "b", 1},
                                       }));
  EXPECT_EQ(verification.error_count, 3u);
  EXPECT_EQ(verification.warning_count, 2u);
  EXPECT_EQ(verification.issue_examples,
            (std::vector<VerificationIssue>{{{}, {}, "b", "w1", IssueSeverity::Warning},
                                            {1, 10, "z", "e1", IssueSeverity::Error},
                                            {{}, {}, "a", "e2", IssueSeverity::Error}}));
  EXPECT_FALSE(verification.passed);
}

// ---------------------------------------------------------------------------
// JSON

TEST(OutputVerificationJson, EmptyReportIsPrettyWithAFinalLineFeed) {
  // Fixes the exact text, including key order, indent, the short form of an empty list and the
  // final line feed. A report without outputs keeps its default of not passed.
  EXPECT_EQ(output_verification_report_text(OutputVerificationReport{}),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"contract\": \"phase6-output-verification-bundle-v1\",\n"
            "  \"passed\": false,\n"
            "  \"totalOutputs\": 0,\n"
            "  \"failedOutputs\": 0,\n"
            "  \"outputs\": []\n"
            "}\n");
}

TEST(OutputVerificationJson, RecordKeysFollowTheirOrderWithNullsForAbsentValues) {
  // The file has 40 bytes, so the issue about the missing line end points to its last byte, 39.
  // The offset has a value while the record is empty, which puts both forms into one JSON example.
  OutputVerification o = build_fast_output_verification(
      OutputFormat::Mt5TickCsv, "/out/EURUSD-MT5-Ticks.csv", 40, 0, 0, {}, 1, 0, -1, 5,
      {{{},
        39,
        "missing_trailing_newline",
        "MT5 CSV does not end with a complete line",
        IssueSeverity::Error}});
  // Set on the finished result to give the record a mix of present and empty fields. NaN is used
  // for the point because JSON has no number for it, so the writer has to treat it apart from
  // 0.01.
  o.header.symbol = "EURUSD";
  o.header.point = std::numeric_limits<double>::quiet_NaN();
  o.header.lot_min = 0.01;
  o.min_price = 1.5;
  o.sha256 = "ab";
  // The comparison is by text, not by parsed values, so a changed key order or number format fails
  // too. An intended change of the format must also be made in the fixture file.
  EXPECT_EQ(write_json(output_verification_to_json(o), {JsonStyle::Compact}),
            testing_support::fixture_text("reports/output-verification-mt5-tick-csv-compact.json"));
}

}  // namespace
}  // namespace mirok::core
