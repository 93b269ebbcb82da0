/*
 * Pins the JSON library from text to typed records: the parser with its error texts and positions,
 * the JsonValue tree, the writers, and the record readers that fill C++ structs. Text goes through
 * parse_json into a tree whose values remember the place of their last byte, and the readers reuse
 * that place when they refuse a value. Trees built in code have no positions, so their errors have
 * none either. Small helpers turn results into plain strings, which lets most tests be tables of
 * input and expected text.
 */
#include "mirok/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirok::core {
namespace {

// On failure the test is marked as failed and a null value is returned, so callers can go on. The
// error is read only when there is one.
JsonValue parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : JsonValue();
}

// The marker for success matches no real message, so an input that is wrongly accepted shows up as
// an ordinary mismatch.
std::string parse_error(std::string_view text) {
  auto r = parse_json(text);
  if (r.ok()) return "<parsed>";
  return r.error().message();
}

// ---------------------------------------------------------------------------
// Reader

struct SyntaxCase {
  // Also used by the struct reader tests further down, where the text is valid JSON and the
  // message comes from the reader.
  std::string_view text;
  std::string_view message;
};

TEST(JsonParse, SyntaxErrorsNameTheOffendingPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[\n  1,\n  {\"a\" 2}\n]", "expected `:` at line 3 column 8"},
      {"[\n  1,\n  {\"a\": x}\n]", "expected value at line 3 column 9"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e309]", "number out of range at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
  }
}

// Tests both sides of the limit: 128 open brackets pass, and the 129th is refused at its own
// column. The run of braces never gets that deep, because the second brace stands where a key must
// be.
TEST(JsonParse, NestingBeyond128LevelsIsRefused) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // Hostile depth fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, ValuesAndKeysKnowTheirLastByte) {
  const JsonValue v = parse_ok(
      "{\n"
      "  \"a\": [1, -2.5e3],\n"
      "  \"b\": \"x\\\"y\",\n"
      "  \"c\": {},\n"
      "  \"d\": true\n"
      "}\n");
  EXPECT_EQ(v.position(), (JsonPosition{6, 1}));
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key_position, (JsonPosition{2, 5}));
  EXPECT_EQ(members[0].value.position(), (JsonPosition{2, 18}));
  EXPECT_EQ(members[0].value.as_array()[0].position(), (JsonPosition{2, 9}));
  EXPECT_EQ(members[0].value.as_array()[1].position(), (JsonPosition{2, 17}));
  EXPECT_EQ(members[1].value.position(), (JsonPosition{3, 13}));
  EXPECT_EQ(members[2].value.position(), (JsonPosition{4, 9}));
  EXPECT_EQ(members[3].value.position(), (JsonPosition{5, 11}));
}

// The parser does not reject or merge repeated keys; find returns the first, here 1 and not 3.
// Keeping them all is what allows the struct reader to report a duplicate field later.
TEST(JsonParse, RepeatedMembersAreKeptInOrder) {
  const JsonValue v = parse_ok(R"({"b": 1, "a": 2, "b": 3})");
  const auto& m = v.as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.as_uint(), 3u);
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_uint(), 1u);
  EXPECT_EQ(v.find("z"), nullptr);
}

// An integer is kept exactly while it fits 64 bits and becomes a Float beyond that, so one past
// either end changes the kind. Too small a number becomes zero, and a zero with a huge exponent
// stays zero instead of being out of range.
TEST(JsonParse, NumberKinds) {
  using K = JsonValue::NumberKind;
  struct Case {
    std::string_view text;
    K kind;
    double value;
  };
  const Case cases[] = {
      {"0", K::Unsigned, 0},
      {"-0", K::Unsigned, 0},
      {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", K::Float, 18446744073709551616.0},
      {"-9223372036854775808", K::Negative, -9223372036854775808.0},
      {"-9223372036854775809", K::Float, -9223372036854775809.0},
      {"1.0", K::Float, 1.0},
      {"1E2", K::Float, 100.0},
      {"0.1", K::Float, 0.1},
      {"2.2250738585072014e-308", K::Float, 2.2250738585072014e-308},
      {"1e-400", K::Float, 0.0},
      {"0.00000e999", K::Float, 0.0},
  };
  for (const auto& c : cases) {
    const JsonValue v = parse_ok(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.number_kind(), c.kind) << c.text;
    EXPECT_EQ(v.as_double(), c.value) << c.text;
  }
  // The table cannot prove exactness here: as doubles, 18446744073709551615 and the number after
  // it are the same value. Only the integer accessors can show that no digit was lost.
  EXPECT_EQ(parse_ok("18446744073709551615").as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  // Needs signbit, since -0.0 == 0.0 is true and a plain comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(parse_ok("-1e-400").as_double()));
}

// The surrogate pair must join into a single four-byte character. The expected string is given its
// length, 18, because it contains a zero byte; without it the literal would end after 14 bytes.
TEST(JsonParse, StringEscapesDecodeToUtf8) {
  const JsonValue v = parse_ok(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\\u0000)"
                               "\xe4\xb8\xad\"");
  EXPECT_EQ(v.as_string(),
            std::string("\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\\0\xe4\xb8\xad", 18));
}

// ---------------------------------------------------------------------------
// JsonValue

TEST(JsonValue, BuiltValuesEqualParsedOnes) {
  // add returns a reference to the stored value, which is what lets push fill the new list in the
  // same statement.
  JsonValue built = JsonValue::object();
  built.add("n", 5);
  built.add("neg", -5);
  built.add("f", 1.5);
  built.add("s", "x");
  built.add("list", JsonValue::array()).push(true);
  built.add("nothing", nullptr);
  EXPECT_EQ(
      built,
      parse_ok(R"({"n": 5, "neg": -5, "f": 1.5, "s": "x", "list": [true], "nothing": null})"));
  // The parsed tree has positions and this one has none, yet they compared equal, so equality
  // leaves positions out.
  EXPECT_FALSE(built.position().has_value());
  // Member order matters; an integer is not a float.
  EXPECT_NE(parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"b":2,"a":1})"));
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
}

// Changes an object two levels down in the copy, since a copy that shared its inner containers
// would pass a test at the top level only. A moved-from value is null, a state that callers may
// rely on.
TEST(JsonValue, CopyIsDeepAndMoveLeavesNull) {
  JsonValue original = parse_ok(R"({"a": [1, {"b": "c"}]})");
  JsonValue copy = original;
  copy.as_object()[0].value.as_array()[1].add("d", 2);
  EXPECT_EQ(original, parse_ok(R"({"a": [1, {"b": "c"}]})"));
  EXPECT_NE(copy, original);

  JsonValue moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, parse_ok(R"({"a": [1, {"b": "c", "d": 2}]})"));

  // Assigning a value from inside its own tree.
  moved = std::move(moved.as_object()[0].value);
  EXPECT_EQ(moved, parse_ok(R"([1, {"b": "c", "d": 2}])"));
  // Copies from an element of the tree that is being overwritten. The source has to be copied
  // before the old content is released, or the assignment would read freed memory.
  moved = moved.as_array()[1];
  EXPECT_EQ(moved, parse_ok(R"({"b": "c", "d": 2})"));
}

// Built by hand because the parser stops at 128 levels. Even rounds add an object and an array
// inside it, odd rounds one array, so the chain is about 300,000 levels deep. A destructor that
// called itself for each level would overflow the stack at the assignment below.
TEST(JsonValue, VeryDeepTreeIsReleasedWithoutRecursion) {
  JsonValue root = JsonValue::array();
  JsonValue* tip = &root;
  // At the start of each round tip points to an array, which push requires; that is why a new
  // object immediately gets an array member and tip moves on to it.
  for (int i = 0; i < 200'000; ++i) {
    tip = &tip->push(i % 2 == 0 ? JsonValue::object() : JsonValue::array());
    if (tip->is_object()) tip = &tip->add("k", JsonValue::array());
  }
  root = JsonValue();
  EXPECT_TRUE(root.is_null());
}

// ---------------------------------------------------------------------------
// Writers

TEST(JsonWrite, PrettyCompactAndSorted) {
  // Without sorting, members keep their insertion order in both styles. Sorting also applies to
  // objects inside lists, as "a" before "z" shows. Empty containers stay on one line, and the
  // pretty text has no final newline.
  const JsonValue v =
      parse_ok(R"({"b": [1, {"z": null, "a": true}], "a": {}, "e": [], "s": "x", "n": -3})");
  EXPECT_EQ(write_json(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"z\": null,\n"
            "      \"a\": true\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"s\": \"x\",\n"
            "  \"n\": -3\n"
            "}");
  EXPECT_EQ(write_json(v, {JsonStyle::Compact}),
            R"({"b":[1,{"z":null,"a":true}],"a":{},"e":[],"s":"x","n":-3})");
  EXPECT_EQ(write_json(v, {JsonStyle::Compact, true}),
            R"({"a":{},"b":[1,{"a":true,"z":null}],"e":[],"n":-3,"s":"x"})");
  EXPECT_EQ(write_json(JsonValue::array()), "[]");
  EXPECT_EQ(write_json(JsonValue(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(write_json(JsonValue(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

// Bytes compare as unsigned values: B is 0x42, _ is 0x5F, a is 0x61 and the accented letter starts
// with 0xC3. Read as signed, 0xC3 would come first. Equal keys keep their order, 2 before 5, so
// the sort has to be stable.
TEST(JsonWrite, SortedKeysUseByteOrderAndKeepRepeats) {
  const JsonValue v = parse_ok("{\"\xc3\xa9\": 1, \"a\": 2, \"_\": 3, \"B\": 4, \"a\": 5}");
  EXPECT_EQ(write_json(v, {JsonStyle::Compact, true}),
            "{\"B\":4,\"_\":3,\"a\":2,\"a\":5,\"\xc3\xa9\":1}");
}

// The input's length of 15 is given explicitly because of the zero byte near its end. Only quotes,
// backslashes and control characters below 0x20 are escaped; the slash, 0x7F and UTF-8 bytes go
// out as they are.
TEST(JsonWrite, StringEscapes) {
  std::string out;
  append_json_string(out, std::string_view("\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\0z", 15));
  EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000z\"");
}

// A whole number keeps its ".0" so that it reads back as a Float and not as an integer. Plain
// notation runs from 0.00001 up to below 1e16; outside that range an exponent is used. The double
// nearest to 1234567890123456.7 is 1234567890123456.75, hence the 8 at the end. JSON has no text
// for NaN or infinity, so they become null and do not survive a round trip.
TEST(JsonWrite, DoublesUseShortestRoundTripText) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100000.0, "100000.0"},
      {1.5, "1.5"},
      {-1234.5678, "-1234.5678"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// Equality takes in member order, repeated keys and number kinds, so this also fails if a float is
// written like an integer. The last number is too long for 64 bits and has to survive as a double.
TEST(JsonWrite, ParseWriteParseRoundTrip) {
  const std::string_view text = R"({
    "id": "a\u0001\"\\\u00e9\ud83d\ude00",
    "n": [0, -1, 18446744073709551615, -9223372036854775808, 1e300, 2.5e-9, -0.0, 0.1],
    "nested": {"x": [[], {}, [null, true, false]], "x": "again"},
    "big": 123456789012345678901234567890
  })";
  const JsonValue first = parse_ok(text);
  for (const auto style : {JsonStyle::Pretty, JsonStyle::Compact}) {
    const std::string written = write_json(first, {style});
    EXPECT_EQ(parse_ok(written), first) << written;
  }
}

// ---------------------------------------------------------------------------
// Record readers

TEST(JsonRecordReader, DescribesFoundValues) {
  JsonValue map = JsonValue::object();
  // Scalars are shown with their value, and containers only by kind, so a message stays short
  // however large the input is. Strings are quoted and escaped as in JSON.
  const std::pair<JsonValue, std::string_view> cases[] = {
      {JsonValue(5), "integer `5`"},
      {JsonValue(-5), "integer `-5`"},
      {JsonValue(1.5), "floating point `1.5`"},
      {JsonValue(100.0), "floating point `100.0`"},
      {JsonValue(1e20), "floating point `1e20`"},
      {JsonValue("x\"y"), "string \"x\\\"y\""},
      {JsonValue(true), "boolean `true`"},
      {JsonValue(), "null"},
      {JsonValue::array(), "sequence"},
      {map, "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text);
}

// Takes a function or a lambda, which lets readers that need more arguments be wrapped. It also
// checks that the error points at the value itself, so the callers compare only the description.
template <class F>
std::string read_error(F read, std::string_view text) {
  const JsonValue v = parse_ok(text);
  auto r = read(v);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().position, v.position()) << text;
  return r.error().description;
}

// The kind is judged before the range: 100.0 is a wrong type for an integer even though its value
// is whole, while an integer that does not fit is an invalid value. One past the largest u64 is
// therefore reported as a type error, because the parser has already made it a Float.
TEST(JsonRecordReader, IntegerReadersCheckTypeAndRange) {
  EXPECT_EQ(read_error(json_read_i32, "100.0"),
            "invalid type: floating point `100.0`, expected i32");
  EXPECT_EQ(read_error(json_read_i32, "2147483648"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_error(json_read_i32, "-2147483649"),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_error(json_read_u32, "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error(json_read_u32, "4294967296"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error(json_read_u32, "\"5\""), "invalid type: string \"5\", expected u32");
  EXPECT_EQ(read_error(json_read_u8, "256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error(json_read_u16, "65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error(json_read_i64, "9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_error(json_read_u64, "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(read_error(json_read_u64, "null"), "invalid type: null, expected u64");

  EXPECT_EQ(*json_read_i32(parse_ok("-2147483648")), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*json_read_u32(parse_ok("4294967295")), 4294967295u);
  EXPECT_EQ(*json_read_u64(parse_ok("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json_read_i64(parse_ok("7")), 7);
  EXPECT_EQ(*json_read_u8(parse_ok("255")), 255);
}

// The double reader accepts integers, but nothing else converts: 1 is not a boolean and "5" is not
// a number.
TEST(JsonRecordReader, OtherTypedReaders) {
  EXPECT_EQ(*json_read_f64(parse_ok("5")), 5.0);
  EXPECT_EQ(*json_read_f64(parse_ok("-5")), -5.0);
  EXPECT_EQ(read_error(json_read_f64, "\"5\""), "invalid type: string \"5\", expected f64");
  EXPECT_EQ(*json_read_bool(parse_ok("false")), false);
  EXPECT_EQ(read_error(json_read_bool, "1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(*json_read_string(parse_ok("\"s\"")), "s");
  EXPECT_EQ(read_error(json_read_string, "null"), "invalid type: null, expected a string");
  EXPECT_EQ(*json_read_string_list(parse_ok(R"(["a", "b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_error(json_read_string_list, "{}"), "invalid type: map, expected a sequence");

  // An element's error names the element.
  auto r = json_read_string_list(parse_ok("[\"a\",\n 1]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string at line 2 column 2");
}

// The wording follows the number of choices: one is named alone, two are joined with "or", and
// three get "one of". On success the reader returns the index into the list, so "c" gives 2, and
// the order of the names has to match whatever the caller maps the index to.
TEST(JsonRecordReader, Variants) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  const JsonValue x("x");
  EXPECT_EQ(json_unknown_variant(x, one).description, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_unknown_variant(x, two).description, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json_unknown_variant(x, three).description,
            "unknown variant `x`, expected one of `a`, `b`, `c`");

  EXPECT_EQ(*json_read_variant(parse_ok("\"c\""), three), 2u);
  auto unknown = json_read_variant(parse_ok("\"d\""), three);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 3");
  EXPECT_EQ(read_error([&](const JsonValue& v) { return json_read_variant(v, three); }, "5"),
            "invalid type: integer `5`, expected variant identifier");
}

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string label = "none";
};

// Each field call ties a name to a member of p, and read then fills them, so p has to outlive the
// reader. The order of the calls matters: it is the element order of the array form and decides
// which missing field is named first. After an error the caller gets only the error, never a
// half-filled p.
JsonResult<Point> read_point(const JsonValue& v) {
  Point p;
  JsonStructReader r("Point");
  r.field("x", json_assign(p.x, json_read_u32))
      .field("y", json_assign(p.y, json_read_u32))
      .optional_field("label", json_assign(p.label, json_read_string));
  MIROK_TRY(r.read(v));
  return p;
}

std::string point_error(std::string_view text) {
  auto r = read_point(parse_ok(text));
  return r.ok() ? "<ok>" : r.error().message();
}

// Members may come in any order and unknown ones are skipped. For an empty object x is named as
// missing, being the first field declared.
TEST(JsonStructReader, ObjectForm) {
  auto p = read_point(parse_ok(R"({"extra": [1], "y": 2, "x": 1})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->x, 1u);
  EXPECT_EQ(p->y, 2u);
  EXPECT_EQ(p->label, "none");
  EXPECT_EQ(read_point(parse_ok(R"({"x": 1, "y": 2, "label": "p"})"))->label, "p");

  const SyntaxCase cases[] = {
      {R"({"x": 1})", "missing field `y` at line 1 column 8"},
      {"{}", "missing field `x` at line 1 column 2"},
      {R"({"x": 1, "x": 2})", "duplicate field `x` at line 1 column 12"},
      // The first problem in document order wins.
      {R"({"x": -1, "x": 2})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"y": 1, "label": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
      {"null", "invalid type: null, expected struct Point at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(point_error(c.text), c.message) << c.text;
}

// An array fills the fields in the order they were declared. The optional label may be left off at
// the end, but a required element may not; the message still counts all 3 fields. Too many
// elements are an error, unlike unknown members of an object.
TEST(JsonStructReader, ArrayForm) {
  auto p = read_point(parse_ok("[1, 2]"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->y, 2u);
  EXPECT_EQ(p->label, "none");
  EXPECT_EQ(read_point(parse_ok(R"([1, 2, "l"])"))->label, "l");

  const SyntaxCase cases[] = {
      {"[1]", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
      {R"([1, 2, "l", 4])",
       "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {"[1, -2]", "invalid value: integer `-2`, expected u32 at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(point_error(c.text), c.message) << c.text;
}

// A value built in code has no place in any text, so the error must have no position instead of an
// invented one.
TEST(JsonStructReader, InMemoryValuesGiveErrorsWithoutPosition) {
  JsonValue v = JsonValue::object();
  v.add("x", 1);
  auto r = read_point(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (JsonError{"missing field `y`", std::nullopt}));

  v.add("y", "2");
  r = read_point(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (JsonError{"invalid type: string \"2\", expected u32", std::nullopt}));
}

// The members the field functions fill: an optional that starts set, and a list.
struct Track {
  std::optional<std::int64_t> end = 7;
  std::vector<Point> points;
};

// Takes the starting values by value, so a caller can pass presets and see which of them the
// reader replaces.
JsonResult<Track> read_track(const JsonValue& v, Track t = {}) {
  JsonStructReader r("Track");
  r.optional_field("end", json_assign_optional(t.end, json_read_i64))
      .optional_field("points", json_assign_list(t.points, read_point));
  MIROK_TRY(r.read(v));
  return t;
}

// Absent and null differ: an absent "end" keeps the preset 7, while null clears it. Points may be
// given in array or object form within the same list.
TEST(JsonStructReader, OptionalMembersTakeNullAsNoneAndListsReadEachElement) {
  auto absent = read_track(parse_ok("{}"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->end, 7);  // the preset stays when the member is absent
  auto none = read_track(parse_ok(R"({"end": null, "points": [[1, 2], {"x": 3, "y": 4}]})"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->end, std::nullopt);
  ASSERT_EQ(none->points.size(), 2u);
  EXPECT_EQ(none->points[1].x, 3u);

  // The five preset points must vanish: a list that is present replaces the old content, even when
  // it is empty, and is not appended to it.
  Track preset;
  preset.points.resize(5);
  auto replaced = read_track(parse_ok(R"({"points": []})"), preset);
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->points.empty());

  // An error inside a list element has the position of that element: the short point [1] ends at
  // column 23, before the list itself ends.
  const SyntaxCase cases[] = {
      {R"({"points": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"points": [[1, 2], [1]]})",
       "invalid length 1, expected struct Point with 3 elements at line 1 column 23"},
      {R"({"end": "x"})", "invalid type: string \"x\", expected i64 at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = read_track(parse_ok(c.text));
    EXPECT_EQ(r.ok() ? "<ok>" : r.error().message(), c.message) << c.text;
  }
}

TEST(JsonWrite, AnAbsentOrNonFiniteOptionalIsNull) {
  EXPECT_EQ(optional_to_json(std::optional<std::string>()), JsonValue());
  EXPECT_EQ(optional_to_json(std::optional<std::uint32_t>(5)), JsonValue(5u));
  // Doubles its argument so that the result shows the conversion was applied: 4 becomes 8, while
  // an empty optional gives null.
  const auto twice = [](int v) { return JsonValue(2 * v); };
  EXPECT_EQ(optional_to_json(std::optional<int>(), twice), JsonValue());
  EXPECT_EQ(optional_to_json(std::optional<int>(4), twice), JsonValue(8));
  EXPECT_EQ(optional_finite_to_json(std::numeric_limits<double>::quiet_NaN()), JsonValue());
  EXPECT_EQ(optional_finite_to_json(-std::numeric_limits<double>::infinity()), JsonValue());
  EXPECT_EQ(optional_finite_to_json(0.5), JsonValue(0.5));
}

}  // namespace
}  // namespace mirok::core
