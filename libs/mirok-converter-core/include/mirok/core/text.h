// Small text helpers shared by messages, paths and the JSON layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirok::core {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Byte offset of the first ill-formed sequence, or bytes.size() when the text is valid.
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text in double quotes as messages show it: backslash before '"' and '\\',
// \t \r \n \0 for those controls and \u{..} (lower-case hex) for the other control
// characters; everything else (including non-ASCII) as it is.
std::string quote_text(std::string_view text);
void append_quoted_text(std::string& out, std::string_view text);

// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace mirok::core
