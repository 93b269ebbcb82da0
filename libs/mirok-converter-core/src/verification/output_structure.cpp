// The fast level's structural check: size and shape only, reading at most the first
// and last 4096 bytes of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "verification/output_verification.h"
#include "verification/verification_reader.h"

namespace mirok::core {

namespace {

// Upper bound for each of the two probe reads, so the cost of the check does not grow with the
// file.
constexpr std::uint64_t kStructureProbeBytes = 4096;

// Every structural finding is an error and carries no record index, since no records are parsed
// here; the byte offset is the only position given.
VerificationIssue structural_issue(std::string_view code, std::string message,
                                   std::optional<std::uint64_t> byte_offset) {
  return VerificationIssue{std::nullopt, byte_offset, std::string(code), std::move(message),
                           IssueSeverity::Error};
}

}  // namespace

// Findings accumulate in the returned list, while a failed size query, open or read leaves early
// as an error through the MIROK_TRY macros.
Result<std::vector<VerificationIssue>> check_output_structure(const std::filesystem::path& path,
                                                              std::uint64_t expected_bytes,
                                                              std::uint64_t minimum_bytes,
                                                              std::uint64_t record_bytes,
                                                              bool require_final_line_end) {
  MIROK_TRY_ASSIGN(const std::uint64_t size, verification_file_size(path));
  std::vector<VerificationIssue> issues;
  // A mismatch does not end the check, so one file can also gain the issues below.
  if (size != expected_bytes) {
    issues.push_back(structural_issue(
        "expected_bytes", fmt::format("expected {} bytes, got {}", expected_bytes, size),
        std::nullopt));
  }
  if (size < minimum_bytes) {
    issues.push_back(structural_issue(
        "file_too_short", fmt::format("requires at least {} bytes, got {}", minimum_bytes, size),
        size));
    // Going on would make the unsigned subtraction below wrap around.
    return issues;
  }
  const std::uint64_t payload = size - minimum_bytes;
  // A record size of 0 turns this check off and keeps the modulo from dividing by zero. With a
  // minimum of 100, records of 60 and a size of 250, the payload is 150 and 30 bytes are left
  // over, reported at offset 100.
  if (record_bytes != 0 && payload % record_bytes != 0) {
    issues.push_back(structural_issue(
        "record_alignment",
        fmt::format("payload {} is not divisible by record size {}", payload, record_bytes),
        minimum_bytes));
  }
  // Reached with size 0 only when the minimum is 0; without this return, `probe_bytes - 1` would
  // wrap.
  if (size == 0) return issues;

  // The head and tail reads prove that the file can be read at both ends.
  MIROK_TRY_ASSIGN(
      const platform::UniqueFd fd,
      platform::open_regular_for_reading(path, IoError::custom("output is not a regular file")));
  std::array<unsigned char, kStructureProbeBytes> probe{};
  const auto probe_bytes = static_cast<std::size_t>(std::min(size, kStructureProbeBytes));
  const auto probe_span = std::as_writable_bytes(std::span(probe.data(), probe_bytes));
  MIROK_TRY(platform::read_exact_at(fd.get(), probe_span, 0, path));
  // Overwrites the head bytes, so the probe now ends with the file's last byte: for 5000 bytes the
  // read starts at 904 and probe[4095] holds byte 4999. Up to 4096 bytes, both reads cover the
  // whole file.
  MIROK_TRY(platform::read_exact_at(fd.get(), probe_span, size - probe_bytes, path));
  if (require_final_line_end && probe[probe_bytes - 1] != '\n') {
    issues.push_back(structural_issue("missing_trailing_newline",
                                      "MT5 CSV does not end with a complete line", size - 1));
  }
  return issues;
}

}  // namespace mirok::core
