// Small text helpers shared by messages, paths and the JSON layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mirok::core {

// Where strict UTF-8 validation stopped.
struct Utf8Check {
  std::size_t valid_up_to = 0;   // length of the well-formed prefix
  std::size_t error_length = 0;  // bytes in the maximal ill-formed subpart there; 0 when valid
  bool incomplete = false;       // the input ends inside a sequence that could still complete

  bool ok() const noexcept { return error_length == 0; }
};

// Validates `bytes` as UTF-8 (no surrogates, no overlongs, at most U+10FFFF) and says where
// and how the first ill-formed sequence fails. ASCII runs are checked 16 bytes at a time.
Utf8Check check_utf8(std::string_view bytes) noexcept;

// Length of the leading run of ASCII bytes (0x00..0x7F).
std::size_t ascii_prefix_length(std::string_view bytes) noexcept;

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Byte offset of the first ill-formed sequence, or bytes.size() when the text is valid.
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends utf8_lossy(bytes) to `out`; returns how many U+FFFD it put in for ill-formed parts.
std::uint64_t append_utf8_lossy(std::string& out, std::string_view bytes);

// '0' to '9' only: what every number of the formats read here is made of.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII case folding, for keys and labels that compare without regard to ASCII case;
// every other byte (UTF-8 included) stays as it is.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ascii_lowercase(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Text that either views the bytes it was made from (nothing had to change) or owns a
// converted copy. A borrowed text is valid only as long as those bytes are.
class MaybeOwnedText {
 public:
  MaybeOwnedText() = default;
  static MaybeOwnedText borrowed(std::string_view text) noexcept { return MaybeOwnedText(text); }
  static MaybeOwnedText owned(std::string text) noexcept { return MaybeOwnedText(std::move(text)); }

  std::string_view view() const noexcept { return owns_ ? std::string_view(owned_) : borrowed_; }
  bool is_borrowed() const noexcept { return !owns_; }
  std::string into_string() && { return owns_ ? std::move(owned_) : std::string(borrowed_); }

  friend bool operator==(const MaybeOwnedText& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  explicit MaybeOwnedText(std::string_view text) noexcept : borrowed_(text) {}
  explicit MaybeOwnedText(std::string text) noexcept : owned_(std::move(text)), owns_(true) {}

  std::string_view borrowed_;
  std::string owned_;
  bool owns_ = false;
};

// A text in double quotes as messages show it: backslash before '"' and '\\',
// \t \r \n \0 for those controls and \u{..} (lower-case hex) for the other control
// characters; everything else (including non-ASCII) as it is.
std::string quote_text(std::string_view text);
void append_quoted_text(std::string& out, std::string_view text);

// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace mirok::core
