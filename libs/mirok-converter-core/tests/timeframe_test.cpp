/*
 * Pins the timeframe name table and the JSON reading and writing of timeframe values. JSON text
 * goes in through deserialize_timeframe_list or read_timeframe_value, while an already built
 * JsonValue goes through timeframe_list_from_value. The exact error strings are part of the
 * contract: errors from text end in a line and column, errors from in-memory values do not. The
 * last test sends a written list back through the reader to show that order and repeats survive.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/timeframe.h"

namespace mirok::core {
namespace {

using TF = Timeframe;

TEST(TimeframeTest, TableOfNamesMinutesAndNominalSeconds) {
  struct Row {
    TF tf;
    std::string_view name;
    std::int32_t minutes;
    std::int64_t seconds;
  };
  // MN1 breaks the minutes times 60 pattern: 43200 minutes is 30 days, but 2419200 seconds is 28
  // days. The two columns therefore have to be checked separately.
  const Row rows[] = {
      {TF::M1, "M1", 1, 60},       {TF::M5, "M5", 5, 300},        {TF::M15, "M15", 15, 900},
      {TF::M30, "M30", 30, 1800},  {TF::H1, "H1", 60, 3600},      {TF::H4, "H4", 240, 14400},
      {TF::D1, "D1", 1440, 86400}, {TF::W1, "W1", 10080, 604800}, {TF::MN1, "MN1", 43200, 2419200},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // The row index doubles as the enum value, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<std::size_t>(r.tf), i);
    EXPECT_EQ(timeframe_name(r.tf), r.name);
    EXPECT_EQ(timeframe_minutes(r.tf), r.minutes);
    EXPECT_EQ(timeframe_nominal_seconds(r.tf), r.seconds);
    auto parsed = parse_timeframe_name(r.name);
    ASSERT_TRUE(parsed.ok()) << r.name;
    EXPECT_EQ(*parsed, r.tf);
  }
}

TEST(TimeframeTest, NamesMatchByteForByte) {
  // "MN" and "M150" sit one character short of and beyond a real name, which catches prefix
  // matching; "60" shows that a minute count is no substitute for "H1".
  for (std::string_view text : {"m1", " H1", "H1 ", "60", "MN", "MN1 ", "", "M150"}) {
    auto parsed = parse_timeframe_name(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(),
              "unknown variant `" + std::string(text) +
                  "`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, `MN1`");
  }
}

TEST(TimeframeTest, ListReadsBothElementFormsInOrderWithRepeats) {
  // An element is either a plain string or an object with the name as its single key and null as
  // its value.
  auto list = deserialize_timeframe_list(R"(["H1", "H1", {"M5": null}, "MN1"])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<TF>{TF::H1, TF::H1, TF::M5, TF::MN1}));

  auto empty = deserialize_timeframe_list(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(TimeframeTest, ListRefusesBadElementsAndNonArrays) {
  // The column is that of the last byte of the refused value: in ["M1", "m5"] the closing quote of
  // "m5" is byte 11.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("H1")", "invalid type: string \"H1\", expected a sequence at line 1 column 4"},
      {R"(["M1", "m5"])",
       "unknown variant `m5`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, "
       "`MN1` at line 1 column 11"},
      {R"(["60"])",
       "unknown variant `60`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, "
       "`MN1` at line 1 column 5"},
      {R"([60])", "invalid type: integer `60`, expected string or map at line 1 column 3"},
      {R"([{"D1": 0}])", "invalid type: integer `0`, expected unit variant at line 1 column 9"},
      {R"([{}])", "invalid value: map, expected map with a single key at line 1 column 3"},
      {R"([{"D1": null, "W1": null}])",
       "invalid value: map, expected map with a single key at line 1 column 25"},
      {R"(["M1")", ""},  // unclosed: the parser's own message
  };
  for (const auto& [text, message] : cases) {
    auto list = deserialize_timeframe_list(text);
    ASSERT_FALSE(list.ok()) << text;
    // An empty message means that just the failure is checked, not its wording.
    if (!message.empty()) {
      EXPECT_EQ(list.error().message(), message) << text;
    }
  }
}

TEST(TimeframeTest, InMemoryValuesGiveErrorsWithoutPosition) {
  JsonValue value = JsonValue::array();
  value.push(JsonValue("D1"));
  JsonValue object = JsonValue::object();
  object.add("W1", JsonValue());
  value.push(object);
  auto list = timeframe_list_from_value(value);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<TF>{TF::D1, TF::W1}));

  // One bad element refuses the whole list, even though the two before it were read successfully
  // above.
  value.push(JsonValue(true));
  auto refused = timeframe_list_from_value(value);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid type: boolean `true`, expected string or map");
}

TEST(TimeframeTest, ReadsOneTimeframeValue) {
  auto name = read_timeframe_value(R"("H4")");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, TF::H4);
  auto map = read_timeframe_value(R"({"D1":null})");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, TF::D1);
  EXPECT_FALSE(read_timeframe_value(R"(["H4"])").ok());
}

TEST(TimeframeTest, WritesListFieldCompactInListOrder) {
  JsonValue object = JsonValue::object();
  object.add("id", JsonValue("a"));
  // Unsorted and with a repeat, so a writer that sorted or removed duplicates would be caught.
  const std::vector<TF> fxt = {TF::H1, TF::M1, TF::H1};
  write_timeframe_list_field(object, "fxtTimeframes", fxt);
  write_timeframe_list_field(object, "hstTimeframes", {});
  EXPECT_EQ(write_json(object, {JsonStyle::Compact}),
            R"({"id":"a","fxtTimeframes":["H1","M1","H1"],"hstTimeframes":[]})");

  auto back = timeframe_list_from_value(*object.find("fxtTimeframes"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, fxt);
}

}  // namespace
}  // namespace mirok::core
