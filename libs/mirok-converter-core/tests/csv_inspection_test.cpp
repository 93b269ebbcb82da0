/*
 * Tests the inspection of CSV samples from its parts to the whole: column names, suggestions for
 * columns, timestamp formats and decimal separators, the sample reader, the options, and then
 * complete reports. The tests of the parts run tables of inputs against expected rows, while the
 * report tests inspect scratch files or fixtures and compare fields or the full JSON. The last
 * test closes the loop: a report becomes a profile, the profile is validated and compiled, and the
 * file is read with it into ticks. Suggestion lists put the best entry first, and the code that
 * builds the profile relies on that order.
 */
#include "mirok/core/csv_inspection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::ScratchDir;

const fs::path kFixtures = fs::path(MIROK_TEST_FIXTURES) / "inspection";

// Returns a value, so it cannot use ASSERT, which needs a void function: a failed inspection is
// recorded and the caller goes on with an empty report. The streamed error() is evaluated only
// when the check fails.
CsvInspectionReport inspect(const std::string& path, CsvInspectionOptions options = {}) {
  auto report = inspect_csv_sample(path, options);
  EXPECT_TRUE(report.ok()) << report.error().message();
  return report.ok() ? std::move(report).value() : CsvInspectionReport{};
}

// One line of JSON lets a test compare a report as a single string, which also fixes the order of
// the keys and the form of the numbers.
std::string compact(const JsonValue& value) {
  return write_json(value, {JsonStyle::Compact, false});
}

// ---------------------------------------------------------------------------------------
// Column names and suggestions

TEST(NormalizeColumnNameTest, KeepsLowerCasedLettersAndDigitsOnly) {
  // Three spellings of one name must give the same key, since aliases are compared in this form.
  // Spaces and punctuation vanish, so a name made of nothing else becomes empty.
  const struct {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"  Bid Price\t", "bidprice"},
      {"bid_price", "bidprice"},
      {"BID-PRICE", "bidprice"},
      {"日期 时间", "日期时间"},
      {"Volume (lots)", "volumelots"},
      {"Vol²", "vol²"},      // other numbers (No) stay
      {"ⅫHour", "ⅻhour"},    // letter numbers (Nl) lower-case and stay
      {"ΣΑΣ", "σασ"},        // character by character: no final-sigma form
      {"ＢＩＤ", "ｂｉｄ"},  // full-width letters stay full-width
      {" -_.()[] ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_column_name(c.text), c.normalized) << c.text;
  }
}

// An exact match of the normalized name scores 1.0, and a name that merely contains an alias 0.82.
// Rows are grouped by role in the order timestamp, bid, ask, volume, then sorted by confidence and
// by column index. The first row of a role is the selected one. The name "timestamp" reports its
// own alias, not the shorter "time" it contains.
TEST(SuggestColumnMappingTest, MatchesAliasesByRole) {
  using R = ColumnRole;
  const struct {
    std::vector<std::string> header;
    std::vector<ColumnSuggestion> rows;
  } cases[] = {
      {{"Timestamp", "Bid", "Ask", "Volume"},
       {{R::Timestamp, "Timestamp", 0, 1.0, "timestamp", true},
        {R::Bid, "Bid", 1, 1.0, "bid", true},
        {R::Ask, "Ask", 2, 1.0, "ask", true},
        {R::Volume, "Volume", 3, 1.0, "volume", true}}},
      {{"日期与时间", "卖价", "买价", "總數量"},
       {{R::Timestamp, "日期与时间", 0, 1.0, "日期与时间", true},
        {R::Bid, "卖价", 1, 1.0, "卖价", true},
        {R::Ask, "买价", 2, 1.0, "买价", true},
        {R::Volume, "總數量", 3, 1.0, "總數量", true}}},
      {{"賣出價"}, {{R::Bid, "賣出價", 0, 1.0, "賣出價", true}}},
      // The short aliases come first, so a longer name matches through them.
      {{"Local Time", "Bid Price", "Ask Price", "Tick Volume"},
       {{R::Timestamp, "Local Time", 0, 0.82, "time", true},
        {R::Bid, "Bid Price", 1, 0.82, "bid", true},
        {R::Ask, "Ask Price", 2, 0.82, "ask", true},
        {R::Volume, "Tick Volume", 3, 0.82, "volume", true}}},
      {{"time", "timestamp"},
       {{R::Timestamp, "time", 0, 1.0, "time", true},
        {R::Timestamp, "timestamp", 1, 1.0, "timestamp", false}}},
      {{"bid", "bid"},
       {{R::Bid, "bid", 0, 1.0, "bid", true}, {R::Bid, "bid", 1, 1.0, "bid", false}}},
      // An exact match outranks a contained one at a lower index.
      {{"Bid Price", "Bid"},
       {{R::Bid, "Bid", 1, 1.0, "bid", true}, {R::Bid, "Bid Price", 0, 0.82, "bid", false}}},
      // One column may serve several roles.
      {{"Ask Bid"},
       {{R::Bid, "Ask Bid", 0, 0.82, "bid", true}, {R::Ask, "Ask Bid", 0, 0.82, "ask", true}}},
      {{"  ", "--", "()", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_column_mapping(c.header), c.rows) << c.header.front();
  }
}

// A score is the share of matching values in percent, rounded to two places: 2 of 3 gives 66.67.
// Formats that match nothing are left out. A format must fit the whole value, so a time with
// milliseconds does not count for the format without them. Instants must lie from 1970 up to the
// first second of 2100, that second included.
TEST(SuggestTimestampFormatsTest, ScoresFormatsThatFit) {
  const struct {
    std::vector<std::string> values;
    std::vector<TimestampFormatSuggestion> rows;
  } cases[] = {
      {std::vector<std::string>(10, "2024.01.02 03:04:05.678"),
       {{"yyyy.MM.dd HH:mm:ss.SSS", 10, 10, 100.0}}},
      {{"1700000000"}, {{"unixSeconds", 1, 1, 100.0}}},
      {{"1700000000000"}, {{"unixMillis", 1, 1, 100.0}}},
      {{"170000000000"}, {}},  // 12 digits are neither epoch form
      {{"-1700000000"}, {}},   // negative instants never fit
      {{"2100.01.01 00:00:00"}, {{"yyyy.MM.dd HH:mm:ss", 1, 1, 100.0}}},
      {{"2100.01.01 00:00:01"}, {}},
      {{"1969.12.31 23:59:59"}, {}},
      {{"2024-01-02T03:04:05.678Z"}, {{"yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", 1, 1, 100.0}}},
      {{"2024-01-02 03:04:05", "2024-01-02 03:04:06", "2024-01-02 03:04:07", "bad"},
       {{"yyyy-MM-dd HH:mm:ss", 3, 4, 75.0}}},
      {{"2024/01/02 03:04:05", "x", "y"}, {{"yyyy/MM/dd HH:mm:ss", 1, 3, 33.33}}},
      // A better score goes first; an equal one keeps the table order.
      {{"2024.01.02 03:04:05", "2024-01-02 03:04:05", "2024-01-02 03:04:06"},
       {{"yyyy-MM-dd HH:mm:ss", 2, 3, 66.67}, {"yyyy.MM.dd HH:mm:ss", 1, 3, 33.33}}},
      {{"2024-01-02 03:04:05.000", "2024.01.02 03:04:05.000"},
       {{"yyyy.MM.dd HH:mm:ss.SSS", 1, 2, 50.0}, {"yyyy-MM-dd HH:mm:ss.SSS", 1, 2, 50.0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_timestamp_formats(c.values), c.rows) << c.values.front();
  }
}

// A plain integer such as 17 fits both separators, so it counts for "." and for ",": 3 of 3
// against 1 of 3. When both score the same, "." comes first. Signs, a missing digit on either
// side, a second separator and exponents fit neither.
TEST(SuggestDecimalSeparatorsTest, ScoresSeparatorsThatFit) {
  const struct {
    std::vector<std::string> values;
    std::vector<DecimalSeparatorSuggestion> rows;
  } cases[] = {
      {{"1.2345", "1.2350", "17"}, {{".", 3, 3, 100.0}, {",", 1, 3, 33.33}}},
      {{"1,2345", "1,2350"}, {{",", 2, 2, 100.0}}},
      {{"1234"}, {{".", 1, 1, 100.0}, {",", 1, 1, 100.0}}},
      {{"-1.5", "+1.5", ".5", "5.", "1.2.3", "1.234,5", "1e5"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_decimal_separators(c.values), c.rows) << c.values.front();
  }
}

// ---------------------------------------------------------------------------------------
// Sample records

TEST(ReadSampleRowsTest, ReadsQuotedFlexibleRecords) {
  using Records = std::vector<std::vector<std::string>>;
  // Records may differ in length, blank lines yield no record, and a doubled quote inside quotes
  // stands for one. Blanks around a field are kept, a lone delimiter makes two empty fields, and
  // the last record needs no line end.
  const struct {
    const char* text;
    char delimiter;
    std::size_t limit;
    Records records;
  } cases[] = {
      {"a,b\r\nc,\"d,e\"\n\n\"f\"\"g\",h,i\r\r\nj",
       ',',
       10,
       {{"a", "b"}, {"c", "d,e"}, {"f\"g", "h", "i"}, {"j"}}},
      {"\"x\ny\",z\n", ',', 10, {{"x\ny", "z"}}},
      // A sample cut inside a quoted field still yields its record.
      {"a,\"b\nc", ',', 10, {{"a", "b\nc"}}},
      {" a , b \n,\n", ',', 10, {{" a ", " b "}, {"", ""}}},
      {"a,b;c\n", ';', 10, {{"a,b", "c"}}},
      {"1\n2\n3\n", ',', 2, {{"1"}, {"2"}}},
      {"\n\r\n", ',', 10, {}},
      {"", ',', 10, {}},
  };
  for (const auto& c : cases) {
    const SampleRows rows = read_sample_rows(c.text, c.delimiter, c.limit);
    EXPECT_EQ(rows.records, c.records) << c.text;
    // Zero holds for the unclosed quote as well: a cut sample is not counted as malformed.
    EXPECT_EQ(rows.malformedRows, 0u);
  }
}

TEST(ReadSampleRowsTest, LongRecordsGrowTheFieldBuffers) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "field" + std::to_string(i) + ",";
  // The loop left a comma at the end, so this quoted text becomes field 3001, at index 3000. The
  // record then holds 25890 bytes of names and 10000 of q.
  text += "\"" + std::string(10000, 'q') + "\"\n";
  const SampleRows rows = read_sample_rows(text, ',', 5);
  // The two size checks must stop the test on failure, because the lines after them index into the
  // record.
  ASSERT_EQ(rows.records.size(), 1u);
  ASSERT_EQ(rows.records[0].size(), 3001u);
  EXPECT_EQ(rows.records[0][2999], "field2999");
  EXPECT_EQ(rows.records[0][3000], std::string(10000, 'q'));
}

TEST(PriceSampleValuesTest, TakesTrimmedBidThenAskUpTo200) {
  // The second row has an empty bid and no ask column at all, and adds nothing to the result.
  // U+3000 before 2.2 is trimmed like a blank; the escape takes exactly four hex digits, so the 2
  // after it is text.
  const std::vector<std::vector<std::string>> rows = {
      {"t", " 1.1 ", "1.2"}, {"t", ""}, {"t", "2.1", "\u30002.2"}};
  EXPECT_EQ(price_sample_values(rows, 1, 2),
            (std::vector<std::string>{"1.1", "1.2", "2.1", "2.2"}));
  // Without a bid column the ask values are still taken.
  EXPECT_EQ(price_sample_values(rows, std::nullopt, 2), (std::vector<std::string>{"1.2", "2.2"}));

  // 150 rows with two prices each would give 300 values; the list stops at 200.
  const std::vector<std::vector<std::string>> many(150, {"1.5", "1.6"});
  EXPECT_EQ(price_sample_values(many, 0, 1).size(), 200u);
}

// ---------------------------------------------------------------------------------------
// Options

TEST(CsvInspectionOptionsTest, RangesAreCheckedInOrder) {
  // The accepted cases inspect this file for real, so it has to exist; the refused ones differ in
  // their options alone.
  const std::string input = (kFixtures / "tab_delimited.tsv").string();
  // The options are bytes, rows and preview, checked in that order, and the first bad one is
  // reported: with 16777217, 1 and 0 all three are out of range, yet the message names the bytes.
  // The comparison of preview with rows comes last, and equal values such as 8 and 8 are refused.
  // The two accepted cases sit on the lower and upper bounds.
  const struct {
    CsvInspectionOptions options;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{127, 200, 8}, "invalid argument: maxSampleBytes must be 128..=16777216"},
      {{16777217, 1, 0}, "invalid argument: maxSampleBytes must be 128..=16777216"},
      {{128, 1, 8}, "invalid argument: maxSampleRows must be 2..=5000"},
      {{128, 5001, 8}, "invalid argument: maxSampleRows must be 2..=5000"},
      {{128, 200, 0}, "invalid argument: previewRows must be 1..=100"},
      {{128, 200, 101}, "invalid argument: previewRows must be 1..=100"},
      {{128, 8, 8},
       "invalid argument: previewRows must be smaller than maxSampleRows so detection has data "
       "rows"},
      {{128, 2, 1}, nullptr},
      {{16777216, 5000, 100}, nullptr},
  };
  for (const auto& c : cases) {
    auto report = inspect_csv_sample(input, c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(report.ok()) << report.error().message();
    } else {
      ASSERT_FALSE(report.ok()) << c.error;
      EXPECT_EQ(report.error().kind(), ConverterError::Kind::Argument);
      EXPECT_EQ(report.error().message(), c.error);
    }
  }
}

TEST(CsvInspectionOptionsTest, ReadsOptionalMembersFromJson) {
  auto read = [](const char* text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.ok());
    return csv_inspection_options_from_json(&*value);
  };
  // A null pointer means that no options were given. It yields the same defaults as a JSON null or
  // an empty object.
  auto absent = csv_inspection_options_from_json(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->maxSampleBytes, 262144u);
  EXPECT_EQ(absent->maxSampleRows, 200u);
  EXPECT_EQ(absent->previewRows, 8u);
  for (const char* defaults : {"null", "{}"}) {
    auto o = read(defaults);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->maxSampleBytes, 262144u);
  }
  // Members are read one by one: the missing ones keep their defaults and an unknown one is
  // skipped.
  auto some = read(R"({"maxSampleRows": 10, "other": "ignored"})");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->maxSampleBytes, 262144u);
  EXPECT_EQ(some->maxSampleRows, 10u);
  EXPECT_EQ(some->previewRows, 8u);

  // Positions point at the last character of the offending token. In the first text the second
  // name spans columns 20 to 32, so column 32 is reported; the -1 ends at column 18. A null is
  // refused for a single member, although it is accepted for the options as a whole.
  const struct {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"previewRows": 1, "previewRows": 2})",
       "duplicate field `previewRows` at line 1 column 32"},
      {R"({"previewRows": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"previewRows": null})", "invalid type: null, expected u64 at line 1 column 20"},
      {R"("fast")",
       "invalid type: string \"fast\", expected struct CsvInspectionOptions at line 1 column 6"},
  };
  for (const auto& r : refusals) {
    auto o = read(r.text);
    ASSERT_FALSE(o.ok()) << r.text;
    EXPECT_EQ(o.error().message(), r.error);
  }
}

// ---------------------------------------------------------------------------------------
// Inspection of whole samples

TEST(InspectCsvSampleTest, EmptyFileReportsEveryCandidateAndWarning) {
  // With no rows to judge, each encoding is left with its base score, 52, 34, 33 and 30, and these
  // put the candidates in order. No delimiter is selected, though four are listed.
  ScratchDir dir{"mirok-inspection"};
  const std::string path = dir.write("empty.csv", "");
  const CsvInspectionReport report = inspect(path);
  const std::string no_rows =
      R"("score":0.0,"parsedRows":0,"modalColumnCount":0,"consistentRows":0,"malformedRows":0,"recognizedColumns":0})";
  const std::string clean =
      R"("bestDelimiter":",","bestDelimiterScore":0.0,"recognizedColumns":0,"replacementCharacters":0,"controlCharacters":0,"notes":[]})";
  // The path is inserted as it is, so it must hold no character that JSON would escape.
  const std::string expected =
      R"({"schemaVersion":1,"contract":"stage4-csv-inspection-v1","input":")" + path +
      R"(","inputBytes":0,"sampledBytes":0,"sampledRows":0,"truncated":false,"bomPresent":false,)"
      R"("selectedEncoding":"UTF-8","selectedDelimiter":null,"header":[],"encodingCandidates":[)"
      R"({"encoding":"UTF-8","valid":true,"score":52.0,)" +
      clean + R"(,{"encoding":"GB18030","valid":true,"score":34.0,)" + clean +
      R"(,{"encoding":"GBK","valid":true,"score":33.0,)" + clean +
      R"(,{"encoding":"Windows-1252","valid":true,"score":30.0,)" + clean +
      R"(],"delimiterCandidates":[{"delimiter":",",)" + no_rows + R"(,{"delimiter":";",)" +
      no_rows + R"(,{"delimiter":"\t",)" + no_rows + R"(,{"delimiter":"|",)" + no_rows +
      R"(],"columnSuggestions":[],"timestampFormatSuggestions":[],)"
      R"("decimalSeparatorSuggestions":[],"preview":[],"warnings":[)"
      R"("样本为空，无法建议 CSV Profile。","未找到稳定的多列分隔符。","未读取到表头。",)"
      R"("Timestamp、Bid、Ask、Volume 字段未全部识别，需要手动映射。"]})";
  EXPECT_EQ(compact(csv_inspection_report_to_json(report)), expected);
}

// GB18030 beats GBK by its base score alone, as both decode this text alike: 34 + 0.42 x 95.6 + 18
// = 92.15 against 91.15. Read as Windows-1252 the names match no alias and the 18 points are lost:
// 30 + 0.42 x 71.6 = 60.07.
TEST(InspectCsvSampleTest, GbkFileWithChineseHeaderSelectsGb18030) {
  const std::string path = (kFixtures / "gbk_chinese_header.csv").string();
  const CsvInspectionReport report = inspect(path);
  // The comma scores 24 for four known columns, 6/20 x 12 = 3.6 for the rows, 25 + 5 for a split
  // into several columns and 38 for equal column counts: 95.6 in all.
  const std::string comma_ok =
      R"("bestDelimiter":",","bestDelimiterScore":95.6,"recognizedColumns":4,"replacementCharacters":0,"controlCharacters":0,"notes":[]})";
  // A wrong delimiter leaves one column per line and loses the 25 + 5: 24 + 3.6 + 38 = 65.6. Four
  // roles are still recognized, because the undivided header line contains an alias for each.
  const std::string single_column =
      R"("score":65.6,"parsedRows":6,"modalColumnCount":1,"consistentRows":6,"malformedRows":0,"recognizedColumns":4})";
  // Builds the JSON of one preview row. Rows are numbered as in the file with the header as row 1,
  // so the data starts at 2.
  auto preview = [](int row, const char* time, const char* bid, const char* ask, const char* vol) {
    return R"({"sourceRow":)" + std::to_string(row) + R"(,"values":[")" + time + R"(",")" + bid +
           R"(",")" + ask + R"(",")" + vol + R"("]})";
  };
  const std::string expected =
      R"({"schemaVersion":1,"contract":"stage4-csv-inspection-v1","input":")" + path +
      R"(","inputBytes":237,"sampledBytes":237,"sampledRows":6,"truncated":false,"bomPresent":false,)"
      R"("selectedEncoding":"GB18030","selectedDelimiter":",","header":["日期时间","卖价","买价","成交量"],)"
      R"("encodingCandidates":[)"
      R"({"encoding":"GB18030","valid":true,"score":92.15,)" +
      comma_ok + R"(,{"encoding":"GBK","valid":true,"score":91.15,)" + comma_ok +
      R"(,{"encoding":"Windows-1252","valid":true,"score":60.07,"bestDelimiter":",",)"
      R"("bestDelimiterScore":71.6,"recognizedColumns":0,"replacementCharacters":0,)"
      R"("controlCharacters":0,"notes":[]})"
      R"(,{"encoding":"UTF-8","valid":false,"score":40.45,"bestDelimiter":",",)"
      R"("bestDelimiterScore":71.6,"recognizedColumns":0,"replacementCharacters":17,)"
      R"("controlCharacters":0,"notes":["样本包含该编码无法严格解码的字节。","解码结果包含 17 个替换字符。"]}],)"
      R"("delimiterCandidates":[{"delimiter":",","score":95.6,"parsedRows":6,"modalColumnCount":4,)"
      R"("consistentRows":6,"malformedRows":0,"recognizedColumns":4},)"
      R"({"delimiter":";",)" +
      single_column + R"(,{"delimiter":"\t",)" + single_column + R"(,{"delimiter":"|",)" +
      single_column + "]," +
      R"("columnSuggestions":[)"
      R"({"role":"timestamp","columnName":"日期时间","columnIndex":0,"confidence":1.0,"matchedAlias":"日期时间","selected":true},)"
      R"({"role":"bid","columnName":"卖价","columnIndex":1,"confidence":1.0,"matchedAlias":"卖价","selected":true},)"
      R"({"role":"ask","columnName":"买价","columnIndex":2,"confidence":1.0,"matchedAlias":"买价","selected":true},)"
      R"({"role":"volume","columnName":"成交量","columnIndex":3,"confidence":1.0,"matchedAlias":"成交量","selected":true}],)"
      R"("timestampFormatSuggestions":[{"format":"yyyy.MM.dd HH:mm:ss.SSS","matchingRows":5,"testedRows":5,"score":100.0}],)"
      R"("decimalSeparatorSuggestions":[{"separator":".","matchingValues":10,"testedValues":10,"score":100.0}],)"
      R"("preview":[)" +
      preview(2, "2024.01.02 09:30:00.125", "7.18825", "7.18912", "12") + "," +
      preview(3, "2024.01.02 09:30:00.380", "7.18826", "7.18913", "3") + "," +
      preview(4, "2024.01.02 09:30:01.004", "7.18824", "7.18910", "5") + "," +
      preview(5, "2024.01.02 09:30:01.517", "7.18830", "7.18918", "1") + "," +
      preview(6, "2024.01.02 09:30:02.260", "7.18829", "7.18917", "7") + R"(],"warnings":[]})";
  EXPECT_EQ(compact(csv_inspection_report_to_json(report)), expected);
}

// The mark adds 10 to the base of 52. Its three bytes count as sampled, but the text after it is
// empty, so the warning for an empty sample still comes first.
TEST(InspectCsvSampleTest, ByteOrderMarkAloneLeavesAnEmptySample) {
  ScratchDir dir{"mirok-inspection"};
  const CsvInspectionReport report = inspect(dir.write("bom.csv", "\xEF\xBB\xBF"));
  EXPECT_TRUE(report.bomPresent);
  EXPECT_EQ(report.sampledBytes, 3u);
  ASSERT_EQ(report.encodingCandidates.size(), 4u);
  EXPECT_EQ(report.encodingCandidates[0].encoding, "UTF-8");
  EXPECT_EQ(report.encodingCandidates[0].score, 62.0);
  EXPECT_EQ(report.encodingCandidates[0].notes, std::vector<std::string>{"检测到 UTF-8 BOM。"});
  EXPECT_EQ(report.warnings.front(), "样本为空，无法建议 CSV Profile。");
}

TEST(InspectCsvSampleTest, TruncatedSampleDropsItsPartialLastLine) {
  ScratchDir dir{"mirok-inspection"};
  std::string content = "Timestamp,Bid,Ask,Volume\n";  // 25 bytes
  for (int i = 0; i < 300; ++i) content += "2024.01.02 03:04:05.678,1.10450,1.10462,3\n";  // 42
  const std::string path = dir.write("long.csv", content);

  // 4096 bytes hold the header, 96 whole rows and part of a 97th.
  const CsvInspectionReport all = inspect(path, {4096, 5000, 2});
  EXPECT_EQ(all.inputBytes, content.size());
  EXPECT_EQ(all.sampledBytes, 4096u);
  EXPECT_TRUE(all.truncated);
  // The header and 96 rows make 97. The 39 bytes left of the next row would read as a row of three
  // columns; kept, it would raise the count to 98 and spoil the equal column counts.
  EXPECT_EQ(all.sampledRows, 97u);
  EXPECT_EQ(all.warnings,
            std::vector<std::string>{
                "报告仅基于文件开头的有界样本，完整转换前必须执行 Profile 质量预检。"});
  ASSERT_EQ(all.preview.size(), 2u);
  EXPECT_EQ(all.preview[1].sourceRow, 3u);

  // Scores are capped at 100: UTF-8 would reach 52 + 42 + 18 = 112. The row limit includes the
  // header, which leaves 49 timestamps to test.
  const CsvInspectionReport capped = inspect(path, {4096, 50, 8});
  EXPECT_EQ(capped.sampledRows, 50u);
  EXPECT_EQ(capped.selectedEncoding, "UTF-8");
  EXPECT_EQ(capped.encodingCandidates[0].score, 100.0);
  // The row part of the score is full from 20 rows on, so the comma would reach 24 + 12 + 25 + 38
  // + 5 = 104 and is capped. The others stop at 24 + 12 + 38 = 74.
  const std::vector<DelimiterCandidate> delimiters = {
      {",", 100.0, 50, 4, 50, 0, 4},
      {";", 74.0, 50, 1, 50, 0, 4},
      {"\t", 74.0, 50, 1, 50, 0, 4},
      {"|", 74.0, 50, 1, 50, 0, 4},
  };
  EXPECT_EQ(capped.delimiterCandidates, delimiters);
  EXPECT_EQ(capped.timestampFormatSuggestions,
            (std::vector<TimestampFormatSuggestion>{{"yyyy.MM.dd HH:mm:ss.SSS", 49, 49, 100.0}}));
}

// Dropping the partial last line would leave nothing here, because the 128 sampled bytes of the
// 300 hold no line end. The cut falls exactly between two fields.
TEST(InspectCsvSampleTest, TruncatedSampleWithoutLineEndIsUsedWhole) {
  ScratchDir dir{"mirok-inspection"};
  std::string content = "Timestamp,Bid,Ask,Volume";
  while (content.size() < 300) content += ",1.1";
  const CsvInspectionReport report = inspect(dir.write("one_line.csv", content), {128, 200, 8});
  EXPECT_TRUE(report.truncated);
  EXPECT_EQ(report.sampledRows, 1u);
  EXPECT_EQ(report.selectedDelimiter, ",");
  // The 24 bytes of names and 26 times ",1.1" fill the 128 bytes.
  ASSERT_EQ(report.header.size(), 30u);
  EXPECT_EQ(report.header.back(), "1.1");
}

// Three lines parse as one column each, but no delimiter is selected for that, and without one the
// report shows no rows, header or preview. The warning for an empty sample is absent, as the file
// does have text.
TEST(InspectCsvSampleTest, SingleColumnFileHasNoDelimiter) {
  ScratchDir dir{"mirok-inspection"};
  const CsvInspectionReport report = inspect(dir.write("prices.csv", "Price\n1.1\n1.2\n"));
  EXPECT_EQ(report.selectedDelimiter, std::nullopt);
  EXPECT_EQ(report.sampledRows, 0u);
  EXPECT_TRUE(report.header.empty());
  EXPECT_TRUE(report.preview.empty());
  EXPECT_EQ(report.delimiterCandidates[0].modalColumnCount, 1u);
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "未找到稳定的多列分隔符。",
                                 "未读取到表头。",
                                 "Timestamp、Bid、Ask、Volume 字段未全部识别，需要手动映射。",
                             }));
}

// Line ends are not counted as controls, so just 01 and 7F remain. The last line has two columns
// instead of four, which gives the 2/3 of consistent rows in the sum below.
TEST(InspectCsvSampleTest, ControlCharactersAreCountedAndPenalised) {
  ScratchDir dir{"mirok-inspection"};
  // 40 characters of which 2 are controls: 160 x 2 / 40 = 8 points off.
  const std::string content = "Timestamp,Bid,Ask,Volume\n1\x01,2,3,4\x7F\n1,23\n";
  // The penalty depends on the share of controls in the text, so the worked scores hold for this
  // length alone.
  ASSERT_EQ(content.size(), 40u);
  const CsvInspectionReport report = inspect(dir.write("controls.csv", content));
  const EncodingCandidate& utf8 = report.encodingCandidates[0];
  EXPECT_EQ(utf8.encoding, "UTF-8");
  EXPECT_EQ(utf8.controlCharacters, 2u);
  EXPECT_EQ(utf8.notes, std::vector<std::string>{"解码结果包含 2 个异常控制字符。"});
  // Delimiter ",": 24 + 3/20 x 12 + 25 + 2/3 x 38 + 5 = 81.13; UTF-8: 52 + 0.42 x 81.13
  // + 18 - 8 = 96.0746.
  EXPECT_EQ(report.delimiterCandidates[0].score, 81.13);
  EXPECT_EQ(utf8.score, 96.07);
}

// An ordinary open of a pipe for reading waits for a writer, and none ever comes here, so the
// refusal must not depend on one. A missing file is a different kind of error: Io, with the path
// and the system's cause.
TEST(InspectCsvSampleTest, RefusesWhatIsNotARegularFile) {
  ScratchDir dir{"mirok-inspection"};
  const fs::path fifo = dir.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {dir.path(), fifo}) {
    auto report = inspect_csv_sample(path.string(), {});
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), ConverterError::Kind::Argument);
    EXPECT_EQ(report.error().message(),
              "invalid argument: input is not a regular file: " + path.string());
  }
  const fs::path missing = dir.path() / "missing.csv";
  auto report = inspect_csv_sample(missing.string(), {});
  ASSERT_FALSE(report.ok());
  ASSERT_EQ(report.error().kind(), ConverterError::Kind::Io);
  EXPECT_EQ(report.error().get<ConverterError::Io>()->path, missing);
  EXPECT_TRUE(report.error().get<ConverterError::Io>()->source.is_not_found());
}

// ---------------------------------------------------------------------------------------
// Real-looking layouts: the proposed profile is valid and reads the file

CsvProfile proposed_profile(const CsvInspectionReport& r) {
  // Takes the first entry of each suggestion list, which is the best one. Where the report
  // suggests nothing, the field keeps its default or stays empty, and it is left to the validation
  // in the test to judge the result.
  CsvProfile p;
  p.id = "proposed";
  p.encoding = r.selectedEncoding;
  p.bom = r.bomPresent;
  p.delimiter = r.selectedDelimiter.value_or("");
  p.header = r.header;
  for (const ColumnSuggestion& s : r.columnSuggestions) {
    // A role can have several rows; without this a weaker later one would overwrite the selected
    // column.
    if (!s.selected) continue;
    switch (s.role) {
      case ColumnRole::Timestamp:
        p.mapping.timestamp = s.columnName;
        break;
      case ColumnRole::Bid:
        p.mapping.bid = s.columnName;
        break;
      case ColumnRole::Ask:
        p.mapping.ask = s.columnName;
        break;
      case ColumnRole::Volume:
        p.mapping.volume = s.columnName;
        break;
    }
  }
  if (!r.timestampFormatSuggestions.empty()) {
    p.timestampFormat = r.timestampFormatSuggestions[0].format;
  }
  // The report proposes neither a time zone nor an ordering, so both are set here. The expected
  // instants in the last test are therefore UTC times.
  p.sourceTimezone = "UTC";
  p.ordering = "ascending";
  if (!r.decimalSeparatorSuggestions.empty()) {
    p.decimalSeparator = r.decimalSeparatorSuggestions[0].separator;
  }
  return p;
}

// Prices are integers scaled by the number of digits, so 7.18825 with 5 digits is 718825.
// Timestamps are milliseconds since 1970.
struct Tick {
  std::int64_t timestamp, bid, ask;
  std::uint64_t volume;
  friend bool operator==(const Tick&, const Tick&) = default;
};

// Reads the file with the profile as a conversion would and returns its ticks.
std::vector<Tick> convert_file(const fs::path& path, const CsvProfile& profile,
                               std::uint32_t digits) {
  // The UTF-8 byte order mark is 3 bytes long. Left in, it would become part of the first header
  // name, which would then no longer equal the name in the profile.
  auto source = FileByteSource::open(path, profile.bom ? 3 : 0);
  EXPECT_TRUE(source.ok());
  // The explicit return stands in for ASSERT, which cannot be used in a function with a result.
  // The same pair of check and return follows each later step, so a failed result is never
  // unwrapped.
  if (!source.ok()) return {};
  BoundedCsvRecordReader reader = new_bounded_csv_record_reader(
      std::move(source).value(), 64 * 1024, profile.delimiter[0], 1 << 20);
  CsvRecordArena arena;
  auto header = read_bounded_csv_record(reader, arena);
  EXPECT_TRUE(header.ok() && header->has_value());
  if (!header.ok() || !header->has_value()) return {};
  // The header record is used up before the loop hands the same arena to the next read.
  auto columns = resolve_header_columns(profile, (*header)->record);
  EXPECT_TRUE(columns.ok()) << columns.error().message();
  if (!columns.ok()) return {};
  auto compiled = compile_csv_profile_for_thread(profile, *columns, digits);
  EXPECT_TRUE(compiled.ok()) << compiled.error().message();
  if (!compiled.ok()) return {};

  std::vector<Tick> ticks;
  // The header was row 1. The count goes up in the loop head, so it also advances past a rejected
  // row and keeps matching the file.
  for (std::uint64_t row = 2;; ++row) {
    auto read = read_bounded_csv_record(reader, arena);
    EXPECT_TRUE(read.ok()) << read.error().message();
    // Ends on a read error, already recorded above, or on an empty optional, which marks the end
    // of the file.
    if (!read.ok() || !read->has_value()) break;
    RecordOutcome outcome =
        convert_record(*compiled, (*read)->record, RecordPosition{row, reader.consumed(), row + 1});
    // A rejected row fails the test without ending the loop, so one run reports each bad row with
    // its number.
    if (const auto* reject = std::get_if<RejectRow>(&outcome)) {
      ADD_FAILURE() << "row " << row << " rejected: " << reject->error.message();
      continue;
    }
    const auto& t = std::get<ParsedTick>(outcome);
    ticks.push_back({t.timestamp, t.bid, t.ask, t.volume});
  }
  return ticks;
}

// Each fixture goes through inspection, profile, validation and conversion. The digits set the
// scale: 145012 is 145.012 with 3 digits, and 206315 is 2063.15 with 2. For the first file
// 1704187800125 is 2024-01-02 09:30:00.125 UTC.
TEST(InspectCsvSampleTest, ProposedProfilesReadRealLayouts) {
  const struct {
    const char* file;
    const char* encoding;
    bool bom;
    const char* delimiter;
    std::vector<std::string> header;
    const char* timestamp_format;
    const char* decimal_separator;
    std::uint32_t digits;
    std::size_t ticks;
    Tick first;
  } cases[] = {
      {"gbk_chinese_header.csv",
       "GB18030",
       false,
       ",",
       {"日期时间", "卖价", "买价", "成交量"},
       "yyyy.MM.dd HH:mm:ss.SSS",
       ".",
       5,
       5,
       {1704187800125, 718825, 718912, 12}},
      {"semicolon_decimal_comma.csv",
       "UTF-8",
       false,
       ";",
       {"Date Time", "Bid", "Ask", "Volume"},
       "yyyy-MM-dd HH:mm:ss",
       ",",
       5,
       4,
       {1709546400000, 108412, 108425, 2}},
      {"tab_delimited.tsv",
       "UTF-8",
       false,
       "\t",
       {"Timestamp", "Bid", "Ask", "Volume"},
       "yyyy/MM/dd HH:mm:ss.SSS",
       ".",
       5,
       3,
       {1714996800250, 127011, 127019, 1}},
      {"epoch_millis_crlf.csv",
       "UTF-8",
       false,
       ",",
       {"time", "bid", "ask", "volume"},
       "unixMillis",
       ".",
       3,
       3,
       {1704164645678, 145012, 145020, 5}},
      {"utf8_bom_iso.csv",
       "UTF-8",
       true,
       ",",
       {"Timestamp", "Bid", "Ask", "Volume"},
       "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
       ".",
       2,
       2,
       {1704164645678, 206315, 206345, 1}},
  };
  for (const auto& c : cases) {
    // Adds the file name to failures raised inside inspect and convert_file as well, whose own
    // messages do not name the fixture.
    SCOPED_TRACE(c.file);
    const fs::path path = kFixtures / c.file;
    const CsvInspectionReport report = inspect(path.string());
    EXPECT_EQ(report.selectedEncoding, c.encoding);
    EXPECT_EQ(report.bomPresent, c.bom);
    EXPECT_EQ(report.selectedDelimiter, c.delimiter);
    EXPECT_EQ(report.header, c.header);
    ASSERT_FALSE(report.timestampFormatSuggestions.empty());
    EXPECT_EQ(report.timestampFormatSuggestions[0].format, c.timestamp_format);
    EXPECT_EQ(report.timestampFormatSuggestions[0].score, 100.0);
    ASSERT_FALSE(report.decimalSeparatorSuggestions.empty());
    EXPECT_EQ(report.decimalSeparatorSuggestions[0].separator, c.decimal_separator);
    // No warnings means that the four roles were found and the sample was not cut, so the report
    // covers the whole file.
    EXPECT_EQ(report.warnings, std::vector<std::string>{});

    const CsvProfile profile = proposed_profile(report);
    const Status valid = validate_csv_profile(profile);
    ASSERT_TRUE(valid.ok()) << valid.error().message();
    const std::vector<Tick> ticks = convert_file(path, profile, c.digits);
    // Has to stop the test on a mismatch, since front() on an empty vector is undefined.
    ASSERT_EQ(ticks.size(), c.ticks);
    EXPECT_EQ(ticks.front(), c.first);
  }
}

}  // namespace
}  // namespace mirok::core
