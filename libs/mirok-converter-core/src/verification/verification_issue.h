// The vocabulary of output verification findings. A finding is a record, never an
// error: only a failure to read a file is a ConverterError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirok::core {

// An output fails when it has at least one issue of severity error.
enum class IssueSeverity : std::uint8_t { Error, Warning };

inline constexpr std::array<std::string_view, 2> ISSUE_SEVERITY_NAMES = {"error", "warning"};

constexpr std::string_view issue_severity_name(IssueSeverity severity) noexcept {
  return ISSUE_SEVERITY_NAMES[static_cast<std::size_t>(severity)];
}

// One finding about one output.
struct VerificationIssue {
  std::optional<std::uint64_t> record_index;  // from 1; none for file and header findings
  std::optional<std::uint64_t> byte_offset;   // where in the file the finding points
  std::string code;
  std::string message;
  IssueSeverity severity = IssueSeverity::Error;
  friend bool operator==(const VerificationIssue&, const VerificationIssue&) = default;
};

}  // namespace mirok::core
