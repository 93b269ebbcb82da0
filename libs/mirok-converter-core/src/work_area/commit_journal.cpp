/*
 * Turns a commit journal into JSON text and back, and keeps that text in the held work area. A
 * write fills a second file and renames it over the journal, so a reader finds either the old
 * journal or the new one, whole. A read tells a missing journal, an empty optional, from a damaged
 * one, an error, because callers treat the first as no commit on record. The parser refuses the
 * whole text when one item is wrong, since half a list would undo half a commit.
 */
#include "work_area/commit_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/result.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// Names the file as a journal of this program, so that nothing else is read as one.
constexpr std::string_view kJournalContract = "mirok-commit-journal";
// The reader takes this exact number only. Raising it makes journals already on disk unreadable to
// the new code.
constexpr std::uint64_t kJournalVersion = 1;
// These words are stored in the file, so changing one turns existing journals into "unknown
// state".
constexpr std::string_view kStatePublishing = "publishing";
constexpr std::string_view kStatePublished = "published";

// A journal lists a run's outputs; a file far larger than that is no journal.
constexpr std::size_t kJournalMaxBytes = 4 * 1024 * 1024;

Unexpected<std::string> bad(std::string why) { return Unexpected<std::string>(std::move(why)); }

// Null covers both a missing key and a value of another type. The pointer is into the document,
// which must outlive it.
const std::string* string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Only a number parsed as unsigned passes: -1 or 1.5 gives none, just as a missing key does.
std::optional<std::uint64_t> uint_member(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || !value->is_number() ||
      value->number_kind() != JsonValue::NumberKind::Unsigned) {
    return std::nullopt;
  }
  return value->as_uint();
}

Expected<CommitJournalItem, std::string> item_from_json(const JsonValue& value) {
  if (!value.is_object()) return bad("an item is not an object");
  CommitJournalItem item;
  const std::string* final_path = string_member(value, "final");
  const auto bytes = uint_member(value, "bytes");
  const JsonValue* replaces_own = value.find("replacesOwn");
  // The length is required because undoing recognises a published file by it. Zero is a valid
  // length: the test asks whether a number was given, not whether it is nonzero.
  if (final_path == nullptr || final_path->empty() || !bytes || replaces_own == nullptr ||
      !replaces_own->is_bool()) {
    return bad("an item lacks its final path, its length or whether it replaces its own");
  }
  item.final_path = *final_path;
  item.bytes = *bytes;
  item.replaces_own = replaces_own->as_bool();
  const std::string* entry = string_member(value, "stagedEntry");
  const std::string* path = string_member(value, "stagedPath");
  // The two sides are equal when both keys are missing or both are there, so exactly one kind of
  // staged file must be named.
  if ((entry == nullptr) == (path == nullptr)) return bad("an item lacks its staged file");
  if (entry != nullptr) {
    // The name is later looked up inside the work area, so it has to be a bare entry name and not
    // a path. The older output below is held to the same rule for the set-aside folder.
    if (!platform::is_plain_name(*entry)) return bad("a staged entry is not a plain name");
    item.staged_entry = *entry;
  } else {
    item.staged_path = *path;
  }
  if (const std::string* older = string_member(value, "olderOutput")) {
    if (!platform::is_plain_name(*older)) return bad("an older output is not a plain name");
    item.older_output = *older;
  }
  return item;
}

}  // namespace

std::string commit_journal_to_text(const CommitJournal& journal) {
  JsonValue record = JsonValue::object();
  record.add("journal", kJournalContract);
  record.add("version", kJournalVersion);
  record.add("state",
             journal.state == CommitJournalState::Publishing ? kStatePublishing : kStatePublished);
  JsonValue items = JsonValue::array();
  for (const CommitJournalItem& item : journal.items) {
    JsonValue entry = JsonValue::object();
    entry.add("final", item.final_path.string());
    // Writes just one of the two keys, as item_from_json demands; the entry wins if both are set.
    if (!item.staged_entry.empty()) {
      entry.add("stagedEntry", item.staged_entry);
    } else {
      entry.add("stagedPath", item.staged_path.string());
    }
    entry.add("bytes", item.bytes);
    // Left out when empty, which the reader turns back into an empty name.
    if (!item.older_output.empty()) entry.add("olderOutput", item.older_output);
    entry.add("replacesOwn", item.replaces_own);
    items.push(std::move(entry));
  }
  record.add("items", std::move(items));
  record.add("unexplainedCopies", journal.unexplained_copies);
  std::string text = write_json(record);
  text += '\n';
  return text;
}

Expected<CommitJournal, std::string> commit_journal_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return bad("invalid JSON");
  const JsonValue& record = *parsed;
  const std::string* contract = string_member(record, "journal");
  const auto version = uint_member(record, "version");
  // A missing version is an empty optional, which never equals the number, so it is refused here
  // too.
  if (contract == nullptr || *contract != kJournalContract || version != kJournalVersion) {
    return bad("not a commit journal of this version");
  }
  CommitJournal journal;
  const std::string* state = string_member(record, "state");
  if (state != nullptr && *state == kStatePublishing) {
    journal.state = CommitJournalState::Publishing;
  } else if (state != nullptr && *state == kStatePublished) {
    journal.state = CommitJournalState::Published;
  } else {
    return bad("unknown state");
  }
  const JsonValue* unexplained = record.find("unexplainedCopies");
  // The flag must be present even when false: taking its absence for false would let an undo go
  // ahead over copies it cannot account for.
  if (unexplained == nullptr || !unexplained->is_bool())
    return bad("no word on unexplained copies");
  journal.unexplained_copies = unexplained->as_bool();
  const JsonValue* items = record.find("items");
  if (items == nullptr || !items->is_array()) return bad("no items");
  // The order of the array is kept, because undoing walks it backwards. An empty array is
  // accepted.
  for (const JsonValue& value : items->as_array()) {
    auto item = item_from_json(value);
    if (!item) return bad(std::move(item).error());
    journal.items.push_back(std::move(item).value());
  }
  return journal;
}

Status write_commit_journal(const platform::HeldDir& work_area, const CommitJournal& journal) {
  const std::string text = commit_journal_to_text(journal);
  const fs::path next = work_area.entry_path(kCommitJournalNextName);
  {
    // O_TRUNC drops whatever an interrupted write left under the next name. The inner block closes
    // the file before the rename.
    MIROK_TRY_ASSIGN(platform::UniqueFd fd,
                     work_area.open_file(kCommitJournalNextName, O_WRONLY | O_CREAT | O_TRUNC));
    if (const int err = platform::write_fully(fd.get(), text); err != 0) {
      return ConverterError::io_errno(next, err);
    }
    // The content has to be on disk before the rename, or a crash could leave the journal's name
    // on an incomplete file.
    MIROK_TRY(platform::flush_file(fd.get(), next));
  }
  MIROK_TRY(platform::rename_between(work_area, kCommitJournalNextName, work_area,
                                     kCommitJournalName, true));
  // The rename itself lasts only once the folder is flushed, so the journal can be relied on after
  // this returns success, not before.
  return work_area.flush();
}

Result<std::optional<CommitJournal>> read_commit_journal(const platform::HeldDir& work_area) {
  const fs::path path = work_area.entry_path(kCommitJournalName);
  auto unreadable = [&path](std::string_view why) {
    return ConverterError::resume(
        fmt::format("cannot read the commit journal {}: {}", path_display(path), why));
  };
  // Only the final name counts. A next file left alone is a write that never took effect, and it
  // reads as no journal.
  if (!work_area.entry(kCommitJournalName)) return std::optional<CommitJournal>();
  auto opened = work_area.open_file(kCommitJournalName, O_RDONLY);
  if (!opened) return unreadable(opened.error().message());
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(platform::os_error_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each chunk, so the text outgrows the limit by at most one 16 KiB buffer.
    // Exactly 4 MiB still passes.
    if (text.size() > kJournalMaxBytes) return unreadable("too large");
  }
  auto journal = commit_journal_from_text(text);
  if (!journal) return unreadable(journal.error());
  return std::optional<CommitJournal>(std::move(journal).value());
}

Status remove_commit_journal(const platform::HeldDir& work_area) {
  // The next file goes first: if its removal fails, or the run is killed in between, the journal
  // is still there to be concluded.
  MIROK_TRY(work_area.remove_file(kCommitJournalNextName));
  MIROK_TRY(work_area.remove_file(kCommitJournalName));
  return work_area.flush();
}

}  // namespace mirok::core
