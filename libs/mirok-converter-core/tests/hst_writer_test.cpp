/*
 * Drives the HST bar writers with known ticks and bars and compares the resulting files byte by
 * byte, field by field, or against a second run. Ticks go into a shared one-minute builder; a
 * minute that closes is fanned out to one writer per timeframe, which keeps its own bar pending
 * and appends a record when the next period begins or at finish. The first group of tests calls
 * the writers directly for layout, calendar boundaries and refusals. The last one runs builder,
 * HST writers and the MT5 CSV together, stops after each tick, and resumes from saved JSON.
 */
#include "production_writers/hst_writer.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiled_profile/compiled_profile.h"
#include "production_writers/bar_fan_out.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Two lowercase digits per byte, so a file can be compared with a readable literal. Iterating as
// unsigned char matters: a byte such as 0x9a held in a signed char would shift to a negative index
// instead of 9.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Little-endian field of a record, read independently of the writer.
template <class T>
T field(const std::string& bytes, std::size_t offset) {
  // The bytes are assembled by value, lowest first, so the result doesn't depend on the byte order
  // of the host.
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  T value;
  // memcpy carries the bit pattern into T, which is what a double needs; a cast would convert the
  // number instead. T must be 4 or 8 bytes wide, since other sizes would end up in the 4-byte
  // branch.
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&value, &bits, 8);
  } else {
    const auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &narrow, 4);
  }
  return value;
}

// Decoded form of one record, filled field by field. It can't be overlaid on file bytes: the
// stored record is packed into 60 bytes (8 + 4*8 + 8 + 4 + 8), while a compiler normally pads
// after the 4-byte spread.
struct Record {
  std::int64_t time;
  double open, high, low, close;
  std::int64_t tick_volume;
  std::int32_t spread;
  std::int64_t real_volume;
};

Record record_at(const std::string& file, std::size_t index) {
  // Records follow a 148-byte header, so record 0 starts at 148 and record 1 at 208. There is no
  // bounds check; the caller must know that the file holds the record.
  const std::size_t o = 148 + 60 * index;
  return Record{field<std::int64_t>(file, o),      field<double>(file, o + 8),
                field<double>(file, o + 16),       field<double>(file, o + 24),
                field<double>(file, o + 32),       field<std::int64_t>(file, o + 40),
                field<std::int32_t>(file, o + 48), field<std::int64_t>(file, o + 52)};
}

// Prices are integers in units of the last digit: with 5 digits, 110000 stands for 1.10000. Time
// is in milliseconds, unlike the bar states, which count seconds.
ParsedTick tick(std::int64_t millis, std::int64_t bid, std::int64_t ask, std::uint64_t volume) {
  ParsedTick t;
  t.timestamp = millis;
  t.bid = bid;
  t.ask = ask;
  t.volume = volume;
  t.source_row = 1;
  return t;
}

class HstWriterTest : public ::testing::Test {
 protected:
  // The run name selects a separate pair of directories, so several writers for the same symbol
  // and timeframe can coexist in one test without sharing files.
  HstWriterSettings settings(const std::string& run = "run", std::uint32_t digits = 5) const {
    return HstWriterSettings{"EURUSD", digits, root_ / run / "hst", root_ / run / "work"};
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed creation is
  // therefore reported, but doesn't stop the function before value() is called.
  HstWriter create(Timeframe tf, const HstWriterSettings& s) {
    auto writer = create_hst_writer(s, tf);
    EXPECT_TRUE(writer) << writer.error().message();
    return std::move(writer).value();
  }

  testing_support::ScratchDir root_{"mirok-hst"};
};

TEST_F(HstWriterTest, OneMinuteRunWritesHeaderAndOneRecordAtFinish) {
  // The three ticks share the minute 10:30, so no push hands back a finished bar and the minute
  // stays in builder.current.
  SharedM1Builder builder;
  const ParsedTick ticks[] = {
      tick(1704191415250, 110000, 110012, 3),  // 2024-01-02 10:30:15.250
      tick(1704191440000, 110020, 110030, 5),
      tick(1704191459999, 109990, 110005, 0),
  };
  for (const auto& t : ticks) {
    auto done = push_shared_m1_tick(builder, t);
    ASSERT_TRUE(done);
    ASSERT_FALSE(done.value());
  }
  std::vector<HstWriter> writers;
  for (Timeframe tf : ALL_TIMEFRAMES) writers.push_back(create(tf, settings()));
  // No later tick arrives to close the minute, so the open bar is passed on by hand. The null
  // pointer leaves the MT5 CSV out of the fan-out.
  ASSERT_TRUE(fan_out_m1_bar(writers, nullptr, *builder.current));
  for (auto& w : writers) EXPECT_EQ(w.state.record_count, 0u);  // pending until finish

  std::vector<FinishedOutput> outputs;
  for (auto& w : writers) {
    auto out = finish_hst_writer(std::move(w));
    ASSERT_TRUE(out) << out.error().message();
    // 148 header bytes plus one 60-byte record.
    EXPECT_EQ(out->bytes, 208u);
    EXPECT_EQ(fs::file_size(out->work_path), 208u);
    outputs.push_back(std::move(out).value());
  }
  // Outputs keep the order of ALL_TIMEFRAMES, in which index 4 is H1 and index 8, used below, is
  // MN1. Reordering that list would break both lookups.
  const FinishedOutput& h1 = outputs[4];
  EXPECT_EQ(h1.final_path, root_ / "run" / "hst" / "EURUSD60.hst");
  EXPECT_EQ(h1.work_path, root_ / "run" / "work" / "hst-H1.work");
  // Finishing leaves the data at the work path; nothing has been put at the final path yet.
  EXPECT_FALSE(fs::exists(h1.final_path));
  ASSERT_NE(h1.state_as<HstWriterState>(), nullptr);
  EXPECT_EQ(h1.state_as<HstWriterState>()->record_count, 1u);
  // The prices are bids: open 110000, high 110020, low and close 109990. Spread comes from the
  // last tick, 110005 - 109990 = 15, and volume is 3 + 5 + 0 = 8. The time is the start of the
  // hour, not of the minute 10:30.
  EXPECT_EQ(hex(read_file(h1.work_path)),
            // header: 401, copyright, symbol, minutes 60, digits 5, timesign 0, lastSync 0
            "910100004d69726f6b204461746120436f6e76657274657200000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000455552555344000000000000"
            "3c000000050000000000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000"
            // record: 10:00, 1.1, 1.1002, 1.0999, 1.0999, 3 ticks, spread 15, volume 8
            "a0de9365000000009a9999999999f13f7cf2b0506b9af13f29ed0dbe3099f13f29ed0dbe3099f13f"
            "03000000000000000f0000000800000000000000");
  EXPECT_EQ(field<std::int32_t>(read_file(outputs[8].work_path), 80), 43200);  // MN1 minutes
}

TEST_F(HstWriterTest, HourBarIsWrittenWhenTheNextHourBegins) {
  HstWriter h1 = create(Timeframe::H1, settings());
  const std::int64_t ten = 1704189600;  // 2024-01-02 10:00
  // Each value moves with i so that every merge rule gives a different result: open from the first
  // minute (100), highest high (200 + 59), lowest low (50), close from the last minute (150 + 59),
  // summed volumes, last spread.
  for (std::int64_t i = 0; i < 60; ++i) {
    const HstBarState minute{ten + 60 * i,
                             100 + i,
                             200 + i,
                             50 + i,
                             150 + i,
                             static_cast<std::uint64_t>(i + 1),
                             2,
                             static_cast<std::int32_t>(i)};
    ASSERT_TRUE(fold_m1_bar_into_hst(h1, minute));
  }
  // Even with all 60 minutes folded the hour stays pending, because only a bar from another hour
  // shows that it is over.
  EXPECT_EQ(h1.state.record_count, 0u);
  ASSERT_TRUE(fold_m1_bar_into_hst(h1, HstBarState{ten + 3600, 7, 7, 7, 7, 1, 0, 3}));
  EXPECT_EQ(h1.state.record_count, 1u);
  EXPECT_EQ(h1.state.current, (HstBarState{ten + 3600, 7, 7, 7, 7, 1, 0, 3}));

  // The checkpoint makes the bytes readable while the writer is still open. Its length covers the
  // 10:00 record only; the 11:00 bar travels in the state.
  auto state = checkpoint_hst_writer(h1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->work_len, 208u);
  const Record r = record_at(read_file(state->work_path), 0);
  EXPECT_EQ(r.time, ten);
  // Exact comparison works because dividing integer units by 100000 rounds to the same double as
  // the decimal literal.
  EXPECT_EQ(r.open, 0.001);
  EXPECT_EQ(r.high, 0.00259);
  EXPECT_EQ(r.low, 0.0005);
  EXPECT_EQ(r.close, 0.00209);
  EXPECT_EQ(r.tick_volume, 1830);  // 1 + 2 + ... + 60
  EXPECT_EQ(r.spread, 59);         // the last minute's
  EXPECT_EQ(r.real_volume, 120);
}

TEST_F(HstWriterTest, CalendarBarsOpenOnMondayAndOnTheFirstOfTheMonth) {
  struct Case {
    Timeframe tf;
    std::int64_t minute;        // folded first
    std::int64_t next;          // opens the next bar
    std::int64_t written_time;  // of the first record
  };
  // Weeks need their own rule because the Unix epoch fell on a Thursday: rounding 1704671940 down
  // to a multiple of 604800 gives Thursday 2024-01-04, not Monday 01-01. The month case ends on a
  // leap day, so a February of fixed length would fail.
  const Case cases[] = {
      {Timeframe::W1, 1704671940, 1704672000, 1704067200},   // Sun 2024-01-07 23:59 -> Mon 01-01
      {Timeframe::MN1, 1709251140, 1709251200, 1706745600},  // 2024-02-29 23:59 -> 02-01
      {Timeframe::D1, 1709251140, 1709251200, 1709164800},
      {Timeframe::H4, 1709251140, 1709251200, 1709236800},  // 20:00
  };
  for (const auto& c : cases) {
    HstWriter w = create(c.tf, settings(std::string(timeframe_name(c.tf))));
    ASSERT_TRUE(fold_m1_bar_into_hst(w, HstBarState{c.minute, 1, 1, 1, 1, 1, 0, 0}));
    ASSERT_TRUE(fold_m1_bar_into_hst(w, HstBarState{c.next, 2, 2, 2, 2, 1, 0, 0}));
    auto state = checkpoint_hst_writer(w);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->record_count, 1u) << timeframe_name(c.tf);
    EXPECT_EQ(record_at(read_file(state->work_path), 0).time, c.written_time)
        << timeframe_name(c.tf);
  }
}

TEST_F(HstWriterTest, RefusedSettings) {
  struct Case {
    std::string symbol;
    std::uint64_t digits;
    const char* message;
  };
  // The first symbol is exactly 12 bytes and is already refused, so a full slot is not accepted.
  // The second has only 5 bytes but isn't ASCII, and shares the message. 2147483648 is one more
  // than a signed 32-bit field can hold.
  const Case cases[] = {
      {"EURUSD.PRO12", 5,
       "invalid argument: ASCII field too long for 12-byte slot: \"EURUSD.PRO12\""},
      {"EUR\xC3\xA9", 5,
       "invalid argument: ASCII field too long for 12-byte slot: \"EUR\xC3\xA9\""},
      {"EURUSD", 2147483648ULL, "numeric overflow: digits"},
  };
  for (const auto& c : cases) {
    HstWriterSettings s = settings();
    s.symbol = c.symbol;
    s.digits = static_cast<std::uint32_t>(c.digits);
    auto w = create_hst_writer(s, Timeframe::H1);
    ASSERT_FALSE(w) << c.symbol;
    EXPECT_EQ(w.error().message(), c.message);
  }
}

TEST_F(HstWriterTest, RecordFailures) {
  // 10^19 does not fit: the header is written, the first record is refused.
  HstWriter deep = create(Timeframe::M1, settings("deep", 19));
  // Folding the first bar only makes it pending, so the digits error appears in write_hst_bar and
  // not here.
  ASSERT_TRUE(fold_m1_bar_into_hst(deep, HstBarState{0, 1, 1, 1, 1, 1, 0, 0}));
  auto digits = write_hst_bar(deep);
  ASSERT_FALSE(digits);
  EXPECT_EQ(digits.error().message(), "invalid argument: digits too large: 19");

  HstWriter w = create(Timeframe::M1, settings());
  // 2^63, one above the largest signed 64-bit value. The state keeps volumes unsigned while the
  // record stores them signed, so the range has to be checked at write time.
  const std::uint64_t above_i64 = 9223372036854775808ULL;
  w.state.current = HstBarState{0, 1, 1, 1, 1, above_i64, 0, 0};
  auto ticks = write_hst_bar(w);
  ASSERT_FALSE(ticks);
  EXPECT_EQ(ticks.error().message(), "numeric overflow: HST tick volume");
  // Tick volume goes back to 1 so that the write gets past that check and reaches the one for real
  // volume.
  w.state.current = HstBarState{0, 1, 1, 1, 1, 1, above_i64, 0};
  auto real = write_hst_bar(w);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "numeric overflow: HST real volume");
  // A refused record must not be counted, since the count has to agree with the length of the
  // file.
  EXPECT_EQ(w.state.record_count, 0u);

  // Volumes that overflow while bars are merged.
  HstWriter h1 = create(Timeframe::H1, settings("merge"));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(fold_m1_bar_into_hst(h1, HstBarState{0, 1, 1, 1, 1, max, max, 0}));
  // Second 60 lies in the same hour as second 0, so this bar is merged, and max + 1 overflows. The
  // next call adds 0 ticks, which still fits, leaving real volume as the sum that fails.
  auto merged_ticks = fold_m1_bar_into_hst(h1, HstBarState{60, 1, 1, 1, 1, 1, 0, 0});
  ASSERT_FALSE(merged_ticks);
  EXPECT_EQ(merged_ticks.error().message(), "numeric overflow: HST tick volume");
  auto merged_real = fold_m1_bar_into_hst(h1, HstBarState{60, 1, 1, 1, 1, 0, 1, 0});
  ASSERT_FALSE(merged_real);
  EXPECT_EQ(merged_real.error().message(), "numeric overflow: HST real volume");
}

TEST_F(HstWriterTest, FinishWithoutBarsNamesTheFinalPath) {
  // With neither a pending bar nor a written record, finish is an error rather than a file holding
  // just a header.
  auto out = finish_hst_writer(create(Timeframe::D1, settings()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "invalid argument: no valid bars for " +
                                       (root_ / "run" / "hst" / "EURUSD1440.hst").string());
}

TEST_F(HstWriterTest, RestoreNeedsTheTimeframesState) {
  HstWriter h1 = create(Timeframe::H1, settings());
  auto state = checkpoint_hst_writer(h1);
  ASSERT_TRUE(state);
  // The list holds H1 alone. Restore picks a state by timeframe, so asking for H4 must fail
  // instead of taking the first entry.
  const std::vector<HstWriterState> states{*state};
  auto h4 = restore_hst_writer(settings(), Timeframe::H4, states);
  ASSERT_FALSE(h4);
  EXPECT_EQ(h4.error().message(), "resume/checkpoint error: missing HST state for H4");
}

TEST_F(HstWriterTest, SyncFailureNamesTheWorkPath) {
  // Every write to /dev/full fails with ENOSPC once the buffer is handed over.
  auto file = create_work_file(root_ / "hst" / "EURUSD60.hst", "/dev/full");
  if (!file) GTEST_SKIP() << "no /dev/full";
  // Assembled by hand because create_hst_writer derives its work path from the settings, and this
  // test needs the device as its target.
  HstWriter w;
  w.state.final_path = root_ / "hst" / "EURUSD60.hst";
  w.state.work_path = "/dev/full";
  w.file = std::move(file).value();
  w.price_scale = 100000;
  w.state.current = HstBarState{0, 1, 1, 1, 1, 1, 0, 0};
  // Succeeds because the record is still in the buffer; the error can only show once the
  // checkpoint pushes it to the device.
  ASSERT_TRUE(write_hst_bar(w));
  auto state = checkpoint_hst_writer(w);
  ASSERT_FALSE(state);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because the
  // system's error text varies.
  EXPECT_EQ(state.error().message().rfind("I/O error at /dev/full: ", 0), 0u)
      << state.error().message();
}

TEST(HstWriterStateTest, JsonKeepsKeyOrderAndRoundTrips) {
  // The length agrees with the count: 148 + 2 * 60 = 268.
  const HstWriterState state{Timeframe::MN1,
                             "/out/EURUSD43200.hst",
                             "/job/hst-MN1.work",
                             268,
                             HstBarState{1706745600, 1, 2, 1, 2, 3, 4, 5},
                             2};
  const std::string text = write_json(hst_writer_state_to_json(state), {JsonStyle::Compact});
  EXPECT_EQ(text,
            "{\"timeframe\":\"MN1\",\"finalPath\":\"/out/EURUSD43200.hst\","
            "\"workPath\":\"/job/hst-MN1.work\",\"workLen\":268,\"current\":{\"time\":1706745600,"
            "\"openUnits\":1,\"highUnits\":2,\"lowUnits\":1,\"closeUnits\":2,\"tickVolume\":3,"
            "\"realVolume\":4,\"closeSpread\":5},\"recordCount\":2}");
  auto back = hst_writer_state_from_json(parse_json(text).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), state);
}

// ---------------------------------------------------------------------------
// Checkpoint and resume of the whole bar road: builder, HST writers, MT5 M1 CSV.

// 2024-01-31 23:58 to 2024-03-01 00:01: minute, hour, day, week and month changes.
const std::vector<ParsedTick>& resume_ticks() {
  // Twelve ticks make nine minute bars. Three minutes hold two ticks each, so some cuts fall
  // inside an open minute and others between minutes. 1707091199999 and 1707091200000 are one
  // millisecond apart, across Sunday to Monday.
  static const std::vector<ParsedTick> ticks = {
      tick(1706745490000, 110000, 110010, 1), tick(1706745520500, 110050, 110055, 2),
      tick(1706745545000, 109900, 109920, 0), tick(1706745600000, 110100, 110101, 3),
      tick(1706745630000, 110000, 110002, 1), tick(1706745900000, 110200, 110210, 4),
      tick(1706749200000, 110300, 110300, 5), tick(1707091199999, 110400, 110410, 1),
      tick(1707091200000, 110500, 110510, 2), tick(1709251200000, 110600, 110620, 7),
      tick(1709251260000, 110700, 110720, 1), tick(1709251265000, 110650, 110660, 1),
  };
  return ticks;
}

// The calendar rules differ only between these; the other timeframes share H1's arithmetic.
constexpr Timeframe kRoadTimeframes[] = {Timeframe::M1, Timeframe::H1, Timeframe::D1, Timeframe::W1,
                                         Timeframe::MN1};

// State of one complete run. The writers in hst stand in the order of kRoadTimeframes, which also
// fixes the order of the files that finish returns.
struct BarRoad {
  SharedM1Builder builder;
  std::vector<HstWriter> hst;
  Mt5BarCsvWriter mt5;
};

class BarRoadResumeTest : public HstWriterTest {
 protected:
  HstWriterSettings road_settings(const std::string& run) const { return settings(run); }

  BarRoad start(const std::string& run) {
    BarRoad road;
    for (Timeframe tf : kRoadTimeframes) road.hst.push_back(create(tf, road_settings(run)));
    auto mt5 = create_mt5_bar_csv_writer(root_ / run / "mt5" / "EURUSD-MT5-M1.csv",
                                         root_ / run / "work" / "mt5-m1.work", 5);
    EXPECT_TRUE(mt5);
    road.mt5 = std::move(mt5).value();
    return road;
  }

  // A tick from a later minute returns the previous minute's bar, which is then fanned out;
  // otherwise nothing is written. ASSERT leaves only this function, so a caller's loop goes on
  // after a failure.
  static void feed(BarRoad& road, const ParsedTick& t) {
    auto done = push_shared_m1_tick(road.builder, t);
    ASSERT_TRUE(done) << done.error().message();
    if (done.value()) {
      ASSERT_TRUE(fan_out_m1_bar(road.hst, &road.mt5, *done.value()));
    }
  }

  // Every state through its JSON text, as a checkpoint file would carry it.
  static std::string checkpoint(BarRoad& road) {
    JsonValue v = JsonValue::object();
    v.add("m1", shared_m1_state_to_json(checkpoint_shared_m1_builder(road.builder)));
    JsonValue hst = JsonValue::array();
    for (auto& w : road.hst) {
      auto s = checkpoint_hst_writer(w);
      EXPECT_TRUE(s);
      // Pending bars are saved in the JSON and not in the file, so the length must match the
      // written records exactly.
      EXPECT_EQ(s->work_len, 148 + 60 * s->record_count);
      hst.push(hst_writer_state_to_json(*s));
    }
    v.add("hst", std::move(hst));
    auto mt5 = checkpoint_mt5_bar_csv(road.mt5);
    EXPECT_TRUE(mt5);
    v.add("mt5", mt5_bar_csv_state_to_json(*mt5));
    return write_json(v);
  }

  BarRoad restore(const std::string& run, const std::string& text) {
    const JsonValue v = parse_json(text).value();
    BarRoad road;
    // The builder's state is needed as well: a minute open at the checkpoint exists nowhere else,
    // and its earlier ticks are not fed again.
    road.builder = restore_shared_m1_builder(shared_m1_state_from_json(*v.find("m1")).value());
    std::vector<HstWriterState> states;
    for (const auto& s : v.find("hst")->as_array()) {
      states.push_back(hst_writer_state_from_json(s).value());
    }
    for (Timeframe tf : kRoadTimeframes) {
      // Each writer finds its own state in the full list, while the loop order keeps the writers
      // lined up with those of start.
      auto w = restore_hst_writer(road_settings(run), tf, states);
      EXPECT_TRUE(w) << w.error().message();
      road.hst.push_back(std::move(w).value());
    }
    auto mt5 = restore_mt5_bar_csv_writer(mt5_bar_csv_state_from_json(*v.find("mt5")).value(), 5);
    EXPECT_TRUE(mt5) << mt5.error().message();
    road.mt5 = std::move(mt5).value();
    return road;
  }

  static std::vector<std::string> finish(BarRoad& road) {
    // The last minute is still open in the builder. Without this step the bar of 2024-03-01 00:01
    // would be missing from every file. The writers are moved from below, so the road can't be
    // used afterwards.
    if (road.builder.current) {
      EXPECT_TRUE(fan_out_m1_bar(road.hst, &road.mt5, *road.builder.current));
    }
    std::vector<std::string> files;
    for (auto& w : road.hst) {
      auto out = finish_hst_writer(std::move(w));
      EXPECT_TRUE(out) << out.error().message();
      files.push_back(read_file(out->work_path));
    }
    auto out = finish_mt5_bar_csv(std::move(road.mt5));
    EXPECT_TRUE(out) << out.error().message();
    files.push_back(read_file(out->work_path));
    return files;
  }
};

TEST_F(BarRoadResumeTest, ResumeFromEveryTickMatchesAnUninterruptedRun) {
  const auto& ticks = resume_ticks();
  BarRoad whole = start("whole");
  for (const auto& t : ticks) feed(whole, t);
  const std::vector<std::string> expected = finish(whole);
  // Index 5 is the CSV, after the five HST files. In the first row two ticks give volume 1 + 2 = 3
  // and the closing spread 110055 - 110050 = 5.
  EXPECT_EQ(expected[5],
            "2024.01.31,23:58,1.10000,1.10050,1.10000,1.10050,2,3,5\n"
            "2024.01.31,23:59,1.09900,1.09900,1.09900,1.09900,1,0,20\n"
            "2024.02.01,00:00,1.10100,1.10100,1.10000,1.10000,2,4,2\n"
            "2024.02.01,00:05,1.10200,1.10200,1.10200,1.10200,1,4,10\n"
            "2024.02.01,01:00,1.10300,1.10300,1.10300,1.10300,1,5,0\n"
            "2024.02.04,23:59,1.10400,1.10400,1.10400,1.10400,1,1,10\n"
            "2024.02.05,00:00,1.10500,1.10500,1.10500,1.10500,1,2,10\n"
            "2024.03.01,00:00,1.10600,1.10600,1.10600,1.10600,1,7,20\n"
            "2024.03.01,00:01,1.10700,1.10700,1.10650,1.10650,2,2,10\n");
  EXPECT_EQ(expected[4].size(), 148u + 3 * 60);  // MN1: January, February, March

  // The last cut, after tick 11, has nothing left to feed, so it checks that a restored run can go
  // straight to finish.
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const std::string run = "cut" + std::to_string(k);
    std::string saved;
    {
      // The inner scope destroys these writers before the restore opens the same work files. With
      // k = 8 the MN1 file is saved at 208 bytes; tick 10 then closes the first March minute,
      // which writes February and makes it 268. Unless the restore cuts back to 208, February
      // would appear twice.
      BarRoad road = start(run);
      for (std::size_t i = 0; i <= k; ++i) feed(road, ticks[i]);
      saved = checkpoint(road);
      // Work past the checkpoint that the interruption loses: it reaches the files when
      // the writers are dropped and must be cut away by the restore.
      for (std::size_t i = k + 1; i < std::min(ticks.size(), k + 4); ++i) feed(road, ticks[i]);
    }
    BarRoad road = restore(run, saved);
    for (std::size_t i = k + 1; i < ticks.size(); ++i) feed(road, ticks[i]);
    const std::vector<std::string> got = finish(road);
    for (std::size_t f = 0; f < expected.size(); ++f) {
      EXPECT_EQ(got[f], expected[f]) << "checkpoint after tick " << k << ", file " << f;
    }
  }
}

}  // namespace
}  // namespace mirok::core
