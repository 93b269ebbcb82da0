// Records an issue, building its message only while the log still keeps examples: a
// badly damaged file can give an issue for every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "verification/output_verification.h"

namespace mirok::core {

template <class MakeMessage>
void log_issue(VerificationIssueLog& log, IssueSeverity severity, std::string_view code,
               std::optional<std::uint64_t> record_index, std::optional<std::uint64_t> byte_offset,
               MakeMessage&& make_message) {
  push_verification_issue(log, severity, code,
                          log.keeps_examples() ? std::string(make_message()) : std::string(),
                          record_index, byte_offset);
}

}  // namespace mirok::core
