// The journal a commit keeps in its run's held work area while it moves files: what it
// publishes, from where, and which older outputs it moved aside. A run killed inside its
// commit leaves it behind, so that the commit can still be undone (commit_conclusion.h)
// without guessing from names what belongs to whom.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/owned_dir.h"

namespace mirok::core {

// The journal's name in the work area, and the name it is written under first.
inline constexpr std::string_view kCommitJournalName = "commit-journal.json";
inline constexpr std::string_view kCommitJournalNextName = "commit-journal.next.json";

enum class CommitJournalState : std::uint8_t {
  // Moves may have been made: an interruption leaves a commit to undo.
  Publishing,
  // Every name is durable; only moved-aside copies may be left, all obsolete.
  Published,
};

struct CommitJournalItem {
  std::filesystem::path final_path;
  // The staged file: an entry of the work area (by name), else a path beside its target.
  std::string staged_entry;
  std::filesystem::path staged_path;
  std::uint64_t bytes = 0;  // of the staged file, so its publication is known by its size
  // The entry of the set-aside folder that holds the older output this run moved aside
  // for the item (moved by this commit or by an interrupted one of the same run); empty
  // when none was.
  std::string older_output;
  // The target held the run's own earlier publication when this commit began: undoing
  // the commit must not leave it at the target.
  bool replaces_own = false;
};

struct CommitJournal {
  CommitJournalState state = CommitJournalState::Publishing;
  std::vector<CommitJournalItem> items;  // in the order the commit moves them
  // The set-aside folder held copies no journal accounts for when the run's commits began
  // keeping one (left by an earlier version): which of them is an older output is unknown.
  bool unexplained_copies = false;
};

std::string commit_journal_to_text(const CommitJournal& journal);
// The reason, naming nothing but what is wrong, when the text is no journal.
Expected<CommitJournal, std::string> commit_journal_from_text(std::string_view text);

// Writes the journal durably through the work area's descriptor: the next file, flushed,
// renamed onto the journal's name, the folder flushed. `Io` naming the file at fault.
Status write_commit_journal(const platform::HeldDir& work_area, const CommitJournal& journal);

// The journal of the work area; none when there is none. `Resume` "cannot read the
// commit journal {}: {}" for one that is unreadable or damaged.
Result<std::optional<CommitJournal>> read_commit_journal(const platform::HeldDir& work_area);

// Removes the journal and its next file, then flushes the folder.
Status remove_commit_journal(const platform::HeldDir& work_area);

}  // namespace mirok::core
