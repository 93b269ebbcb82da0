/*
 * Settles a commit that was cut short, going by the journal in the held work area. Without a
 * journal it only accepts an absent or empty set-aside folder; a Published journal leads to a
 * clean-up, and a Publishing one has its items reversed through Undo, last to first. Undo holds
 * the set-aside folder for the whole pass, as files move both into and out of it. The journal is
 * removed last, so that a failure before then still leaves the account of what was moved.
 */
#include "work_area/commit_conclusion.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "work_area/commit_journal.h"
#include "work_area/staged_commit.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

ConverterError not_concluded(const platform::HeldDir& work_area, std::string_view why) {
  return ConverterError::resume(
      fmt::format("the commit interrupted in {} cannot be undone: {}; use --resume",
                  path_display(work_area.path()), why));
}

struct Undo {
  const platform::HeldDir& area;
  std::optional<platform::HeldDir> set_aside;

  // Opens the folder on first need, so an undo that sets nothing aside does not ask for one. The
  // pointer is into this Undo and is good only while it lives.
  Result<const platform::HeldDir*> set_aside_folder() {
    if (!set_aside) {
      MIROK_TRY_ASSIGN(platform::HeldDir made, area.child(kSetAsideFolderName, true));
      set_aside = std::move(made);
    }
    return &*set_aside;
  }

  // Removes every entry of the set-aside folder, then the folder. A folder inside, which no
  // commit makes, is never entered: it stays, and the folder with it.
  Status empty_set_aside() {
    if (!set_aside) return {};
    MIROK_TRY_ASSIGN(const std::vector<platform::FolderEntry> entries, set_aside->entries());
    for (const platform::FolderEntry& entry : entries) {
      if (entry.kind != platform::EntryKind::Folder) MIROK_TRY(set_aside->remove_file(entry.name));
    }
    MIROK_TRY(set_aside->flush());
    return area.remove_child_if_empty(kSetAsideFolderName);
  }

  bool staged_present(const CommitJournalItem& item) const {
    if (!item.staged_entry.empty()) return area.entry(item.staged_entry).has_value();
    struct stat st {};
    // lstat does not follow a link, so a link at the staged path takes the name even when it leads
    // nowhere.
    return ::lstat(item.staged_path.c_str(), &st) == 0;
  }

  Status item(std::size_t index, const CommitJournalItem& item) {
    const fs::path& target = item.final_path;
    struct stat st {};
    bool target_present = ::lstat(target.c_str(), &st) == 0;
    const bool target_is_file = target_present && S_ISREG(st.st_mode);
    // With bytes = 500, a regular target of 500 bytes whose staged name is free was moved here by
    // the commit. A staged file still in place means the move was never made, and a target of 480
    // bytes is not the staged file; both go on to the next test.
    if (target_is_file && !staged_present(item) &&
        static_cast<std::uint64_t>(st.st_size) == item.bytes) {
      // What this commit published.
      MIROK_TRY(item.staged_entry.empty()
                    ? platform::rename_no_replace(target, item.staged_path)
                    : platform::rename_into(target, area, item.staged_entry, false));
      target_present = false;
    } else if (target_is_file && item.replaces_own) {
      // The run's own earlier publication, which this commit had yet to replace.
      MIROK_TRY_ASSIGN(const platform::HeldDir* folder, set_aside_folder());
      // The index and the time keep names apart when items share a file name: item 2 for out.csv
      // becomes "2.{nanos}.out.csv".
      const std::string name =
          fmt::format("{}.{}.{}", index, platform::unix_nanos_now(), target.filename().string());
      MIROK_TRY(platform::rename_into(target, *folder, name, false));
      target_present = false;
    }
    // Nothing goes back when no older output was recorded, or when it is no longer in the folder.
    if (item.older_output.empty() || !set_aside || !set_aside->entry(item.older_output)) {
      return {};
    }
    // Still true only when neither branch above moved the target away: it is a link, a folder, or
    // a file that is neither this commit's nor the run's own. It is kept, and the undo stops here.
    if (target_present) {
      return ConverterError::io(
          target,
          IoError::custom(fmt::format("stands where the older output {} goes back",
                                      path_display(set_aside->entry_path(item.older_output)))));
    }
    return platform::rename_out_of(*set_aside, item.older_output, target, false);
  }
};

}  // namespace

Status conclude_interrupted_commit(const platform::HeldDir& work_area) {
  auto journal = read_commit_journal(work_area);
  if (!journal) return not_concluded(work_area, journal.error().message());
  auto found = work_area.child_if_present(kSetAsideFolderName);
  if (!found) return not_concluded(work_area, found.error().message());
  Undo undo{work_area, std::move(*found)};

  auto unexplained = [&undo] {
    return ConverterError::resume(
        fmt::format("{} holds what an interrupted commit moved aside, without its journal; "
                    "use --resume",
                    path_display(undo.set_aside->path())));
  };
  // Without a journal, a copy in the folder cannot be matched to a target, so one entry is enough
  // to refuse.
  if (!*journal) {
    if (!undo.set_aside) return {};
    auto entries = undo.set_aside->entries();
    if (!entries) return not_concluded(work_area, entries.error().message());
    if (entries->empty()) return {};
    return unexplained();
  }
  // No target is touched here. The copies go before the journal, since copies left without one
  // would be refused by the branch above.
  if ((*journal)->state == CommitJournalState::Published) {
    // Everything left aside was replaced by a commit that went through.
    Status removed = undo.empty_set_aside();
    if (removed) removed = remove_commit_journal(work_area);
    if (!removed) return not_concluded(work_area, removed.error().message());
    return {};
  }
  // Tested before the first move, so this refusal leaves the files as they were found.
  if ((*journal)->unexplained_copies && undo.set_aside) {
    auto entries = undo.set_aside->entries();
    if (!entries) return not_concluded(work_area, entries.error().message());
    if (!entries->empty()) return unexplained();
  }

  const std::vector<CommitJournalItem>& items = (*journal)->items;
  std::vector<fs::path> targets;
  // The decrement sits in the test because the index is unsigned: three items give 2, 1, 0, and an
  // empty list gives no pass.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (Status undone = undo.item(i, items[i]); !undone) {
      return not_concluded(work_area, undone.error().message());
    }
    targets.push_back(items[i].final_path);
  }
  // The journal goes only once every name given back is durable.
  Status flushed = flush_published_names(targets);
  // The undo also changes names in these two folders. Each step runs only if the one before it
  // succeeded, so the first error is the one reported.
  if (flushed && undo.set_aside) flushed = undo.set_aside->flush();
  if (flushed) flushed = work_area.flush();
  // What is left aside now is the run's own, and no journal would account for it later.
  if (flushed) flushed = undo.empty_set_aside();
  if (flushed) flushed = remove_commit_journal(work_area);
  if (!flushed) return not_concluded(work_area, flushed.error().message());
  return {};
}

Status conclude_commit_and_clear(const CheckpointPaths& paths) {
  // A failed conclusion returns here, before the clearing could delete the journal and the copies
  // it needs.
  if (paths.held) MIROK_TRY(conclude_interrupted_commit(paths.held->area));
  return clear_checkpoint_dir(paths);
}

}  // namespace mirok::core
