/*
 * Exercises the MT5 CSV code from single numbers up to whole files. Formatting helpers append
 * prices and dates to a line buffer, the writers build tick and bar lines from them, and the
 * readers turn a line back into a timestamp or a coded issue. Prices travel as integers counted in
 * the last decimal place, so the number of digits has to be the same when writing and reading. The
 * writer tests also cover saving a state as JSON and resuming from it, and the last test covers
 * the tally that counts issues by code.
 */
#include "mt5_csv/mt5_csv.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiled_profile/compiled_profile.h"
#include "production_writers/mt5_csv_writers.h"
#include "test_support.h"
#include "verification/mt5_csv_reread.h"

namespace mirok::core {
namespace {

// ---------------------------------------------------------------------------
// Number and date formatting

TEST(Mt5CsvFormatTest, PricesUseExactlyTheConfiguredDecimals) {
  // `units` counts steps of the last decimal place, so 110000 with 5 digits is 1.10000.
  struct Case {
    std::int64_t units;
    std::uint32_t digits;
    const char* text;
  };
  // Values with too few digits are filled with zeros up to one whole digit: 7 with 3 digits
  // becomes 0.007, and the sign goes in front of that. INT64_MIN is here because its magnitude,
  // 9223372036854775808, does not fit a signed 64-bit integer, so it cannot simply be negated.
  const Case cases[] = {
      {110000, 5, "1.10000"},
      {7, 3, "0.007"},
      {12, 0, "12"},
      {0, 0, "0"},
      {0, 2, "0.00"},
      {100, 2, "1.00"},
      {99, 2, "0.99"},
      {-7, 3, "-0.007"},
      {-123456, 2, "-1234.56"},
      {INT64_MAX, 0, "9223372036854775807"},
      // digit counts change at powers of ten
      {9999999999, 0, "9999999999"},
      {10000000000, 0, "10000000000"},
      {999999999999999999, 0, "999999999999999999"},
      {1000000000000000000, 0, "1000000000000000000"},
      {1000000000000000000, 18, "1.000000000000000000"},
      {INT64_MIN, 18, "-9.223372036854775808"},
      {1, 18, "0.000000000000000001"},
  };
  for (const auto& c : cases) {
    // A fresh buffer per case is needed because the formatter appends and does not clear what is
    // there.
    Mt5LineBuffer buffer;
    ASSERT_TRUE(format_mt5_price(buffer, c.units, c.digits));
    EXPECT_EQ(buffer.view(), c.text) << c.units << " digits " << c.digits;
  }
  Mt5LineBuffer buffer;
  // Nineteen decimals are refused before anything is pushed, so a failed call leaves no partial
  // price in the line.
  EXPECT_FALSE(format_mt5_price(buffer, 1, 19));
  EXPECT_EQ(buffer.size, 0u);
}

// The width is a minimum and not a limit: 7 at width 2 gains a zero, while 123 at width 2 keeps
// its three digits. Width 0 still prints the whole number, here the 20 digits of the largest
// unsigned value.
TEST(Mt5CsvFormatTest, PaddedDecimalPadsOnlyToTheMinimumWidth) {
  Mt5LineBuffer buffer;
  push_padded_decimal(buffer, 7, 2);
  buffer.push('|');
  push_padded_decimal(buffer, 123, 2);
  buffer.push('|');
  push_padded_decimal(buffer, 0, 3);
  buffer.push('|');
  push_padded_decimal(buffer, UINT64_MAX, 0);
  EXPECT_EQ(buffer.view(), "07|123|000|18446744073709551615");
}

// The scale is ten to the power of the digits. Ten to the 18th fits a signed 64-bit integer, whose
// maximum is about 9.22 times that, but ten to the 19th does not.
TEST(Mt5CsvFormatTest, PriceScaleOverflowsPast18Digits) {
  EXPECT_EQ(mt5_price_scale(0).value(), 1);
  EXPECT_EQ(mt5_price_scale(18).value(), 1000000000000000000);
  auto scale = mt5_price_scale(19);
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().message(), "numeric overflow: MT5 price scale");
}

TEST(Mt5CsvFormatTest, DatesAcrossTheCalendar) {
  struct Case {
    std::int64_t millis;
    const char* date;
  };
  // The day must be found by rounding down, not toward zero: -1 ms divided by the length of a day
  // would truncate to day 0 and print 1970.01.01 instead of 1969.12.31. The year 2000 is a leap
  // year although it is a century, since 400 divides it.
  const Case cases[] = {
      {0, "1970.01.01"},
      {-1, "1969.12.31"},
      {1704191415250, "2024.01.02"},
      {1709164800000, "2024.02.29"},  // leap day
      {951782400000, "2000.02.29"},
      {253402300799999, "9999.12.31"},
      {-62167219200000, "0000.01.01"},  // year 0 is written with four zeros
  };
  for (const auto& c : cases) {
    // With a new cache for each case, the date is worked out afresh and cannot come from the case
    // before.
    Mt5DateCache cache;
    Mt5LineBuffer buffer;
    ASSERT_TRUE(format_mt5_date(cache, buffer, c.millis)) << c.millis;
    EXPECT_EQ(buffer.view(), c.date) << c.millis;
  }
}

// The two limits lie one millisecond outside the range accepted in the previous test, and they
// fail with different messages: 10000 has too many digits, while -1 is refused as a year.
TEST(Mt5CsvFormatTest, DatesOutsideFourDigitYearsOverflow) {
  Mt5DateCache cache;
  Mt5LineBuffer buffer;
  auto late = format_mt5_date(cache, buffer, 253402300800000);  // 10000-01-01
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "numeric overflow: MT5 date width");
  auto early = format_mt5_date(cache, buffer, -62167219200001);  // last ms of year -1
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "numeric overflow: MT5 timestamp year");
  // Neither failure may leave anything behind, in the line or in the cache. An entry stored for a
  // refused day could be reused by a later call.
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_FALSE(cache.present);
}

// The first two timestamps are 1 ms apart but belong to days 0 and 1, so the cached text must be
// replaced. The third returns to day 0 while the cache holds day 1, which shows that going back in
// time also refreshes it.
TEST(Mt5CsvFormatTest, DateCacheIsKeyedByDayNotByTimestamp) {
  Mt5DateCache cache;
  Mt5LineBuffer buffer;
  ASSERT_TRUE(format_mt5_date(cache, buffer, 86399999));  // 1970-01-01 23:59:59.999
  ASSERT_TRUE(format_mt5_date(cache, buffer, 86400000));  // next day
  ASSERT_TRUE(format_mt5_date(cache, buffer, 1000));      // back to the first day
  // The three dates run together because each call appends to the same buffer.
  EXPECT_EQ(buffer.view(), "1970.01.011970.01.021970.01.01");
}

// ---------------------------------------------------------------------------
// Readers

TEST(Mt5CsvReaderTest, PriceRule) {
  struct Case {
    const char* text;
    std::uint32_t digits;
    std::int64_t units;  // when `error` is empty
    const char* error;
  };
  // The text needs exactly the configured decimals, and none means no point at all. Signs are
  // refused in front, even a plus, while leading zeros are accepted. At 2 digits,
  // 92233720368547758.07 gives INT64_MAX exactly and .08 is one unit too many. The last case has
  // three digits after its final point and would look well formed from the end; the extra point
  // before it must still be noticed.
  const Case cases[] = {
      {"1.10000", 5, 110000, ""},
      {"0001.10000", 5, 110000, ""},
      {"1234", 0, 1234, ""},
      {"0", 0, 0, ""},
      {"1234.0", 0, 0, "price must not contain a decimal point"},
      {"1.1", 5, 0, "price must contain exactly 5 decimal places"},
      {"1", 5, 0, "price must contain exactly 5 decimal places"},
      {"1.10000.0", 5, 0, "price must contain exactly 5 decimal places"},
      {".10000", 5, 0, "price contains a non-digit"},
      {"1.1000a", 5, 0, "price contains a non-digit"},
      {" 1.10000", 5, 0, "price contains a non-digit"},
      {"1e5", 0, 0, "price contains a non-digit"},
      {"-1.10000", 5, 0, "price must be a non-negative fixed-point number"},
      {"+1.10000", 5, 0, "price must be a non-negative fixed-point number"},
      {"", 5, 0, "price must be a non-negative fixed-point number"},
      {"1.0000000000000000000", 19, 0, "price scale overflow"},
      {"9223372036854775808", 0, 0, "price whole part overflow"},
      {"9223372036854775807", 0, INT64_MAX, ""},
      {"92233720368547758.08", 2, 0, "price value overflow"},
      {"92233720368547758.07", 2, INT64_MAX, ""},
      // Around eighteen digits, where the plain reading hands over to the full one.
      {"12345678901234567.8", 1, 123456789012345678, ""},
      {"999999999999999999", 0, 999999999999999999, ""},
      {"0.000000000000000001", 18, 1, ""},
      {"1.1.000", 3, 0, "price must contain exactly 3 decimal places"},
  };
  for (const auto& c : cases) {
    auto units = parse_mt5_price(c.text, c.digits);
    // An empty `error` marks a case that must parse; otherwise the text must match exactly.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(units) << c.text << ": " << units.error();
      EXPECT_EQ(units.value(), c.units) << c.text;
    } else {
      ASSERT_FALSE(units) << c.text;
      EXPECT_EQ(units.error(), c.error) << c.text;
    }
  }
}

// An empty `code` means the line must be accepted and give `millis`. Otherwise both code and
// message must match, and `millis` is ignored.
struct LineCase {
  const char* line;
  std::int64_t millis;  // when `code` is empty
  const char* code;
  const char* message;
};

void expect_line(const Expected<std::int64_t, Mt5LineIssue>& got, const LineCase& c) {
  if (std::string(c.code).empty()) {
    ASSERT_TRUE(got) << c.line << ": " << got.error().message;
    EXPECT_EQ(got.value(), c.millis) << c.line;
  } else {
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().code, c.code) << c.line;
    EXPECT_EQ(got.error().message, c.message) << c.line;
  }
}

TEST(Mt5CsvReaderTest, TickLines) {
  // The calls below pass 4 as the record number, which is where the 4 in the messages comes from.
  // Timestamp messages begin with "row", the others with "record". A trailing comma opens a
  // fourth, empty column, and an empty line still counts as one column. Equal bid and ask are
  // accepted; the ask is refused when it is below the bid.
  const LineCase cases[] = {
      {"2024.01.02 10:30:15.250,1.10000,1.10012", 1704191415250, "", ""},
      {"2024.01.02 10:30:15.250,1.10000,1.10000", 1704191415250, "", ""},
      {"2024.01.02 10:30:15.250,1.10000", 0, "column_count", "record 4: expected 3 columns, got 2"},
      {"2024.01.02 10:30:15.250,1.10000,1.10012,", 0, "column_count",
       "record 4: expected 3 columns, got 4"},
      {"", 0, "column_count", "record 4: expected 3 columns, got 1"},
      {"1969.12.31 23:59:59.999,1.10000,1.10012", 0, "bad_timestamp",
       "row 4: bad_timestamp: date out of range: 1969.12.31 23:59:59.999"},
      {"2024.01.02 10:30:15,1.10000,1.10012", 0, "bad_timestamp",
       "row 4: bad_timestamp: expected configured format, got \"2024.01.02 10:30:15\""},
      {"2024.01.02 10:30:15.250,1.1,1.10012", 0, "bad_bid",
       "record 4: price must contain exactly 5 decimal places"},
      {"2024.01.02 10:30:15.250,1.10000,1.1000x", 0, "bad_ask",
       "record 4: price contains a non-digit"},
      {"2024.01.02 10:30:15.250,1.10012,1.10000", 0, "ask_less_than_bid",
       "record 4: ask is below bid"},
  };
  for (const auto& c : cases) expect_line(read_mt5_tick_line(c.line, 5, 4), c);
}

TEST(Mt5CsvReaderTest, BarLines) {
  // Date and time columns are joined and completed with ":00.000" before parsing, so "10:30"
  // becomes 10:30:00.000 and "10:30:15" shows up in the message as 10:30:15:00.000. Volumes and
  // spread may carry a plus sign, unlike prices. The limits are tested one past the end:
  // 18446744073709551616 is 2 to the 64th, and 2147483648 is 2 to the 31st. A spread of -1 is a
  // readable number and is refused for its sign, hence its separate message.
  const LineCase cases[] = {
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,12", 1704191400000, "", ""},
      {"2024.01.02,10:30,1.10000,1.10000,1.10000,1.10000,1,0,+5", 1704191400000, "", ""},
      {"2024.01.02,10:30,1.10000,1.10000,1.10000,1.10000,+1,+0,0", 1704191400000, "", ""},
      {"2024.01.02,10:30,1.10000", 0, "column_count", "record 9: expected 9 columns, got 3"},
      {"2024.01.02,10:30:15,1.10000,1.10020,1.09990,1.10010,42,1500,12", 0, "bad_timestamp",
       "row 9: bad_timestamp: expected configured format, got \"2024.01.02 10:30:15:00.000\""},
      {"2024.01.02,10:3x,1.10000,1.10020,1.09990,1.10010,42,1500,12", 0, "bad_timestamp",
       "row 9: bad_timestamp: timestamp contains a non-digit"},
      {"2024.01.02,10:30,1.1,1.10020,1.09990,1.10010,42,1500,12", 0, "bad_open",
       "record 9: price must contain exactly 5 decimal places"},
      {"2024.01.02,10:30,1.10000,,1.09990,1.10010,42,1500,12", 0, "bad_high",
       "record 9: price must be a non-negative fixed-point number"},
      {"2024.01.02,10:30,1.10000,1.10020,-1.09990,1.10010,42,1500,12", 0, "bad_low",
       "record 9: price must be a non-negative fixed-point number"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1,42,1500,12", 0, "bad_close",
       "record 9: price must contain exactly 5 decimal places"},
      // open 5 above high 4
      {"2024.01.02,10:30,0.00005,0.00004,0.00001,0.00002,1,0,0", 0, "invalid_ohlc",
       "record 9: OHLC range is inconsistent"},
      // low above close
      {"2024.01.02,10:30,0.00005,0.00009,0.00004,0.00003,1,0,0", 0, "invalid_ohlc",
       "record 9: OHLC range is inconsistent"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,0,1500,12", 0, "bad_tick_volume",
       "record 9: TickVolume must be greater than zero"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,-1,1500,12", 0, "bad_tick_volume",
       "record 9: invalid TickVolume"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,18446744073709551616,0,12", 0,
       "bad_tick_volume", "record 9: invalid TickVolume"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1.5,12", 0, "bad_real_volume",
       "record 9: invalid RealVolume"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,-1", 0, "bad_spread",
       "record 9: Spread must be non-negative"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,2147483648", 0, "bad_spread",
       "record 9: invalid Spread"},
      {"2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,", 0, "bad_spread",
       "record 9: invalid Spread"},
  };
  for (const auto& c : cases) expect_line(read_mt5_bar_line(c.line, 5, 9), c);
}

TEST(Mt5CsvReaderTest, DigitsZeroLinesHaveNoPoint) {
  // The first field of the expectation is blank because it just labels a failure.
  expect_line(read_mt5_tick_line("2024.01.02 10:30:15.250,1234,1235", 0, 1),
              {"", 1704191415250, "", ""});
  expect_line(read_mt5_tick_line("2024.01.02 10:30:15.250,1234.0,1235", 0, 1),
              {"", 0, "bad_bid", "record 1: price must not contain a decimal point"});
}

// ---------------------------------------------------------------------------
// Writers

namespace fs = std::filesystem;
using testing_support::read_file;

class Mt5CsvWriterTest : public ::testing::Test {
 protected:
  // `run` gives a writer its own directories, so one test can hold the output of several writers
  // side by side.
  Mt5TickCsvWriter ticks(std::uint32_t digits = 5, const std::string& run = "run") {
    auto w = create_mt5_tick_csv_writer(root_ / run / "out" / "EURUSD-MT5-Ticks.csv",
                                        root_ / run / "work" / "mt5-ticks.work", digits);
    // A non-fatal check is used because the fatal ASSERT macros of GoogleTest work just in
    // functions that return void.
    EXPECT_TRUE(w) << w.error().message();
    return std::move(w).value();
  }
  Mt5BarCsvWriter bars(std::uint32_t digits = 5) {
    auto w = create_mt5_bar_csv_writer(root_ / "out" / "EURUSD-MT5-M1.csv",
                                       root_ / "work" / "mt5-m1.work", digits);
    EXPECT_TRUE(w) << w.error().message();
    return std::move(w).value();
  }

  testing_support::ScratchDir root_{"mirok-mt5"};
};

TEST_F(Mt5CsvWriterTest, TickLinesAndTheirState) {
  Mt5TickCsvWriter w = ticks();
  ASSERT_TRUE(append_mt5_tick_values(w, 1704191415250, 110000, 110012));
  ASSERT_TRUE(append_mt5_tick_values(w, 1704191415250, 7, 7));
  // This tick is earlier than the one before it and is still accepted: the tick writer does not
  // enforce time order. The time of day is counted from the start of the day before 1970, giving
  // 23:59:59.999.
  ASSERT_TRUE(append_mt5_tick_values(w, -1, 100000, 100001));                   // before 1970
  ASSERT_TRUE(append_mt5_tick_values(w, -62167219200000, 1, 2));                // year 0
  ASSERT_TRUE(append_mt5_tick_values(w, 1704240000000, 123456789, 123456790));  // next day

  auto out = finish_mt5_tick_csv(std::move(w));
  ASSERT_TRUE(out) << out.error().message();
  const std::string expected =
      "2024.01.02 10:30:15.250,1.10000,1.10012\n"
      "2024.01.02 10:30:15.250,0.00007,0.00007\n"
      "1969.12.31 23:59:59.999,1.00000,1.00001\n"
      "0000.01.01 00:00:00.000,0.00001,0.00002\n"
      "2024.01.03 00:00:00.000,1234.56789,1234.56790\n";
  // After finishing, the text is read from the work path; the final path is checked as a recorded
  // name.
  EXPECT_EQ(read_file(out->work_path), expected);
  EXPECT_EQ(out->bytes, expected.size());
  EXPECT_EQ(out->final_path, root_ / "run" / "out" / "EURUSD-MT5-Ticks.csv");
  ASSERT_TRUE(out->mt5_csv);
  EXPECT_EQ(out->mt5_csv->format_name, "MT5_TICK_CSV");
  EXPECT_EQ(out->mt5_csv->record_count, 5u);
  EXPECT_FALSE(out->mt5_csv->timeframe);
  const auto* state = out->state_as<Mt5TickCsvState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->work_len, expected.size());
  // This is the time of the first tick appended, not the smallest one, since the year 0 tick is
  // far earlier.
  EXPECT_EQ(state->first_epoch_millis, 1704191415250);
  EXPECT_EQ(state->last_epoch_millis, 1704240000000);
}

TEST_F(Mt5CsvWriterTest, WrittenLinesReadBack) {
  // The same units give different text for each digit count: 1234 is written as 1234, 12.34 or
  // 0.01234, and must be read with the same digits.
  for (const std::uint32_t digits : {0u, 2u, 5u}) {
    Mt5TickCsvWriter w = ticks(digits, "d" + std::to_string(digits));
    // The times start at 0 because the reader refuses 1969.12.31 as out of range; the last one is
    // the final millisecond of 2099.
    const std::int64_t times[] = {0, 1704191415250, 4102444799999};
    for (const std::int64_t t : times) ASSERT_TRUE(append_mt5_tick_values(w, t, 1234, 1240));
    auto out = finish_mt5_tick_csv(std::move(w));
    ASSERT_TRUE(out);
    const std::string text = read_file(out->work_path);
    std::size_t start = 0;
    for (std::uint64_t n = 1; n <= 3; ++n) {
      const std::size_t end = text.find('\n', start);
      // The line feed is left out of the view, because the reader expects a bare line.
      auto got = read_mt5_tick_line(std::string_view(text).substr(start, end - start), digits, n);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got.value(), times[n - 1]);
      start = end + 1;
    }
  }
}

TEST_F(Mt5CsvWriterTest, RefusedTicksWriteNothing) {
  Mt5TickCsvWriter w = ticks();
  auto late = append_mt5_tick_values(w, 253402300800000, 1, 1);  // 10000-01-01
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "numeric overflow: MT5 date width");
  // A refused tick must leave the state as it was: no record, no bytes and no first time, even in
  // a checkpoint taken right after it.
  EXPECT_EQ(w.state.record_count, 0u);
  auto state = checkpoint_mt5_tick_csv(w);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->work_len, 0u);
  EXPECT_FALSE(state->first_epoch_millis);

  // Finishing a writer without records is an error, so an empty file is not handed on as a
  // finished output.
  auto empty = finish_mt5_tick_csv(std::move(w));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid argument: MT5 tick CSV has no records");

  // Too many digits are refused when the writer is created, before a line could be written.
  auto scale = create_mt5_tick_csv_writer(root_ / "o" / "x.csv", root_ / "w" / "x.work", 19);
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().message(), "numeric overflow: MT5 price scale");
}

TEST_F(Mt5CsvWriterTest, BarLinesWaitForTheNextMinute) {
  Mt5BarCsvWriter w = bars();
  const std::int64_t t = 1704191400;  // 2024-01-02 10:30
  // The arguments are time in seconds, open, high, low, close, tick volume, real volume and
  // closing spread.
  ASSERT_TRUE(
      fold_m1_bar_into_mt5(w, HstBarState{t, 110000, 110020, 109990, 110010, 40, 1000, 12}));
  // The same minute again (a resumed builder) merges into the pending line.
  ASSERT_TRUE(fold_m1_bar_into_mt5(w, HstBarState{t, 110000, 110015, 109980, 110005, 2, 500, 9}));
  EXPECT_EQ(w.state.record_count, 0u);
  // A bar of another minute writes the pending one and takes its place, so the count is 1 after
  // three folds.
  ASSERT_TRUE(fold_m1_bar_into_mt5(w, HstBarState{t + 60, 1, 1, 1, 1, 1, 0, -3}));
  EXPECT_EQ(w.state.record_count, 1u);

  auto out = finish_mt5_bar_csv(std::move(w));  // writes the pending minute first
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_file(out->work_path),
            "2024.01.02,10:30,1.10000,1.10020,1.09980,1.10005,42,1500,9\n"
            "2024.01.02,10:31,0.00001,0.00001,0.00001,0.00001,1,0,-3\n");
  ASSERT_TRUE(out->mt5_csv);
  EXPECT_EQ(out->mt5_csv->format_name, "MT5_M1_CSV");
  EXPECT_EQ(out->mt5_csv->record_count, 2u);
  EXPECT_EQ(out->mt5_csv->timeframe, Timeframe::M1);
  const auto* state = out->state_as<Mt5BarCsvState>();
  ASSERT_NE(state, nullptr);
  // Bars carry seconds and the state milliseconds, hence the factor of 1000.
  EXPECT_EQ(state->first_epoch_millis, t * 1000);
  EXPECT_EQ(state->last_epoch_millis, (t + 60) * 1000);
  // The pending bar has been written, so it must be gone from the state. If it stayed, a later
  // user of the state could write that minute again.
  EXPECT_FALSE(state->current);
}

TEST_F(Mt5CsvWriterTest, BarFailures) {
  Mt5BarCsvWriter w = bars();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Both volumes start at the maximum, so adding 1 to either one overflows. The two folds below
  // raise one volume at a time, which tells the two errors apart.
  ASSERT_TRUE(fold_m1_bar_into_mt5(w, HstBarState{0, 1, 1, 1, 1, max, max, 0}));
  auto ticks = fold_m1_bar_into_mt5(w, HstBarState{0, 1, 1, 1, 1, 1, 0, 0});
  ASSERT_FALSE(ticks);
  EXPECT_EQ(ticks.error().message(), "numeric overflow: MT5 bar tick volume");
  auto real = fold_m1_bar_into_mt5(w, HstBarState{0, 1, 1, 1, 1, 0, 1, 0});
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "numeric overflow: MT5 bar real volume");

  // The pending bar is set directly, so the write is tested without folding in another minute
  // first. The time is the smallest number of seconds whose product with 1000 exceeds the signed
  // 64-bit maximum.
  w.state.current =
      HstBarState{std::numeric_limits<std::int64_t>::max() / 1000 + 1, 1, 1, 1, 1, 1, 0, 0};
  auto time = write_mt5_bar_line(w);
  ASSERT_FALSE(time);
  EXPECT_EQ(time.error().message(), "numeric overflow: MT5 bar timestamp");

  auto empty = finish_mt5_bar_csv(bars());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid argument: MT5 M1 CSV has no bars");
}

TEST_F(Mt5CsvWriterTest, TickResumeFromEveryLineMatchesAnUninterruptedRun) {
  struct T {
    std::int64_t millis, bid, ask;
  };
  // The times surround day changes: the last millisecond of January 1st, midnight twice, the next
  // day, and then February 1st. Cuts therefore fall before, on and after a new date, where a date
  // wrongly kept over a restart would show in the text.
  const T input[] = {{1704153599999, 110000, 110010}, {1704153600000, 110001, 110011},
                     {1704153600000, 110002, 110012}, {1704240000123, 99999, 100000},
                     {1704240001000, 100000, 100000}, {1706745600000, 1, 2}};
  const std::size_t n = std::size(input);
  Mt5TickCsvWriter whole = ticks(5, "whole");
  for (const auto& t : input) ASSERT_TRUE(append_mt5_tick_values(whole, t.millis, t.bid, t.ask));
  auto whole_out = finish_mt5_tick_csv(std::move(whole));
  ASSERT_TRUE(whole_out);
  const std::string expected = read_file(whole_out->work_path);

  // Line k is the last one covered by the checkpoint, so the final round resumes with nothing left
  // to append.
  for (std::size_t k = 0; k < n; ++k) {
    std::string saved;
    const std::string run = "cut" + std::to_string(k);
    {
      Mt5TickCsvWriter w = ticks(5, run);
      for (std::size_t i = 0; i <= k; ++i) {
        ASSERT_TRUE(append_mt5_tick_values(w, input[i].millis, input[i].bid, input[i].ask));
      }
      auto state = checkpoint_mt5_tick_csv(w);
      ASSERT_TRUE(state);
      // The state passes through JSON text, so a field lost in either direction would also break
      // the resume.
      saved = write_json(mt5_tick_csv_state_to_json(*state));
      // Lines past the checkpoint reach the file when the writer is dropped.
      for (std::size_t i = k + 1; i < n; ++i) {
        // A bid and ask of 1 match none of the input pairs, so a leftover line cannot pass for the
        // right one.
        ASSERT_TRUE(append_mt5_tick_values(w, input[i].millis, 1, 1));
      }
    }
    auto state = mt5_tick_csv_state_from_json(parse_json(saved).value());
    ASSERT_TRUE(state) << state.error().message();
    // Restoring has to drop whatever lies past the saved length, or the stale lines would remain
    // in the file. The digits are passed again because the saved state does not contain them.
    auto w = restore_mt5_tick_csv_writer(*state, 5);
    ASSERT_TRUE(w) << w.error().message();
    for (std::size_t i = k + 1; i < n; ++i) {
      ASSERT_TRUE(append_mt5_tick_values(*w, input[i].millis, input[i].bid, input[i].ask));
    }
    auto out = finish_mt5_tick_csv(std::move(w).value());
    ASSERT_TRUE(out);
    EXPECT_EQ(read_file(out->work_path), expected) << "checkpoint after line " << k;
    Mt5TickCsvState got = *out->state_as<Mt5TickCsvState>();
    // The paths differ by run name, so they are made equal before the rest of the state is
    // compared.
    got.final_path = whole_out->final_path;
    got.work_path = whole_out->work_path;
    EXPECT_EQ(got, *whole_out->state_as<Mt5TickCsvState>()) << "checkpoint after line " << k;
  }
}

TEST(Mt5CsvStateTest, JsonKeepsKeyOrderAndNulls) {
  // Times that are not set must appear as null and not be left out, and must come back as unset.
  // The whole text is compared, which also fixes the key order.
  const Mt5TickCsvState ticks{"/o/EURUSD-MT5-Ticks.csv", "/j/mt5-ticks.work", 0, 0, {}, {}};
  const std::string tick_text = write_json(mt5_tick_csv_state_to_json(ticks), {JsonStyle::Compact});
  EXPECT_EQ(tick_text,
            "{\"finalPath\":\"/o/EURUSD-MT5-Ticks.csv\",\"workPath\":\"/j/mt5-ticks.work\","
            "\"workLen\":0,\"recordCount\":0,\"firstEpochMillis\":null,\"lastEpochMillis\":null}");
  auto tick_back = mt5_tick_csv_state_from_json(parse_json(tick_text).value());
  ASSERT_TRUE(tick_back);
  EXPECT_EQ(tick_back.value(), ticks);

  // Here a pending bar is saved inside the state, as it is when a checkpoint falls within a
  // minute. The negative times show that values before 1970 survive the round trip.
  const Mt5BarCsvState bars{
      "/o/b.csv", "/j/mt5-m1.work", 57, 1, -60000, -60000, HstBarState{0, 1, 2, 1, 2, 3, 0, 1}};
  const std::string bar_text = write_json(mt5_bar_csv_state_to_json(bars), {JsonStyle::Compact});
  EXPECT_EQ(bar_text,
            "{\"finalPath\":\"/o/b.csv\",\"workPath\":\"/j/mt5-m1.work\",\"workLen\":57,"
            "\"recordCount\":1,\"firstEpochMillis\":-60000,\"lastEpochMillis\":-60000,"
            "\"current\":{\"time\":0,\"openUnits\":1,\"highUnits\":2,\"lowUnits\":1,"
            "\"closeUnits\":2,\"tickVolume\":3,\"realVolume\":0,\"closeSpread\":1}}");
  auto bar_back = mt5_bar_csv_state_from_json(parse_json(bar_text).value());
  ASSERT_TRUE(bar_back);
  EXPECT_EQ(bar_back.value(), bars);
}

// ---------------------------------------------------------------------------
// Verification tally

TEST(Mt5IssueTallyTest, CountsEveryIssueAndKeepsTheFirstExamples) {
  Mt5IssueTally tally;
  std::vector<VerificationIssue> examples;
  // The loop goes one past the limit of 50 examples: issue 51 is counted but its text is dropped.
  for (std::uint64_t n = 1; n <= 51; ++n) {
    record_mt5_issue(tally, examples, 50, IssueSeverity::Error, "bad_bid", "m" + std::to_string(n),
                     n, 10 * n);
  }
  // The code is already known, so this adds to its count, giving 51 + 1 = 52, and does not change
  // its severity to a warning. It also shows that an issue may come without record and offset.
  record_mt5_issue(tally, examples, 50, IssueSeverity::Warning, "bad_bid", "late", std::nullopt,
                   std::nullopt);
  record_mt5_issue(tally, examples, 50, IssueSeverity::Error, "bad", "short", 1, 0);
  record_mt5_issue(tally, examples, 50, IssueSeverity::Warning, "a", "first", 1, 0);

  ASSERT_EQ(examples.size(), 50u);
  EXPECT_EQ(examples[0], (VerificationIssue{1, 10, "bad_bid", "m1", IssueSeverity::Error}));
  EXPECT_EQ(examples[49].message, "m50");

  std::vector<std::string> order;
  for (const auto& [code, count] : tally) order.push_back(code);
  // The tally runs in order of code, not of arrival: "a" was recorded last and comes first, and
  // "bad" precedes "bad_bid" because it is a prefix of it.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "bad", "bad_bid"}));
  EXPECT_EQ(tally["bad_bid"], (Mt5IssueCount{IssueSeverity::Error, 52}));  // first severity stays
  EXPECT_EQ(tally["a"], (Mt5IssueCount{IssueSeverity::Warning, 1}));

  // At the maximum the count stays where it is. Wrapping round to 0 would make a file full of
  // issues look as if it had none.
  tally["a"].count = std::numeric_limits<std::uint64_t>::max();
  record_mt5_issue(tally, examples, 50, IssueSeverity::Warning, "a", "more", 1, 0);
  EXPECT_EQ(tally["a"].count, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace mirok::core
