// Publication of finished outputs. Every output is written completely under a
// temporary name and flushed to disk; a commit then renames all of a run's outputs onto
// their final names together, moving existing targets aside when they may be replaced,
// and undoes every move when any step fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"
#include "mirok/core/owned_dir.h"
#include "work_area/work_file.h"

namespace mirok::core {

// The folder of a run's work area where its commit moves replaced targets aside.
inline constexpr std::string_view kSetAsideFolderName = "set-aside";

// Write buffer of a staged output.
inline constexpr std::size_t kStagedOutputBufferBytes = 1024 * 1024;

// ".{name}.{pid}.{unixNanos}.part" beside the target: hidden, and unique per process
// and moment, so two runs writing beside one target never share a staged file.
std::string staged_file_name(std::string_view final_name, std::uint64_t pid,
                             std::uint64_t unix_nanos);
// ".{name}.backup.{pid}.{unixNanos}": where a replaced target waits until the commit ends.
std::string backup_file_name(std::string_view final_name, std::uint64_t pid,
                             std::uint64_t unix_nanos);

class StagedOutput;
struct CommitItem;

// A buffered writer over an open staged file. Owned by its StagedOutput.
class StagedFileWriter {
 public:
  StagedFileWriter(const StagedFileWriter&) = delete;
  StagedFileWriter& operator=(const StagedFileWriter&) = delete;
  ~StagedFileWriter();

  // Appends bytes; `Io` naming the staged path.
  Status write(std::string_view bytes);
  // Hands the buffered bytes to the file (not to the disk).
  Status flush();
  std::uint64_t bytes_written() const noexcept { return written_; }

 private:
  friend class StagedOutput;
  friend Result<StagedOutput> create_staged_output(const std::filesystem::path& final_path);
  friend Result<CommitItem> finish_staged_output(StagedOutput&& output);
  StagedFileWriter(std::filesystem::path path, int fd);
  Status write_out(std::string_view bytes);
  // Flushes, makes the data durable and closes; the descriptor is closed even on failure.
  Status finish();
  void close_quietly() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;  // bytes accepted, buffered ones included
};

// One finished file waiting for publication. An armed item deletes its staged file when
// it is dropped unpublished; items over a run's work files are never armed, because
// those files must survive for a resume. Once published (or handed elsewhere) an item
// gives up its staged path and its guard does nothing.
struct CommitItem {
  std::filesystem::path final_path;
  std::filesystem::path staged_path;  // empty once given up
  std::uint64_t bytes = 0;            // length of the staged file when it was finished
  bool armed = false;
  // Whether an existing entry at final_path may be moved aside and replaced. Unset: the
  // commit's overwrite flag decides. A resume sets it per item, so that it replaces only
  // targets an earlier attempt of its own published.
  std::optional<bool> replace_existing;

  CommitItem() = default;
  CommitItem(std::filesystem::path final_path, std::filesystem::path staged_path,
             std::uint64_t bytes, bool armed);
  CommitItem(const CommitItem&) = delete;
  CommitItem& operator=(const CommitItem&) = delete;
  CommitItem(CommitItem&& other) noexcept;
  CommitItem& operator=(CommitItem&& other) noexcept;
  ~CommitItem();

  // Forgets the staged path, so nothing deletes or moves it from here on.
  void give_up_staged_path() noexcept;
};

// The unarmed item that publishes a closed work file.
CommitItem commit_item_for_work_file(const ClosedWorkFile& file);

// A file being written beside its target. Dropped before it is finished, it deletes
// its staged file.
class StagedOutput {
 public:
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&& other) noexcept;
  ~StagedOutput();

  const std::filesystem::path& final_path() const noexcept { return final_path_; }
  const std::filesystem::path& staged_path() const noexcept { return staged_path_; }

 private:
  friend Result<StagedOutput> create_staged_output(const std::filesystem::path& final_path);
  friend Result<StagedFileWriter*> staged_output_writer(StagedOutput& output);
  friend Result<CommitItem> finish_staged_output(StagedOutput&& output);
  StagedOutput(std::filesystem::path final_path, std::filesystem::path staged_path,
               std::unique_ptr<StagedFileWriter> writer);
  void discard() noexcept;

  std::filesystem::path final_path_;
  std::filesystem::path staged_path_;
  std::unique_ptr<StagedFileWriter> writer_;  // null once finished
};

// Creates the final path's missing parent folders and the staged file beside it.
// `Argument` "output has no parent: {}" / "output file name is not UTF-8"; `Io` naming
// the folder or the staged path.
Result<StagedOutput> create_staged_output(const std::filesystem::path& final_path);

// The output's writer, or `Argument` "writer already finished".
Result<StagedFileWriter*> staged_output_writer(StagedOutput& output);

// Flushes the writer to disk and closes it; the armed item of the staged file. On any
// failure the staged file is deleted and the error (`Io`, staged path) returned.
Result<CommitItem> finish_staged_output(StagedOutput&& output);

// Publishes every item or none. The final paths must be distinct and none may be a
// source (check_output_conflicts). A folder at a target is refused; another existing
// target fails with OutputExists unless the item may replace it (its replace_existing,
// else `overwrite`), and a replaced target is moved aside first (a link as a link) and
// deleted once everything is published. Any failure undoes every rename made, newest
// first, leaving targets and staged files as they were. On success every item gives up
// its staged path. `work_area`: the run's held work area (on the targets' volume). Its
// folder "set-aside" (made 0700, opened by descriptor, never through a link) is where
// replaced targets wait, so that what a killed attempt moved aside is the run's own by its
// place, whatever process made it; once this commit is durable, what earlier attempts
// left there goes as well. Staged files directly in the work area are published from its
// descriptor. Before its first move the commit writes its journal into the work area
// (commit_journal.h: the items, and the set-aside name each older output goes to, kept
// from an interrupted commit of the run), marks it published once every name is durable
// and removes it at the end; a failed commit that undid everything removes it unless it
// keeps what an interrupted commit of the run left. Null: beside each target, named by
// backup_file_name, without a journal.
Status commit_outputs(std::vector<CommitItem>& items, bool overwrite,
                      const platform::HeldDir* work_area = nullptr);

// The work area a run holds, for commit_outputs; null when it holds none.
const platform::HeldDir* held_work_area(const CheckpointPaths& paths) noexcept;

// Flushes the folder of every path once, so that names a commit gave are durable. A
// resume that finds its run's outputs published by a commit killed before its own flush
// makes them durable before it removes the work area that proves them.
Status flush_published_names(const std::vector<std::filesystem::path>& finals);

// Ensures that each output path is distinct and names no source, comparing keys of
// output_path_key. `Argument` "output path conflicts with a source or configuration
// file: {}" / "duplicate output destination: {}" with the output as passed in.
Status check_output_conflicts(const std::vector<std::filesystem::path>& outputs,
                              const std::vector<std::filesystem::path>& sources);

// The comparison key of a path: absolute, canonical as far as it exists (the path, else
// its parent), ASCII letters lower-cased. Keys compare component by component
// (platform::paths_equal).
Result<std::filesystem::path> output_path_key(const std::filesystem::path& path);

// `Argument` "output path is a directory: {}" when a folder (not a link to one) stands
// at `path`: outputs replace files only.
Status refuse_directory_target(const std::filesystem::path& path);

// Without `overwrite`, OutputExists for the first path that exists as any entry (a path
// that cannot be queried counts as absent); with it, nothing is checked.
Status ensure_outputs_absent(const std::vector<std::filesystem::path>& paths, bool overwrite);

namespace staged_commit_testing {
// commit_outputs with its k-th move (1-based, counting moves aside and publications in
// the order made) failing with `os_error` instead of running. Tests only: nothing a
// request carries reaches it.
Status commit_outputs_failing_move(std::vector<CommitItem>& items, bool overwrite,
                                   std::size_t failing_move, int os_error,
                                   const platform::HeldDir* work_area = nullptr);
}  // namespace staged_commit_testing

}  // namespace mirok::core
