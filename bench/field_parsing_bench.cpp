// Per-record field work of the parser threads: strict decoding of the four mapped fields
// and the fixed-point price and volume parsers, plus whole-buffer decoding throughput.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "encoding/encoding.h"
#include "profile/fixed_point.h"

namespace {

using mirok::core::Encoding;

// Four fields as a typical tick record holds them.
constexpr std::string_view kFields[4] = {"2024.03.15 10:21:07.125", "1.08512", "1.08519", "3"};

// One iteration stands for one record: all four fields are decoded in turn, so the reported time
// covers four calls. The row number goes up per field, and every call passes the same column label
// whichever field it decodes.
void decode_four_fields(benchmark::State& state, Encoding encoding) {
  std::uint64_t row = 0;
  for (auto _ : state) {
    for (const std::string_view field : kFields) {
      auto text = mirok::core::decode_field_text(encoding, field, ++row, "bid");
      benchmark::DoNotOptimize(text);
    }
  }
  // Counted per record and not per field, which makes the rate comparable with
  // parse_record_numbers below.
  state.SetItemsProcessed(state.iterations());  // records
}
BENCHMARK_CAPTURE(decode_four_fields, utf8, Encoding::utf8());
// The fields are plain ASCII, so this measures ASCII text under gb18030; double-byte text is left
// to decode_gb18030_buffer.
BENCHMARK_CAPTURE(decode_four_fields, gb18030, Encoding::gb18030());

void parse_record_numbers(benchmark::State& state) {
  // Derived once, ahead of the timed loop, for the same 5 digits that both price calls pass.
  const std::int64_t scale = *mirok::core::price_scale(5);
  std::uint64_t row = 0;
  for (auto _ : state) {
    ++row;
    auto bid = mirok::core::parse_fixed_point_price(kFields[1], 5, scale, '.', row, "bid");
    auto ask = mirok::core::parse_fixed_point_price(kFields[2], 5, scale, '.', row, "ask");
    auto volume = mirok::core::parse_volume(kFields[3], '.', row);
    // Without these sinks the compiler could drop parses whose results nobody reads.
    benchmark::DoNotOptimize(bid);
    benchmark::DoNotOptimize(ask);
    benchmark::DoNotOptimize(volume);
  }
  state.SetItemsProcessed(state.iterations());  // records
}
BENCHMARK(parse_record_numbers);

std::string repeated(std::string_view unit, std::size_t bytes) {
  // Whole units are appended until the size is reached, so a multi-byte character is never cut at
  // the end. The result may overshoot: the 42-byte ASCII line needs 24,967 copies for 1,048,576
  // bytes and gives 1,048,614. An empty unit would loop forever.
  std::string out;
  while (out.size() < bytes) out.append(unit);
  return out;
}

void validate_utf8_buffer(benchmark::State& state, std::string_view unit) {
  const std::string buffer = repeated(unit, 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(mirok::core::check_utf8(buffer));
  // Uses the real buffer size, since the buffer can be longer than the 1 MiB asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK_CAPTURE(validate_utf8_buffer, ascii, "2024.03.15 10:21:07.125,1.08512,1.08519,3\n");
BENCHMARK_CAPTURE(validate_utf8_buffer, chinese, "时间,买价,卖价,成交量\n");

void decode_gb18030_buffer(benchmark::State& state) {
  // "时间,买价,卖价,成交量" in gb18030.
  const std::string buffer = repeated(
      "\xCA\xB1\xBC\xE4,\xC2\xF2\xBC\xDB,\xC2\xF4\xBC\xDB,\xB3\xC9\xBD\xBB\xC1\xBF\n", 1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirok::core::decode_with_replacement(Encoding::gb18030(), buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(decode_gb18030_buffer);

}  // namespace
