// Files the application rewrites (profiles, labels, runtime state) are never seen
// half-written: a reader finds the complete old content or the complete new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/result.h"

namespace mirok::desktop {

using AtomicWriteStatus = core::Expected<void, core::IoError>;

inline constexpr std::string_view kNoParentText = "profile path has no parent";

// ".{file name}.{pid}.{nanoseconds}.tmp" beside the target; "profile" stands in for a
// file name that is missing or not UTF-8.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target, int pid,
                                             std::uint64_t unix_nanos);

// Creates the target's folder chain, writes `bytes` to an exclusively created temporary
// sibling, flushes it and moves it over `path`. On any failure the temporary file is
// removed and the target is unchanged.
AtomicWriteStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Moves a finished file over `to`, replacing it, and makes the move durable.
AtomicWriteStatus replace_file_atomically(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

}  // namespace mirok::desktop
