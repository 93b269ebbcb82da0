/*
 * Follows a CSV profile from its header to converted rows. Header names are resolved to column
 * indexes, profile and indexes are compiled into one state per thread, and convert_record turns
 * each record into either a ParsedTick or a RejectRow. Both outcomes refer to the bytes of the
 * record they came from, so the tests keep the arena alive for as long as they look at an outcome.
 * The compiled state also caches the last date parsed, which makes the order of calls on one
 * profile matter.
 */
#include "compiled_profile/compiled_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace mirok::core {
namespace {

// The zone is two hours ahead of UTC, so the text 03:04:05.678 stands for 01:04:05.678 UTC in the
// expected timestamps.
CsvProfile plus_two_profile() { return testing_support::tick_profile("UTC+02:00"); }

// For profiles that are expected to compile: a failure is recorded, but the value is taken all the
// same. The indexes 0 to 3 fit the column order Time, Bid, Ask, Volume.
CompiledProfile compile(const CsvProfile& profile, std::uint32_t digits = 5) {
  auto compiled = compile_csv_profile_for_thread(profile, ColumnIndexes{0, 1, 2, 3}, digits);
  EXPECT_TRUE(compiled.ok()) << compiled.error().message();
  return std::move(compiled).value();
}

// The reference points into the outcome, so a temporary outcome may be used only within the same
// full expression. A reject records a failure and gives a default tick with static lifetime, which
// lets the caller's remaining checks run without a dangling reference.
const ParsedTick& expect_tick(const RecordOutcome& outcome) {
  if (const auto* reject = std::get_if<RejectRow>(&outcome)) {
    ADD_FAILURE() << "rejected: " << reject->error.message();
  }
  static const ParsedTick none{};
  const auto* tick = std::get_if<ParsedTick>(&outcome);
  return tick ? *tick : none;
}

TEST(ResolveHeaderColumnsTest, FindsMappedColumnsWhereverTheyStand) {
  CsvProfile p = plus_two_profile();
  p.header = {"Volume", "Comment", "Time", "Ask", "Bid"};
  CsvRecordArena arena;
  auto columns =
      resolve_header_columns(p, arena.append_fields({"Volume", "Comment", "Time", "Ask", "Bid"}));
  ASSERT_TRUE(columns.ok()) << columns.error().message();
  // The indexes stand in the order time, bid, ask, volume, whatever the file's order: Time is the
  // third field, so it gets 2, then Bid 4, Ask 3 and Volume 0. Comment is not mapped and gets no
  // index.
  EXPECT_EQ(*columns, (ColumnIndexes{2, 4, 3, 0}));
}

TEST(ResolveHeaderColumnsTest, HeaderMismatchListsBothHeaders) {
  CsvRecordArena arena;
  // Names must match exactly: a lower-case letter, a trailing space or a missing column is enough
  // to fail. Quotes, backslashes and tabs are escaped in the message. A header that is not UTF-8
  // fails earlier, with the decoding error in place of the two lists.
  const struct {
    CsvByteRecord header;
    const char* message;
  } cases[] = {
      {arena.append_fields({"time", "Bid", "Ask", "Volume"}),
       R"(invalid profile: CSV header mismatch: expected ["Time", "Bid", "Ask", "Volume"], got ["time", "Bid", "Ask", "Volume"])"},
      {arena.append_fields({"Time", "Bid", "Ask", "Volume "}),
       R"(invalid profile: CSV header mismatch: expected ["Time", "Bid", "Ask", "Volume"], got ["Time", "Bid", "Ask", "Volume "])"},
      {arena.append_fields({"Time", "Bid", "Ask"}),
       R"(invalid profile: CSV header mismatch: expected ["Time", "Bid", "Ask", "Volume"], got ["Time", "Bid", "Ask"])"},
      {arena.append_fields({"Time", "B\"id\\", "Ask", "Vol\tume"}),
       R"(invalid profile: CSV header mismatch: expected ["Time", "Bid", "Ask", "Volume"], got ["Time", "B\"id\\", "Ask", "Vol\tume"])"},
      {arena.append_fields({"Time", "Bid", "\xFF", "Volume"}),
       "invalid profile: invalid UTF-8 input: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = resolve_header_columns(plus_two_profile(), c.header);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ConverterError::Kind::Profile);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ResolveHeaderColumnsTest, UnvalidatedMappingIsNotFound) {
  CsvProfile p = plus_two_profile();
  // The header list still matches the file, so the comparison passes and the failure comes from
  // the lookup of the mapped name.
  p.mapping.volume = "Vol";
  CsvRecordArena arena;
  auto r = resolve_header_columns(p, arena.append_fields({"Time", "Bid", "Ask", "Volume"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid profile: mapped column not found: Vol");
}

TEST(CompileCsvProfileTest, CompilesOnePerThread) {
  CsvProfile p = plus_two_profile();
  p.delimiter = ";";
  p.decimalSeparator = ",";
  p.encoding = " gb2312";
  // The last two arguments are the price digits and the number of threads.
  auto all = compile_csv_profile(p, ColumnIndexes{3, 2, 1, 0}, 3, 4);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  for (const auto& c : *all) {
    // The label was given in lower case with a leading space, and gb2312 resolves to the GBK
    // encoding.
    EXPECT_EQ(c.encoding, Encoding::gbk());
    EXPECT_EQ(c.columns, (ColumnIndexes{3, 2, 1, 0}));
    EXPECT_EQ(c.expected_columns, 4u);
    // Three digits give a scale of 10^3, so a price of 1.234 would be held as 1234.
    EXPECT_EQ(c.price_scale, 1000);
    EXPECT_EQ(c.digits, 3u);
    EXPECT_EQ(c.decimal_separator, ',');
    EXPECT_EQ(c.timestamp_format.offset_seconds, 7200);
    // Each thread starts with an empty date cache of its own, since converting records changes it.
    EXPECT_FALSE(c.timestamp_format.has_cached_date);
  }
}

TEST(CompileCsvProfileTest, FirstErrorStopsEveryThread) {
  // Nineteen digits would need a scale of 10^19, more than a signed 64-bit integer can hold (about
  // 9.22 x 10^18). The call returns one error for all four threads, not a partly filled list.
  auto digits = compile_csv_profile(plus_two_profile(), ColumnIndexes{0, 1, 2, 3}, 19, 4);
  ASSERT_FALSE(digits.ok());
  EXPECT_EQ(digits.error().message(), "invalid argument: digits too large: 19");

  CsvProfile zone = plus_two_profile();
  // The zone is still UTC+02:00. Epoch milliseconds already name an absolute instant, so a zone
  // offset on top is refused.
  zone.timestampFormat = "unixMillis";
  auto z = compile_csv_profile(zone, ColumnIndexes{0, 1, 2, 3}, 5, 2);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message(),
            "invalid profile: unixMillis is an absolute epoch format and requires sourceTimezone "
            "UTC");

  CsvProfile separator = plus_two_profile();
  // With an empty separator there is no character to compile, which counts as a profile error.
  separator.decimalSeparator.clear();
  auto s = compile_csv_profile(separator, ColumnIndexes{0, 1, 2, 3}, 5, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ConverterError::Kind::Profile);
}

TEST(ConvertRecordTest, ValidRecordBecomesTickCarryingItsRecord) {
  CompiledProfile c = compile(plus_two_profile());
  CsvRecordArena arena;
  // Surrounding blanks are dropped from numbers. 1.1000200 has seven decimals, but those past the
  // fifth are zeros, so it is accepted as 1.10002 x 100000 = 110002. In the same way 7.000 is the
  // whole volume 7.
  const CsvByteRecord record =
      arena.append_fields({"2024.01.02 03:04:05.678", " 1.10000", "1.1000200\t", "7.000"});
  // The position holds the source row, the next input byte and the next row, and is carried into
  // the outcome unchanged.
  const RecordOutcome outcome = convert_record(c, record, RecordPosition{41, 9000, 42});
  const ParsedTick& tick = expect_tick(outcome);
  EXPECT_EQ(tick.timestamp, 1704157445678);  // 03:04:05.678 at UTC+02:00
  EXPECT_EQ(tick.bid, 110000);
  EXPECT_EQ(tick.ask, 110002);
  EXPECT_EQ(tick.volume, 7u);
  EXPECT_EQ(tick.source_row, 41u);
  EXPECT_EQ(tick.next_input_byte, 9000u);
  EXPECT_EQ(tick.next_row, 42u);
  // The same bytes, not a copy of them.
  EXPECT_EQ(tick.record.bytes().data(), record.bytes().data());
  EXPECT_EQ(tick.record.field_count(), 4u);
}

TEST(ConvertRecordTest, MappedColumnsAreReadByPosition) {
  CsvProfile p = plus_two_profile();
  p.timestampFormat = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
  p.sourceTimezone = "UTC";
  p.delimiter = ";";
  p.decimalSeparator = ",";
  p.header = {"Ask", "Volume", "Bid", "Comment", "Time"};
  // Time is read from field 4, Bid from 2, Ask from 0 and Volume from 1; Comment at 3 is skipped.
  // With two digits, 5,5 and 5,50 both become 550, and a separator with nothing after it, as in
  // 12, with its comma, is still a whole volume.
  auto compiled = compile_csv_profile_for_thread(p, ColumnIndexes{4, 2, 0, 1}, 2);
  ASSERT_TRUE(compiled.ok());
  CsvRecordArena arena;
  const RecordOutcome outcome = convert_record(
      *compiled, arena.append_fields({"5,5", "12,", "5,50", "ignored", "2024-03-01T09:30:00.250Z"}),
      RecordPosition{2, 100, 3});
  const ParsedTick& tick = expect_tick(outcome);
  EXPECT_EQ(tick.timestamp, 1709285400250);
  EXPECT_EQ(tick.bid, 550);
  EXPECT_EQ(tick.ask, 550);  // equal prices are a zero spread, not a reject
  EXPECT_EQ(tick.volume, 12u);
}

// One bad record and the error it must give. The fields and the code are views, so they have to
// point at text that outlives the table, such as string literals.
struct RejectCase {
  std::vector<std::string_view> fields;
  ConverterError::Kind kind;
  std::string_view code;  // Data errors only
  std::string message;    // the Data error's message field, or the full message
};

TEST(ConvertRecordTest, MalformedRecordsAreRejectedWithTheirCodes) {
  const std::string_view ts = "2024.01.02 03:04:05.678";
  // Most rows spoil a single field so that the code can come from that field alone. The row with
  // both a bad time and a bad volume byte shows the order: the encoding error wins. 1.123456 fails
  // because its sixth decimal is not zero. 100000000000000 x 100000 is 10^19, past the signed
  // 64-bit range, which is an Overflow error and not a Data error.
  const RejectCase cases[] = {
      {{ts, "1.1", "1.2", "1", "extra"},
       ConverterError::Kind::Data,
       "column_count",
       "expected 4 columns, got 5"},
      {{""}, ConverterError::Kind::Data, "column_count", "expected 4 columns, got 1"},
      // Every mapped field is decoded before anything is parsed.
      {{"not a time", "1.1", "1.2", "\xC3\x28"},
       ConverterError::Kind::Data,
       "encoding",
       "volume: invalid UTF-8 input: invalid utf-8 sequence of 1 bytes from index 0"},
      {{ts, "1.1", "1.2", "1\xE2\x82"},
       ConverterError::Kind::Data,
       "encoding",
       "volume: invalid UTF-8 input: incomplete utf-8 byte sequence from index 1"},
      {{"2024.01.02 03:04:05.678 ", "1.1", "1.2", "1"},
       ConverterError::Kind::Data,
       "bad_timestamp",
       "expected configured format, got \"2024.01.02 03:04:05.678 \""},
      {{"2024.02.30 03:04:05.678", "1.1", "1.2", "1"},
       ConverterError::Kind::Data,
       "bad_timestamp",
       "date/time out of range: 2024.02.30 03:04:05.678"},
      {{ts, "0", "1.2", "1"}, ConverterError::Kind::Data, "range", "bid must be > 0"},
      {{ts, "1.123456", "1.2", "1"},
       ConverterError::Kind::Data,
       "price_precision",
       "bid has non-zero digits beyond the configured 5 decimal places"},
      {{ts, "1.1", "1,2", "1"},
       ConverterError::Kind::Data,
       "bad_number",
       "ask is not a plain decimal: \"1,2\""},
      {{ts, "1.1", "", "1"},
       ConverterError::Kind::Data,
       "bad_number",
       "ask is not a positive decimal: \"\""},
      {{ts, "1.1", "1.2", "7.5"},
       ConverterError::Kind::Data,
       "volume_fractional",
       "volume contains a non-zero fractional part that cannot be represented by integer "
       "MT4/MT5 volume fields: \"7.5\""},
      {{ts, "1.1", "1.2", "-1"},
       ConverterError::Kind::Data,
       "bad_number",
       "volume is invalid: \"-1\""},
      {{ts, "1.10000", "1.09999", "1"},
       ConverterError::Kind::Data,
       "ask_less_than_bid",
       "ask 109999 < bid 110000"},
      {{ts, "100000000000000", "100000000000000", "1"},
       ConverterError::Kind::Overflow,
       "",
       "numeric overflow: bid 100000000000000"},
  };
  CompiledProfile c = compile(plus_two_profile());
  CsvRecordArena arena;
  for (const auto& tc : cases) {
    const CsvByteRecord record = arena.append_fields(tc.fields);
    const RecordOutcome outcome = convert_record(c, record, RecordPosition{17, 555, 18});
    const auto* reject = std::get_if<RejectRow>(&outcome);
    ASSERT_NE(reject, nullptr) << tc.message;
    EXPECT_EQ(reject->error.kind(), tc.kind) << tc.message;
    // Data errors carry the row and a code of their own. An Overflow error has neither here, so
    // its full message is compared.
    if (const auto* data = reject->error.get<ConverterError::Data>()) {
      EXPECT_EQ(data->row, 17u);
      EXPECT_EQ(data->code, tc.code);
      EXPECT_EQ(data->message, tc.message);
    } else {
      EXPECT_EQ(reject->error.message(), tc.message);
    }
    // The position is kept on the reject itself too, so it is there even when the error holds no
    // row.
    EXPECT_EQ(reject->source_row, 17u);
    EXPECT_EQ(reject->next_input_byte, 555u);
    EXPECT_EQ(reject->next_row, 18u);
    EXPECT_EQ(reject->record.bytes().data(), record.bytes().data());
  }
}

TEST(ConvertRecordTest, MissingMappedColumnIsGuarded) {
  CompiledProfile c = compile(plus_two_profile());
  // The record has the four columns expected, so the column count check passes and only the lookup
  // of field 7 can catch this.
  c.columns.volume = 7;  // only an unvalidated set-up can get here
  CsvRecordArena arena;
  const RecordOutcome outcome = convert_record(
      c, arena.append_fields({"2024.01.02 03:04:05.678", "1.1", "1.2", "1"}), RecordPosition{});
  const auto* reject = std::get_if<RejectRow>(&outcome);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->error.message(), "row 0: column_count: missing volume column at index 7");
}

// The string literals in this test are split after the byte escapes because a hex escape takes in
// every hex digit that follows: \xA0 directly before 1.1 would be read as \xA01.
TEST(ConvertRecordTest, NumbersAcceptUnicodeWhiteSpaceButTimestampsDoNot) {
  CompiledProfile c = compile(plus_two_profile());
  CsvRecordArena arena;
  // No-break space and ideographic space around the prices and the volume.
  const RecordOutcome ok = convert_record(c,
                                          arena.append_fields({"2024.01.02 03:04:05.678",
                                                               "\xC2\xA0"
                                                               "1.1\xE3\x80\x80",
                                                               "\xE3\x80\x80"
                                                               "1.2",
                                                               " 3 \xC2\xA0"}),
                                          RecordPosition{});
  const ParsedTick& tick = expect_tick(ok);
  EXPECT_EQ(tick.bid, 110000);
  EXPECT_EQ(tick.ask, 120000);
  EXPECT_EQ(tick.volume, 3u);

  // The same no-break space that is accepted around a price makes the timestamp fail, as its text
  // must fit the format exactly.
  const RecordOutcome bad = convert_record(c,
                                           arena.append_fields({"\xC2\xA0"
                                                                "2024.01.02 03:04:05.678",
                                                                "1.1", "1.2", "1"}),
                                           RecordPosition{});
  const auto* reject = std::get_if<RejectRow>(&bad);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->error.get<ConverterError::Data>()->code, "bad_timestamp");
}

TEST(ConvertRecordTest, NonUtf8EncodingsDecodeMappedFields) {
  CsvProfile p = plus_two_profile();
  p.encoding = "GBK";
  // The fifth header name raises the expected column count to five, while the indexes 0 to 3 leave
  // the new column unmapped.
  p.header.push_back("Comment");
  CompiledProfile c = compile(p);
  CsvRecordArena arena;
  // A GBK comment makes the record non-ASCII; the mapped fields still decode and parse.
  const RecordOutcome ok = convert_record(
      c, arena.append_fields({"2024.01.02 03:04:05.678", "1.1", "1.2", "1", "\xC4\xE3\xBA\xC3"}),
      RecordPosition{});
  EXPECT_EQ(expect_tick(ok).bid, 110000);

  // A GBK lead byte with nothing after it cannot be decoded.
  const RecordOutcome bad =
      convert_record(c, arena.append_fields({"2024.01.02 03:04:05.678", "1.1\x81", "1.2", "1", ""}),
                     RecordPosition{5, 0, 6});
  const auto* reject = std::get_if<RejectRow>(&bad);
  ASSERT_NE(reject, nullptr);
  // The lead byte ends the bid field, and fields are decoded one at a time, so the separate ask
  // field cannot complete it. The message names the field but, unlike the UTF-8 ones, no byte
  // index.
  EXPECT_EQ(reject->error.message(), "row 5: encoding: bid: input cannot be decoded as GBK");
}

TEST(ConvertRecordTest, NonAsciiByteIsDecodedWhateverTheRecordLength) {
  CompiledProfile c = compile(plus_two_profile());
  CsvRecordArena arena;
  // Record lengths from 3 to 70 bytes, the bad byte last or first.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // Leading zeros lengthen the bid from 3 to 42 bytes without changing its value, so the bad
    // byte stays the reason for the reject.
    const std::string bid = std::string(pad, '0') + "1.1";
    // Fills the volume field of the second record with 0 to 23 digits. When it is empty the volume
    // is bad as well, yet the encoding error is still the one reported.
    const std::string short_ts(pad % 24, '1');
    for (const auto& fields :
         {std::vector<std::string_view>{"2024.01.02 03:04:05.678", bid, "1.2", "\xFF"},
          std::vector<std::string_view>{"\xFF", bid, "1", short_ts}}) {
      const RecordOutcome outcome = convert_record(c, arena.append_fields(fields), {});
      const auto* reject = std::get_if<RejectRow>(&outcome);
      ASSERT_NE(reject, nullptr) << pad;
      EXPECT_EQ(reject->error.get<ConverterError::Data>()->code, "encoding") << pad;
    }
  }
}

TEST(ConvertRecordTest, FailedTimeKeepsTheCachedDate) {
  CompiledProfile c = compile(plus_two_profile());
  CsvRecordArena arena;
  // The profile is captured by reference, so every call works on the same date cache.
  auto convert = [&](std::string_view ts) {
    return convert_record(c, arena.append_fields({ts, "1.1", "1.2", "1"}), RecordPosition{});
  };
  EXPECT_EQ(expect_tick(convert("2024.01.02 03:04:05.678")).timestamp, 1704157445678);
  ASSERT_TRUE(c.timestamp_format.has_cached_date);
  const std::int64_t day = c.timestamp_format.cached_day;

  // Both rows repeat the cached date and fail only in the time part: hour 24 is out of range, and
  // x is no digit. Neither may disturb the cache.
  EXPECT_TRUE(std::holds_alternative<RejectRow>(convert("2024.01.02 24:00:00.000")));
  EXPECT_TRUE(std::holds_alternative<RejectRow>(convert("2024.01.02 03:04:x5.678")));
  EXPECT_EQ(c.timestamp_format.cached_day, day);

  EXPECT_EQ(expect_tick(convert("2024.01.02 03:04:05.678")).timestamp, 1704157445678);
  EXPECT_EQ(expect_tick(convert("2024.01.03 00:00:00.000")).timestamp, 1704232800000);
  // The cached day follows the date as written, not the UTC date: 2024.01.03 00:00 at UTC+02:00 is
  // still 22:00 on 2 January in UTC, yet the day goes up by one.
  EXPECT_EQ(c.timestamp_format.cached_day, day + 1);
}

}  // namespace
}  // namespace mirok::core
