// The Encoding Standard's decoders over a whole input, each in two modes: stop at the first
// error, or put U+FFFD in its place and go on, recovering exactly as the Standard says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirok::core::decoders {

enum class OnError : std::uint8_t { Stop, Replace };

enum class Bom : std::uint8_t { None, Utf8, Utf16Le, Utf16Be };

struct BomSniff {
  Bom bom = Bom::None;
  std::size_t length = 0;  // bytes of the mark
};

// The Standard's BOM sniff: EF BB BF, then FF FE, then FE FF.
BomSniff sniff_bom(std::string_view bytes) noexcept;

// Each appends the decoded text to `out` and counts decoder errors in `errors`. With
// OnError::Stop it returns false at the first error (`out` then holds a partial text);
// otherwise true.
bool decode_gb18030(std::string_view bytes, std::string& out, OnError mode, std::uint64_t& errors);
bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out, OnError mode,
                  std::uint64_t& errors);
// windows-1252 maps every byte, so it has no errors.
void decode_windows1252(std::string_view bytes, std::string& out);

// The code point of a gb18030 four-byte pointer, or 0 when the pointer has none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) noexcept;

}  // namespace mirok::core::decoders
