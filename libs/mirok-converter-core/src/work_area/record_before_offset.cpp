/*
 * Searches backward from an input offset for the CSV record that ends there. It loads one stretch
 * before the offset, then parses from each line start in it, nearest first, until a record reaches
 * the offset and the caller's test accepts it. Finding none is an empty result; failing to read
 * the input is an error.
 */
#include "work_area/record_before_offset.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mirok/core/platform.h"

namespace mirok::core {

namespace {

// Whether a record read from `bytes` used them all (with `blank_tail`, up to line ends).
bool ends_at_offset(std::string_view bytes, std::uint64_t consumed, bool blank_tail) {
  // With blank_tail, 4 bytes consumed of "a,b\n\n" still match, as only a line end is left.
  if (consumed == bytes.size()) return true;
  return blank_tail && consumed < bytes.size() &&
         bytes.substr(static_cast<std::size_t>(consumed)).find_first_not_of("\r\n") ==
             std::string_view::npos;
}

}  // namespace

Result<std::optional<std::uint64_t>> find_record_before_offset(
    const RecordBeforeOffset& where, const std::function<bool(const CsvByteRecord&)>& is_sought) {
  const std::uint64_t start = where.data_start;
  const std::uint64_t offset = where.offset;
  const std::uint64_t shortest = std::max<std::uint64_t>(where.shortest, 1);
  // The first test guards the second: the subtraction is unsigned and would wrap for an offset
  // before the data.
  if (offset < start || offset - start < shortest) return std::optional<std::uint64_t>();
  // With start 100, offset 1000 and longest 300, from is 700 and the window holds the 301 bytes
  // from 699. The inner min stops it at the start of the data.
  const std::uint64_t from = offset - std::min(offset - start, where.longest);
  // One byte more in front, to see whether the first candidate begins a line.
  const std::uint64_t window_from = from > start ? from - 1 : from;
  std::string window(static_cast<std::size_t>(offset - window_from), '\0');
  {
    MIROK_TRY_ASSIGN(
        const platform::UniqueFd fd,
        platform::open_regular_for_reading(where.input, IoError::custom("not a regular file")));
    MIROK_TRY(platform::read_exact_at(
        fd.get(), std::as_writable_bytes(std::span(window.data(), window.size())), window_from,
        where.input));
  }
  std::uint64_t line_starts_left = where.line_starts;
  // The decrement comes before the body, so with offset 1000 and shortest 10 the first candidate
  // is 990 and the last is from.
  for (std::uint64_t at = offset - shortest + 1; at-- > from && line_starts_left != 0;) {
    const auto i = static_cast<std::size_t>(at - window_from);
    // The start of the data needs no line end before it, and testing it first keeps i - 1 from
    // going below zero.
    if (at != start && window[i - 1] != '\n' && window[i - 1] != '\r') continue;
    --line_starts_left;
    const std::string_view bytes = std::string_view(window).substr(i);
    const std::uint64_t limit = std::max<std::uint64_t>(bytes.size(), 1);
    BoundedCsvRecordReader reader(std::make_unique<MemoryByteSource>(bytes),
                                  static_cast<std::size_t>(limit), where.delimiter, limit);
    auto read = read_bounded_csv_record_view(reader);
    // A line start inside a quoted field may fail to parse or end elsewhere; the search then moves
    // further back.
    if (!read || !read->has_value() || !ends_at_offset(bytes, reader.consumed(), where.blank_tail))
      continue;
    if (is_sought((*read)->record)) return std::optional<std::uint64_t>(at);
  }
  return std::optional<std::uint64_t>();
}

}  // namespace mirok::core
