// The per-record rule of the parser threads. Runs once per input record: nothing here
// allocates unless the record is rejected or a field really needs re-encoding.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/text.h"
#include "profile/fixed_point.h"

namespace mirok::core {
namespace {

constexpr std::string_view kRoles[4] = {"timestamp", "bid", "ask", "volume"};

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Sixteen bytes a step with an overlapping last step: a tick record of 32 to 47 bytes
// takes the same three steps every time, which keeps the loop exit predictable.
bool is_ascii(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t high = 0;
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 <= n; i += 16) high |= load_word(p + i) | load_word(p + i + 8);
    high |= load_word(p + n - 16) | load_word(p + n - 8);
  } else if (n >= 8) {
    high = load_word(p) | load_word(p + n - 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) high |= static_cast<std::uint8_t>(p[i]);
  }
  return (high & 0x8080808080808080ULL) == 0;
}

// Unicode white space at either end: ASCII text whose end bytes are printable has none,
// which spares the general trim for ordinary numbers.
std::string_view trim_number_text(std::string_view text) noexcept {
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return text;
  }
  return trim_unicode_whitespace(text);
}

RecordOutcome reject(ConverterError error, const CsvByteRecord& record,
                     const RecordPosition& position) {
  return RejectRow{std::move(error), position.source_row, position.next_input_byte,
                   position.next_row, record};
}

// Steps after decoding: the texts are views of the record or of `decoded` storage.
inline RecordOutcome parse_fields(CompiledProfile& compiled, const std::string_view (&text)[4],
                                  const CsvByteRecord& record, const RecordPosition& position) {
  const std::uint64_t row = position.source_row;
  auto timestamp = parse_timestamp(compiled.timestamp_format, text[0], row);
  if (!timestamp) return reject(std::move(timestamp).error(), record, position);

  auto bid =
      parse_fixed_point_price(trim_number_text(text[1]), compiled.digits, compiled.price_scale,
                              compiled.decimal_separator, row, kRoles[1]);
  if (!bid) return reject(std::move(bid).error(), record, position);

  auto ask =
      parse_fixed_point_price(trim_number_text(text[2]), compiled.digits, compiled.price_scale,
                              compiled.decimal_separator, row, kRoles[2]);
  if (!ask) return reject(std::move(ask).error(), record, position);

  auto volume = parse_volume(trim_number_text(text[3]), compiled.decimal_separator, row);
  if (!volume) return reject(std::move(volume).error(), record, position);

  if (*ask < *bid) {
    return reject(
        ConverterError::data(row, kAskLessThanBidCode, fmt::format("ask {} < bid {}", *ask, *bid)),
        record, position);
  }
  return ParsedTick{.timestamp = *timestamp,
                    .bid = *bid,
                    .ask = *ask,
                    .volume = *volume,
                    .source_row = position.source_row,
                    .next_input_byte = position.next_input_byte,
                    .next_row = position.next_row,
                    .record = record};
}

// Records with non-ASCII bytes go through the decoder; kept out of line so that the
// ASCII path carries none of its storage.
[[gnu::noinline]] RecordOutcome decode_and_parse(CompiledProfile& compiled,
                                                 const std::size_t (&positions)[4],
                                                 const CsvByteRecord& record,
                                                 const RecordPosition& position) {
  MaybeOwnedText decoded[4];
  std::string_view text[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto r = decode_field_text(compiled.encoding, record.field(positions[i]), position.source_row,
                               kRoles[i]);
    if (!r) return reject(std::move(r).error(), record, position);
    decoded[i] = std::move(r).value();
    text[i] = decoded[i].view();
  }
  return parse_fields(compiled, text, record, position);
}

}  // namespace

RecordOutcome convert_record(CompiledProfile& compiled, CsvByteRecord record,
                             const RecordPosition& position) {
  const std::uint64_t row = position.source_row;
  const std::size_t count = record.field_count();
  if (count != compiled.expected_columns) {
    return reject(ConverterError::data(
                      row, kColumnCountCode,
                      fmt::format("expected {} columns, got {}", compiled.expected_columns, count)),
                  record, position);
  }
  const ColumnIndexes& columns = compiled.columns;
  const std::size_t positions[4] = {columns.timestamp, columns.bid, columns.ask, columns.volume};
  // One test on the hot path; the loop only names the culprit. A checked count makes this
  // unreachable, but a set-up that skipped validation must not read past the record.
  if (std::max({columns.timestamp, columns.bid, columns.ask, columns.volume}) >= count)
      [[unlikely]] {
    for (std::size_t i = 0; i < 4; ++i) {
      if (positions[i] >= count) {
        return reject(ConverterError::data(
                          row, kColumnCountCode,
                          fmt::format("missing {} column at index {}", kRoles[i], positions[i])),
                      record, position);
      }
    }
  }

  // All four fields are decoded before any is parsed, so an undecodable later field is
  // reported ahead of a malformed earlier one. ASCII bytes are the same text in every
  // supported encoding (no byte order mark starts with an ASCII byte), so an all-ASCII
  // record needs no decoder at all.
  if (!is_ascii(record.bytes())) return decode_and_parse(compiled, positions, record, position);
  const std::string_view text[4] = {record.field(columns.timestamp), record.field(columns.bid),
                                    record.field(columns.ask), record.field(columns.volume)};
  return parse_fields(compiled, text, record, position);
}

}  // namespace mirok::core
