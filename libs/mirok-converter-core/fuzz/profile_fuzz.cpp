// libFuzzer target for the CSV Profile reader: any text either fails with an error or
// gives a profile that writes and reads back equal in both forms; a profile that passes
// validation also resolves its own header and compiles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compiled_profile/compiled_profile.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirok::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = csv_profile_from_text(text);
  if (!profile.ok()) {
    if (!profile.error().is(ConverterError::Kind::Json)) std::abort();
    return 0;
  }

  auto pretty = write_csv_profile_json(*profile);
  if (!pretty.ok()) std::abort();
  auto again = csv_profile_from_text(*pretty);
  if (!again.ok() || !(*again == *profile)) std::abort();
  std::string compact;
  if (!write_csv_profile_compact_json(*profile, compact).ok()) std::abort();
  auto compact_again = csv_profile_from_text(compact);
  if (!compact_again.ok() || !(*compact_again == *profile)) std::abort();

  auto valid = validate_csv_profile(*profile);
  if (!valid.ok()) {
    if (!valid.error().is(ConverterError::Kind::Profile)) std::abort();
    return 0;
  }
  std::vector<std::string_view> names(profile->header.begin(), profile->header.end());
  CsvRecordArena arena;
  auto columns = resolve_header_columns(*profile, arena.append_fields(names));
  if (!columns.ok()) {
    // Names written as UTF-8 are only their own bytes in a UTF-8 profile.
    auto encoding = resolve_profile_encoding(*profile);
    if (encoding->is_utf8() || !columns.error().is(ConverterError::Kind::Profile)) std::abort();
    return 0;
  }
  auto compiled = compile_csv_profile(*profile, *columns, 5, 2);
  if (!compiled.ok() || compiled->size() != 2) std::abort();
  return 0;
}
