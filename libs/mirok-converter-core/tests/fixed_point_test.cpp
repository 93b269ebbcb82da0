/*
 * Pins how decimal text turns into integers: prices into a positive int64 scaled by 10^digits,
 * volumes into a whole uint64. Tables pair an input with its value or its full error message, and
 * expect_outcome compares the two. Where a text has more than one fault, the order of the checks
 * decides which message appears. One price function takes a ready scale and a separator; the other
 * takes the digits and reads a point, so comma text has to be normalised before it gets there.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "profile/fixed_point.h"

namespace mirok::core {
namespace {

// An expected outcome: a value, or the full message text of the error (kind and code are
// part of it: "row R: CODE: ..." for Data, "numeric overflow: ..." for Overflow).
template <class T>
struct Outcome {
  // Not looked at when a message is given; such rows write 0 here to reach the second member.
  T value = 0;
  // Null means that success is expected, so a row can hold just a value.
  const char* message = nullptr;
};

// T is deduced from the result alone, since a braced list takes no part in deduction; that lets
// callers pass {150} directly. The ASSERTs leave this helper and not the test, so a failing row
// does not hide those after it. *got is streamed only when an expected error turned out to be a
// value, so it is there to be read.
template <class T>
void expect_outcome(const Result<T>& got, const Outcome<T>& want, std::string_view label) {
  if (want.message == nullptr) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
    EXPECT_EQ(*got, want.value) << label;
  } else {
    ASSERT_FALSE(got.ok()) << label << " gave " << *got;
    EXPECT_EQ(got.error().message(), want.message) << label;
  }
}

struct PriceCase {
  const char* text;
  std::uint32_t digits;
  char separator;
  Outcome<std::int64_t> want;
};

TEST(FixedPointPriceTest, ParsesExactlyAndRefusesWhatItCannotRepresent) {
  // With 5 digits the scale is 100000, so 1.085 becomes 108500, the missing decimals counting as
  // zeros. A number may end with the separator but not begin with it: "5." passes and ".5" does
  // not. A leading sign, even a plus, and blank text are reported as not positive rather than as
  // malformed. Quoted text is shown after trimming, so " \t " appears as "".
  const PriceCase cases[] = {
      {"1.08512", 5, '.', {108512}},
      {"1.085", 5, '.', {108500}},
      {"1.0851200", 5, '.', {108512}},  // zeros beyond the precision are allowed
      {"1.085121",
       5,
       '.',
       {0,
        "row 7: price_precision: bid has non-zero digits beyond the configured 5 decimal places"}},
      {"5.", 2, '.', {500}},
      {"0005.50", 2, '.', {550}},
      {" \t1.5\r\n", 2, '.', {150}},
      {"7", 0, '.', {7}},
      {"7.0", 0, '.', {7}},
      {"1,5", 2, ',', {150}},
      {"92233720368547.75807", 5, '.', {INT64_MAX}},
      {".5", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \".5\""}},
      {"1e5", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1e5\""}},
      {"1 000", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1 000\""}},
      {"1,5", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1,5\""}},
      {"1.5", 2, ',', {0, "row 7: bad_number: bid is not a plain decimal: \"1.5\""}},
      {"1.2.3", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1.2.3\""}},
      {"1..5", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1..5\""}},
      {"1\"5\\", 2, '.', {0, "row 7: bad_number: bid is not a plain decimal: \"1\\\"5\\\\\""}},
      {"-1.5", 2, '.', {0, "row 7: bad_number: bid is not a positive decimal: \"-1.5\""}},
      {"+1.5", 2, '.', {0, "row 7: bad_number: bid is not a positive decimal: \"+1.5\""}},
      {"", 2, '.', {0, "row 7: bad_number: bid is not a positive decimal: \"\""}},
      {" \t ", 2, '.', {0, "row 7: bad_number: bid is not a positive decimal: \"\""}},
      {"0.00", 2, '.', {0, "row 7: range: bid must be > 0"}},
      // The precision check comes before the range check.
      {"0.001",
       2,
       '.',
       {0,
        "row 7: price_precision: bid has non-zero digits beyond the configured 2 decimal places"}},
      {"12345678901234567890",
       0,
       '.',
       {0, "row 7: bad_number: bid is too large: \"12345678901234567890\""}},
      // Scanning succeeds but scaling does not: an Overflow error, text unquoted.
      {"100000000000000", 5, '.', {0, "numeric overflow: bid 100000000000000"}},
      {"92233720368547.75808", 5, '.', {0, "numeric overflow: bid 92233720368547.75808"}},
      // Around eighteen digits, where the plain reading hands over to the full one.
      {"999999999999999999", 0, '.', {999999999999999999}},
      {"9223372036854775807", 0, '.', {INT64_MAX}},
      {"9999999999999999999",
       0,
       '.',
       {0, "row 7: bad_number: bid is too large: \"9999999999999999999\""}},
      {"1234567890123.12345", 5, '.', {123456789012312345}},
      {"1.23456789012345678", 18, '.', {1234567890123456780}},
      {"9.5", 18, '.', {0, "numeric overflow: bid 9.5"}},
      {"10", 18, '.', {0, "numeric overflow: bid 10"}},
      {"0.000000000000000001", 18, '.', {1}},
  };
  for (const PriceCase& c : cases) {
    // The table's digits end at 18, the most that price_scale accepts, so its result can be read
    // unchecked. Digits and scale are separate arguments and have to agree.
    const std::int64_t scale = *price_scale(c.digits);
    expect_outcome(parse_fixed_point_price(c.text, c.digits, scale, c.separator, 7, "bid"), c.want,
                   c.text);
  }
}

TEST(FixedPointPriceTest, MessagesNameTheRoleAndErrorsTheirKind) {
  Result<std::int64_t> range = parse_fixed_point_price("0", 2, 100, '.', 3, "ask");
  ASSERT_FALSE(range.ok());
  // The message member lacks the row and code that the full text puts in front of it.
  const auto* data = range.error().get<ConverterError::Data>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->row, 3u);
  EXPECT_EQ(data->code, "range");
  EXPECT_EQ(data->message, "ask must be > 0");

  Result<std::int64_t> overflow =
      parse_fixed_point_price("100000000000000", 5, 100000, '.', 3, "ask");
  ASSERT_FALSE(overflow.ok());
  // Overflow is a kind of its own and its text has no row, so the message alone does not tell
  // where it happened.
  EXPECT_EQ(overflow.error().kind(), ConverterError::Kind::Overflow);
  EXPECT_EQ(overflow.error().message(), "numeric overflow: ask 100000000000000");
}

// 10^18 is the largest power of ten that an int64 holds, so 19 is the first count of digits to be
// refused.
TEST(FixedPointPriceTest, ScaleCoversDigitsUpToEighteenOnly) {
  expect_outcome(price_scale(0), {1}, "0");
  expect_outcome(price_scale(5), {100000}, "5");
  expect_outcome(price_scale(18), {1000000000000000000}, "18");
  expect_outcome(price_scale(19), {0, "invalid argument: digits too large: 19"}, "19");
  // Bits above those of 18 must not be ignored: 32 is not 10^0.
  expect_outcome(price_scale(32), {0, "invalid argument: digits too large: 32"}, "32");
  expect_outcome(price_scale(UINT32_MAX), {0, "invalid argument: digits too large: 4294967295"},
                 "max");
}

// This function works out the scale itself, so 19 digits come back as an invalid argument although
// the text 1.5 is fine. It takes no separator, and a comma is therefore not a decimal point here.
// Trimming covers U+3000 and U+00A0 as well as ASCII space.
TEST(FixedPointPriceTest, PriceWithDigitsTrimsUnicodeSpaceAndReadsAPoint) {
  expect_outcome(parse_price_with_digits("\u3000 1.5 \u00A0", 2, 4, "bid"), {150}, "spaces");
  expect_outcome(parse_price_with_digits("1,5", 2, 4, "bid"),
                 {0, "row 4: bad_number: bid is not a plain decimal: \"1,5\""}, "comma");
  expect_outcome(parse_price_with_digits("1.5", 19, 4, "bid"),
                 {0, "invalid argument: digits too large: 19"}, "digits");
}

struct VolumeCase {
  const char* text;
  char separator;
  Outcome<std::uint64_t> want;
};

// Unlike a price, a volume may be 0 and may use all of uint64; one above 18446744073709551615 is
// refused. The fraction is read to its end, so 7.000 is whole while 7.05 is not, though its first
// decimal is 0. volume_fractional is for well-formed numbers: ".5" fails on its form first.
TEST(VolumeTest, AcceptsWholeNumbersOnly) {
  const VolumeCase cases[] = {
      {"7", '.', {7}},
      {"7.", '.', {7}},
      {"7.000", '.', {7}},
      {" 0 ", '.', {0}},
      {"7,0", ',', {7}},
      {"18446744073709551615", '.', {UINT64_MAX}},
      {"7.5",
       '.',
       {0,
        "row 2: volume_fractional: volume contains a non-zero fractional part that cannot be "
        "represented by integer MT4/MT5 volume fields: \"7.5\""}},
      {"7.05",
       '.',
       {0,
        "row 2: volume_fractional: volume contains a non-zero fractional part that cannot be "
        "represented by integer MT4/MT5 volume fields: \"7.05\""}},
      {".5", '.', {0, "row 2: bad_number: volume must be an integer: \".5\""}},
      {"7..0", '.', {0, "row 2: bad_number: volume must be an integer: \"7..0\""}},
      {"7.0.0", '.', {0, "row 2: bad_number: volume must be an integer: \"7.0.0\""}},
      {"1e3", '.', {0, "row 2: bad_number: volume must be an integer: \"1e3\""}},
      {"7.0", ',', {0, "row 2: bad_number: volume must be an integer: \"7.0\""}},
      {"-1", '.', {0, "row 2: bad_number: volume is invalid: \"-1\""}},
      {"+1", '.', {0, "row 2: bad_number: volume is invalid: \"+1\""}},
      {"", '.', {0, "row 2: bad_number: volume is invalid: \"\""}},
      {"18446744073709551616",
       '.',
       {0, "row 2: bad_number: volume is too large: \"18446744073709551616\""}},
  };
  for (const VolumeCase& c : cases) {
    expect_outcome(parse_volume(c.text, c.separator, 2), c.want, c.text);
  }
}

TEST(DecimalCommaTest, NormalisesOnlyUnderACommaProfile) {
  CsvProfile comma;
  comma.decimalSeparator = ",";
  CsvProfile point;
  point.decimalSeparator = ".";

  const std::string_view unchanged = "1,5";
  MaybeOwnedText same = normalize_decimal_comma(point, unchanged);
  EXPECT_TRUE(same.is_borrowed());
  EXPECT_EQ(same.view().data(), unchanged.data());
  // With no comma to replace, a comma profile borrows the text too.
  EXPECT_TRUE(normalize_decimal_comma(comma, "1.5").is_borrowed());
  // All commas are replaced, not just the first. The second has to survive as a point, so that the
  // parser can refuse the text instead of reading a shortened number.
  EXPECT_EQ(normalize_decimal_comma(comma, "1,5,0"), "1.5.0");

  // The preflight's path (normalise, then read with '.') accepts both forms; the parser
  // threads, which pass ',' as the separator, accept only the comma.
  for (const char* text : {"1.5", "1,5"}) {
    // Where a comma was replaced, the normalised text is a temporary that owns its characters. It
    // lives until the end of this expression, long enough for the parser to read the view; a view
    // kept beyond it would dangle.
    expect_outcome(
        parse_price_with_digits(normalize_decimal_comma(comma, text).view(), 2, 1, "bid"), {150},
        text);
  }
  expect_outcome(parse_fixed_point_price("1,5", 2, 100, ',', 1, "bid"), {150}, "thread comma");
  expect_outcome(parse_fixed_point_price("1.5", 2, 100, ',', 1, "bid"),
                 {0, "row 1: bad_number: bid is not a plain decimal: \"1.5\""}, "thread point");
  // The message quotes the normalised 1.5.0 and not the 1,5,0 that was put in.
  expect_outcome(
      parse_price_with_digits(normalize_decimal_comma(comma, "1,5,0").view(), 2, 1, "bid"),
      {0, "row 1: bad_number: bid is not a plain decimal: \"1.5.0\""}, "two commas");
}

}  // namespace
}  // namespace mirok::core
