// The public MT5 formatting helpers; the writers use the same primitives inline.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "mt5_csv/mt5_calendar.h"
#include "mt5_csv/mt5_csv.h"
#include "mt5_csv/mt5_digits.h"

namespace mirok::core {

Result<std::int64_t> mt5_price_scale(std::uint32_t digits) {
  std::int64_t scale = 1;
  for (std::uint32_t i = 0; i < digits; ++i) {
    // Tested before multiplying, because signed overflow is undefined. 18 digits pass; for a 19th
    // the scale is already 10^18, above the limit of 922337203685477580.
    if (scale > std::numeric_limits<std::int64_t>::max() / 10) {
      return ConverterError::overflow("MT5 price scale");
    }
    scale *= 10;
  }
  return scale;
}

void push_padded_decimal(Mt5LineBuffer& buffer, std::uint64_t value,
                         std::size_t min_width) noexcept {
  char* const begin = buffer.bytes.data();
  buffer.size = static_cast<std::size_t>(
      mt5_digits::put_unsigned(begin + buffer.size, value, std::min<std::size_t>(min_width, 20)) -
      begin);
}

Status format_mt5_price(Mt5LineBuffer& buffer, std::int64_t units, std::uint32_t digits) {
  // The scale itself is not needed; the call bounds `digits` to 18, which put_price relies on,
  // before the buffer is touched.
  MIROK_TRY(mt5_price_scale(digits));
  char* const begin = buffer.bytes.data();
  buffer.size =
      static_cast<std::size_t>(mt5_digits::put_price(begin + buffer.size, units, digits) - begin);
  return {};
}

Status refresh_mt5_date_cache(Mt5DateCache& cache, std::int64_t day) {
  const CivilDate date = civil_from_days(day);
  if (date.year < 0) return ConverterError::overflow("MT5 timestamp year");
  char text[32];
  char* out = mt5_digits::put_unsigned(text, static_cast<std::uint64_t>(date.year), 4);
  *out++ = '.';
  out = mt5_digits::put_two(out, date.month);
  *out++ = '.';
  out = mt5_digits::put_two(out, date.day);
  // The year is padded to four digits, so years up to 9999 give ten bytes, while 10000 gives
  // eleven and is refused before the cache changes.
  if (out - text != static_cast<std::ptrdiff_t>(cache.bytes.size())) {
    return ConverterError::overflow("MT5 date width");
  }
  std::memcpy(cache.bytes.data(), text, cache.bytes.size());
  cache.day = day;
  cache.present = true;
  return {};
}

Status format_mt5_date(Mt5DateCache& cache, Mt5LineBuffer& buffer, std::int64_t epoch_millis) {
  // Rounding down keeps times before 1970 on their own day: -1 ms is day -1, where plain division
  // would give day 0.
  const std::int64_t day = floor_div(epoch_millis, kMillisPerDay);
  if (!cache.present || cache.day != day) MIROK_TRY(refresh_mt5_date_cache(cache, day));
  buffer.append(cache.bytes.data(), cache.bytes.size());
  return {};
}

}  // namespace mirok::core
