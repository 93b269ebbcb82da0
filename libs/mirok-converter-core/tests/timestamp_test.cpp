/*
 * Pins how timestamp texts become UTC milliseconds. compile_timestamp_format turns a format name
 * and a source timezone into a CompiledTimestampFormat, and parse_timestamp then reads texts with
 * it, keeping the last good date inside that object. Because of this cache the result of a call
 * must not depend on the calls before it, which several tests check by reusing one format or
 * priming it first. Failures fall into three kinds: Profile for a bad name or zone, Data for a bad
 * text, and Overflow for seconds that do not fit once scaled. parse_timestamp_text does both steps
 * in one call.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "time/timestamp.h"

namespace mirok::core {
namespace {

constexpr std::string_view kDotMillis = "yyyy.MM.dd HH:mm:ss.SSS";
constexpr std::string_view kDashMillis = "yyyy-MM-dd HH:mm:ss.SSS";
constexpr std::string_view kDotSeconds = "yyyy.MM.dd HH:mm:ss";
constexpr std::string_view kDashSeconds = "yyyy-MM-dd HH:mm:ss";
constexpr std::string_view kSlashSeconds = "yyyy/MM/dd HH:mm:ss";
constexpr std::string_view kIso = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";

// Returns a new format by value, so each caller starts with an empty date cache. The check is
// EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
CompiledTimestampFormat compiled(std::string_view name, std::string_view zone) {
  auto format = compile_timestamp_format(name, zone);
  EXPECT_TRUE(format.ok()) << format.error().message();
  return *format;
}

// One accepted text; millis is the UTC result after the zone offset has been taken off.
struct ParseCase {
  std::string_view format;
  std::string_view zone;
  std::string_view text;
  std::int64_t millis;
};

TEST(TimestampTest, ParsesEveryFormatIntoUtcMillis) {
  // The offset is subtracted from the local time: midnight at UTC+08:00 is 8 * 3600 * 1000 =
  // 28800000 ms before the epoch, and 23:59:59 at UTC-05:30 gains 19800 seconds. Results may thus
  // be negative although years before 1970 are refused. Epoch formats accept a sign and
  // surrounding white space, and unixMillis covers the full int64 range.
  const ParseCase cases[] = {
      {kDotMillis, "UTC+08:00", "1970.01.01 08:00:00.000", 0},
      {kDotMillis, "UTC+08:00", "1970.01.01 00:00:00.000", -28800000},
      {kDashMillis, "UTC", "2024-03-01 09:30:00.250", 1709285400250},
      {kDotMillis, "UTC", "2024.01.01 18:47:16.786", 1704134836786},
      {"yyyy/MM/dd HH:mm:ss.SSS", "UTC", "9999/12/31 23:59:59.999", 253402300799999},
      {kDotSeconds, "UTC", "2000.02.29 12:00:00", 951825600000},
      {kDotSeconds, "UTC+14:00", "1970.01.01 00:00:00", -50400000},
      {kDashSeconds, "UTC-00:00", "2024-03-01 09:30:00", 1709285400000},
      {kSlashSeconds, "UTC-05:30", "2024/02/29 23:59:59", 1709270999000},
      {kIso, "UTC", "2024-03-01T09:30:00.250Z", 1709285400250},
      {"unixMillis", "UTC", "-1", -1},
      {"unixMillis", "UTC", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"unixMillis", "UTC", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"unixSeconds", "UTC", " 1700000000 ", 1700000000000},
      {"unixSeconds", "UTC", "+5", 5000},
      {"unixSeconds", "UTC", "\xE3\x80\x80-12\t", -12000},  // U+3000 is white space too
  };
  for (const ParseCase& c : cases) {
    auto format = compiled(c.format, c.zone);
    auto millis = parse_timestamp(format, c.text, 1);
    ASSERT_TRUE(millis.ok()) << c.format << " " << c.text << ": " << millis.error().message();
    EXPECT_EQ(*millis, c.millis) << c.format << " " << c.text;
  }
}

// One refused text with the exact message expected in the error; the zone is UTC for all of them.
struct TimestampRejectCase {
  std::string_view format;
  std::string_view text;
  std::string_view message;
};

TEST(TimestampTest, RejectsMalformedAndOutOfRangeTextsAsBadTimestamp) {
  // The messages reveal the order of checks: first length and separators, then digits, then
  // ranges. A year before 1970 or a month outside 1 to 12 gives "date out of range"; a bad day,
  // hour, minute or second gives "date/time out of range". Lengths count bytes: the case with the
  // two-byte superscript one has the right 19 bytes, but its first colon is one place late, so it
  // fails on shape. Quoted texts are escaped in the message, and text formats do not trim white
  // space as epoch formats do.
  const TimestampRejectCase cases[] = {
      // Year below 1970 is refused even where the offset would bring it after the epoch.
      {kDotMillis, "1969.12.31 23:59:59.999", "date out of range: 1969.12.31 23:59:59.999"},
      {kDotSeconds, "2024.13.01 00:00:00", "date out of range: 2024.13.01 00:00:00"},
      {kDotSeconds, "2024.00.10 00:00:00", "date out of range: 2024.00.10 00:00:00"},
      {kDotSeconds, "2023.02.29 00:00:00", "date/time out of range: 2023.02.29 00:00:00"},
      {kDotSeconds, "2100.02.29 00:00:00", "date/time out of range: 2100.02.29 00:00:00"},
      {kDotSeconds, "2024.04.31 00:00:00", "date/time out of range: 2024.04.31 00:00:00"},
      {kDotSeconds, "2024.04.00 00:00:00", "date/time out of range: 2024.04.00 00:00:00"},
      {kDotSeconds, "2024.04.01 24:00:00", "date/time out of range: 2024.04.01 24:00:00"},
      {kDotSeconds, "2024.04.01 23:60:00", "date/time out of range: 2024.04.01 23:60:00"},
      {kDotSeconds, "2024.04.01 23:59:60", "date/time out of range: 2024.04.01 23:59:60"},
      // Digits are read before ranges are checked.
      {kDotSeconds, "2024.13.0x 00:00:00", "timestamp contains a non-digit"},
      {kDotSeconds, "2024.01.01 25:00:0x", "timestamp contains a non-digit"},
      {kDotMillis, "2024.01.01 00:00:00.0a0", "timestamp contains a non-digit"},
      {kDotSeconds, "2024.01.01 \xC2\xB9\x31:00:0",
       "expected configured format, got "
       "\"2024.01.01 \xC2\xB9\x31:00:0\""},
      {kDotSeconds, "2024.01.01 00:00:00 ",
       "expected configured format, got \"2024.01.01 00:00:00 \""},
      {kDotSeconds, " 2024.01.01 00:00:00",
       "expected configured format, got \" 2024.01.01 00:00:00\""},
      {kDotSeconds, "2024.01.01 00:00:0", "expected configured format, got \"2024.01.01 00:00:0\""},
      {kDotSeconds, "2024-01-01 00:00:00",
       "expected configured format, got \"2024-01-01 00:00:00\""},
      {kDotMillis, "2024.01.01 00:00:00,000",
       "expected configured format, got \"2024.01.01 00:00:00,000\""},
      {kIso, "2024-03-01T09:30:00.250",
       "expected configured format, got \"2024-03-01T09:30:00.250\""},
      {kIso, "2024-03-01 09:30:00.250Z",
       "expected configured format, got \"2024-03-01 09:30:00.250Z\""},
      {kIso, "2024-03-01T09:30:00.250z",
       "expected configured format, got \"2024-03-01T09:30:00.250z\""},
      {kDashSeconds, "a \"b\"\\\n", "expected configured format, got \"a \\\"b\\\"\\\\\\n\""},
      {"unixMillis", "", "invalid epoch timestamp \"\""},
      {"unixMillis", "-", "invalid epoch timestamp \"-\""},
      {"unixMillis", " +", "invalid epoch timestamp \" +\""},
      {"unixMillis", "--1", "invalid epoch timestamp \"--1\""},
      {"unixMillis", "1 2", "invalid epoch timestamp \"1 2\""},
      {"unixMillis", "1.5", "invalid epoch timestamp \"1.5\""},
      {"unixMillis", "9223372036854775808", "invalid epoch timestamp \"9223372036854775808\""},
      {"unixSeconds", "-9223372036854775809", "invalid epoch timestamp \"-9223372036854775809\""},
      {"unixSeconds", "\t\"7\"", "invalid epoch timestamp \"\\t\\\"7\\\"\""},
  };
  for (const TimestampRejectCase& c : cases) {
    auto format = compiled(c.format, "UTC");
    auto millis = parse_timestamp(format, c.text, 42);
    ASSERT_FALSE(millis.ok()) << c.format << " " << c.text;
    // get returns a pointer to the payload of the asked kind, so the null check also proves that
    // the error is a Data error before its fields are read.
    const auto* data = millis.error().get<ConverterError::Data>();
    ASSERT_NE(data, nullptr) << millis.error().debug();
    // The row is whatever the caller passed as third argument; it is carried into the error
    // unchanged.
    EXPECT_EQ(data->row, 42u);
    EXPECT_EQ(data->code, "bad_timestamp");
    EXPECT_EQ(data->message, c.message) << c.format << " " << c.text;
  }
}

TEST(TimestampTest, ScaledEpochSecondsBeyondInt64AreOverflow) {
  auto format = compiled("unixSeconds", "UTC");
  // Both numbers fit in int64 as seconds, but times 1000 they reach 9.3e18, past the limit of
  // about 9.22e18. The error text keeps the original spaces, as the second case shows.
  for (std::string_view text : {"9300000000000000", " -9300000000000000 "}) {
    auto millis = parse_timestamp(format, text, 3);
    ASSERT_FALSE(millis.ok());
    ASSERT_EQ(millis.error().kind(), ConverterError::Kind::Overflow);
    EXPECT_EQ(millis.error().get<ConverterError::Overflow>()->text,
              "timestamp " + std::string(text));
  }
  // Largest whole second that still fits: times 1000 it gives 9223372036854775000, which is 807
  // below the int64 maximum. One second more would exceed it.
  auto edge = parse_timestamp(format, "9223372036854775", 3);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(*edge, 9223372036854775000);
}

TEST(TimestampTest, DateCacheIsKeyedOnAllTenDateBytes) {
  auto format = compiled(kDotSeconds, "UTC");
  EXPECT_FALSE(format.has_cached_date);
  // The steps repeat a date, then change the year, the month and the day one at a time, and
  // finally return to an earlier date. A cache that compared just part of the date text would hand
  // back a stale day at one of these steps.
  const std::pair<std::string_view, std::int64_t> sequence[] = {
      {"2024.01.02 00:00:00", 1704153600000}, {"2024.01.02 00:00:01", 1704153601000},
      {"2025.01.02 00:00:00", 1735776000000}, {"2025.02.02 00:00:00", 1738454400000},
      {"2025.02.03 00:00:00", 1738540800000}, {"2025.02.02 00:00:00", 1738454400000},
  };
  for (const auto& [text, expected] : sequence) {
    auto millis = parse_timestamp(format, text, 1);
    ASSERT_TRUE(millis.ok()) << text;
    EXPECT_EQ(*millis, expected) << text;
  }
}

TEST(TimestampTest, CachedDateStillChecksTheTimeDigits) {
  auto format = compiled(kDotSeconds, "UTC");
  ASSERT_TRUE(parse_timestamp(format, "2024.01.02 10:00:00", 1).ok());
  // Same date as the call before, so the cached day applies; the shortcut may skip the date work
  // but not the digit check on the time.
  auto millis = parse_timestamp(format, "2024.01.02 10:00:0x", 2);
  ASSERT_FALSE(millis.ok());
  EXPECT_EQ(millis.error().message(), "row 2: bad_timestamp: timestamp contains a non-digit");
}

TEST(TimestampTest, EveryTimeDigitPositionRefusesNonDigits) {
  // Bytes just outside '0'..'9', a separator, a letter, NUL and high bytes that would
  // carry into their neighbour when digits are checked several at a time.
  const char bad_bytes[] = {'/', ':', 'a', ' ', '\0', '\xCA', '\xC9', '\xFF'};
  // Byte offsets of the time digits in "yyyy.MM.dd HH:mm:ss.SSS"; 13, 16 and 19 are left out
  // because they hold separators, where a wrong byte gives the "expected configured format" error
  // instead.
  const std::size_t positions[] = {11, 12, 14, 15, 17, 18, 20, 21, 22};
  // Runs each case with and without a cached date, since both paths have to refuse the same bytes.
  for (bool cached : {false, true}) {
    for (std::size_t position : positions) {
      for (char bad : bad_bytes) {
        // Compiled anew for each case: a refused text can still leave its date in the cache, which
        // would turn the uncached runs into cached ones.
        auto format = compiled(kDotMillis, "UTC");
        if (cached) {
          ASSERT_TRUE(parse_timestamp(format, "2024.01.01 00:00:00.000", 1).ok());
        }
        // Rebuilt each time so that exactly one byte is wrong. A std::string carries its length,
        // so the NUL case keeps all 23 bytes and is refused for its digit, not for being short.
        std::string text = "2024.01.01 19:59:59.999";
        text[position] = bad;
        auto millis = parse_timestamp(format, text, 1);
        ASSERT_FALSE(millis.ok()) << position << " " << static_cast<int>(bad);
        EXPECT_EQ(millis.error().get<ConverterError::Data>()->message,
                  "timestamp contains a non-digit")
            << position << " " << static_cast<int>(bad);
      }
    }
  }
}

TEST(TimestampTest, FailedParseKeepsOnlyDatesThatPassedTheirChecks) {
  auto format = compiled(kDotSeconds, "UTC");
  // A valid date with a bad time is cached; a bad date leaves the cache alone.
  ASSERT_FALSE(parse_timestamp(format, "2024.01.03 25:00:00", 1).ok());
  EXPECT_TRUE(format.has_cached_date);
  // Days since 1970-01-01: 19725 * 86400 = 1704240000, which is 2024-01-03 00:00:00 UTC.
  EXPECT_EQ(format.cached_day, 19725);
  ASSERT_FALSE(parse_timestamp(format, "2023.02.29 00:00:00", 2).ok());
  EXPECT_EQ(format.cached_day, 19725);
  // Text and day number have to change together, or a later lookup would pair one date with the
  // day of another.
  EXPECT_EQ(std::string_view(format.cached_date_text.data(), 10), "2024.01.03");
}

TEST(TimestampTest, CompilesNamesAndZonesIntoTheParserState) {
  auto seconds = compiled(kSlashSeconds, "UTC-05:30");
  EXPECT_EQ(seconds.kind, TimestampKind::TextSeconds);
  EXPECT_EQ(seconds.date_separator, '/');
  // 5 * 3600 + 30 * 60 = 19800, with the sign of the zone applied to hours and minutes alike.
  EXPECT_EQ(seconds.offset_seconds, -19800);
  EXPECT_FALSE(seconds.iso);

  auto iso = compiled(kIso, "UTC");
  EXPECT_EQ(iso.kind, TimestampKind::TextMillis);
  EXPECT_TRUE(iso.iso);
  EXPECT_EQ(iso.date_separator, '-');

  EXPECT_EQ(compiled("unixSeconds", "UTC").kind, TimestampKind::UnixSeconds);
  EXPECT_EQ(compiled("unixMillis", "UTC").kind, TimestampKind::UnixMillis);
}

// Names in the order in which the error message lists them; written out here rather than built
// from SUPPORTED_TIMESTAMP_FORMATS, so a change to the table shows up as a failing test.
constexpr std::string_view kSupportedList =
    "yyyy.MM.dd HH:mm:ss.SSS, yyyy-MM-dd HH:mm:ss.SSS, yyyy/MM/dd HH:mm:ss.SSS, "
    "yyyy.MM.dd HH:mm:ss, yyyy-MM-dd HH:mm:ss, yyyy/MM/dd HH:mm:ss, "
    "yyyy-MM-dd'T'HH:mm:ss.SSS'Z', unixMillis, unixSeconds";

TEST(TimestampTest, CompileRefusesUnknownNamesAndZonesThatDoNotFit) {
  // Guards the literal itself: the nine names take 175 bytes and the eight ", " separators 16.
  ASSERT_EQ(kSupportedList.size(), 191u);
  const std::string unsupported_prefix = "unsupported timestamp format ";
  // Epoch formats and the ISO format insist on the zone text "UTC"; an equal offset such as
  // "UTC+00:00" is refused, although kDashSeconds accepts "UTC-00:00" above. The third element is
  // a std::string because some messages are joined at run time, and a string_view would outlive
  // the temporary it points to.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"unixMillis", "UTC+00:00",
       "unixMillis is an absolute epoch format and requires sourceTimezone UTC"},
      {"unixSeconds", "UTC-00:00",
       "unixSeconds is an absolute epoch format and requires sourceTimezone UTC"},
      {kIso, "UTC+00:00", "ISO timestamp ending in Z requires sourceTimezone UTC"},
      {kDotSeconds, "GMT", "unsupported sourceTimezone GMT; expected UTC or UTC+HH:MM / UTC-HH:MM"},
      {"UnixSeconds", "UTC",
       unsupported_prefix + "UnixSeconds; supported: " + std::string(kSupportedList)},
      {"yyyy.MM.dd HH:mm", "UTC",
       unsupported_prefix + "yyyy.MM.dd HH:mm; supported: " + std::string(kSupportedList)},
      {" unixMillis", "UTC",
       unsupported_prefix + " unixMillis; supported: " + std::string(kSupportedList)},
  };
  for (const auto& [name, zone, message] : cases) {
    auto format = compile_timestamp_format(name, zone);
    ASSERT_FALSE(format.ok()) << name;
    ASSERT_EQ(format.error().kind(), ConverterError::Kind::Profile);
    EXPECT_EQ(format.error().get<ConverterError::Profile>()->text, message);
  }
}

TEST(TimestampTest, ValidateAndRankFollowTheTableOrder) {
  for (std::size_t i = 0; i < SUPPORTED_TIMESTAMP_FORMATS.size(); ++i) {
    EXPECT_TRUE(validate_timestamp_format(SUPPORTED_TIMESTAMP_FORMATS[i]).ok());
    // The rank is the index in the table, so reordering the table changes the ranks.
    EXPECT_EQ(timestamp_format_rank(SUPPORTED_TIMESTAMP_FORMATS[i]), i);
  }
  EXPECT_EQ(timestamp_format_rank("yyyy.MM.dd HH:mm:ss.SSS"), 0u);
  EXPECT_EQ(timestamp_format_rank("unixSeconds"), 8u);
  // An unknown name ranks as the largest size_t, behind all supported formats, rather than raising
  // an error. Matching is case sensitive.
  EXPECT_EQ(timestamp_format_rank("UNIXSECONDS"), std::numeric_limits<std::size_t>::max());

  auto refused = validate_timestamp_format("unixseconds");
  ASSERT_FALSE(refused.ok());
  // message() puts "invalid profile: " in front of the text that get<ConverterError::Profile>()
  // exposes on its own.
  EXPECT_EQ(refused.error().message(),
            "invalid profile: unsupported timestamp format "
            "unixseconds; supported: " +
                std::string(kSupportedList));
}

TEST(TimestampTest, SourceTimezoneForms) {
  // The limit is 14:00 in both directions, inclusive: UTC+13:59 gives 13 * 3600 + 59 * 60 = 50340.
  const std::pair<std::string_view, std::int32_t> accepted[] = {
      {"UTC", 0},           {"UTC+08:00", 28800},  {"UTC-05:30", -19800}, {"UTC-00:00", 0},
      {"UTC+14:00", 50400}, {"UTC-14:00", -50400}, {"UTC+13:59", 50340},
  };
  for (const auto& [zone, offset] : accepted) {
    auto parsed = parse_source_timezone(zone);
    ASSERT_TRUE(parsed.ok()) << zone;
    EXPECT_EQ(*parsed, offset) << zone;
  }

  // Past 14:00 even half an hour is refused, and so are 60 minutes. Shape is judged before digits,
  // and the hour before the minute: "UTC+a8:0b" has both wrong and reports the hour. Nothing is
  // trimmed, so a trailing space makes the zone unsupported.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"UTC+14:30", "sourceTimezone offset out of range: UTC+14:30"},
      {"UTC+15:00", "sourceTimezone offset out of range: UTC+15:00"},
      {"UTC-05:60", "sourceTimezone offset out of range: UTC-05:60"},
      {"UTC+a8:0b", "invalid sourceTimezone hour in UTC+a8:0b"},
      {"UTC+08:x0", "invalid sourceTimezone minute in UTC+08:x0"},
      {"utc", "unsupported sourceTimezone utc; expected UTC or UTC+HH:MM / UTC-HH:MM"},
      {"", "unsupported sourceTimezone ; expected UTC or UTC+HH:MM / UTC-HH:MM"},
      {"UTC+0800", "unsupported sourceTimezone UTC+0800; expected UTC or UTC+HH:MM / UTC-HH:MM"},
      {"UTC 08:00", "unsupported sourceTimezone UTC 08:00; expected UTC or UTC+HH:MM / UTC-HH:MM"},
      {"UTC+08:00 ",
       "unsupported sourceTimezone UTC+08:00 ; expected UTC or UTC+HH:MM / UTC-HH:MM"},
  };
  for (const auto& [zone, message] : refused) {
    auto parsed = parse_source_timezone(zone);
    ASSERT_FALSE(parsed.ok()) << zone;
    ASSERT_EQ(parsed.error().kind(), ConverterError::Kind::Profile);
    EXPECT_EQ(parsed.error().get<ConverterError::Profile>()->text, message);
  }
}

TEST(TimestampTest, ParseTimestampTextCompilesThenParses) {
  auto millis = parse_timestamp_text("2024-03-01T09:30:00.250Z", 5, kIso, "UTC");
  ASSERT_TRUE(millis.ok());
  EXPECT_EQ(*millis, 1709285400250);

  // The text is valid for the format, so the Profile error can come from the zone alone; "UTC+8"
  // lacks the two-digit hour and the minutes.
  auto bad_zone = parse_timestamp_text("2024-03-01 09:30:00", 5, kDashSeconds, "UTC+8");
  ASSERT_FALSE(bad_zone.ok());
  EXPECT_EQ(bad_zone.error().kind(), ConverterError::Kind::Profile);

  // A date without its time fails on shape, and the row given by the caller leads the message.
  auto bad_text = parse_timestamp_text("2024-03-01", 5, kDashSeconds, "UTC");
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message(),
            "row 5: bad_timestamp: expected configured format, got \"2024-03-01\"");
}

}  // namespace
}  // namespace mirok::core
