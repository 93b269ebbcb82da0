/*
 * Checks how a tick CSV profile is read from JSON, validated and written back as JSON. The file
 * tests put a text into a scratch folder and load it, while the member and rule tests pass text,
 * parsed values or structs straight in. One valid profile exists both as a struct and as object
 * text, and the failure tests mostly break it in one place, so the two forms must stay equal.
 * Errors are compared by kind and message, which makes their wording part of what is tested. The
 * last tests compare written text with fixture files and read it back into an equal struct.
 */
#include "mirok/core/csv_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixture_files.h"
#include "mirok/core/platform.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// Holds the same values as kValidObjectText, with notes left at its default; a change to one must
// be made in the other or the load tests fail. Rule cases rely on these values too:
// "UnixMillisOffset" fails only because the timezone here is not plain UTC.
CsvProfile valid_profile() {
  CsvProfile p;
  p.profileVersion = 1;
  p.id = "eurusd-ticks";
  p.encoding = "UTF-8";
  p.bom = false;
  p.delimiter = ",";
  p.header = {"Time", "Bid", "Ask", "Volume"};
  p.mapping = {"Time", "Bid", "Ask", "Volume"};
  p.timestampFormat = "yyyy.MM.dd HH:mm:ss.SSS";
  p.sourceTimezone = "UTC+02:00";
  p.daylightSavingTime = false;
  p.ordering = "ascending";
  p.decimalSeparator = ".";
  return p;
}

// The layout matters as well as the values. patched_text() needs each member on a line of its own
// with one space after the colon, and several tests insert text just before the last character,
// which must be the closing brace.
constexpr std::string_view kValidObjectText = R"({
  "profileVersion": 1,
  "id": "eurusd-ticks",
  "encoding": "UTF-8",
  "bom": false,
  "delimiter": ",",
  "header": ["Time", "Bid", "Ask", "Volume"],
  "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
  "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS",
  "sourceTimezone": "UTC+02:00",
  "daylightSavingTime": false,
  "ordering": "ascending",
  "decimalSeparator": "."
})";

// The valid object text with one member's value replaced by `value_json`.
std::string patched_text(std::string_view key, std::string_view value_json) {
  std::string text(kValidObjectText);
  const std::size_t at = text.find("\"" + std::string(key) + "\": ");
  // A member the text lacks, such as "notes", is added before the closing brace, so optional
  // members can be given bad values too.
  if (at == std::string::npos) {
    text.insert(text.size() - 1, ",\n  \"" + std::string(key) + "\": " + std::string(value_json));
    return text;
  }
  // The 4 covers two quotes, the colon and the space: for "bom" the value starts 3 + 4 = 7
  // characters after the opening quote.
  const std::size_t start = at + key.size() + 4;
  std::size_t end = text.find('\n', start);
  // Leaves the comma between members in place, so that only the value changes and the text remains
  // valid JSON. The last member has no comma to keep.
  if (text[end - 1] == ',') --end;
  text.replace(start, end - start, value_json);
  return text;
}

// Each test gets its own fixture object and so its own scratch folder. Within a test all texts go
// to the same profile.json, so load one before writing the next.
class CsvProfileFileTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view bytes) { return dir_.write("profile.json", bytes); }

  testing_support::ScratchDir dir_{"mirok-csv-profile"};
};

// The unknown member holds an object with an array inside, so the reader has to skip a whole
// nested value and not just a scalar. The absent notes must give an empty list and no error.
TEST_F(CsvProfileFileTest, LoadsObjectFormWithDefaultNotesAndSkipsUnknownMembers) {
  std::string text(kValidObjectText);
  text.insert(text.size() - 1, R"(, "comment": {"any": [1, null]})");
  auto loaded = load_csv_profile(write(text));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, valid_profile());
  EXPECT_TRUE(loaded->notes.empty());
}

TEST_F(CsvProfileFileTest, LoadsArrayFormOfTwelveAndThirteenElements) {
  // Left without its closing bracket so the test can end it after twelve elements or add the notes
  // as a thirteenth. Values are found by position here, and mapping is an array as well, in the
  // order timestamp, bid, ask, volume.
  const std::string twelve =
      R"([1, "eurusd-ticks", "UTF-8", false, ",", ["Time", "Bid", "Ask", "Volume"],
          ["Time", "Bid", "Ask", "Volume"], "yyyy.MM.dd HH:mm:ss.SSS", "UTC+02:00", false,
          "ascending", ".")";
  auto a = load_csv_profile(write(twelve + "]"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, valid_profile());

  auto b = load_csv_profile(write(twelve + R"(, ["from the array form"]])"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->notes, std::vector<std::string>{"from the array form"});
}

TEST_F(CsvProfileFileTest, ReadingFailuresHaveTheirKindsAndTexts) {
  struct Case {
    std::string text;
    ConverterError::Kind kind;
    std::string message;
  };
  std::string missing_id(kValidObjectText);
  // The 21 characters include the comma after the value; leaving it behind would turn the missing
  // field into a syntax error.
  missing_id.replace(missing_id.find(R"("id": "eurusd-ticks",)"), 21, "");
  std::string duplicate(kValidObjectText);
  // The repeated member has the same value as the first, which shows that repetition itself is
  // refused, not a conflict between values.
  duplicate.insert(duplicate.size() - 1, R"(, "bom": false)");
  // The eleven-element array is told that 13 are expected, although twelve also load, because only
  // the trailing notes may be left out. Byte 0xFF can't occur in UTF-8, and that failure counts as
  // an I/O error because it concerns reading the text, not its JSON. It stands in a separate
  // ordinary literal since raw strings don't process escapes.
  const Case cases[] = {
      {missing_id, ConverterError::Kind::Json, "JSON error: missing field `id`"},
      {duplicate, ConverterError::Kind::Json, "JSON error: duplicate field `bom`"},
      {R"([1, "x", "UTF-8", false, ",", ["a","b","c","d"], ["a","b","c","d"],
          "unixMillis", "UTC", false, "ascending"])",
       ConverterError::Kind::Json,
       "JSON error: invalid length 11, expected struct CsvProfile with 13 elements"},
      {patched_text("mapping", R"(["Time", "Bid", "Ask"])"), ConverterError::Kind::Json,
       "JSON error: invalid length 3, expected struct ColumnMapping with 4 elements"},
      {"\xEF\xBB\xBF" + std::string(kValidObjectText), ConverterError::Kind::Json, "JSON error: "},
      {std::string(kValidObjectText) + " x", ConverterError::Kind::Json, "JSON error: "},
      {R"({"note": ")"
       "\xFF"
       R"("})",
       ConverterError::Kind::Io, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path path = write(c.text);
    auto r = load_csv_profile(path);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    // Looks for the text anywhere in the message, so the table can leave out positions and parser
    // details. The two cases with just "JSON error: " pin no more than the kind and that prefix.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << "\n"
                                                                      << r.error().message();
  }
}

TEST_F(CsvProfileFileTest, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  // A FIFO would block the read for ever and /dev/zero would fill memory.
  const fs::path fifo = dir_.path() / "profile.fifo";
  // Nothing ever opens this FIFO for writing, so a loader that opened it in the ordinary blocking
  // way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = write("");
  // One byte over the limit, the smallest size that must be refused; a file of exactly the limit
  // isn't tried here.
  fs::resize_file(large, platform::kSettingsFileMaxBytes + 1);  // sparse: nothing written
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {fifo, "I/O error at " + fifo.string() + ": not a regular file"},
      {"/dev/zero", "I/O error at /dev/zero: not a regular file"},
      {dir_.path(), "I/O error at " + dir_.path().string() + ": not a regular file"},
      {large, "I/O error at " + large.string() + ": file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto r = load_csv_profile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // Compared in full, unlike the table of reading failures, so the path and the limit in the
    // message are checked too.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(CsvProfileFileTest, ByteOrderMarkFailsAtLineOneColumnOne) {
  auto r = load_csv_profile(write("\xEF\xBB\xBF" + std::string(kValidObjectText)));
  ASSERT_FALSE(r.ok());
  const auto* json = r.error().get<ConverterError::Json>();
  ASSERT_NE(json, nullptr);
  ASSERT_TRUE(json->error.position.has_value());
  // Positions count from 1, and the error points at the mark itself, not at the brace after it.
  EXPECT_EQ(*json->error.position, (JsonPosition{1, 1}));
}

TEST_F(CsvProfileFileTest, MissingFileIsIoNamingThePath) {
  const fs::path path = dir_ / "absent.json";
  auto r = load_csv_profile(path);
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr);
  // The path is read from the typed error, so callers can use it without taking the message apart.
  EXPECT_EQ(io->path, path);
}

TEST_F(CsvProfileFileTest, LoadRunsTheValidation) {
  std::string text(kValidObjectText);
  // The 19 characters run from the opening quote to the digit. The text still parses, so the
  // expected "invalid profile" message can only come from the validation that follows the parsing.
  text.replace(text.find("\"profileVersion\": 1"), 19, "\"profileVersion\": 2");
  auto r = load_csv_profile(write(text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid profile: unsupported profileVersion 2");
}

TEST(CsvProfileTest, MemberTypesAreChecked) {
  // Covers a fraction, a negative number, a string and 4294967296, which is 2^32 and so one more
  // than an unsigned 32-bit integer can hold. For "header" the array is right but one element
  // isn't. "notes" may be absent, yet an explicit null is refused.
  const std::pair<const char*, const char*> members[] = {
      {"profileVersion", "1.5"},
      {"profileVersion", "-1"},
      {"profileVersion", "\"1\""},
      {"profileVersion", "4294967296"},
      {"bom", "\"false\""},
      {"header", "[\"a\", 1]"},
      {"id", "null"},
      {"mapping", "\"Time\""},
      {"notes", "null"},
  };
  for (const auto& [key, value] : members) {
    const std::string text = patched_text(key, value);
    // From a file's text the error says where; from a command argument's value it does not.
    auto from_text = csv_profile_from_text(text);
    ASSERT_FALSE(from_text.ok()) << key << " " << value;
    const std::string message = from_text.error().message();
    EXPECT_EQ(from_text.error().kind(), ConverterError::Kind::Json) << message;
    // A match at index 0 means the message starts with this text. It stops after "invalid "
    // because the table produces more than one sort of complaint.
    EXPECT_EQ(message.rfind("JSON error: invalid ", 0), 0u) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;

    auto v = parse_json(text);
    // Proves that the text is well-formed JSON, so the failure below comes from a member's type
    // and not from its syntax.
    ASSERT_TRUE(v.ok());
    auto from_value = csv_profile_from_value(*v);
    ASSERT_FALSE(from_value.ok());
    // Both entry points must word the error alike: cutting the text error at " at line " has to
    // leave exactly the message for the value, which has no source position.
    EXPECT_EQ(from_value.error().message(), message.substr(0, message.find(" at line ")));
  }
}

TEST(CsvProfileTest, NonObjectNamesTheExpectedStruct) {
  auto r = csv_profile_from_value(JsonValue("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "JSON error: invalid type: string \"x\", expected struct CsvProfile");
}

// One row of the rule table: change is applied to a fresh valid profile, and message is the
// expected text without the "invalid profile: " that the test puts in front.
struct ProfileRuleCase {
  const char* name;
  std::function<void(CsvProfile&)> change;
  const char* message;  // empty: the profile passes
};

class CsvProfileRuleTest : public ::testing::TestWithParam<ProfileRuleCase> {};

// Validation stops at the first broken rule, so a row with several faults pins the order of the
// checks, while a row with one fault pins the rule itself.
TEST_P(CsvProfileRuleTest, FirstFailingRuleIsReported) {
  CsvProfile p = valid_profile();
  GetParam().change(p);
  auto status = validate_csv_profile(p);
  // Wrapped in a string_view to compare contents; comparing the bare pointer with "" would compare
  // addresses.
  if (std::string_view(GetParam().message).empty()) {
    EXPECT_TRUE(status.ok()) << status.error().message();
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ConverterError::Kind::Profile);
    EXPECT_EQ(status.error().message(), std::string("invalid profile: ") + GetParam().message);
  }
}

// Rows build on valid_profile(), so some need only half of a bad pair: "CommaWithComma" sets the
// decimal separator and relies on the default comma delimiter. Names are compared exactly, so "
// Bid" may stand beside "Bid" in the header, but mapping to "Bid " finds no column. Three spaces
// fail as an id, while one padded from 63 to 65 characters fails by its full length, so padding
// counts towards the limit.
const ProfileRuleCase kRuleCases[] = {
    {"Valid", [](CsvProfile&) {}, ""},
    {"Version2", [](CsvProfile& p) { p.profileVersion = 2; }, "unsupported profileVersion 2"},
    {"Version0", [](CsvProfile& p) { p.profileVersion = 0; }, "unsupported profileVersion 0"},
    {"Id64", [](CsvProfile& p) { p.id = std::string(64, 'a'); }, ""},
    {"Id65", [](CsvProfile& p) { p.id = std::string(65, 'a'); },
     "profile id must be 1..=64 characters"},
    {"IdSpaces", [](CsvProfile& p) { p.id = "   "; }, "profile id must be 1..=64 characters"},
    {"IdEmpty", [](CsvProfile& p) { p.id = ""; }, "profile id must be 1..=64 characters"},
    {"IdPaddedTo65", [](CsvProfile& p) { p.id = " " + std::string(63, 'a') + " "; },
     "profile id must be 1..=64 characters"},
    {"IdChinese66Bytes",
     [](CsvProfile& p) {
       // The length is counted in bytes: 22 characters of three bytes make 66, over the limit of
       // 64. The id is cleared first because the loop appends.
       p.id.clear();
       for (int i = 0; i < 22; ++i) p.id += "\xE6\xB1\x87";  // one three-byte character
     },
     "profile id must be 1..=64 characters"},
    {"EncodingUnknown", [](CsvProfile& p) { p.encoding = " Latin1"; },
     "unsupported encoding \" Latin1\"; supported: UTF-8, GBK/GB18030, Windows-1252"},
    {"BomWithUtf8", [](CsvProfile& p) { p.bom = true; }, ""},
    {"BomWithGbkBeforeLaterFaults",
     [](CsvProfile& p) {
       // The delimiter and header are broken as well, so the expected message shows that the BOM
       // rule is checked before both.
       p.encoding = "GBK";
       p.bom = true;
       p.delimiter = "";
       p.header.clear();
     },
     "BOM=true is only supported for UTF-8 profiles"},
    {"DelimiterTab", [](CsvProfile& p) { p.delimiter = "\t"; }, ""},
    {"DelimiterSemicolon", [](CsvProfile& p) { p.delimiter = ";"; }, ""},
    {"DelimiterSpace", [](CsvProfile& p) { p.delimiter = " "; }, ""},
    {"DelimiterLetter", [](CsvProfile& p) { p.delimiter = "x"; }, ""},
    {"DelimiterEmpty", [](CsvProfile& p) { p.delimiter = ""; }, "delimiter must be one ASCII byte"},
    {"DelimiterTwoChars", [](CsvProfile& p) { p.delimiter = ";;"; },
     "delimiter must be one ASCII byte"},
    {"DelimiterTwoByteChar", [](CsvProfile& p) { p.delimiter = "\xC3\xA9"; },
     "delimiter must be one ASCII byte"},
    {"DelimiterQuote", [](CsvProfile& p) { p.delimiter = "\""; },
     "delimiter cannot be NUL, CR, LF or the CSV quote character"},
    {"DelimiterNul", [](CsvProfile& p) { p.delimiter = std::string(1, '\0'); },
     "delimiter cannot be NUL, CR, LF or the CSV quote character"},
    {"DelimiterLf", [](CsvProfile& p) { p.delimiter = "\n"; },
     "delimiter cannot be NUL, CR, LF or the CSV quote character"},
    {"FormatUnknown", [](CsvProfile& p) { p.timestampFormat = "unixseconds"; },
     "unsupported timestamp format unixseconds; supported: yyyy.MM.dd HH:mm:ss.SSS, "
     "yyyy-MM-dd HH:mm:ss.SSS, yyyy/MM/dd HH:mm:ss.SSS, yyyy.MM.dd HH:mm:ss, "
     "yyyy-MM-dd HH:mm:ss, yyyy/MM/dd HH:mm:ss, yyyy-MM-dd'T'HH:mm:ss.SSS'Z', unixMillis, "
     "unixSeconds"},
    {"ZoneNamed", [](CsvProfile& p) { p.sourceTimezone = "GMT"; },
     "unsupported sourceTimezone GMT; expected UTC or UTC+HH:MM / UTC-HH:MM"},
    {"DaylightSavingBeforeEmptyHeader",
     [](CsvProfile& p) {
       // The empty header would fail on its own; getting the daylight-saving message proves that
       // this rule comes first.
       p.daylightSavingTime = true;
       p.header.clear();
     },
     "automatic daylight-saving rules are not supported; normalize input or use a fixed-offset "
     "Profile"},
    {"UnixSecondsUtc",
     [](CsvProfile& p) {
       p.timestampFormat = "unixSeconds";
       p.sourceTimezone = "UTC";
     },
     ""},
    {"UnixSecondsZeroOffset",
     [](CsvProfile& p) {
       p.timestampFormat = "unixSeconds";
       // Same offset as UTC, but epoch formats accept only the exact text "UTC", as the row before
       // shows.
       p.sourceTimezone = "UTC+00:00";
     },
     "epoch timestamp formats require sourceTimezone UTC"},
    {"UnixMillisOffset", [](CsvProfile& p) { p.timestampFormat = "unixMillis"; },
     "epoch timestamp formats require sourceTimezone UTC"},
    {"SecondsWithPlusEight",
     [](CsvProfile& p) {
       // A format with neither epoch values nor a trailing Z may have a fixed offset, so this row
       // passes.
       p.timestampFormat = "yyyy.MM.dd HH:mm:ss";
       p.sourceTimezone = "UTC+08:00";
     },
     ""},
    {"IsoZeroOffset",
     [](CsvProfile& p) {
       // The Z in the data already states UTC, so even a zero offset is refused and the timezone
       // must be spelled "UTC".
       p.timestampFormat = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
       p.sourceTimezone = "UTC+00:00";
     },
     "ISO timestamp ending in Z requires sourceTimezone UTC"},
    {"OrderingCase", [](CsvProfile& p) { p.ordering = "Ascending"; },
     "stage 2 requires ascending input"},
    {"CommaWithSemicolon",
     [](CsvProfile& p) {
       // Both are changed together because a decimal comma is accepted only when the delimiter is
       // something else.
       p.decimalSeparator = ",";
       p.delimiter = ";";
     },
     ""},
    {"CommaWithComma", [](CsvProfile& p) { p.decimalSeparator = ","; },
     "comma decimal separator requires a non-comma CSV delimiter"},
    {"PointWithPointDelimiter", [](CsvProfile& p) { p.delimiter = "."; }, ""},
    {"SeparatorEmpty", [](CsvProfile& p) { p.decimalSeparator = ""; },
     "decimalSeparator must be '.' or ','"},
    {"SeparatorTwoPoints", [](CsvProfile& p) { p.decimalSeparator = ".."; },
     "decimalSeparator must be '.' or ','"},
    {"HeaderEmpty", [](CsvProfile& p) { p.header.clear(); }, "header cannot be empty"},
    {"HeaderNameBlank", [](CsvProfile& p) { p.header.push_back("\xE3\x80\x80 "); },
     "header names cannot be empty"},
    {"HeaderRepeated", [](CsvProfile& p) { p.header.push_back("Bid"); },
     "header names must be unique"},
    {"HeaderPaddedTwinIsDistinct", [](CsvProfile& p) { p.header.push_back(" Bid"); }, ""},
    {"MappingMissing", [](CsvProfile& p) { p.mapping.volume = "Vol"; },
     "every mapped column must exist in header"},
    {"MappingPaddedDoesNotMatch", [](CsvProfile& p) { p.mapping.bid = "Bid "; },
     "every mapped column must exist in header"},
    {"MappingRepeated", [](CsvProfile& p) { p.mapping.ask = "Bid"; },
     "Timestamp, Bid, Ask and Volume mappings must be distinct"},
};

// The name column becomes part of the test name, so each must be unique and made of letters and
// digits; GoogleTest rejects duplicates and names with spaces.
INSTANTIATE_TEST_SUITE_P(Rules, CsvProfileRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CsvProfileWriteTest, PrettyAndCompactTextsAreExact) {
  CsvProfile p = valid_profile();
  auto pretty = write_csv_profile_json(p);
  ASSERT_TRUE(pretty.ok());
  // Compared byte for byte, so a change in member order, indentation or escaping needs a new
  // fixture file.
  EXPECT_EQ(*pretty, testing_support::fixture_text("profiles/eurusd-ticks-pretty.json"));

  // A tab and quotation marks must be escaped in JSON, so the compact fixture covers escaping as
  // well as layout.
  p.delimiter = "\t";
  p.notes = {"\xE6\x8A\xA5\xE4\xBB\xB7 \"raw\""};
  // The compact writer appends to the caller's string; the prefix must survive in front of the
  // profile.
  std::string compact = "prefix:";
  ASSERT_TRUE(write_csv_profile_compact_json(p, compact).ok());
  EXPECT_EQ(compact,
            "prefix:" + testing_support::fixture_text("profiles/eurusd-ticks-compact.json"));
}

TEST_F(CsvProfileFileTest, WrittenProfileReadsBackEqual) {
  CsvProfile p = valid_profile();
  // Padding in the id and encoding must pass validation and still come back unchanged, so reading
  // may not store trimmed values.
  p.id = " padded id ";
  p.encoding = " gb2312 ";
  p.header = {"\xE6\x97\xB6\xE9\x97\xB4", "Bid", "Ask", "Volume", " Bid"};
  // Must be the same bytes as the first header name, since loading validates and an unmatched
  // mapping would be refused.
  p.mapping.timestamp = "\xE6\x97\xB6\xE9\x97\xB4";
  p.notes = {"first", "second \\ \"quoted\"\n"};
  auto text = write_csv_profile_json(p);
  ASSERT_TRUE(text.ok());
  // A newline after the closing brace is accepted, unlike the " x" in the table of reading
  // failures.
  auto loaded = load_csv_profile(write(*text + "\n"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, p);

  // Starts empty because the writer appends; leftover text in front would keep the result from
  // parsing.
  std::string compact;
  ASSERT_TRUE(write_csv_profile_compact_json(p, compact).ok());
  auto again = csv_profile_from_text(compact);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, p);
}

}  // namespace
}  // namespace mirok::core
