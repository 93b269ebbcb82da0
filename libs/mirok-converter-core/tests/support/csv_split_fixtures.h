// Generated tick sources, Profiles and requests for the CSV split tests. Times are
// written from std::chrono's calendar, so the expected partition of every record comes
// from its local date text and not from the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_split.h"
#include "test_support.h"

namespace mirok::core::testing_support {

struct GeneratedTick {
  std::int64_t utc_millis = 0;
  std::string line;   // without its terminator
  std::string year;   // local "YYYY"
  std::string month;  // local "YYYY-MM"
};

// "YYYY.MM.DD HH:MM:SS.mmm" of `utc_millis` shifted by `offset_minutes`.
inline std::string local_time_text(std::int64_t utc_millis, int offset_minutes,
                                   std::string* year = nullptr, std::string* month = nullptr) {
  using namespace std::chrono;
  const sys_time<milliseconds> local{
      milliseconds(utc_millis + std::int64_t{offset_minutes} * 60000)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{local - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d.%02u.%02u %02lld:%02lld:%02lld.%03lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(tod.hours().count()),
                static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()),
                static_cast<long long>(tod.subseconds().count()));
  char y[8];
  char m[12];
  std::snprintf(y, sizeof y, "%04d", static_cast<int>(ymd.year()));
  std::snprintf(m, sizeof m, "%04d-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()));
  if (year != nullptr) *year = y;
  if (month != nullptr) *month = m;
  return text;
}

// `count` ticks from `first_utc_millis`, `step_millis` apart (equal neighbours included).
inline std::vector<GeneratedTick> generate_ticks(std::int64_t first_utc_millis,
                                                 std::int64_t step_millis, std::size_t count,
                                                 int offset_minutes = 0) {
  std::vector<GeneratedTick> ticks;
  ticks.reserve(count);
  std::int64_t t = first_utc_millis;
  for (std::size_t i = 0; i < count; ++i) {
    GeneratedTick tick;
    tick.utc_millis = t;
    tick.line = local_time_text(t, offset_minutes, &tick.year, &tick.month) + ",1.1" +
                std::to_string(1000 + i % 900) + ",1.1" + std::to_string(1003 + i % 900) + "," +
                std::to_string(1 + i % 5);
    ticks.push_back(std::move(tick));
    if (i % 7 != 3) t += step_millis;  // every seventh tick repeats its time
  }
  return ticks;
}

inline std::string ticks_csv(const std::vector<GeneratedTick>& ticks, std::string_view eol = "\n",
                             bool bom = false) {
  std::string csv = bom ? "\xEF\xBB\xBF" : "";
  csv += "Time,Bid,Ask,Volume";
  csv += eol;
  for (const GeneratedTick& tick : ticks) {
    csv += tick.line;
    csv += eol;
  }
  return csv;
}

// The tick Profile of test_support in a given zone and BOM setting, as file text.
inline std::string tick_profile_json(std::string_view zone = "UTC", bool bom = false) {
  std::string text(kTickProfileJson);
  const std::string utc = "\"sourceTimezone\": \"UTC\"";
  text.replace(text.find(utc), utc.size(), "\"sourceTimezone\": \"" + std::string(zone) + "\"");
  if (bom) {
    const std::string no = "\"bom\": false";
    text.replace(text.find(no), no.size(), "\"bom\": true");
  }
  return text;
}

// A source, its Profile and a request over them in a scratch folder.
struct SplitFixture {
  ScratchDir dir{"mirok-split"};
  CsvSplitSpec spec;

  explicit SplitFixture(std::string_view csv, std::string_view profile_json = kTickProfileJson,
                        CsvSplitMode mode = CsvSplitMode::Month) {
    spec.input = dir.write("src/EURUSD.csv", csv);
    spec.profile = dir.write("src/ticks.json", profile_json);
    spec.outputDir = dir / "out";
    spec.mode = mode;
    spec.progressEveryRecords = 1000;
    spec.diskSafetyRatio = 1.0;
  }

  std::filesystem::path out(const std::string& name) const { return spec.outputDir / name; }
  std::filesystem::path work_dir(std::string_view run_id = "run-1") const {
    return spec.outputDir / ".mirok-split" / std::string(run_id);
  }
};

inline CsvSplitRunOptions split_options(CsvSplitStartMode mode = CsvSplitStartMode::Fresh,
                                        std::uint64_t checkpoint_every = 1000000) {
  CsvSplitRunOptions options;
  options.runId = "run-1";
  options.checkpointEveryRecords = checkpoint_every;
  options.mode = mode;
  return options;
}

// Millisecond of a UTC date and time.
inline std::int64_t utc_millis(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / day{d}};
  return duration_cast<milliseconds>(date.time_since_epoch()).count() +
         ((std::int64_t{hh} * 60 + mm) * 60 + ss) * 1000;
}

}  // namespace mirok::core::testing_support
