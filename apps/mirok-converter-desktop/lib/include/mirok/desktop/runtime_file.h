// The persistence shared by the CSV tool runtimes: each keeps one state file that is
// rewritten in full whenever its saved run changes, and set aside when it cannot be read
// at start. Saves may come from a command thread and from the run's worker at once, so
// they are serialised per file, each goes through a temporary file of its own, and a
// save that lost the race to a newer state is dropped instead of replacing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "mirok/core/result.h"

namespace mirok::desktop {

// `text` with its one "{}" filled by `detail`.
std::string fill_text(std::string_view text, std::string_view detail);

// The texts of one tool's state file; each "{}" takes the system's error.
struct RuntimeFileMessages {
  std::string_view no_parent;
  std::string_view create_dir;
  std::string_view write;
  std::string_view sync;
  std::string_view publish;
};

class RuntimeFileWriter {
 public:
  RuntimeFileWriter(std::filesystem::path path, RuntimeFileMessages messages);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Publishes `text` and a line feed as the file's whole content, unless a state of a
  // higher `version` was already published (then nothing is written and the answer is
  // success: the file already holds a newer state). Versions are the owner's change
  // count, taken under the owner's lock together with the state they describe.
  core::Expected<void, std::string> write(std::uint64_t version, std::string_view text);

 private:
  std::filesystem::path path_;
  RuntimeFileMessages messages_;
  std::mutex mutex_;
  std::uint64_t published_version_ = 0;
  bool published_any_ = false;
};

// True only for an existing regular file that is not a symbolic link.
bool is_plain_regular_file(const std::filesystem::path& path);

// Renames a damaged state file to "{name}.corrupt-{unixMillis}" beside it, when the path
// still names a regular file. The system's error text on failure.
core::Expected<void, std::string> quarantine_runtime_file(const std::filesystem::path& path,
                                                          std::string_view fallback_name,
                                                          std::int64_t unix_millis);

}  // namespace mirok::desktop
