/*
 * Turns a selected UTC time span into the list of output files of a split, without touching the
 * disk. The span's first and last instants are shifted by the source's fixed offset to find the
 * local dates they fall on. Years or months are then walked between those dates, and each local
 * boundary is converted back to UTC and clamped to the selection. Arithmetic on the instants is
 * overflow-checked, and the first failure ends the planning with an error.
 */
#include "csv_split/partition_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mirok/core/text.h"
#include "time/civil_calendar.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

// `what` becomes the text of the overflow error, so callers name the quantity being computed.
Result<std::int64_t> checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return ConverterError::overflow(std::string(what));
  return out;
}

Result<std::int64_t> checked_mul(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return ConverterError::overflow(std::string(what));
  return out;
}

// Local midnight of a day number as a UTC instant.
Result<std::int64_t> utc_midnight(std::int64_t days, std::int64_t offset_ms,
                                  std::string_view what) {
  MIROK_TRY_ASSIGN(const std::int64_t local, checked_mul(days, kMillisPerDay, what));
  // Local time is UTC plus the offset, so the offset is subtracted: at +01:00, day 0 gives
  // -3600000, an hour before the epoch.
  return checked_add(local, -offset_ms, what);
}

Result<CsvSplitPreflightOutput> year_partition(std::int64_t year, std::int64_t offset_ms,
                                               std::int64_t start, std::int64_t end,
                                               const CsvSplitSpec& spec, std::string_view stem) {
  constexpr std::string_view kBoundary = "partition boundary";
  // The end of one year is computed exactly as the start of the next, so neighbouring partitions
  // meet without gap or overlap. The clamping shortens only a year that the selection enters or
  // leaves partway.
  MIROK_TRY_ASSIGN(const std::int64_t year_start,
                   utc_midnight(days_from_civil(year, 1, 1), offset_ms, kBoundary));
  MIROK_TRY_ASSIGN(const std::int64_t year_end,
                   utc_midnight(days_from_civil(year + 1, 1, 1), offset_ms, kBoundary));
  return CsvSplitPreflightOutput{fmt::format("{:04}", year), std::max(start, year_start),
                                 std::min(end, year_end),
                                 spec.outputDir / fmt::format("{}_{:04}.csv", stem, year)};
}

}  // namespace

Result<std::string> csv_split_input_stem(const std::filesystem::path& input,
                                         std::string_view error_text) {
  const std::string name = input.filename().native();
  // A path ending in a separator has an empty file name and is refused here.
  if (name.empty() || name == ".") return ConverterError::argument(std::string(error_text));
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar" and ".csv" stays ".csv". The name ".." is kept whole explicitly,
  // since its last dot is at index 1 and would otherwise leave ".".
  std::string stem =
      (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  if (!is_valid_utf8(stem)) return ConverterError::argument(std::string(error_text));
  return stem;
}

Result<std::vector<CsvSplitPreflightOutput>> plan_csv_split_partitions(
    const CsvSplitSpec& spec, std::string_view source_timezone, std::int64_t selected_start,
    std::int64_t selected_end) {
  MIROK_TRY_ASSIGN(const std::string stem,
                   csv_split_input_stem(spec.input, "CSV split input name is not UTF-8"));
  MIROK_TRY_ASSIGN(const std::int32_t offset_seconds, parse_source_timezone(source_timezone));
  const std::int64_t offset_ms = std::int64_t{offset_seconds} * 1000;
  constexpr std::string_view kLocal = "local timestamp";
  MIROK_TRY_ASSIGN(const std::int64_t local_first, checked_add(selected_start, offset_ms, kLocal));
  MIROK_TRY_ASSIGN(const std::int64_t local_end, checked_add(selected_end, offset_ms, kLocal));
  // The selection's end is exclusive, so the last date comes from one millisecond earlier. A
  // selection ending at local midnight on 1 January 2024 then has 2023 as its last year, and no
  // empty 2024 partition is planned.
  MIROK_TRY_ASSIGN(const std::int64_t local_last, checked_add(local_end, -1, kLocal));
  // Floor division keeps instants before the epoch on the right day: -1 ms belongs to day -1,
  // while plain division would give day 0.
  const CivilDate first = civil_from_days(floor_div(local_first, kMillisPerDay));
  const CivilDate last = civil_from_days(floor_div(local_last, kMillisPerDay));

  std::vector<CsvSplitPreflightOutput> plan;
  switch (spec.mode) {
    case CsvSplitMode::Year:
      for (std::int64_t year = first.year; year <= last.year; ++year) {
        MIROK_TRY_ASSIGN(CsvSplitPreflightOutput partition,
                         year_partition(year, offset_ms, selected_start, selected_end, spec, stem));
        plan.push_back(std::move(partition));
      }
      break;
    case CsvSplitMode::Month: {
      std::int64_t year = first.year;
      unsigned month = first.month;
      // Year and month are compared as a pair, so a span from November 2023 to February 2024 runs
      // through four months although the last month number is the smaller one.
      while (year < last.year || (year == last.year && month <= last.month)) {
        const std::int64_t next_year = month == 12 ? year + 1 : year;
        const unsigned next_month = month == 12 ? 1 : month + 1;
        constexpr std::string_view kBoundary = "partition boundary";
        MIROK_TRY_ASSIGN(const std::int64_t month_start,
                         utc_midnight(days_from_civil(year, month, 1), offset_ms, kBoundary));
        MIROK_TRY_ASSIGN(
            const std::int64_t next_start,
            utc_midnight(days_from_civil(next_year, next_month, 1), offset_ms, kBoundary));
        // Only the path is composed here; the year directory is not created.
        const std::filesystem::path dir = spec.createYearDirectories
                                              ? spec.outputDir / fmt::format("{:04}", year)
                                              : spec.outputDir;
        plan.push_back(CsvSplitPreflightOutput{
            fmt::format("{:04}-{:02}", year, month), std::max(selected_start, month_start),
            std::min(selected_end, next_start),
            dir / fmt::format("{}_{:04}-{:02}.csv", stem, year, month)});
        year = next_year;
        month = next_month;
      }
      break;
    }
    case CsvSplitMode::TimeRange:
      // The bounds are the selection itself, while the name carries local dates with the last day
      // included: all of January 2024 ends in "2024-01-01_to_2024-01-31.csv".
      plan.push_back(CsvSplitPreflightOutput{
          "range", selected_start, selected_end,
          spec.outputDir / fmt::format("{}_{:04}-{:02}-{:02}_to_{:04}-{:02}-{:02}.csv", stem,
                                       first.year, first.month, first.day, last.year, last.month,
                                       last.day)});
      break;
  }
  return plan;
}

}  // namespace mirok::core
