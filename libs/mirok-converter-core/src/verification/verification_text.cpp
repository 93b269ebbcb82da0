/*
 * Turns doubles into message text. Both functions hand NaN and the infinities to non_finite first,
 * then let std::to_chars, called without a precision, write the shortest digits that read back to
 * the same value into a stack buffer. display_f64 keeps to fixed form, while debug_f64 picks fixed
 * or scientific form by magnitude and then reworks the text.
 */
#include "verification/verification_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace mirok::core::verification_text {

namespace {

// Long enough for the fixed form of the largest and the smallest doubles.
constexpr std::size_t kFloatTextBytes = 400;

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string display_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[kFloatTextBytes];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string debug_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[kFloatTextBytes];
  const double magnitude = std::fabs(value);
  // Zero is below 1e-4 too, so it is kept out of this branch by name and comes out as "0.0".
  if (value != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // "1.5e+16" / "1e-07" become "1.5e16" / "1e-7".
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e + 1));
    std::size_t i = e + 1;
    if (text[i] == '-') out.push_back('-');
    if (text[i] == '-' || text[i] == '+') ++i;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    out.append(text.substr(i));
    return out;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Fixed form writes whole values without a point: 100.0 arrives as "100" and leaves as "100.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace mirok::core::verification_text
