// How verification messages show values: floating values in their shortest form that
// reads back exactly, and "Some(...)" / "None" for optional values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "mirok/core/text.h"

namespace mirok::core::verification_text {

// Shortest round-trip digits without an exponent: 100.0 shows as 100, 1e-7 as 0.0000001.
// NaN, inf and -inf as such.
std::string display_f64(double value);

// The optional form's floating value: a decimal point always (100.0, 0.0001), and an
// exponent without '+' or leading zeros below 1e-4 or from 1e16 on (1e-7, 1.5e16).
std::string debug_f64(double value);

// "Some(value)" or "None". Integers in decimal, floating values as debug_f64, texts in
// double quotes with backslash escapes.
template <class T>
std::string optional_form(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_floating_point_v<T>) {
    return "Some(" + debug_f64(*value) + ")";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "Some(" + quote_text(*value) + ")";
  } else {
    return fmt::format("Some({})", *value);
  }
}

}  // namespace mirok::core::verification_text
