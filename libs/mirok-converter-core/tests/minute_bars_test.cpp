/*
 * Checks how ticks are folded into one-minute bars and how the unfinished bar is saved as JSON. A
 * builder holds the current bar; each pushed tick either updates it, or completes it and opens the
 * next, or fails. The completed bar is handed back by the push that opens the new minute, so ticks
 * have to be pushed in time order for the results here.
 */
#include "production_writers/minute_bars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "compiled_profile/compiled_profile.h"

namespace mirok::core {
namespace {

// Prices are whole units. The row number does not enter a bar; it only shows up in error messages.
ParsedTick bar_tick(std::int64_t millis, std::int64_t bid, std::int64_t ask, std::uint64_t volume,
                    std::uint64_t row = 1) {
  ParsedTick t;
  t.timestamp = millis;
  t.bid = bid;
  t.ask = ask;
  t.volume = volume;
  t.source_row = row;
  return t;
}

// For ticks that should succeed. A failure is recorded and then looks like a tick that completed
// no bar, so tests that expect an error call push_shared_m1_tick directly.
std::optional<HstBarState> push(SharedM1Builder& builder, const ParsedTick& t) {
  auto completed = push_shared_m1_tick(builder, t);
  EXPECT_TRUE(completed) << completed.error().message();
  return completed ? completed.value() : std::nullopt;
}

constexpr std::int64_t k10h = 1704189600000;  // 2024-01-02 10:00:00.000 UTC

TEST(MinuteBarsTest, FoldsOneMinuteOfTicks) {
  SharedM1Builder builder;
  // bids 5, 7, 3, 4; volumes 1, 2, 3, 4; spreads 2, 2, 3, 1
  EXPECT_FALSE(push(builder, bar_tick(k10h + 0, 5, 7, 1)));
  EXPECT_FALSE(push(builder, bar_tick(k10h + 1000, 7, 9, 2)));
  EXPECT_FALSE(push(builder, bar_tick(k10h + 2000, 3, 6, 3)));
  EXPECT_FALSE(push(builder, bar_tick(k10h + 59999, 4, 5, 4)));
  // The tick at 59999 ms still belongs to the minute; the one at 60000 ms closes it. The bar
  // follows the bids: open 5, high 7, low 3, close 4, then 4 ticks, volume 1 + 2 + 3 + 4 = 10 and
  // the last spread 5 - 4 = 1. The new bar counts its tick although that tick has volume 0.
  const auto done = push(builder, bar_tick(k10h + 60000, 9, 9, 0));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (HstBarState{1704189600, 5, 7, 3, 4, 4, 10, 1}));
  EXPECT_EQ(builder.current, (HstBarState{1704189660, 9, 9, 9, 9, 1, 0, 0}));
}

TEST(MinuteBarsTest, MinutesAreFlooredIncludingBeforeTheEpoch) {
  struct Case {
    std::int64_t millis;
    std::int64_t minute;
  };
  // Integer division rounds towards zero and would put -500 ms into minute 0; rounding down gives
  // -60 s. Exactly -60000 ms is the start of that minute, and one millisecond earlier falls into
  // the one before.
  const Case cases[] = {
      {k10h + 59999, 1704189600},  // 10:00:59.999
      {k10h + 60000, 1704189660},  // 10:01:00.000
      {-500, -60},                 // 1969-12-31 23:59:59.500
      {-60000, -60},
      {-60001, -120},
  };
  for (const auto& c : cases) {
    SharedM1Builder builder;
    push(builder, bar_tick(c.millis, 1, 1, 0));
    ASSERT_TRUE(builder.current);
    EXPECT_EQ(builder.current->time, c.minute) << c.millis;
  }
}

TEST(MinuteBarsTest, FailuresLeaveTheMinuteAsItWas) {
  SharedM1Builder builder;
  push(builder, bar_tick(k10h, 10, 12, std::numeric_limits<std::uint64_t>::max() - 1));
  const auto before = builder.current;

  // The bid of 1 would lower the bar's low and close. The comparison with before thus shows that
  // the volume sum is checked before any field is changed.
  auto volume = push_shared_m1_tick(builder, bar_tick(k10h + 1, 1, 1, 2));
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error().message(), "numeric overflow: shared M1 real volume");

  auto spread = push_shared_m1_tick(builder, bar_tick(k10h + 2, 10, 9, 0, 42));
  ASSERT_FALSE(spread);
  EXPECT_EQ(spread.error().message(), "row 42: ask_less_than_bid: ask 9 < bid 10");

  // A failing tick that opens a new minute does not complete the old one either.
  auto next = push_shared_m1_tick(builder, bar_tick(k10h + 60000, 10, 9, 0, 43));
  ASSERT_FALSE(next);
  EXPECT_EQ(builder.current, before);

  // Set by hand, as so many ticks cannot be pushed. The tick's volume is 0 so that the nearly full
  // real volume does not overflow first.
  builder.current->tick_volume = std::numeric_limits<std::uint64_t>::max();
  auto ticks = push_shared_m1_tick(builder, bar_tick(k10h + 3, 1, 1, 0));
  ASSERT_FALSE(ticks);
  EXPECT_EQ(ticks.error().message(), "numeric overflow: shared M1 tick volume");
}

TEST(MinuteBarsTest, StateJsonKeepsKeyOrderAndRoundTrips) {
  // The volume is the largest 64-bit unsigned value, which neither a signed integer nor a double
  // holds exactly, so it must be written and parsed as unsigned. The negative values check the
  // signed members.
  const SharedM1State state{HstBarState{-60, 5, 7, -3, 4, 4, 18446744073709551615ULL, -1}};
  const std::string text = write_json(shared_m1_state_to_json(state), {JsonStyle::Compact});
  EXPECT_EQ(text,
            "{\"current\":{\"time\":-60,\"openUnits\":5,\"highUnits\":7,\"lowUnits\":-3,"
            "\"closeUnits\":4,\"tickVolume\":4,\"realVolume\":18446744073709551615,"
            "\"closeSpread\":-1}}");
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  auto back = shared_m1_state_from_json(parsed.value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), state);

  EXPECT_EQ(write_json(shared_m1_state_to_json({}), {JsonStyle::Compact}), "{\"current\":null}");
  auto empty = shared_m1_state_from_json(parse_json("{\"current\":null}").value());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->current);

  auto missing = hst_bar_state_from_json(parse_json("{\"time\":1}").value());
  ASSERT_FALSE(missing);
  // Column 10 is the closing brace, where the object ends without the member.
  EXPECT_EQ(missing.error().message(), "missing field `openUnits` at line 1 column 10");
}

}  // namespace
}  // namespace mirok::core
