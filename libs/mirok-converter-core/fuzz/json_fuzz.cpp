// libFuzzer target for the JSON reader: whatever parses must write and read back to an
// equal value, in both styles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirok/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirok::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    // Every syntax error names a place in the text.
    if (parsed.error().description.empty() || !parsed.error().position) std::abort();
    return 0;
  }
  for (const auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    const std::string written = write_json(*parsed, {style});
    auto again = parse_json(written);
    if (!again.ok() || !(*again == *parsed)) std::abort();
  }
  return 0;
}
