#include "work_area/staged_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/owned_dir.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "work_area/commit_journal.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// A path's parent folder and final name as the path's own text names them: "a/b/" has
// the parent "a" and the name "b"; "name" has the current folder (an empty path) as its
// parent; "/" and "" have neither; "a/.." and "a/." have no name.
struct PathParts {
  std::optional<fs::path> parent;
  std::optional<std::string> name;
};

PathParts split_path(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "/") return {};
  PathParts parts;
  std::size_t slash = text.rfind('/');
  std::string_view name = text;
  if (slash == std::string_view::npos) {
    parts.parent = fs::path();
  } else {
    std::string_view parent = text.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    parts.parent = fs::path(parent.empty() ? std::string_view("/") : parent);
    name = text.substr(slash + 1);
  }
  if (name != "." && name != "..") parts.name = std::string(name);
  return parts;
}

ConverterError no_parent_error(const fs::path& path) {
  return ConverterError::argument(fmt::format("output has no parent: {}", path_display(path)));
}

ConverterError name_not_utf8_error() {
  return ConverterError::argument("output file name is not UTF-8");
}

// The parent and the UTF-8 final name that staged and backup names are built from.
Result<std::pair<fs::path, std::string>> parent_and_name(const fs::path& path) {
  PathParts parts = split_path(path);
  if (!parts.parent) return no_parent_error(path);
  if (!parts.name || !is_valid_utf8(*parts.name)) return name_not_utf8_error();
  return std::pair{std::move(*parts.parent), std::move(*parts.name)};
}

std::uint64_t current_pid() noexcept { return static_cast<std::uint64_t>(::getpid()); }

// Before 1970 the clock counts as 0, so names never carry a sign.
std::uint64_t name_nanos() noexcept {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(platform::unix_nanos_now(), 0));
}

// True when any entry, a dangling link included, has this name.
bool entry_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_file_quietly(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

fs::path folder_of(const fs::path& path) {
  PathParts parts = split_path(path);
  if (!parts.parent || parts.parent->empty()) return fs::path(".");
  return *parts.parent;
}

// One end of a move: an entry of a held folder, or (outside the work area: the targets)
// a path.
struct Place {
  const platform::HeldDir* dir = nullptr;
  std::string name;  // in `dir`
  fs::path path;     // the whole path; for messages only when `dir` is set

  bool exists() const noexcept {
    if (dir != nullptr) return dir->entry(name).has_value();
    return entry_exists(path);
  }
};

// Never replaces: a target that appeared since it was checked is refused, not lost.
Status move_entry(const Place& from, const Place& to) {
  if (from.dir != nullptr && to.dir != nullptr) {
    return platform::rename_between(*from.dir, from.name, *to.dir, to.name, false);
  }
  if (from.dir != nullptr) return platform::rename_out_of(*from.dir, from.name, to.path, false);
  if (to.dir != nullptr) return platform::rename_into(from.path, *to.dir, to.name, false);
  return platform::rename_no_replace(from.path, to.path);
}

// One rename a commit made: a target moved aside to its backup, or a staged file
// published onto its target.
struct CommitMove {
  Place from;
  Place to;
};

// Folders whose entries the commit's renames changed; the durability of a rename needs
// its folder flushed. Each folder once.
std::vector<fs::path> folders_of(const std::vector<fs::path>& paths) {
  std::vector<fs::path> folders;
  for (const fs::path& path : paths) {
    fs::path folder = folder_of(path);
    const bool seen = std::any_of(folders.begin(), folders.end(), [&folder](const fs::path& f) {
      return platform::paths_equal(f, folder);
    });
    if (!seen) folders.push_back(std::move(folder));
  }
  return folders;
}

// Flushes every folder the moves changed: a held folder through its descriptor, a
// target's folder by its path.
Status flush_commit_folders(const std::vector<CommitMove>& moves) {
  std::vector<fs::path> paths;
  std::vector<const platform::HeldDir*> held;
  for (const CommitMove& move : moves) {
    for (const Place* place : {&move.from, &move.to}) {
      if (place->dir == nullptr) {
        paths.push_back(place->path);
      } else if (std::find(held.begin(), held.end(), place->dir) == held.end()) {
        held.push_back(place->dir);
      }
    }
  }
  Status first;
  for (const fs::path& folder : folders_of(paths)) {
    if (Status flushed = platform::flush_directory(folder); !flushed && first) first = flushed;
  }
  for (const platform::HeldDir* dir : held) {
    if (Status flushed = dir->flush(); !flushed && first) first = flushed;
  }
  return first;
}

// Undoes every rename, newest first, so each one is undone in exactly the state it was
// made in: a target returns to its place only after the file published onto it has
// left. Never fails; a rename that cannot be undone is skipped. True when every rename
// was undone and made durable.
bool rollback_commit(const std::vector<CommitMove>& moves) {
  bool all = true;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->to.exists() && !it->from.exists()) {
      all = move_entry(it->to, it->from).ok() && all;
    } else {
      all = false;
    }
  }
  return flush_commit_folders(moves).ok() && all;
}

// The forward moves of a commit, with the test seam that fails one of them.
class CommitMoves {
 public:
  CommitMoves(std::size_t failing_move, int os_error) noexcept
      : failing_move_(failing_move), os_error_(os_error) {}

  Status move(const Place& from, const Place& to) {
    ++moves_;
    if (moves_ == failing_move_) return ConverterError::io_errno(from.path, os_error_);
    return move_entry(from, to);
  }

 private:
  std::size_t failing_move_;  // 0: none
  int os_error_;
  std::size_t moves_ = 0;
};

bool is_exists_error(const ConverterError& error) {
  const auto* io = error.get<ConverterError::Io>();
  return io != nullptr && io->source.os_code == EEXIST;
}

IoError io_source(ConverterError error) {
  if (auto* io = error.get<ConverterError::Io>()) return std::move(io->source);
  return IoError::custom(error.message());
}

// The staged file as an entry of the run's held work area when it lies directly in it,
// so that the publication moves it out by descriptor; by its path otherwise.
Place staged_place(const fs::path& staged, const platform::HeldDir* work_area) {
  if (work_area != nullptr && platform::paths_equal(folder_of(staged), work_area->path())) {
    return Place{work_area, staged.filename().string(), staged};
  }
  return Place{nullptr, {}, staged};
}

void warn_backup_left(const fs::path& backup, const ConverterError& error) {
  const auto* io = error.get<ConverterError::Io>();
  std::string line =
      fmt::format("output commit succeeded, but obsolete backup cleanup failed at {}: {}\n",
                  path_display(backup), io != nullptr ? io->source.message() : error.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What interrupted attempts of the same run moved aside: once this commit is durable
// they only ever held what the targets held before it. Only entries of the folder held
// go, through its descriptor; a folder inside is never entered.
void empty_set_aside_dir(const platform::HeldDir& work_area, const platform::HeldDir& set_aside) {
  auto found = set_aside.entries();
  if (!found) return;
  for (const platform::FolderEntry& entry : *found) {
    if (entry.kind == platform::EntryKind::Folder) continue;
    if (Status removed = set_aside.remove_file(entry.name); !removed) {
      warn_backup_left(set_aside.entry_path(entry.name), removed.error());
    }
  }
  (void)work_area.remove_child_if_empty(kSetAsideFolderName);
}

// The name an older output of item `index` is moved aside under: the item's place in
// the commit keeps two targets of one name in different folders apart, the time an
// interrupted attempt's names apart from this one's.
std::string set_aside_name(std::size_t index, std::string_view final_name,
                           const platform::HeldDir& set_aside) {
  for (;;) {
    std::string name = fmt::format("{}.{}.{}", index, name_nanos(), final_name);
    if (!set_aside.entry(name)) return name;
  }
}

// What the journal of this commit says before its first move. An interrupted commit of
// the same run (its journal still here) may have moved older outputs aside already: they
// stay the older outputs of their items, whatever stands at the targets now.
CommitJournal plan_commit_journal(const std::vector<CommitItem>& items, bool overwrite,
                                  const platform::HeldDir& work_area,
                                  const platform::HeldDir* set_aside, bool& carried) {
  std::optional<CommitJournal> earlier;
  if (auto read = read_commit_journal(work_area);
      read && *read && (*read)->state == CommitJournalState::Publishing) {
    earlier = std::move(**read);
  }
  CommitJournal journal;
  if (earlier) {
    journal.unexplained_copies = earlier->unexplained_copies;
  } else if (set_aside != nullptr) {
    auto found = set_aside->entries();
    journal.unexplained_copies = !found || !found->empty();
  }
  carried = journal.unexplained_copies;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const CommitItem& item = items[index];
    CommitJournalItem entry;
    entry.final_path = item.final_path;
    entry.bytes = item.bytes;
    const Place staged = staged_place(item.staged_path, &work_area);
    if (staged.dir != nullptr) {
      entry.staged_entry = staged.name;
    } else {
      entry.staged_path = item.staged_path;
    }
    const bool present = entry_exists(item.final_path);
    entry.replaces_own = present && item.replace_existing.value_or(false);
    if (earlier && set_aside != nullptr) {
      for (const CommitJournalItem& before : earlier->items) {
        if (!before.older_output.empty() &&
            platform::paths_equal(before.final_path, item.final_path) &&
            set_aside->entry(before.older_output)) {
          entry.older_output = before.older_output;
        }
      }
    }
    carried = carried || entry.replaces_own || !entry.older_output.empty();
    if (entry.older_output.empty() && present && !entry.replaces_own &&
        item.replace_existing.value_or(overwrite)) {
      // Named now, so that the journal knows it before the move.
      if (auto parts = parent_and_name(item.final_path)) {
        entry.older_output = set_aside != nullptr
                                 ? set_aside_name(index, parts->second, *set_aside)
                                 : fmt::format("{}.{}.{}", index, name_nanos(), parts->second);
      }
    }
    journal.items.push_back(std::move(entry));
  }
  return journal;
}

Status run_commit(std::vector<CommitItem>& items, bool overwrite, CommitMoves moves,
                  const platform::HeldDir* work_area) {
  {
    std::vector<fs::path> finals;
    finals.reserve(items.size());
    for (const CommitItem& item : items) finals.push_back(item.final_path);
    MIROK_TRY(check_output_conflicts(finals, {}));
  }

  // Opened by descriptor from the held work area, made 0700 when missing, and never
  // through a link planted at its name: what is moved aside stays inside the work area.
  std::optional<platform::HeldDir> set_aside;
  if (work_area != nullptr) {
    if (auto held = work_area->child_if_present(kSetAsideFolderName); held && *held) {
      set_aside = std::move(**held);
    }
  }

  // Written before the first move, so that a kill anywhere in the commit leaves what
  // undoing it needs (commit_conclusion.h).
  std::optional<CommitJournal> journal;
  bool journal_carried = false;
  if (work_area != nullptr) {
    journal = plan_commit_journal(items, overwrite, *work_area, set_aside ? &*set_aside : nullptr,
                                  journal_carried);
    MIROK_TRY(write_commit_journal(*work_area, *journal));
  }

  std::vector<CommitMove> done;
  std::vector<Place> backups;
  auto fail = [&](ConverterError error) -> Status {
    // Fully undone, the journal has nothing left to tell unless it keeps what an
    // interrupted commit of the run moved aside or published.
    if (rollback_commit(done) && journal && !journal_carried) {
      (void)remove_commit_journal(*work_area);
    }
    return error;
  };

  for (std::size_t index = 0; index < items.size(); ++index) {
    const CommitItem& item = items[index];
    const Place target{nullptr, {}, item.final_path};
    if (entry_exists(item.final_path)) {
      // Only files are replaced (a link as a link): a folder moved aside would take
      // everything below it along, sources and work area included.
      if (Status refused = refuse_directory_target(item.final_path); !refused) {
        return fail(std::move(refused).error());
      }
      if (!item.replace_existing.value_or(overwrite)) {
        return fail(ConverterError::output_exists(item.final_path));
      }
      auto parts = parent_and_name(item.final_path);
      if (!parts) return fail(std::move(parts).error());
      Place backup;
      if (work_area != nullptr) {
        if (!set_aside) {
          auto opened = work_area->child(kSetAsideFolderName, true);
          if (!opened) return fail(std::move(opened).error());
          set_aside = std::move(opened).value();
        }
        // The older output under the name the journal gave it; anything else (the run's
        // own earlier publication) under a name of its own.
        const std::string& planned = journal->items[index].older_output;
        std::string name = !planned.empty() && !set_aside->entry(planned)
                               ? planned
                               : set_aside_name(index, parts->second, *set_aside);
        backup = Place{&*set_aside, name, set_aside->entry_path(name)};
      } else {
        backup.path = parts->first / backup_file_name(parts->second, current_pid(), name_nanos());
      }
      if (Status moved = moves.move(target, backup); !moved) {
        return fail(ConverterError::io(item.final_path, io_source(std::move(moved).error())));
      }
      done.push_back({target, backup});
      backups.push_back(std::move(backup));
      platform::crash_point("commit-backup");
    }

    const Place staged = staged_place(item.staged_path, work_area);
    if (Status moved = moves.move(staged, target); !moved) {
      if (is_exists_error(moved.error())) {
        return fail(ConverterError::output_exists(item.final_path));
      }
      IoError cause = io_source(std::move(moved).error());
      return fail(
          ConverterError::commit(fmt::format("{} -> {}: {}", path_display(item.staged_path),
                                             path_display(item.final_path), cause.message())));
    }
    done.push_back({staged, target});
    platform::crash_point("commit-publish");
  }

  // The backups are the only copies of what was replaced: they go only once the new
  // names are durable.
  if (Status flushed = flush_commit_folders(done); !flushed) {
    return fail(std::move(flushed).error());
  }
  if (journal) {
    journal->state = CommitJournalState::Published;
    if (Status marked = write_commit_journal(*work_area, *journal); !marked) {
      return fail(std::move(marked).error());
    }
  }

  for (CommitItem& item : items) item.give_up_staged_path();

  for (const Place& backup : backups) {
    const Status removed = backup.dir != nullptr ? backup.dir->remove_file(backup.name)
                                                 : platform::remove_file_entry(backup.path);
    if (!removed) warn_backup_left(backup.path, removed.error());
  }
  if (work_area != nullptr && set_aside) empty_set_aside_dir(*work_area, *set_aside);
  // Left behind, a journal of a commit that went through is obsolete to its readers.
  if (journal) (void)remove_commit_journal(*work_area);
  return {};
}

}  // namespace

std::string staged_file_name(std::string_view final_name, std::uint64_t pid,
                             std::uint64_t unix_nanos) {
  return fmt::format(".{}.{}.{}.part", final_name, pid, unix_nanos);
}

std::string backup_file_name(std::string_view final_name, std::uint64_t pid,
                             std::uint64_t unix_nanos) {
  return fmt::format(".{}.backup.{}.{}", final_name, pid, unix_nanos);
}

// --- StagedFileWriter -----------------------------------------------------------

StagedFileWriter::StagedFileWriter(fs::path path, int fd)
    : path_(std::move(path)), fd_(fd), buffer_(new char[kStagedOutputBufferBytes]) {}

StagedFileWriter::~StagedFileWriter() { close_quietly(); }

Status StagedFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return ConverterError::io(path_, IoError::custom("staged file is closed"));
  if (bytes.size() > kStagedOutputBufferBytes - buffered_) {
    MIROK_TRY(flush());
    if (bytes.size() >= kStagedOutputBufferBytes) {
      MIROK_TRY(write_out(bytes));
      written_ += bytes.size();
      return {};
    }
  }
  std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  written_ += bytes.size();
  return {};
}

Status StagedFileWriter::flush() {
  if (buffered_ == 0) return {};
  MIROK_TRY(write_out(std::string_view(buffer_.get(), buffered_)));
  buffered_ = 0;
  return {};
}

Status StagedFileWriter::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status StagedFileWriter::finish() {
  Status done = flush();
  if (done) done = platform::flush_file(fd_, path_);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && done) done = ConverterError::io_errno(path_, errno);
  return done;
}

void StagedFileWriter::close_quietly() noexcept {
  if (fd_ >= 0) {
    (void)flush();
    ::close(std::exchange(fd_, -1));
  }
}

// --- CommitItem -------------------------------------------------------------------

CommitItem::CommitItem(fs::path final_path_in, fs::path staged_path_in, std::uint64_t bytes_in,
                       bool armed_in)
    : final_path(std::move(final_path_in)),
      staged_path(std::move(staged_path_in)),
      bytes(bytes_in),
      armed(armed_in) {}

CommitItem::CommitItem(CommitItem&& other) noexcept
    : final_path(std::move(other.final_path)),
      staged_path(std::move(other.staged_path)),
      bytes(other.bytes),
      armed(std::exchange(other.armed, false)),
      replace_existing(other.replace_existing) {
  other.staged_path.clear();
}

CommitItem& CommitItem::operator=(CommitItem&& other) noexcept {
  if (this != &other) {
    if (armed && !staged_path.empty()) remove_file_quietly(staged_path);
    final_path = std::move(other.final_path);
    staged_path = std::move(other.staged_path);
    bytes = other.bytes;
    armed = std::exchange(other.armed, false);
    replace_existing = other.replace_existing;
    other.staged_path.clear();
  }
  return *this;
}

CommitItem::~CommitItem() {
  if (armed && !staged_path.empty()) remove_file_quietly(staged_path);
}

void CommitItem::give_up_staged_path() noexcept {
  staged_path.clear();
  armed = false;
}

CommitItem commit_item_for_work_file(const ClosedWorkFile& file) {
  return CommitItem(file.final_path, file.work_path, file.bytes, false);
}

// --- StagedOutput -----------------------------------------------------------------

StagedOutput::StagedOutput(fs::path final_path, fs::path staged_path,
                           std::unique_ptr<StagedFileWriter> writer)
    : final_path_(std::move(final_path)),
      staged_path_(std::move(staged_path)),
      writer_(std::move(writer)) {}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      staged_path_(std::move(other.staged_path_)),
      writer_(std::move(other.writer_)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    discard();
    final_path_ = std::move(other.final_path_);
    staged_path_ = std::move(other.staged_path_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

StagedOutput::~StagedOutput() { discard(); }

void StagedOutput::discard() noexcept {
  if (!writer_) return;
  ::unlink(staged_path_.c_str());
  writer_->close_quietly();
  writer_.reset();
}

Result<StagedOutput> create_staged_output(const fs::path& final_path) {
  PathParts parts = split_path(final_path);
  if (!parts.parent) return no_parent_error(final_path);
  if (!parts.parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parts.parent, ec);
    if (ec) return ConverterError::io_errno(*parts.parent, ec.value());
  }
  if (!parts.name || !is_valid_utf8(*parts.name)) return name_not_utf8_error();

  fs::path staged = *parts.parent / staged_file_name(*parts.name, current_pid(), name_nanos());
  int fd;
  do {
    fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ConverterError::io_errno(staged, errno);
  auto writer = std::unique_ptr<StagedFileWriter>(new StagedFileWriter(staged, fd));
  return StagedOutput(final_path, std::move(staged), std::move(writer));
}

Result<StagedFileWriter*> staged_output_writer(StagedOutput& output) {
  if (!output.writer_) return ConverterError::argument("writer already finished");
  return output.writer_.get();
}

Result<CommitItem> finish_staged_output(StagedOutput&& output) {
  if (!output.writer_) return ConverterError::argument("writer already finished");
  std::unique_ptr<StagedFileWriter> writer = std::move(output.writer_);
  const fs::path& staged = output.staged_path_;
  if (Status finished = writer->finish(); !finished) {
    ::unlink(staged.c_str());
    return std::move(finished).error();
  }
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return ConverterError::io_errno(staged, err);
  }
  return CommitItem(output.final_path_, staged, static_cast<std::uint64_t>(st.st_size), true);
}

// --- Commit -------------------------------------------------------------------------

Status commit_outputs(std::vector<CommitItem>& items, bool overwrite,
                      const platform::HeldDir* work_area) {
  return run_commit(items, overwrite, CommitMoves(0, 0), work_area);
}

namespace staged_commit_testing {
Status commit_outputs_failing_move(std::vector<CommitItem>& items, bool overwrite,
                                   std::size_t failing_move, int os_error,
                                   const platform::HeldDir* work_area) {
  return run_commit(items, overwrite, CommitMoves(failing_move, os_error), work_area);
}
}  // namespace staged_commit_testing

const platform::HeldDir* held_work_area(const CheckpointPaths& paths) noexcept {
  return paths.held ? &paths.held->area : nullptr;
}

Status flush_published_names(const std::vector<fs::path>& finals) {
  for (const fs::path& folder : folders_of(finals)) MIROK_TRY(platform::flush_directory(folder));
  return {};
}

// --- Conflict checks ------------------------------------------------------------------

Result<fs::path> output_path_key(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return ConverterError::io_errno(path, ec.value());
    absolute = cwd / path;
  }

  fs::path resolved;
  struct stat st {};
  if (::stat(absolute.c_str(), &st) == 0) {
    MIROK_TRY_ASSIGN(resolved, platform::canonical_path(absolute));
  } else {
    PathParts parts = split_path(absolute);
    if (!parts.parent) return no_parent_error(path);
    fs::path parent = *parts.parent;
    if (::stat(parent.c_str(), &st) == 0) {
      MIROK_TRY_ASSIGN(parent, platform::canonical_path(parent));
    }
    if (!parts.name) {
      return ConverterError::argument(
          fmt::format("output has no file name: {}", path_display(path)));
    }
    resolved = parent / *parts.name;
  }

  return fs::path(ascii_lowercase(path_display(resolved)));
}

Status check_output_conflicts(const std::vector<fs::path>& outputs,
                              const std::vector<fs::path>& sources) {
  std::vector<fs::path> source_keys;
  source_keys.reserve(sources.size());
  for (const fs::path& source : sources) {
    MIROK_TRY_ASSIGN(fs::path key, output_path_key(source));
    source_keys.push_back(std::move(key));
  }
  auto contains = [](const std::vector<fs::path>& keys, const fs::path& key) {
    return std::any_of(keys.begin(), keys.end(),
                       [&key](const fs::path& seen) { return platform::paths_equal(seen, key); });
  };
  std::vector<fs::path> output_keys;
  output_keys.reserve(outputs.size());
  for (const fs::path& output : outputs) {
    MIROK_TRY_ASSIGN(fs::path key, output_path_key(output));
    if (contains(source_keys, key)) {
      return ConverterError::argument(fmt::format(
          "output path conflicts with a source or configuration file: {}", path_display(output)));
    }
    if (contains(output_keys, key)) {
      return ConverterError::argument(
          fmt::format("duplicate output destination: {}", path_display(output)));
    }
    output_keys.push_back(std::move(key));
  }
  return {};
}

Status refuse_directory_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ConverterError::argument(
        fmt::format("output path is a directory: {}", path_display(path)));
  }
  return {};
}

Status ensure_outputs_absent(const std::vector<fs::path>& paths, bool overwrite) {
  if (overwrite) return {};
  for (const fs::path& path : paths) {
    if (entry_exists(path)) return ConverterError::output_exists(path);
  }
  return {};
}

}  // namespace mirok::core
