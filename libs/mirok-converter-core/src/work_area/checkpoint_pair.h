// The pair of checkpoint files a run keeps (checkpoint.json, then
// checkpoint.previous.json) and the choice of the one a resume takes. Every tool reads
// its files the same way: never through a link, its own record decoded from the text,
// then the digest. The reasons a file gives no checkpoint are worded here once; each tool
// keeps only its own top-level message around them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"

namespace mirok::core {

// A record decoded from a checkpoint file's text, beside the document whose digest is
// checked.
template <class Record>
struct DecodedCheckpoint {
  JsonValue document;
  Record record;
};

// One checkpoint file: its text read without following a link ("{} is missing",
// "cannot read {}: {}"), then `decode`, a function (path, text) ->
// Expected<DecodedCheckpoint<Record>, std::string> that words the tool's own failures,
// then the digest ("checkpoint digest does not match its content in {}").
template <class Record, class Decode>
Expected<Record, std::string> read_sealed_checkpoint(const std::filesystem::path& path,
                                                     Decode&& decode) {
  auto text = read_checkpoint_text(path);
  if (!text) return std::move(text.error().message);
  Expected<DecodedCheckpoint<Record>, std::string> decoded = decode(path, *text);
  if (!decoded) return std::move(decoded).error();
  if (auto seal = check_checkpoint_seal(decoded->document, path); !seal) {
    return std::move(seal.error());
  }
  return std::move(decoded->record);
}

// Why one file of the pair gave no checkpoint.
struct CheckpointFileRefusal {
  bool present = false;  // a regular file stood at its name
  std::string reason;    // the plain reason, naming the file
  // The run's own check's error, when the file read but the check refused it.
  std::optional<ConverterError> refusal;
};

struct CheckpointPairRefusal {
  std::filesystem::path dir;
  CheckpointFileRefusal current;
  CheckpointFileRefusal previous;

  // `Resume` "{what} in {dir} (current: {}; previous: {})".
  ConverterError both(std::string_view what) const;
  // How many of the two files stood at their names.
  int present() const noexcept { return int{current.present} + int{previous.present}; }
  // The one file that stood at its name, when only one did.
  const CheckpointFileRefusal* only_present() const noexcept;
};

// True when a regular file (not a link) stands at `path`.
bool checkpoint_file_present(const std::filesystem::path& path);

// "{file}: {error}".
std::string checkpoint_refusal_reason(const std::filesystem::path& file,
                                      const ConverterError& error);

// The current file when it reads with `read` (path -> Expected<Record, std::string>) and
// passes `accept` ((path, record) -> Status), else the previous one; the previous file
// is read only when the current one fails. A refusal reads "{file}: {error}".
template <class Record, class Read, class Accept>
Expected<LoadedCheckpoint<Record>, CheckpointPairRefusal> choose_checkpoint(
    const CheckpointPaths& paths, Read&& read, Accept&& accept) {
  CheckpointPairRefusal refused;
  refused.dir = paths.dir;
  for (auto [file, why] : {std::pair{&paths.current, &refused.current},
                           std::pair{&paths.previous, &refused.previous}}) {
    why->present = checkpoint_file_present(*file);
    Expected<Record, std::string> record = read(*file);
    if (!record) {
      why->reason = std::move(record).error();
      continue;
    }
    Status accepted = accept(*file, *record);
    if (accepted) return LoadedCheckpoint<Record>{*file, std::move(record).value()};
    why->reason = checkpoint_refusal_reason(*file, accepted.error());
    why->refusal = std::move(accepted).error();
  }
  return refused;
}

// The first file of the pair that reads, its digest included, whatever a run would
// check of it: what a resume looks at to see whether its run published everything.
template <class Record, class Read>
std::optional<LoadedCheckpoint<Record>> first_readable_checkpoint(const CheckpointPaths& paths,
                                                                  Read&& read) {
  auto chosen = choose_checkpoint<Record>(
      paths, std::forward<Read>(read),
      [](const std::filesystem::path&, const Record&) { return Status(); });
  if (!chosen) return std::nullopt;
  return std::move(chosen).value();
}

}  // namespace mirok::core
