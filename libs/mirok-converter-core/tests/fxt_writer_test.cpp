/*
 * Checks the FXT writer by comparing the files it produces, byte for byte, with bytes built here
 * by a separate small encoder. A writer is created from settings, takes ticks one at a time, and
 * is then finished, or checkpointed and later restored; files are read after finishing,
 * checkpointing or flushing. The sizes used throughout are a 728-byte header and 56 bytes for each
 * tick record, so 784 is one record and 840 is two. Further tests cover spread rules, header text
 * slots and the opening times of bars, including times before 1970.
 */
#include "production_writers/fxt_writer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/json.h"
#include "production_writers/bar_time.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// 2024-01-02 10:30:15.250 UTC and the H1 / M5 bars that hold it.
constexpr std::int64_t kT0Millis = 1704191415250;
// Whole seconds, with the 250 ms dropped, as records and headers store them.
constexpr std::int64_t kT0Sec = 1704191415;
// 30 minutes and 15 seconds, or 1815 seconds, before kT0Sec.
constexpr std::int64_t kT0HourBar = 1704189600;  // 10:00:00

// Little-endian bytes written out field by field, independent of the writer's encoder.
struct Bytes {
  // The methods return *this, so a layout can be written as one chain in file order.
  std::string s;
  Bytes& u32(std::uint32_t v) {
    // Shifting by 0, 8, 16 and 24 bits puts the lowest byte first on any host, so the expected
    // bytes do not depend on the machine's own byte order.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  // The conversion to unsigned keeps the two's complement bits: -2 becomes FE FF FF FF.
  Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  // Writes the bit pattern of the double, so even a difference in the last bit shows in a
  // comparison.
  Bytes& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  Bytes& zeros(std::size_t n) {
    s.append(n, '\0');
    return *this;
  }
  // Pads with zeros up to width. The text must not be longer than width: the subtraction is
  // unsigned and would wrap to a huge count.
  Bytes& text(std::string_view t, std::size_t width) {
    s.append(t);
    return zeros(width - t.size());
  }
  Bytes& bytes(const std::string& more) {
    s += more;
    return *this;
  }
};

// Header properties where every member differs from its neighbours, so a field written
// at the wrong offset shows.
FxtHeaderProperties distinct_properties() {
  FxtHeaderProperties p;
  // The header stores lots in hundredths, so 0.02, 500.0 and 0.01 appear in expected_header() as
  // 2, 50000 and 1. A change here needs the same change there.
  p.lotMin = 0.02;
  p.lotMax = 500.0;
  p.lotStep = 0.01;
  p.stopsLevel = 7;
  p.contractSize = 100000.0;
  p.tickValue = 1.5;
  p.tickSize = 0.00001;
  p.profitMode = 2;
  p.swapEnabled = true;
  p.swapType = 2;
  p.swapLong = -1.25;
  p.swapShort = 0.75;
  p.swapRollover3Days = 5;
  p.leverage = 200;
  p.freeMarginMode = 2;
  // Both margin modes have the same value because the header has a single field for them.
  p.marginMode = 3;
  p.marginCalcMode = 3;
  p.marginStopout = 30;
  p.marginStopoutMode = 1;
  p.marginInitial = 11.0;
  p.marginMaintenance = 12.0;
  p.marginHedged = 13.0;
  p.marginRatio = 2.5;
  p.marginCurrency = "EUR";
  p.commissionBase = 4.0;
  p.commissionType = 2;
  p.freezeLevel = 9;
  return p;
}

// The header values that differ between tests; the rest of the header is fixed by
// distinct_properties(). point is not derived from digits here, so a test that changes one must
// set the other.
struct HeaderFields {
  std::string symbol = "EURUSD";
  std::int32_t minutes = 60;
  std::int32_t bars = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::string currency = "USD";
  std::int32_t spread = 0;
  std::int32_t digits = 5;
  double point = 0.00001;
};

// The header of distinct_properties(), written out in file order.
std::string expected_header(const HeaderFields& f) {
  // Offsets follow from the widths: 4 + 64 + 128 puts the symbol at 196, the currency comes at 240
  // and the spread at 252. The zero runs fill gaps and keep each double at a multiple of 8, such
  // as the point at 264.
  Bytes b;
  b.i32(405).text("Mirok Data Converter", 64).text("Mirok-Local", 128).text(f.symbol, 12);
  b.i32(f.minutes).i32(0).i32(f.bars).u32(f.from).u32(f.to).i32(0).f64(68.0);
  b.text(f.currency, 12).i32(f.spread).i32(f.digits).zeros(4).f64(f.point);
  b.i32(2).i32(50000).i32(1).i32(7).zeros(8);            // lots in hundredths, stops level
  b.f64(100000.0).f64(1.5).f64(0.00001);                 // contract, tick value, tick size
  b.i32(2).i32(1).i32(2).zeros(4).f64(-1.25).f64(0.75);  // profit mode, swaps
  b.i32(5).i32(200).i32(2).i32(3).i32(30).i32(1);        // rollover .. stop-out mode
  b.f64(11.0).f64(12.0).f64(13.0).f64(2.5).text("EUR", 12).zeros(4);
  b.f64(4.0).i32(2).zeros(12).i32(1).zeros(28).i32(9).zeros(244);
  // Guards this helper: a wrong width above would shift all later fields, and the mismatch would
  // otherwise look like an error in the writer.
  EXPECT_EQ(b.s.size(), 728u);
  return b.s;
}

std::string expected_record(std::int64_t bar_time, double open, double high, double low,
                            double close, std::int32_t count, std::int32_t spread,
                            std::int32_t sec) {
  // 8 + 4 * 8 + 4 * 4 = 56 bytes. Within a record the bar time is at 0, the spread at 44 and the
  // tick time in seconds at 48; tests that look at single fields rely on these offsets.
  Bytes b;
  b.i64(bar_time).f64(open).f64(high).f64(low).f64(close).i32(count).i32(spread).i32(sec).i32(4);
  return b.s;
}

// Prices are integers in units of the last digit: with 5 digits, 110000 stands for 1.1.
struct FxtTick {
  std::int64_t millis;
  std::int64_t bid;
  std::int64_t ask;
};

class FxtWriterTest : public ::testing::Test {
 protected:
  // sub gives each writer its own directory. Two writers of one test with the same symbol and
  // timeframe would otherwise use the same file names.
  FxtWriterSettings settings(FxtOverflowPolicy policy = FxtOverflowPolicy::Single,
                             std::uint64_t limit = 0, const fs::path& sub = "run") const {
    FxtWriterSettings s;
    s.symbol = "EURUSD";
    s.currency = "USD";
    s.digits = 5;
    s.header = distinct_properties();
    s.limit_bytes = limit;
    s.overflow_policy = policy;
    s.output_dir = root_ / sub / "out";
    s.work_dir = root_ / sub / "out" / ".mirok-jobs" / "job-1";
    return s;
  }

  static FxtWriter create(const FxtWriterSettings& s, Timeframe tf = Timeframe::H1) {
    auto w = create_fxt_writer(s, tf);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return std::move(*w);
  }

  static Status append(FxtWriter& w, const FxtTick& t, std::uint64_t index) {
    // Row and index are kept one apart so that a test can tell which of the two an error reports.
    return append_fxt_tick_values(w, t.millis, t.bid, t.ask, /*source_row=*/index + 1, index);
  }

  // Appends the half-open range [from, to) and numbers ticks from 1 by their place in the list. A
  // resumed run that starts at from = k therefore continues with index k + 1, as an uninterrupted
  // run would. It returns void because ASSERT_TRUE requires it; a failure ends this helper, not
  // the calling test.
  static void append_all(FxtWriter& w, const std::vector<FxtTick>& ticks, std::size_t from = 0,
                         std::size_t to = SIZE_MAX) {
    for (std::size_t i = from; i < std::min(to, ticks.size()); ++i) {
      auto r = append(w, ticks[i], i + 1);
      ASSERT_TRUE(r) << i << ": " << r.error().message();
    }
  }

  // Takes the writer by rvalue, since finishing uses it up; callers must not append to it
  // afterwards.
  static std::vector<FinishedOutput> finish(FxtWriter&& w) {
    auto r = finish_fxt_writer(std::move(w));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : std::vector<FinishedOutput>{};
  }

  testing_support::ScratchDir root_{"mirok-fxt"};
};

TEST_F(FxtWriterTest, OneTickGivesHeaderAndRecordByteForByte) {
  // One tick is a complete bar: open, high, low and close are all the bid, 1.1, and the spread is
  // 110012 - 110000 = 12.
  FxtWriter w = create(settings());
  ASSERT_TRUE(append(w, {kT0Millis, 110000, 110012}, 1));
  const std::vector<FinishedOutput> out = finish(std::move(w));
  ASSERT_EQ(out.size(), 1u);

  HeaderFields h;
  h.bars = 1;
  // With a single tick, the header's from and to times are the same second.
  h.from = h.to = kT0Sec;
  h.spread = 12;
  const std::string expected =
      expected_header(h) + expected_record(kT0HourBar, 1.1, 1.1, 1.1, 1.1, 1, 12, kT0Sec);
  EXPECT_EQ(out[0].bytes, 784u);
  EXPECT_EQ(out[0].final_path, root_ / "run" / "out" / "EURUSD60_0.fxt");
  EXPECT_EQ(out[0].work_path,
            root_ / "run" / "out" / ".mirok-jobs" / "job-1" / "fxt-H1-seg-00001.work");
  EXPECT_EQ(read_file(out[0].work_path), expected);
  EXPECT_FALSE(fs::exists(out[0].final_path));  // publishing is the run's business

  const FxtSegmentState* state = out[0].state_as<FxtSegmentState>();
  // A state of another type gives a null pointer, so this has to stop the test before the fields
  // are read.
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->work_len, 784u);
  EXPECT_EQ(state->first_tick_epoch_millis, kT0Millis);
  EXPECT_EQ(state->first_valid_tick_index, 1u);
}

TEST_F(FxtWriterTest, RecordsReplayTheBarAndHeaderCountsBars) {
  // Each tick writes a record with its bar as it stood at that moment, so four ticks give four
  // records although they form just two bars.
  FxtWriterSettings s = settings();
  s.digits = 0;  // units are prices
  FxtWriter w = create(s, Timeframe::M1);
  const std::int64_t minute = 1704191400;  // 10:30:00
  append_all(w, {{kT0Millis, 10, 10},
                 {kT0Millis + 1000, 12, 13},
                 {kT0Millis + 2000, 9, 11},
                 {kT0Millis + 60000, 20, 20}});
  const std::vector<FinishedOutput> out = finish(std::move(w));
  ASSERT_EQ(out.size(), 1u);

  HeaderFields h;
  h.minutes = 1;
  // Counts bars, not records: three ticks fall into 10:30 and one into 10:31.
  h.bars = 2;
  h.from = kT0Sec;
  h.to = kT0Sec + 60;
  h.digits = 0;
  // The point follows the digits, 10^0 = 1. The tick size in the same header stays 0.00001, as it
  // is copied from the given properties.
  h.point = 1.0;
  Bytes b;
  b.bytes(expected_header(h));
  b.bytes(expected_record(minute, 10, 10, 10, 10, 1, 0, kT0Sec));
  // Only bids shape the bar. The ask of 13 gives a spread of 1 but leaves the high at 12; the next
  // record then lowers the low and the close to 9 and keeps that high.
  b.bytes(expected_record(minute, 10, 12, 10, 12, 2, 1, kT0Sec + 1));
  b.bytes(expected_record(minute, 10, 12, 9, 9, 3, 2, kT0Sec + 2));
  // The first tick of a new minute starts over: the count returns to 1 and nothing of the old
  // bar's range is carried along.
  b.bytes(expected_record(minute + 60, 20, 20, 20, 20, 1, 0, kT0Sec + 60));
  EXPECT_EQ(read_file(out[0].work_path), b.s);
}

TEST_F(FxtWriterTest, SpreadSettingsApplyToRecordsAndHeader) {
  FxtWriterSettings s = settings();
  // Fixed mode replaces the source spreads of 12 and 30 with 0, in both records and in the header.
  s.spread = {FxtSpreadMode::Fixed, 0, 0};
  FxtWriter fixed = create(s);
  append_all(fixed, {{kT0Millis, 110000, 110012}, {kT0Millis + 1, 110000, 110030}});
  const std::string fixed_bytes = read_file(finish(std::move(fixed))[0].work_path);
  ASSERT_EQ(fixed_bytes.size(), 840u);
  const std::string zero_spread = Bytes().i32(0).s;
  EXPECT_EQ(fixed_bytes.substr(252, 4), zero_spread);
  // 728 skips the header and 44 leads to the spread within the record; the second record starts at
  // 784.
  EXPECT_EQ(fixed_bytes.substr(728 + 44, 4), zero_spread);
  EXPECT_EQ(fixed_bytes.substr(784 + 44, 4), zero_spread);

  s.spread = {FxtSpreadMode::SourcePlusMarkup, 0, 3};
  // A separate directory for the second writer, which has the same symbol and timeframe and so the
  // same file names.
  s.output_dir /= "markup";
  s.work_dir /= "markup";
  FxtWriter markup = create(s);
  append_all(markup, {{kT0Millis, 110000, 110012}});
  const std::string markup_bytes = read_file(finish(std::move(markup))[0].work_path);
  // Source spread 12 plus markup 3. The header holds the first tick's final spread, after the
  // markup, not the raw one.
  EXPECT_EQ(markup_bytes.substr(252, 4), Bytes().i32(15).s);
  EXPECT_EQ(markup_bytes.substr(728 + 44, 4), Bytes().i32(15).s);
}

TEST_F(FxtWriterTest, LimitIsAppliedPerPolicy) {
  // attempted_on_fail is the size the file would have reached with the refused record: 728 + 56 =
  // 784 for the first tick and 840 for the second.
  struct Case {
    FxtOverflowPolicy policy;
    std::uint64_t limit;
    std::size_t ticks_written;        // before the first failure (all when none fails)
    std::uint64_t attempted_on_fail;  // 0: no failure
  };
  // The limit is inclusive, and Single ignores it altogether. Split cannot help at 783, because a
  // new segment would also need 784 bytes for its first record, so it fails like Error instead of
  // rolling on without end.
  const Case cases[] = {
      {FxtOverflowPolicy::Error, 784, 1, 840},  // 784 is not more than 784
      {FxtOverflowPolicy::Error, 783, 0, 784},
      {FxtOverflowPolicy::Split, 783, 0, 784},  // an empty segment cannot take a record
      {FxtOverflowPolicy::Single, 783, 3, 0},
      {FxtOverflowPolicy::Single, 0, 3, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // n++ gives each case its own directory. The trace above has already taken the old value, so
    // both carry the same number.
    FxtWriter w = create(settings(c.policy, c.limit, "case" + std::to_string(n++)));
    const fs::path final_path = w.segments.back().final_path;
    std::size_t written = 0;
    for (std::uint64_t i = 1; i <= 3; ++i) {
      auto r = append(w, {kT0Millis + static_cast<std::int64_t>(i), 110000, 110001}, i);
      if (!r) {
        const auto* limit = r.error().get<ConverterError::FxtLimit>();
        ASSERT_NE(limit, nullptr) << r.error().message();
        // A limit error names the final path, not the work file; write errors, tested further
        // down, name the work file.
        EXPECT_EQ(limit->path, final_path);
        EXPECT_EQ(limit->attempted_bytes, c.attempted_on_fail);
        EXPECT_EQ(limit->limit_bytes, c.limit);
        break;
      }
      ++written;
    }
    EXPECT_EQ(written, c.ticks_written);
    // A refused tick must not be counted, or a later checkpoint would claim more data than the
    // file holds.
    EXPECT_EQ(w.segments.back().record_count, c.ticks_written);
  }
}

TEST_F(FxtWriterTest, SplitRollsAtTheExactLimitAndRestartsTheBar) {
  // 840 bytes hold two records; five ticks in one H1 bar give segments of 2, 2 and 1.
  FxtWriter w = create(settings(FxtOverflowPolicy::Split, 840));
  append_all(w, {{kT0Millis, 110000, 110010},
                 {kT0Millis + 1000, 110020, 110030},
                 {kT0Millis + 2000, 109990, 110000},
                 {kT0Millis + 3000, 110005, 110010},
                 {kT0Millis + 4000, 110001, 110011}});
  const std::vector<FinishedOutput> out = finish(std::move(w));
  ASSERT_EQ(out.size(), 3u);

  const fs::path dir = root_ / "run" / "out";
  const fs::path work = dir / ".mirok-jobs" / "job-1";
  const std::uint64_t sizes[] = {840, 840, 784};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = "0000" + std::to_string(i + 1);
    // Under Split the final name has a segment number from the first segment on; with Single the
    // name is plain EURUSD60_0.fxt.
    EXPECT_EQ(out[i].final_path, dir / ("EURUSD60_0.seg-" + n + ".fxt"));
    EXPECT_EQ(out[i].work_path, work / ("fxt-H1-seg-" + n + ".work"));
    EXPECT_EQ(out[i].bytes, sizes[i]);
    EXPECT_EQ(fs::file_size(out[i].work_path), sizes[i]);
  }

  // Segment 2: its first tick opens a bar although segment 1 ended inside that hour.
  HeaderFields h;
  h.bars = 1;
  h.from = kT0Sec + 2;
  h.to = kT0Sec + 3;
  h.spread = 10;
  // Ticks three and four: bids 109990 and 110005 with spreads 10 and 5. The counts run 1, 2
  // instead of 3, 4, and the earlier high of 1.1002 is gone. The header takes the spread of the
  // segment's own first tick.
  const std::string expected =
      expected_header(h) +
      expected_record(kT0HourBar, 1.0999, 1.0999, 1.0999, 1.0999, 1, 10, kT0Sec + 2) +
      expected_record(kT0HourBar, 1.0999, 1.10005, 1.0999, 1.10005, 2, 5, kT0Sec + 3);
  EXPECT_EQ(read_file(out[1].work_path), expected);

  auto summary = summarize_fxt_segment(out[2]);
  ASSERT_TRUE(summary) << summary.error().message();
  // The third segment holds just the fifth tick, so first and last tick time agree, and both
  // indexes are 5 because append_all counts from 1.
  const FxtSegmentSummary want{
      3, out[2].final_path, 784, 1, 1, kT0Millis + 4000, kT0Millis + 4000, 5, 5, Timeframe::H1};
  EXPECT_EQ(*summary, want);
}

TEST_F(FxtWriterTest, CheckpointAtEveryRecordThenResumeMatchesAnUninterruptedRun) {
  // M5 bars that span checkpoints and, under split, segment boundaries.
  const std::vector<FxtTick> ticks = {
      {kT0Millis, 110000, 110012},          {kT0Millis + 1000, 110020, 110030},
      {kT0Millis + 2000, 109990, 110000},   {kT0Millis + 300000, 110005, 110010},
      {kT0Millis + 301000, 110001, 110011}, {kT0Millis + 302000, 110050, 110052},
      {kT0Millis + 900000, 110003, 110004},
  };
  // Written after a checkpoint and then lost: must not survive the resume.
  const std::vector<FxtTick> lost = {{kT0Millis + 2500, 100000, 100100},
                                     {kT0Millis + 2600, 120000, 120100},
                                     {kT0Millis + 2700, 90000, 90100}};

  // The same limit is used for both policies. Single ignores it and writes one file; Split puts
  // seven ticks into segments of 2, 2, 2 and 1.
  for (const FxtOverflowPolicy policy : {FxtOverflowPolicy::Single, FxtOverflowPolicy::Split}) {
    const std::string tag(fxt_overflow_policy_name(policy));
    FxtWriter straight = create(settings(policy, 840, "straight-" + tag), Timeframe::M5);
    append_all(straight, ticks);
    const std::vector<FinishedOutput> want = finish(std::move(straight));
    ASSERT_EQ(want.size(), policy == FxtOverflowPolicy::Split ? 4u : 1u);

    // Both ends are included: 0 saves a writer without ticks, whose header is still a placeholder,
    // and the last value saves one with nothing left to append.
    for (std::size_t k = 0; k <= ticks.size(); ++k) {
      SCOPED_TRACE(tag + " checkpoint after " + std::to_string(k));
      const FxtWriterSettings s = settings(policy, 840, "resumed-" + tag + std::to_string(k));
      // Declared outside the inner block because the checkpoint has to outlive the writer it came
      // from.
      std::vector<FxtWriterCheckpoint> saved;
      {
        // The block ends this writer before the restore, so two writers never hold the same work
        // files open.
        FxtWriter first = create(s, Timeframe::M5);
        append_all(first, ticks, 0, k);
        auto cp = checkpoint_fxt_writer(first);
        ASSERT_TRUE(cp) << cp.error().message();
        // Through the checkpoint's JSON text, as a resumed run reads it.
        const std::string text = write_json(fxt_writer_checkpoint_to_json(*cp));
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed);
        auto back = fxt_writer_checkpoint_from_json(*parsed);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, *cp);
        saved.push_back(std::move(*back));
        for (std::size_t i = 0; i < lost.size(); ++i) {
          // Indexes from 100 up would show in the segment state if a lost tick survived. Under
          // Split these ticks can also open segments that the checkpoint does not list: after two
          // ticks, segment 1 is full and the lost ones fill segments 2 and 3, which the resumed
          // run must replace.
          ASSERT_TRUE(append(first, lost[i], 100 + i));
        }
      }  // dropped as after a crash: the lost records reached the files

      auto resumed = restore_fxt_writer(s, Timeframe::M5, saved);
      ASSERT_TRUE(resumed) << resumed.error().message();
      // Starts at k, the first tick the checkpoint does not cover, so none is skipped or written
      // twice.
      append_all(*resumed, ticks, k);
      const std::vector<FinishedOutput> got = finish(std::move(*resumed));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // The runs use different directories, so only file names can be equal.
        EXPECT_EQ(got[i].final_path.filename(), want[i].final_path.filename());
        EXPECT_EQ(read_file(got[i].work_path), read_file(want[i].work_path)) << "segment " << i;
        FxtSegmentState a = *got[i].state_as<FxtSegmentState>();
        FxtSegmentState b = *want[i].state_as<FxtSegmentState>();
        // Copying the paths over removes the one expected difference; everything else in the two
        // states, such as counts, times and the open bar, has to be identical.
        a.final_path = b.final_path;
        a.work_path = b.work_path;
        EXPECT_EQ(a, b) << "segment " << i;
      }
    }
  }
}

TEST_F(FxtWriterTest, ResumeCutsClosedSegmentsAndRefusesShortOnes) {
  // 784 leaves room for one record in each segment, so the second tick closes segment 1 and the
  // checkpoint lists a closed and an open one.
  const FxtWriterSettings s = settings(FxtOverflowPolicy::Split, 784);
  FxtWriter w = create(s);
  append_all(w, {{kT0Millis, 110000, 110010}, {kT0Millis + 1, 110000, 110010}});
  auto cp = checkpoint_fxt_writer(w);
  ASSERT_TRUE(cp);
  ASSERT_EQ(cp->segments.size(), 2u);
  // Replacing the writer lets go of its files before the test alters them. The checkpoint keeps
  // its own paths and lengths.
  w = FxtWriter();
  const fs::path closed = cp->segments[0].work_path;
  const std::string closed_bytes = read_file(closed);
  ASSERT_EQ(closed_bytes.size(), 784u);

  { std::ofstream(closed, std::ios::binary | std::ios::app) << "tail written after"; }
  // The checkpoint's length decides for closed segments too: bytes added after it are cut off, and
  // the file returns to its 784 bytes.
  const std::vector<FxtWriterCheckpoint> saved = {*cp};
  {
    auto longer = restore_fxt_writer(s, Timeframe::H1, saved);
    // The block drops this restored writer before the file is read and then shortened.
    ASSERT_TRUE(longer) << longer.error().message();
  }
  EXPECT_EQ(read_file(closed), closed_bytes);

  // Extra bytes can be cut, but missing ones cannot be recreated, so a file below the recorded
  // length stops the resume.
  fs::resize_file(closed, 700);
  auto shorter = restore_fxt_writer(s, Timeframe::H1, saved);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), ConverterError::Kind::Resume);
  EXPECT_NE(shorter.error().message().find(
                "work file is shorter than checkpoint: " + closed.string() + " (700 < 784)"),
            std::string::npos)
      << shorter.error().message();
}

TEST_F(FxtWriterTest, ResumeRefusesMissingOrMismatchedState) {
  const FxtWriterSettings s = settings();
  // A matching segment placed ahead of a default one, so that the mismatch sits second and
  // checking only the first segment would miss it.
  FxtSegmentState h1_segment;
  h1_segment.timeframe = Timeframe::H1;
  struct Case {
    std::vector<FxtWriterCheckpoint> saved;
    std::string text;
  };
  // No checkpoint for H1 and an H1 checkpoint without segments give different messages. No work
  // files exist in this test, so these errors have to come from the checkpoint contents alone.
  const Case cases[] = {
      {{}, "missing FXT state for H1"},
      {{{Timeframe::M5, {}}}, "missing FXT state for H1"},
      {{{Timeframe::H1, {}}}, "missing FXT checkpoint state for H1"},
      {{{Timeframe::H1, {h1_segment, FxtSegmentState{}}}},
       "FXT checkpoint timeframe mismatch for H1"},
  };
  for (const Case& c : cases) {
    auto r = restore_fxt_writer(s, Timeframe::H1, c.saved);
    ASSERT_FALSE(r) << c.text;
    const auto* resume = r.error().get<ConverterError::Resume>();
    ASSERT_NE(resume, nullptr) << r.error().message();
    EXPECT_EQ(resume->text, c.text);
  }
}

TEST_F(FxtWriterTest, EmptyWriterKeepsPlaceholderAndCannotFinish) {
  FxtWriter w = create(settings());
  // A checkpoint without ticks is allowed, so a run can be interrupted before its first valid
  // tick; finishing in that state is refused below.
  auto cp = checkpoint_fxt_writer(w);
  ASSERT_TRUE(cp);
  ASSERT_EQ(cp->segments.size(), 1u);
  EXPECT_EQ(cp->timeframe, Timeframe::H1);
  // Zeros hold the header's place, because its bar count, times and spread are unknown until ticks
  // arrive. The length already counts these 728 bytes.
  EXPECT_EQ(cp->segments[0].work_len, 728u);
  EXPECT_EQ(read_file(cp->segments[0].work_path), std::string(728, '\0'));

  auto done = finish_fxt_writer(std::move(w));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ConverterError::Kind::Argument);
  EXPECT_EQ(done.error().get<ConverterError::Argument>()->text, "no valid ticks for FXT H1");
}

TEST_F(FxtWriterTest, CheckpointStateJsonKeepsKeyOrderAndNulls) {
  // Just the identifying fields are set, so the text below also fixes the defaults: a length of
  // 728 for the header, zero counts, and null rather than 0 for times and indexes that do not
  // exist yet.
  FxtSegmentState s;
  s.timeframe = Timeframe::M5;
  s.segment_index = 2;
  s.final_path = "/o/EURUSD5_0.seg-00002.fxt";
  s.work_path = "/w/fxt-M5-seg-00002.work";
  EXPECT_EQ(write_json(fxt_writer_checkpoint_to_json({Timeframe::M5, {s}}), {JsonStyle::Compact}),
            R"({"timeframe":"M5","segments":[{"timeframe":"M5","segmentIndex":2,)"
            R"("finalPath":"/o/EURUSD5_0.seg-00002.fxt","workPath":"/w/fxt-M5-seg-00002.work",)"
            R"("workLen":728,"recordCount":0,"barCount":0,"firstTickEpochMillis":null,)"
            R"("lastTickEpochMillis":null,"firstValidTickIndex":null,"lastValidTickIndex":null,)"
            R"("firstTickSec":null,"lastTickSec":null,"firstSpread":0,"currentBarTime":null,)"
            R"("openUnits":0,"highUnits":0,"lowUnits":0,"tickVolume":0}]})");
}

TEST_F(FxtWriterTest, TickAndHeaderRangeErrors) {
  {
    // A tick in 1969 is written with a negative bar time; its header cannot hold it.
    FxtWriter w = create(settings(), Timeframe::D1);
    // -1500 ms is second -2, rounded down; rounding toward zero would give -1. The record's signed
    // fields can hold that, so the append succeeds.
    ASSERT_TRUE(append(w, {-1500, 110000, 110000}, 1));
    // The failure comes here because a checkpoint has to fill in the header, whose from time is
    // unsigned and cannot hold -2.
    auto cp = checkpoint_fxt_writer(w);
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error().get<ConverterError::Overflow>()->text, "FXT header from time");
    // The record may still be in the write buffer after the failed checkpoint, so it is flushed
    // before the file is read.
    ASSERT_TRUE(w.file.flush_buffer());
    const std::string file = read_file(w.segments[0].work_path);
    ASSERT_EQ(file.size(), 784u);
    // The daily bar that holds second -2 opens at 1969-12-31 00:00, one day or 86400 seconds
    // before the epoch.
    EXPECT_EQ(file.substr(728, 8), Bytes().i64(-86400).s);
    EXPECT_EQ(file.substr(728 + 48, 4), Bytes().i32(-2).s);
  }
  {
    FxtWriter w = create(settings(FxtOverflowPolicy::Single, 0, "big"));
    // 2^31 seconds is one more than the record's signed 32-bit time can hold.
    auto r = append(w, {(std::int64_t{1} << 31) * 1000, 110000, 110000}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<ConverterError::Overflow>()->text, "FXT tick time 2147483648");
    auto bad = append(w, {kT0Millis, 110000, 109999}, 7);
    ASSERT_FALSE(bad);
    const auto* data = bad.error().get<ConverterError::Data>();
    ASSERT_NE(data, nullptr);
    // append() passes index + 1 as the source row, so index 7 must be reported as row 8.
    EXPECT_EQ(data->row, 8u);
    EXPECT_EQ(data->code, "ask_less_than_bid");
    EXPECT_EQ(w.segments[0].record_count, 0u);  // failed ticks leave no record
  }
  {
    FxtWriterSettings s = settings(FxtOverflowPolicy::Single, 0, "sym");
    // The symbol is part of the header, so a bad one passes creation and append and is refused
    // when the checkpoint builds the header.
    s.symbol = "EUR USD";
    FxtWriter w = create(s);
    ASSERT_TRUE(append(w, {kT0Millis, 110000, 110000}, 1));
    auto cp = checkpoint_fxt_writer(w);
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error().get<ConverterError::Argument>()->text,
              "symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'");
  }
  {
    FxtWriterSettings s = settings(FxtOverflowPolicy::Single, 0, "digits");
    // Creation accepts this value too; the first append reports it.
    s.digits = 19;
    FxtWriter w = create(s);
    auto r = append(w, {kT0Millis, 110000, 110000}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<ConverterError::Argument>()->text, "digits too large: 19");
  }
}

TEST_F(FxtWriterTest, WorkFileLinkIsRefusedNotFollowed) {
  const FxtWriterSettings s = settings();
  // Has to equal the name the writer builds for segment 1, or the link would not be in its way.
  const fs::path work = s.work_dir / "fxt-H1-seg-00001.work";
  // The writer has not run yet, so its work directory must be made before a link can be placed in
  // it.
  fs::create_directories(s.work_dir);
  write_file(root_ / "outside.fxt", "keep");
  fs::create_symlink(root_ / "outside.fxt", work);
  auto w = create_fxt_writer(s, Timeframe::H1);
  ASSERT_FALSE(w);
  const auto* io = w.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr) << w.error().message();
  EXPECT_EQ(io->path, work);
  // The target must keep its contents: opening through the link with truncation would already have
  // emptied it, even if creation then failed.
  EXPECT_EQ(read_file(root_ / "outside.fxt"), "keep");
}

TEST_F(FxtWriterTest, WriteFailureNamesTheWorkFile) {
  // The work file is a device that refuses every write; the final path does not exist
  // yet, so only the work path helps whoever reads the error.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FxtWriter w = create(settings());
  const fs::path work = "/dev/full";
  auto full = create_work_file(w.segments.back().final_path, work);
  ASSERT_TRUE(full) << full.error().message();
  // The file and the recorded path are replaced together, since the append writes to the one and
  // the error must name the other.
  w.file = std::move(full).value();
  w.segments.back().work_path = work;

  // Appends are buffered, so the device refuses nothing until the buffer is written out. Rounding
  // down and adding one gives more bytes than fit: a buffer of 1000 bytes would take 17 records,
  // and the 18th makes 1008.
  const std::uint64_t fill = kWorkFileBufferBytes / kFxtRecordBytes + 1;
  // A status counts as true while it is ok, and a default one is ok, so the loop runs until the
  // first failure despite the variable's name.
  Status failed;
  for (std::uint64_t i = 1; i <= fill && failed; ++i) {
    failed = append(w, {kT0Millis, 110000, 110000}, i);
  }
  ASSERT_FALSE(failed);
  const auto* io = failed.error().get<ConverterError::Io>();
  ASSERT_NE(io, nullptr) << failed.error().message();
  EXPECT_EQ(io->path, work);
}

TEST(FxtSpreadTest, SourceSpreadAndSettings) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct SourceCase {
    std::int64_t bid, ask;
    std::int32_t spread;  // when ok
    std::string error;    // message field, empty when ok
  };
  // Two limits are involved: 2147483648 - 1 just fits a 32-bit spread and one more does not, while
  // the greatest 64-bit ask minus a bid of -1 already overflows in the subtraction. Equal prices
  // are valid; an ask below the bid is a data error.
  const SourceCase source[] = {
      {110000, 110000, 0, ""},
      {1, 2147483648, 2147483647, ""},
      {1, 2147483649, 0, "spread 2147483648"},
      {-1, kMax, 0, "spread subtraction"},
      {110000, 109999, 0, "ask 109999 < bid 110000"},
  };
  for (const SourceCase& c : source) {
    auto r = source_spread_points(c.bid, c.ask, 42);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.spread);
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    // An ask below the bid is blamed on the source row, here 42; the other failures are overflow
    // errors and have no row to check.
    if (const auto* data = r.error().get<ConverterError::Data>()) {
      EXPECT_EQ(data->row, 42u);
      EXPECT_EQ(data->code, "ask_less_than_bid");
      EXPECT_EQ(data->message, c.error);
    } else {
      EXPECT_EQ(r.error().get<ConverterError::Overflow>()->text, c.error);
    }
  }

  struct ApplyCase {
    FxtSpreadSettings settings;
    std::int32_t source;
    std::int32_t spread;
    std::string error;
  };
  // The settings are checked before the mode is looked at, so a negative fixed spread is refused
  // even under SourceBidAsk, and ahead of a negative markup. Likewise Fixed refuses a negative
  // source spread that it would not use. The overflow case is 1 + 2147483647.
  const ApplyCase apply[] = {
      {{FxtSpreadMode::SourceBidAsk, 0, 0}, 12, 12, ""},
      {{FxtSpreadMode::Fixed, 0, 0}, 12, 0, ""},
      {{FxtSpreadMode::Fixed, 7, 0}, 12, 7, ""},
      {{FxtSpreadMode::SourcePlusMarkup, 0, 3}, 12, 15, ""},
      {{FxtSpreadMode::SourcePlusMarkup, 0, 2147483647}, 1, 0, "FXT spread points"},
      {{FxtSpreadMode::SourceBidAsk, -1, -1}, 12, 0, "FXT fixed spread must not be negative"},
      {{FxtSpreadMode::SourceBidAsk, 0, -1}, 12, 0, "FXT spread markup must not be negative"},
      {{FxtSpreadMode::Fixed, 0, 0}, -1, 0, "source spread must not be negative"},
  };
  for (const ApplyCase& c : apply) {
    auto r = apply_fxt_spread(c.settings, c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.spread);
    } else {
      ASSERT_FALSE(r) << c.error;
      // message() adds a prefix that depends on the kind of error, so the expected text is
      // searched for inside it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto invalid = validate_fxt_spread_settings({FxtSpreadMode::Fixed, -1, -1});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().get<ConverterError::Argument>()->text,
            "FXT fixed spread must not be negative");
}

TEST(FxtAsciiSlotTest, RefusesLongOrNonAsciiText) {
  std::array<unsigned char, 728> header{};
  // 196 is the symbol's offset. Eleven letters are the most a 12-byte slot takes, as the last byte
  // stays zero to end the text.
  ASSERT_TRUE(put_ascii_slot(header, 196, "ABCDEFGHIJK"));
  // The explicit length of 12 keeps the closing zero byte in the comparison; without it the
  // literal would end at the \0.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()) + 196, 12),
            std::string("ABCDEFGHIJK\0", 12));
  auto too_long = put_ascii_slot(header, 196, "ABCDEFGHIJKL");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().get<ConverterError::Argument>()->text,
            "ASCII field too long for 12-byte slot: \"ABCDEFGHIJKL\"");
  // Two bytes would easily fit, so this is refused for not being ASCII, though with the same
  // message as a text that is too long.
  auto non_ascii = put_ascii_slot(header, 240, "\xC3\xA9");
  ASSERT_FALSE(non_ascii);
  // rfind with position 0 matches at the start only. How the non-ASCII text is quoted after that
  // is left open.
  EXPECT_EQ(non_ascii.error().get<ConverterError::Argument>()->text.rfind(
                "ASCII field too long for 12-byte slot: ", 0),
            0u);
}

TEST(BarOpenTimeTest, CalendarBuckets) {
  struct Case {
    Timeframe tf;
    std::int64_t at;
    std::int64_t open;
  };
  // Weeks open on Monday, but the epoch was a Thursday, so plain division by a week is three days
  // off: time 0 belongs to the week opened at -3 * 86400 = -259200. C++ division rounds toward
  // zero, which would put -1 into the minute at 0 instead of -60. Months need calendar arithmetic,
  // hence the leap day cases and 1900, which had no 29 February.
  const Case cases[] = {
      {Timeframe::M1, kT0Sec, 1704191400},
      {Timeframe::M5, kT0Sec, 1704191400},
      {Timeframe::M15, kT0Sec - 900, 1704190500},  // 10:15:15 -> 10:15
      {Timeframe::M30, kT0Sec - 900, kT0HourBar},  // 10:15:15 -> 10:00
      {Timeframe::H1, kT0Sec, kT0HourBar},
      {Timeframe::H4, kT0Sec, 1704182400},       // 08:00
      {Timeframe::D1, kT0Sec, 1704153600},       // 2024-01-02
      {Timeframe::W1, kT0Sec, 1704067200},       // Monday 2024-01-01
      {Timeframe::W1, 1704671999, 1704067200},   // Sunday 2024-01-07 23:59:59
      {Timeframe::W1, 1704672000, 1704672000},   // Monday 2024-01-08 opens its own week
      {Timeframe::MN1, 1709208000, 1706745600},  // 2024-02-29 12:00 -> 2024-02-01
      {Timeframe::MN1, 1709251200, 1709251200},  // 2024-03-01
      {Timeframe::MN1, 951825600, 949363200},    // 2000-02-29 12:00 -> 2000-02-01
      {Timeframe::MN1, 1704067199, 1701388800},  // 2023-12-31 23:59:59 -> 2023-12-01
      // Before 1970: divisions round down.
      {Timeframe::M1, -1, -60},
      {Timeframe::H4, -1, -14400},
      {Timeframe::D1, -86401, -172800},
      {Timeframe::W1, 0, -259200},                 // Thursday 1970-01-01 -> Monday 1969-12-29
      {Timeframe::W1, -2208988800, -2208988800},   // Monday 1900-01-01
      {Timeframe::MN1, -1, -2678400},              // 1969-12-31 -> 1969-12-01
      {Timeframe::MN1, -2207779200, -2208988800},  // 1900-01-15 -> 1900-01-01
      {Timeframe::MN1, -2203891200, -2203891200},  // 1900-03-01 (1900 is not a leap year)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bar_open_time(c.tf, c.at), c.open) << timeframe_name(c.tf) << " at " << c.at;
  }
  // Far ends of the range do not overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const Timeframe tf : ALL_TIMEFRAMES) {
    // A bar must not open after the time it holds. So close to the minimum, just two values
    // satisfy this, so a result that wrapped round to a large positive number fails.
    EXPECT_LE(bar_open_time(tf, kMin + 1), kMin + 1);
    EXPECT_LE(bar_open_time(tf, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
  }
}

}  // namespace
}  // namespace mirok::core
