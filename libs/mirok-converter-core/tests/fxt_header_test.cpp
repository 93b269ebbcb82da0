/*
 * Checks the FXT header property functions against tables of inputs and expected results: defaults
 * by asset class, validation, market codes, lot conversion, and the JSON readers and writer.
 * Validation cases start from a fresh default record and apply one change to it. The reader tests
 * build their JSON from kMembers and compare the result with members_record(), so those two must
 * be edited together. Error texts are compared word for word, or by their opening words in the
 * reader refusals, so rewording a message or reordering checks breaks a test.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/fxt_header.h"

namespace mirok::core {
namespace {

// Base record for the tests that change one thing. It has to pass validation unchanged, or a
// validation case could fail for a reason other than its own change.
FxtHeaderProperties valid_properties() { return default_fxt_header_properties("forex", "USD", 5); }

TEST(FxtHeaderTest, DefaultsFollowTheAssetClass) {
  struct Case {
    std::string_view asset_class;
    double contract_size;
    std::int32_t profit_mode;
    std::int32_t margin_mode;
  };
  // Matching ignores outer blanks and letter case, so " Futures\t" gets the futures row. An inner
  // space is not treated as an underscore: "index cfd" ends in the same fallback as the empty
  // text, which equals the forex values.
  const Case cases[] = {
      {" Futures\t", 1.0, 2, 2},     {"INDEX_CFD", 1.0, 1, 3},  {"index", 1.0, 1, 3},
      {"Metal", 100.0, 1, 1},        {"cfd", 100.0, 1, 1},      {"commodity", 100.0, 1, 1},
      {"crypto", 100000.0, 0, 0},    {"forex", 100000.0, 0, 0}, {"", 100000.0, 0, 0},
      {"index cfd", 100000.0, 0, 0},
  };
  for (const Case& c : cases) {
    const FxtHeaderProperties p = default_fxt_header_properties(c.asset_class, "EUR", 3);
    EXPECT_EQ(p.contractSize, c.contract_size) << c.asset_class;
    EXPECT_EQ(p.profitMode, c.profit_mode) << c.asset_class;
    EXPECT_EQ(p.marginMode, c.margin_mode) << c.asset_class;
    // The two margin modes must come out equal, because validation refuses a record in which they
    // differ.
    EXPECT_EQ(p.marginCalcMode, c.margin_mode) << c.asset_class;
    // Three digits mean 10^-3. The comparison is exact, so the result has to be the very double
    // that the literal 0.001 gives, with no rounding drift from the way the power is computed.
    EXPECT_EQ(p.tickSize, 0.001);
  }
}

TEST(FxtHeaderTest, DefaultsOfTheOtherMembers) {
  // The whole record is compared at once, so a new member needs its default listed here too if it
  // takes part in operator==.
  FxtHeaderProperties expected;
  expected.lotMin = 0.01;
  expected.lotMax = 1000.0;
  expected.lotStep = 0.01;
  expected.stopsLevel = 0;
  expected.contractSize = 100000.0;
  expected.tickValue = 1.0;
  expected.tickSize = 0.00001;
  expected.profitMode = 0;
  expected.swapEnabled = true;
  expected.swapType = 0;
  expected.swapLong = 0.0;
  expected.swapShort = 0.0;
  expected.swapRollover3Days = 3;
  expected.leverage = 100;
  expected.freeMarginMode = 1;
  expected.marginMode = 0;
  expected.marginStopout = 20;
  expected.marginStopoutMode = 0;
  expected.marginInitial = 0.0;
  expected.marginMaintenance = 0.0;
  expected.marginHedged = 0.0;
  expected.marginCalcMode = 0;
  expected.marginRatio = 1.0;
  expected.marginCurrency = " usd ";  // copied as given, not trimmed
  expected.commissionBase = 0.0;
  expected.commissionType = 1;
  expected.freezeLevel = 0;
  EXPECT_EQ(default_fxt_header_properties("fx", " usd ", 5), expected);
  // Both ends of the digit range: 10^0 is exactly 1.0, and 10^-10 must equal the literal bit for
  // bit.
  EXPECT_EQ(default_fxt_header_properties("fx", "USD", 0).tickSize, 1.0);
  EXPECT_EQ(default_fxt_header_properties("fx", "USD", 10).tickSize, 1e-10);
}

TEST(FxtHeaderTest, DefaultsOfEveryAssetClassAndDigitsPassValidation) {
  for (std::string_view asset :
       {"cfd", "metal", "commodity", "index", "index_cfd", "futures", "fx"}) {
    // Digits change the tick size, from 1.0 down to 1e-10. Validation wants that to be positive
    // and finite, so the whole range is tried for each class.
    for (std::uint32_t digits = 0; digits <= 10; ++digits) {
      const auto status =
          validate_fxt_header_properties(default_fxt_header_properties(asset, "USD", digits));
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an ok status.
      EXPECT_TRUE(status.ok()) << asset << " " << digits << ": " << status.error().message();
    }
  }
}

// One change to a valid record and the outcome it must lead to. The change runs on a copy made for
// that case, so cases do not affect one another.
struct ValidationCase {
  const char* what;
  std::function<void(FxtHeaderProperties&)> change;
  const char* message;  // nullptr: passes
};

// Validation reports the first rule that is broken. Some cases therefore break two rules at once
// and pin down which message wins; moving a check inside the validator shows up here.
TEST(FxtHeaderTest, ValidationRulesAndTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ValidationCase cases[] = {
      {"lot limits all 0.01", [](auto& p) { p.lotMin = p.lotMax = p.lotStep = 0.01; }, nullptr},
      {"lotMin +0", [](auto& p) { p.lotMin = 0.0; }, "FXT lotMin must be a positive finite number"},
      {"lotMax -0", [](auto& p) { p.lotMax = -0.0; },
       "FXT lotMax must be a positive finite number"},
      {"tickSize NaN", [&](auto& p) { p.tickSize = nan; },
       "FXT tickSize must be a positive finite number"},
      {"marginRatio inf", [&](auto& p) { p.marginRatio = inf; },
       "FXT marginRatio must be a positive finite number"},
      {"contractSize before marginRatio",
       [](auto& p) {
         // Both values are refused on their own. The expected message names contractSize, although
         // marginRatio is set first, so the order comes from the validator and not from the
         // assignments.
         p.marginRatio = -1;
         p.contractSize = 0;
       },
       "FXT contractSize must be a positive finite number"},
      {"smallest subnormal tickValue", [](auto& p) { p.tickValue = 4.9406564584124654e-324; },
       nullptr},
      {"swapShort inf", [&](auto& p) { p.swapShort = -inf; }, "FXT swapShort must be finite"},
      {"commissionBase NaN", [&](auto& p) { p.commissionBase = nan; },
       "FXT commissionBase must be finite"},
      {"negative swapLong", [](auto& p) { p.swapLong = -3.5; }, nullptr},
      {"negative marginHedged", [](auto& p) { p.marginHedged = -1; },
       "FXT marginHedged must not be negative"},
      {"negative commissionBase", [](auto& p) { p.commissionBase = -0.5; },
       "FXT commissionBase must not be negative"},
      {"negative stopsLevel", [](auto& p) { p.stopsLevel = -1; },
       "FXT stopsLevel must not be negative"},
      {"freezeLevel before marginStopout",
       [](auto& p) {
         // Two negative integers: freezeLevel has to be reported, which places its check ahead of
         // the one for marginStopout.
         p.marginStopout = -1;
         p.freezeLevel = -1;
       },
       "FXT freezeLevel must not be negative"},
      {"marginStopout 0", [](auto& p) { p.marginStopout = 0; }, nullptr},
      {"swapRollover3Days 7", [](auto& p) { p.swapRollover3Days = 7; },
       "FXT swapRollover3Days must be 0..=6"},
      {"swapType -1", [](auto& p) { p.swapType = -1; }, "FXT swapType must be 0..=4"},
      {"freeMarginMode 4", [](auto& p) { p.freeMarginMode = 4; },
       "FXT freeMarginMode must be 0..=3"},
      {"marginStopoutMode 2", [](auto& p) { p.marginStopoutMode = 2; },
       "FXT marginStopoutMode must be 0..=1"},
      {"commissionType 3", [](auto& p) { p.commissionType = 3; },
       "FXT commissionType must be 0..=2"},
      {"lotStep above lotMax before precision",
       [](auto& p) {
         // lotStep is above lotMax by one hundredth, the smallest difference the lot precision can
         // express, so the comparison has no slack. lotMin stays at 0.01 and cannot be the cause.
         p.lotMax = 1000;
         p.lotStep = 1000.01;
       },
       "FXT lotMin/lotStep must not exceed lotMax"},
      {"lotMin above lotMax", [](auto& p) { p.lotMin = 2000; },
       "FXT lotMin/lotStep must not exceed lotMax"},
      {"lotMin precision", [](auto& p) { p.lotMin = 0.015; },
       "FXT lotMin is invalid: invalid argument: lot value 0.015 must use 0.01 precision"},
      {"lotMax overflow", [](auto& p) { p.lotMax = 30000000; },
       "FXT lotMax is invalid: numeric overflow: lot value 30000000"},
      {"positive lotStep that rounds to 0 hundredths", [](auto& p) { p.lotStep = 1e-11; },
       "FXT lotStep is invalid: invalid argument: lot value 0.00000000001 must use 0.01 precision"},
      {"lotMax at the i32 bound", [](auto& p) { p.lotMax = 21474836.47; }, nullptr},
      {"profitMode 3", [](auto& p) { p.profitMode = 3; }, "FXT profitMode must be 0..=2"},
      {"modes differ",
       [](auto& p) {
         // 1 and 2 are each within 0..=3, so the equality rule alone can refuse this record. The
         // next case sets both modes to 4: they match, and the range rule answers instead.
         p.marginMode = 1;
         p.marginCalcMode = 2;
       },
       "FXT v405 has one margin calculation mode field; marginMode and marginCalcMode must match"},
      {"both modes 4", [](auto& p) { p.marginCalcMode = p.marginMode = 4; },
       "FXT marginMode and marginCalcMode must be 0..=3"},
      {"leverage 0", [](auto& p) { p.leverage = 0; }, "FXT leverage must be greater than zero"},
      {"empty currency", [](auto& p) { p.marginCurrency = ""; },
       "FXT marginCurrency must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
      {"lower-case currency", [](auto& p) { p.marginCurrency = "usd"; }, nullptr},
  };
  for (const ValidationCase& c : cases) {
    FxtHeaderProperties p = valid_properties();
    c.change(p);
    const auto status = validate_fxt_header_properties(p);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.error().message();
      // A passing case has no error to inspect, so the checks below must be skipped for it.
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.what;
    // The kind is asserted first because the next line dereferences the result of get<Argument>(),
    // which is of use only when the error really is of that kind.
    ASSERT_EQ(status.error().kind(), ConverterError::Kind::Argument) << c.what;
    // text is the bare message. message() puts "invalid argument: " in front of it, as the market
    // code test below shows.
    EXPECT_EQ(status.error().get<ConverterError::Argument>()->text, c.message) << c.what;
  }
}

TEST(FxtHeaderTest, MarketCodeRule) {
  // Lower case and the three punctuation marks are allowed, and 11 bytes is the longest accepted
  // length.
  for (std::string_view code : {"usd", "EUR.m_x-1", "ABCDEFGHIJK"}) {
    EXPECT_TRUE(check_margin_currency(code).ok()) << code;
  }
  // The 12-letter code is one byte too long. Blanks at either end are refused rather than trimmed,
  // and the last entry is a non-ASCII letter written as two UTF-8 bytes.
  for (std::string_view code : {"", "US$", "ABCDEFGHIJKL", " USD", "USD ", "\xC3\x9CSD"}) {
    const auto status = check_margin_currency(code);
    ASSERT_FALSE(status.ok()) << code;
    EXPECT_EQ(status.error().message(),
              "invalid argument: FXT marginCurrency must be 1..=11 ASCII bytes using letters, "
              "digits, '.', '_' or '-'");
  }
  // The general check takes the field name and puts it at the start of the message; the rule
  // itself is the one used for marginCurrency.
  const auto symbol = validate_market_code("symbol", "EUR/USD");
  ASSERT_FALSE(symbol.ok());
  EXPECT_EQ(symbol.error().get<ConverterError::Argument>()->text,
            "symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'");
}

TEST(FxtHeaderTest, LotValuesToHundredths) {
  // The large values are the exact ends of a 32-bit integer: 21474836.47 gives 2147483647 and
  // -21474836.48 gives -2147483648. 0.07 is here because 0.07 * 100 is 7.000000000000001 in
  // doubles, so a test for an exact whole number would wrongly refuse it.
  const std::pair<double, std::int32_t> converted[] = {
      {0.01, 1},
      {1000.0, 100000},
      {21474836.47, 2147483647},
      {0.07, 7},
      {-21474836.48, -2147483648},
  };
  for (const auto& [value, hundredths] : converted) {
    auto result = lot_value_to_hundredths(value);
    ASSERT_TRUE(result.ok()) << value;
    EXPECT_EQ(*result, hundredths);
  }
  // NaN and infinity fail as precision errors, not as overflow. 30000000 has valid precision but
  // needs 3000000000 hundredths, more than 32 bits hold, and -21474836.49 is one hundredth below
  // the lower end. Numbers are printed in full, never with an exponent, hence the long text for
  // 1e20.
  const std::pair<double, std::string_view> refused[] = {
      {0.015, "invalid argument: lot value 0.015 must use 0.01 precision"},
      {0.001, "invalid argument: lot value 0.001 must use 0.01 precision"},
      {std::numeric_limits<double>::quiet_NaN(),
       "invalid argument: lot value NaN must use 0.01 precision"},
      {std::numeric_limits<double>::infinity(),
       "invalid argument: lot value inf must use 0.01 precision"},
      {30000000.0, "numeric overflow: lot value 30000000"},
      {1e20, "numeric overflow: lot value 100000000000000000000"},
      {-21474836.49, "numeric overflow: lot value -21474836.49"},
  };
  for (const auto& [value, message] : refused) {
    auto result = lot_value_to_hundredths(value);
    ASSERT_FALSE(result.ok()) << value;
    EXPECT_EQ(result.error().message(), message);
  }
}

// Known names map to 0..26 in declaration order. 27, the number of fields, means not found, which
// callers must test before using the result as an index.
TEST(FxtHeaderTest, FieldIndexIsCaseSensitive) {
  EXPECT_EQ(fxt_header_field_index("lotMin"), 0u);
  EXPECT_EQ(fxt_header_field_index("marginCurrency"), 23u);
  EXPECT_EQ(fxt_header_field_index("freezeLevel"), 26u);
  EXPECT_EQ(fxt_header_field_index("LotMin"), 27u);
  EXPECT_EQ(fxt_header_field_index("comment"), 27u);
}

// Every member holds a value of its own, so a member read into the wrong place shows.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"lotMin", "0.02"},         {"lotMax", "500"},
    {"lotStep", "0.05"},        {"stopsLevel", "7"},
    {"contractSize", "100.0"},  {"tickValue", "2.5"},
    {"tickSize", "0.001"},      {"profitMode", "1"},
    {"swapEnabled", "false"},   {"swapType", "2"},
    {"swapLong", "-3.5"},       {"swapShort", "1.25"},
    {"swapRollover3Days", "5"}, {"leverage", "200"},
    {"freeMarginMode", "3"},    {"marginMode", "2"},
    {"marginStopout", "30"},    {"marginStopoutMode", "1"},
    {"marginInitial", "10.5"},  {"marginMaintenance", "11.5"},
    {"marginHedged", "12.5"},   {"marginCalcMode", "3"},
    {"marginRatio", "0.5"},     {"marginCurrency", "\"EUR\""},
    {"commissionBase", "4.75"}, {"commissionType", "2"},
    {"freezeLevel", "9"},
};

// What a reader must return for kMembers. marginMode is 2 and marginCalcMode is 3, a pair that
// validation refuses, so the tests using this record also show that reading does not validate.
FxtHeaderProperties members_record() {
  FxtHeaderProperties p;
  p.lotMin = 0.02;
  p.lotMax = 500.0;
  p.lotStep = 0.05;
  p.stopsLevel = 7;
  p.contractSize = 100.0;
  p.tickValue = 2.5;
  p.tickSize = 0.001;
  p.profitMode = 1;
  p.swapEnabled = false;
  p.swapType = 2;
  p.swapLong = -3.5;
  p.swapShort = 1.25;
  p.swapRollover3Days = 5;
  p.leverage = 200;
  p.freeMarginMode = 3;
  p.marginMode = 2;
  p.marginStopout = 30;
  p.marginStopoutMode = 1;
  p.marginInitial = 10.5;
  p.marginMaintenance = 11.5;
  p.marginHedged = 12.5;
  p.marginCalcMode = 3;
  p.marginRatio = 0.5;
  p.marginCurrency = "EUR";
  p.commissionBase = 4.75;
  p.commissionType = 2;
  p.freezeLevel = 9;
  return p;
}

// An object text of `members` (in the given order), without `drop`, plus `extra`.
std::string object_text(std::vector<std::pair<std::string, std::string>> members,
                        std::vector<std::string> drop = {}, std::string extra = "") {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // The text starts as "{", so a size above 1 means a member was already written and a comma is
    // due. Testing the loop position would put a comma first when the first member is dropped.
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": " + value;
  }
  // The comma is added without a check, so extra needs at least one member left in front of it.
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

// The array form has no names and relies on position, so the values follow kMembers, which is in
// declaration order. Past the 27th element it pads with "0" to make arrays that are too long.
std::string array_text(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += i < kMembers.size() ? kMembers[i].second : "0";
  }
  return text + "]";
}

TEST(FxtHeaderTest, ReadsObjectFormInAnyOrderAndArrayForm) {
  auto reversed = kMembers;
  std::reverse(reversed.begin(), reversed.end());
  // Four texts with one expected record: declaration order, reversed order, an unknown "comment"
  // member that must be skipped together with its nested value, and the array form.
  for (const std::string& text :
       {object_text(kMembers), object_text(reversed),
        object_text(kMembers, {}, R"("comment": {"any": [1, null]})"), array_text(27)}) {
    auto read = fxt_header_properties_from_json(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
    ASSERT_TRUE(read->has_value());
    // The first dereference opens the result, the second the optional inside it, which would be
    // empty for a JSON null.
    EXPECT_EQ(**read, members_record()) << text;
  }
}

TEST(FxtHeaderTest, ReaderRefusals) {
  auto members = kMembers;
  // With two fields missing, the one declared first is named: lotMax, although freezeLevel comes
  // first in the drop list. A whole number written as 100.0 is still refused for an i32 member,
  // and 2147483648 is one above the i32 maximum.
  const std::pair<std::string, std::string_view> cases[] = {
      {object_text(kMembers, {"freezeLevel"}), "missing field `freezeLevel`"},
      {object_text(kMembers, {"freezeLevel", "lotMax"}), "missing field `lotMax`"},
      {object_text(kMembers, {}, R"("lotMin": 0.02)"), "duplicate field `lotMin`"},
      {object_text(kMembers, {"leverage"}, R"("leverage": 100.0)"),
       "invalid type: floating point `100.0`, expected i32"},
      {object_text(kMembers, {"leverage"}, R"("leverage": 2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {object_text(kMembers, {"swapEnabled"}, R"("swapEnabled": 1)"),
       "invalid type: integer `1`, expected a boolean"},
      {object_text(kMembers, {"marginCurrency"}, R"("marginCurrency": null)"),
       "invalid type: null, expected a string"},
      {array_text(26), "invalid length 26, expected struct FxtHeaderProperties with 27 elements"},
      {array_text(28), "invalid length 28"},
      {"\"lotMin\"", "invalid type: string \"lotMin\", expected struct FxtHeaderProperties"},
  };
  for (const auto& [text, message] : cases) {
    auto read = fxt_header_properties_from_text(text);
    ASSERT_FALSE(read.ok()) << text;
    // Only the opening words are compared, so a case may list just the stable part of its message,
    // as "invalid length 28" does.
    EXPECT_EQ(read.error().description.substr(0, message.size()), message) << text;
    EXPECT_TRUE(read.error().position.has_value()) << text;
  }
}

// The reverse of the leverage case above: an integer literal is accepted where a double is
// expected, while 100.0 is not accepted for an integer.
TEST(FxtHeaderTest, IntegerReadsAsDoubleMember) {
  auto read =
      read_fxt_header_properties_body(object_text(kMembers, {"tickValue"}, R"("tickValue": 1)"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->tickValue, 1.0);
}

TEST(FxtHeaderTest, NullIsAbsentExceptForTheStoredRequestReader) {
  // Both text readers share one signature, so one loop covers them. Null with blanks and a line
  // break around it is success with an empty optional, not an error.
  for (auto* reader : {&fxt_header_properties_from_json, &fxt_header_properties_from_text}) {
    auto read = reader(" \n null ");
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());
  }
  auto from_value = fxt_header_properties_from_request_value(JsonValue());
  ASSERT_TRUE(from_value.ok());
  EXPECT_FALSE(from_value->has_value());

  // The stored request reader has no notion of an absent header, so null is a type error. The body
  // reader on the last line refuses it as well.
  auto stored = fxt_header_properties_from_stored_request(JsonValue());
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "invalid type: null, expected struct FxtHeaderProperties");
  EXPECT_FALSE(read_fxt_header_properties_text_body("null").ok());
}

TEST(FxtHeaderTest, ValueReadersErrorsCarryNoPosition) {
  JsonValue value = fxt_header_properties_to_json(members_record());
  // The written object keeps declaration order, so removing its last member removes freezeLevel.
  value.as_object().pop_back();  // freezeLevel
  auto read = fxt_header_properties_from_request_value(value);
  ASSERT_FALSE(read.ok());
  // Full equality, not a prefix: a parsed value no longer knows where it stood in the text, so no
  // line or column may follow the message.
  EXPECT_EQ(read.error().message(), "missing field `freezeLevel`");
}

TEST(FxtHeaderTest, FingerprintMemberIsCompactInDeclarationOrder) {
  FxtHeaderProperties p = valid_properties();
  // Validation would refuse NaN, but the writer does not validate. JSON has no NaN, so the member
  // is written as null.
  p.swapLong = std::numeric_limits<double>::quiet_NaN();
  JsonValue fingerprint = JsonValue::object();
  fingerprint.add("symbol", JsonValue("EURUSD"));
  write_fxt_header_field(fingerprint, p);
  // The fingerprint is compared as text, so member order and number format count: doubles keep a
  // decimal point (1000.0) and small ones avoid an exponent (0.00001). The record goes in under
  // "fxtHeader", after the members already present.
  EXPECT_EQ(write_json(fingerprint, {JsonStyle::Compact}),
            R"({"symbol":"EURUSD","fxtHeader":{"lotMin":0.01,"lotMax":1000.0,"lotStep":0.01,)"
            R"("stopsLevel":0,"contractSize":100000.0,"tickValue":1.0,"tickSize":0.00001,)"
            R"("profitMode":0,"swapEnabled":true,"swapType":0,"swapLong":null,"swapShort":0.0,)"
            R"("swapRollover3Days":3,"leverage":100,"freeMarginMode":1,"marginMode":0,)"
            R"("marginStopout":20,"marginStopoutMode":0,"marginInitial":0.0,)"
            R"("marginMaintenance":0.0,"marginHedged":0.0,"marginCalcMode":0,"marginRatio":1.0,)"
            R"("marginCurrency":"USD","commissionBase":0.0,"commissionType":1,"freezeLevel":0}})");
}

TEST(FxtHeaderTest, WrittenRecordReadsBackUnchanged) {
  FxtHeaderProperties p = members_record();
  // The sum is 0.30000000000000004, not 0.3; a writer that rounded to fewer digits would read back
  // a different double and fail the exact comparison.
  p.tickSize = 0.1 + 0.2;  // needs all 17 digits
  const std::string text = write_json(fxt_header_properties_to_json(p), {JsonStyle::Pretty});
  auto read = fxt_header_properties_from_json(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(**read, p);
}

}  // namespace
}  // namespace mirok::core
