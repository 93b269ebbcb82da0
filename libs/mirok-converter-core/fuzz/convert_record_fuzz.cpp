// libFuzzer target for the per-record rule: arbitrary bytes cut into fields must give a
// tick that keeps the tick invariants or a rejected row, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "compiled_profile/compiled_profile.h"

namespace {

using namespace mirok::core;

constexpr const char* kEncodings[] = {"UTF-8", "GBK", "gb18030", "windows-1252"};

}  // namespace

// Byte 0 picks the encoding and the separator, byte 1 the timestamp format, byte 2 the
// digits; the rest is split into fields at 0x1F, so the field count varies too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  CsvProfile profile;
  profile.id = "fuzz";
  profile.encoding = kEncodings[data[0] % 4];
  profile.delimiter = ";";
  profile.decimalSeparator = (data[0] & 0x10) != 0 ? "," : ".";
  profile.header = {"Time", "Bid", "Ask", "Volume"};
  profile.mapping = {"Time", "Bid", "Ask", "Volume"};
  const std::string_view format =
      SUPPORTED_TIMESTAMP_FORMATS[data[1] % SUPPORTED_TIMESTAMP_FORMATS.size()];
  profile.timestampFormat = std::string(format);
  const bool utc_only =
      format == "unixMillis" || format == "unixSeconds" || format == "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
  profile.sourceTimezone = utc_only || (data[1] & 0x80) == 0 ? "UTC" : "UTC-05:30";
  profile.ordering = "ascending";
  if (!validate_csv_profile(profile).ok()) std::abort();

  const std::uint32_t digits = data[2] % 12;
  // The mapped columns stand in the order the last bits of byte 2 choose.
  const ColumnIndexes orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
  auto compiled = compile_csv_profile_for_thread(profile, orders[(data[2] >> 4) % 4], digits);
  if (!compiled.ok()) std::abort();

  std::vector<std::string_view> fields;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\x1f') {
      fields.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  CsvRecordArena arena;
  const CsvByteRecord record = arena.append_fields(fields);
  // Twice, so the second parse may take its date from the cache.
  for (int round = 0; round < 2; ++round) {
    const RecordOutcome outcome = convert_record(*compiled, record, RecordPosition{7, 99, 8});
    if (const auto* tick = std::get_if<ParsedTick>(&outcome)) {
      if (tick->bid < 1 || tick->ask < tick->bid || tick->source_row != 7) std::abort();
      if (tick->record.bytes().data() != record.bytes().data()) std::abort();
    } else {
      const auto& reject = std::get<RejectRow>(outcome);
      if (reject.source_row != 7 || reject.next_row != 8) std::abort();
      const auto* data_error = reject.error.get<ConverterError::Data>();
      if (data_error == nullptr && !reject.error.is(ConverterError::Kind::Overflow)) std::abort();
      if (data_error != nullptr && (data_error->row != 7 || data_error->code.empty())) std::abort();
      (void)reject.error.message();
    }
  }
  return 0;
}
