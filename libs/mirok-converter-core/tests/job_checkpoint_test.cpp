/*
 * Checks how a JobCheckpoint is turned into JSON text and read back. Two builders supply the
 * records, one with every kind of writer state and one for the start of a run; their text must
 * equal stored fixtures byte for byte and read back to an equal record. Other tests parse such
 * text into a JsonValue, change it through member() or remove_member(), and look at what
 * job_checkpoint_from_json accepts or reports. A change to a written member's name, order or
 * layout therefore needs new fixtures, and often new builders and expected messages too.
 */
#include "production/job_checkpoint.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "mirok/core/checkpoint_files.h"

namespace mirok::core {
namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kWorkDir = "/out/.mirok-jobs/EURUSD-0123456789abcdef0123/";

std::string read_fixture(const std::string& name) {
  return testing_support::fixture_text("checkpoint/" + name);
}

// The arguments are passed on by position, so they must keep the member order of HstBarState.
HstBarState bar(std::int64_t time, std::int64_t open, std::int64_t high, std::int64_t low,
                std::int64_t close, std::uint64_t ticks, std::uint64_t volume,
                std::int32_t spread) {
  return HstBarState{time, open, high, low, close, ticks, volume, spread};
}

// Sets only the timeframe, the index and the paths; counters and prices keep their defaults for
// the caller to fill in. The index is not padded, so the names have the five-digit form only for 1
// to 9.
FxtSegmentState h1_segment(std::uint32_t index) {
  FxtSegmentState s;
  s.timeframe = Timeframe::H1;
  s.segment_index = index;
  s.final_path = "/out/FXT/EURUSD60_0.seg-0000" + std::to_string(index) + ".fxt";
  s.work_path = kWorkDir + "fxt-H1-seg-0000" + std::to_string(index) + ".work";
  return s;
}

// A split run after 98 valid ticks and 2 rejected rows, with every kind of writer
// state, times before 1970 and a non-ASCII path.
JobCheckpoint every_writer_checkpoint() {
  JobCheckpoint c;
  c.job_id = "EURUSD-0123456789abcdef0123";
  c.request_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  c.input_identity = InputIdentity{"/data/输出/EURUSD.csv", 5000000, 1700000000123456789, 1048576,
                                   std::string(64, 'a'),    1048576, std::string(64, 'b')};
  c.profile_sha256 = std::string(64, 'c');
  // The counts agree with the writers below: 98 valid ticks are the 60 and 38 records of the two
  // segments, and 2 rejected rows are the 2 in the reject state.
  set_conversion_state(c, ConversionState{-86400000, -86340001, -86340001, 4096, 102, 98, 2, 3});

  FxtSegmentState closed = h1_segment(1);
  // Both segments follow 728 + 56 * record_count: 728 + 56 * 60 = 4088 here, and 728 + 56 * 38 =
  // 2856 for the next one.
  closed.work_len = 4088;
  closed.record_count = 60;
  closed.bar_count = 1;
  closed.first_tick_epoch_millis = -86400000;
  closed.last_tick_epoch_millis = -86370000;
  closed.first_valid_tick_index = 1;
  closed.last_valid_tick_index = 60;
  closed.first_tick_sec = -86400;
  closed.last_tick_sec = -86370;
  closed.first_spread = 12;
  closed.current_bar_time = -86400;
  closed.open_units = 110000;
  closed.high_units = 110050;
  closed.low_units = 109950;
  closed.tick_volume = 60;
  FxtSegmentState current = h1_segment(2);
  current.work_len = 2856;
  current.record_count = 38;
  current.bar_count = 1;
  current.first_tick_epoch_millis = -86369999;
  current.last_tick_epoch_millis = -86340001;
  // Tick indexes start at 1 and run on across segments: the closed one ends at 60, this one covers
  // 61 to 98, which is 38 records.
  current.first_valid_tick_index = 61;
  current.last_valid_tick_index = 98;
  // Seconds are rounded down, not toward zero: -86369999 ms becomes -86370 and -86340001 ms
  // becomes -86341. Truncation would give -86369 and -86340, which is why times before 1970 are
  // worth having here.
  current.first_tick_sec = -86370;
  current.last_tick_sec = -86341;
  current.first_spread = 9;
  // The same bar time as in the closed segment. An H1 bar that starts at -86400 lasts until
  // -82800, so the split falls inside one bar.
  current.current_bar_time = -86400;
  current.open_units = 110010;
  current.high_units = 110020;
  current.low_units = 109990;
  current.tick_volume = 38;
  c.fxt = {FxtWriterCheckpoint{Timeframe::H1, {closed, current}}};

  // The 148 and the final 0 are the same as in fresh_checkpoint(), which has no bar: holding an
  // unfinished bar in the state changes neither.
  c.hst = {HstWriterState{Timeframe::H1, "/out/HST/EURUSD60.hst", kWorkDir + "hst-H1.work", 148,
                          bar(-86400, 110000, 110050, 109950, 110010, 90, 1800, 11), 0}};
  c.shared_m1 = SharedM1State{bar(-86280, 110012, 110015, 110008, 110010, 8, 160, 10)};
  // The 98 rows and the two times repeat the valid tick count and the first and last tick of the
  // segments.
  c.mt5_tick = Mt5TickCsvState{
      "/out/MT5/EURUSD-MT5-Ticks.csv", kWorkDir + "mt5-ticks.work", 3920, 98, -86400000, -86340001};
  c.mt5_bar = Mt5BarCsvState{"/out/MT5-M1/EURUSD-MT5-M1.csv",
                             kWorkDir + "mt5-m1.work",
                             60,
                             1,
                             -86400000,
                             -86400000,
                             bar(-86340, 110001, 110030, 109990, 110012, 40, 800, 12)};
  c.reject =
      RejectWriterState{"/out/reports/EURUSD-rejects.csv", kWorkDir + "rejects.work", 120, 2};
  return c;
}

// The first checkpoint of a fresh run asking for FXT H1, HST H1 and the MT5 tick CSV.
JobCheckpoint fresh_checkpoint() {
  const std::string work = "/out/.mirok-jobs/EURUSD-job/";
  JobCheckpoint c;
  c.job_id = "EURUSD-job";
  c.request_fingerprint = std::string(64, 'f');
  c.input_identity =
      InputIdentity{"/data/EURUSD.csv", 20, 1, 20, std::string(64, 'a'), 20, std::string(64, 'b')};
  c.profile_sha256 = std::string(64, 'c');
  // Equal to the input size in the identity above, although no valid tick has been counted. Bytes
  // consumed and ticks accepted are separate counters.
  c.next_input_byte = 20;
  c.checkpoints_written = 1;
  FxtSegmentState segment;
  segment.timeframe = Timeframe::H1;
  segment.final_path = "/out/EURUSD60_0.fxt";
  segment.work_path = work + "fxt-H1-seg-00001.work";
  c.fxt = {FxtWriterCheckpoint{Timeframe::H1, {segment}}};
  c.hst = {HstWriterState{Timeframe::H1, "/out/EURUSD60.hst", work + "hst-H1.work", 148,
                          std::nullopt, 0}};
  // Present but empty, which is not the same as unset: an unset state is written as null, and the
  // round trip has to keep the two apart. mt5_bar and reject stay unset here.
  c.shared_m1 = SharedM1State{};
  c.mt5_tick = Mt5TickCsvState{
      "/out/EURUSD-MT5-Ticks.csv", work + "mt5-ticks.work", 0, 0, std::nullopt, std::nullopt};
  return c;
}

// The ASSERT macros cannot be used in a function that returns a value, so a failed write is
// recorded as a test failure and the caller goes on with whatever text there is.
std::string body_of(const JobCheckpoint& c) {
  std::string text;
  const Status written = write_job_checkpoint_body(c, text);
  EXPECT_TRUE(written) << written.error().message();
  return text;
}

// Text that does not parse is recorded as a failure and gives a default JsonValue, so the caller
// still has a value to work on.
JsonValue value_of(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(v).value() : JsonValue();
}

// Returns a pointer into the object, so assigning through it edits the document in place. It is
// good only until members are added or removed. A missing key is recorded as a failure and yields
// a shared dummy, which gives the caller's assignment a valid target.
JsonValue* member(JsonValue& object, std::string_view key) {
  for (JsonValue::Member& m : object.as_object()) {
    if (m.key == key) return &m.value;
  }
  ADD_FAILURE() << "no member " << key;
  static JsonValue none;
  return &none;
}

// Looks at the given object only, not at nested ones. It takes out every member with that key, and
// a key that is not there changes nothing.
void remove_member(JsonValue& object, std::string_view key) {
  auto& members = object.as_object();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const JsonValue::Member& m) { return m.key == key; }),
                members.end());
}

// Pairs a fixture with the builder of the same record. The builder is called anew for each
// comparison, so no step can alter what the next one expects.
struct TextCase {
  const char* fixture;
  JobCheckpoint (*record)();
};

TEST(JobCheckpointTest, WritesTheFixtureTextAndReadsItBack) {
  const TextCase cases[] = {
      {"in-progress-every-writer.json", every_writer_checkpoint},
      {"in-progress-fresh.json", fresh_checkpoint},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string file = read_fixture(c.fixture);
    const std::string body = body_of(c.record());
    // The checkpoint file adds the one line feed after the body.
    EXPECT_EQ(body + "\n", file);

    // The fixture is read with its final line feed, so the reader must accept white space after
    // the body. Writing the result once more shows that nothing was lost on the way.
    auto read = read_job_checkpoint_body(file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.record());
    EXPECT_EQ(body_of(*read), body);
  }
}

// Empty lists and unset writers keep their members, as [] and null, instead of being left out. The
// search text stops before the value of contentSha256, which depends on the content.
TEST(JobCheckpointTest, EmptyListsAndMissingWritersAreWrittenInline) {
  JobCheckpoint c = fresh_checkpoint();
  c.fxt.clear();
  c.hst.clear();
  c.shared_m1.reset();
  c.mt5_tick.reset();
  const std::string body = body_of(c);
  EXPECT_NE(body.find("  \"checkpointsWritten\": 1,\n"
                      "  \"fxt\": [],\n"
                      "  \"hst\": [],\n"
                      "  \"sharedM1\": null,\n"
                      "  \"mt5Tick\": null,\n"
                      "  \"mt5Bar\": null,\n"
                      "  \"reject\": null,\n"
                      "  \"contentSha256\": \""),
            std::string::npos)
      << body;
  // The body itself has no line feed at its end.
  EXPECT_EQ(body.back(), '}');
}

TEST(JobCheckpointTest, OrderExtraMembersAndAbsentOptionalsDoNotMatter) {
  const JobCheckpoint expected = every_writer_checkpoint();
  JsonValue v = value_of(body_of(expected));
  // Reversing puts contentSha256 first, so the reader must go by name and cannot count on the
  // digest coming last.
  std::reverse(v.as_object().begin(), v.as_object().end());
  v.add("writtenBy", value_of(R"({"host":"build-7","tags":[1,[2,{"x":null}]]})"));
  auto reordered = job_checkpoint_from_json(v);
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, expected);

  // Missing optional members read as absent, as null does.
  for (const char* key : {"reject", "mt5Bar", "mt5Tick", "sharedM1", "previousTimestamp",
                          "firstTickEpochMillis", "lastTickEpochMillis"}) {
    // The removals add up in the same document, which also keeps its reversed order and the extra
    // member. The contentSha256 of the full record is still there too, and the read succeeds:
    // job_checkpoint_from_json does not compare the digest with the members.
    remove_member(v, key);
  }
  auto sparse = job_checkpoint_from_json(v);
  ASSERT_TRUE(sparse) << sparse.error().message();
  JobCheckpoint without = expected;
  without.reject.reset();
  without.mt5_bar.reset();
  without.mt5_tick.reset();
  without.shared_m1.reset();
  without.previous_timestamp.reset();
  without.first_tick_epoch_millis.reset();
  without.last_tick_epoch_millis.reset();
  EXPECT_EQ(*sparse, without);
}

// An array has no names, so each value's place gives its meaning and none can be left out. Copying
// the members in written order produces the order that the reader expects.
TEST(JobCheckpointTest, ArrayFormNeedsEveryElement) {
  const JobCheckpoint expected = fresh_checkpoint();
  const JsonValue object = value_of(body_of(expected));
  JsonValue array = JsonValue::array();
  for (const JsonValue::Member& m : object.as_object()) {
    // The digest belongs to the object form only.
    if (m.key != kCheckpointDigestKey) array.push(m.value);
  }
  auto read = job_checkpoint_from_json(array);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, expected);

  array.as_array().pop_back();  // `reject`, though optional, must be there as null
  auto short_read = job_checkpoint_from_json(array);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().description,
            "invalid length 21, expected struct JobCheckpoint with 22 elements");
}

TEST(JobCheckpointTest, RefusesWrongKindsNamesAndShapes) {
  // Some of the changes capture the segment helper, which a plain function pointer could not hold;
  // hence std::function.
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> change;
    const char* expected;
  };
  // Reaches fxt[0].segments[0]. The return type is spelled out because a lambda would otherwise
  // return a copy, and the cases would edit that copy instead of the document.
  const auto segment = [](JsonValue& v) -> JsonValue& {
    return member(member(v, "fxt")->as_array()[0], "segments")->as_array()[0];
  };
  // Number limits are tried one step too far: 2147483648 is 2^31, 4294967296 is 2^32, and -1 is
  // just below the unsigned range. 728.0 is refused for its kind, although its value is whole.
  const Case cases[] = {
      {"validTicks twice", [](JsonValue& v) { v.add("validTicks", 5); },
       "duplicate field `validTicks`"},
      {"first missing member in member order",
       [](JsonValue& v) {
         // hst is removed first, yet the error names jobId: missing members are reported in the
         // order of the record.
         remove_member(v, "hst");
         remove_member(v, "jobId");
       },
       "missing field `jobId`"},
      {"status with a capital letter", [](JsonValue& v) { *member(v, "status") = "Finalizing"; },
       "unknown variant `Finalizing`, expected `in_progress` or `finalizing`"},
      {"status as a number", [](JsonValue& v) { *member(v, "status") = 1; },
       "invalid type: integer `1`, expected variant identifier"},
      {"timeframe in lower case",
       [](JsonValue& v) { *member(member(v, "hst")->as_array()[0], "timeframe") = "h1"; },
       "unknown variant `h1`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, "
       "`MN1`"},
      {"negative workLen", [&](JsonValue& v) { *member(segment(v), "workLen") = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"workLen with a fraction", [&](JsonValue& v) { *member(segment(v), "workLen") = 728.0; },
       "invalid type: floating point `728.0`, expected u64"},
      {"tickVolume beyond i32",
       [&](JsonValue& v) { *member(segment(v), "tickVolume") = std::int64_t{2147483648}; },
       "invalid value: integer `2147483648`, expected i32"},
      {"segmentIndex beyond u32",
       [&](JsonValue& v) { *member(segment(v), "segmentIndex") = std::uint64_t{4294967296}; },
       "invalid value: integer `4294967296`, expected u32"},
      {"segment as 18 values",
       [&](JsonValue& v) {
         // A nested record can be an array as well, under the same rule as the checkpoint itself:
         // 19 values are copied and one is dropped, so the length is reported as 18.
         JsonValue values = JsonValue::array();
         for (const auto& m : segment(v).as_object()) values.push(m.value);
         values.as_array().pop_back();
         segment(v) = values;
       },
       "invalid length 18, expected struct FxtSegmentState with 19 elements"},
      {"fxt null", [](JsonValue& v) { *member(v, "fxt") = nullptr; },
       "invalid type: null, expected a sequence"},
      {"identity as text", [](JsonValue& v) { *member(v, "inputIdentity") = "x"; },
       "invalid type: string \"x\", expected struct InputIdentity"},
      {"reject as a number", [](JsonValue& v) { *member(v, "reject") = 5; },
       "invalid type: integer `5`, expected struct RejectWriterState"},
      {"jobId as a number", [](JsonValue& v) { *member(v, "jobId") = 7; },
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so that every error comes from one change alone.
    JsonValue v = value_of(read_fixture("in-progress-every-writer.json"));
    c.change(v);
    auto read = job_checkpoint_from_json(v);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().description, c.expected);
  }
}

TEST(JobCheckpointTest, ReadErrorsNameTheirPlaceInTheText) {
  std::string text = read_fixture("in-progress-fresh.json");
  // Holds the indent, the comma and the line feed, so a second copy leaves the text valid JSON and
  // the repeated key is its only fault.
  const std::string line = "  \"validTicks\": 0,\n";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + line.size(), line);  // a second validTicks on line 21
  auto read = read_job_checkpoint_body(text);
  ASSERT_FALSE(read);
  // Column 14 is the closing quote of the key: 2 spaces and 12 characters for the quoted name. The
  // duplicate is thus reported at the key, before its value is read.
  EXPECT_EQ(read.error().message(), "duplicate field `validTicks` at line 21 column 14");
}

// The bytes are invalid in different ways: 0xFF and 0xFE never occur in UTF-8, 0xC3 needs a
// continuation byte and gets '(', and 0x80 is a continuation byte with nothing before it.
TEST(JobCheckpointTest, PathThatIsNotUtf8IsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(JobCheckpoint&)> change;
  };
  const Case cases[] = {
      {"FXT work path", [](auto& c) { c.fxt[0].segments[1].work_path = "/w/\xFF.work"; }},
      {"HST final path", [](auto& c) { c.hst[0].final_path = "/o/\xC3(.hst"; }},
      {"MT5 M1 work path", [](auto& c) { c.mt5_bar->work_path = "/w/\x80"; }},
      {"reject final path", [](auto& c) { c.reject->final_path = "/o/\xFE.csv"; }},
      {"input identity", [](auto& c) { c.input_identity.canonicalPath = "/in/\xFF.csv"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reach into a second FXT segment, mt5_bar and reject, which fresh_checkpoint() does
    // not have.
    JobCheckpoint checkpoint = every_writer_checkpoint();
    c.change(checkpoint);
    std::string sink;
    const Status written = write_job_checkpoint_body(checkpoint, sink);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "JSON error: path contains invalid UTF-8 characters");
    // Members ahead of the bad path could have been written, but a failed write must leave no
    // partial text behind.
    EXPECT_TRUE(sink.empty());
  }
}

// Swapping two fields in both directions would survive the round trip unnoticed. The two checks by
// name catch that for the fourth and the eighth value.
TEST(JobCheckpointTest, ConversionStateRoundTrips) {
  const ConversionState state{1, 2, 2, 300, 40, 5, 6, 7};
  JobCheckpoint c;
  set_conversion_state(c, state);
  EXPECT_EQ(conversion_state_of(c), state);
  EXPECT_EQ(c.next_input_byte, 300u);
  EXPECT_EQ(c.checkpoints_written, 7u);
}

}  // namespace
}  // namespace mirok::core
