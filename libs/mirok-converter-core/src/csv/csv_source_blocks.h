// Reads a CSV source in blocks parsed side by side on helper threads and hands them over
// in source order. Block 0 starts where the caller stands; block i at the first LF after
// a fixed stride. A block is trusted only when it starts where the one before it stopped
// and it was read cleanly up to exactly where the next one starts (a record cut there
// by its reader's end would end elsewhere) or to the end of the source; otherwise
// the helpers stop and the caller reads the rest in order itself, so records, rows and
// errors are those of a single pass. Only LF is looked for: in every input encoding the
// byte 0x0A is a line feed, and a start that is not a record start is never trusted.
// At most a few blocks wait at a time, whatever the source's size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mirok/core/csv_record_reader.h"
#include "mirok/core/platform.h"

namespace mirok::core {

// Small enough that the waiting blocks stay small, large enough that a block's set-up
// (a file opened, a reader made) costs little next to its parsing.
inline constexpr std::uint64_t kCsvSourceBlockBytes = 2 * 1024 * 1024;
// A block reader's read buffer: a block is read in a few reads.
inline constexpr std::size_t kCsvBlockReadBufferBytes = 256 * 1024;

// What a helper leaves beside the records it parsed; each kind of source adds its own.
struct CsvSourceBlock {
  virtual ~CsvSourceBlock() = default;
  std::uint64_t begin = 0;           // where its reader started
  std::optional<std::uint64_t> end;  // where the next block starts; none: the last
  std::uint64_t stopped = 0;         // where its reader stopped
  bool failed = false;               // it ended in an error: in order from its start
  bool last = false;                 // its reader reached the end of the source
};

// Parses one block on a helper thread, side by side with the others.
class CsvSourceBlockParser {
 public:
  virtual ~CsvSourceBlockParser() = default;
  virtual std::unique_ptr<CsvSourceBlock> new_block() = 0;
  // Reads the records from `begin` (for block 0 the caller's position) until one ends at
  // or past `stop` (none: to the end of the source), giving up early once `stopping` is
  // set. Reading stops one byte past `stop` at the latest, so that a record running over
  // it cannot end there. Sets the block's `stopped`, `failed` and `last`.
  virtual void parse(std::size_t index, std::uint64_t begin, std::optional<std::uint64_t> stop,
                     const std::atomic<bool>& stopping, CsvSourceBlock& block) = 0;
};

// A file's bytes from `offset` up to `end` (none: to its end).
Result<std::unique_ptr<CsvByteSource>> open_csv_source_range(const std::filesystem::path& input,
                                                             std::uint64_t offset,
                                                             std::optional<std::uint64_t> end);

class CsvSourceBlocks {
 public:
  // Reads `input` from `start` to `size` in strides of `block_bytes` with `readers`
  // helpers (0: by the processors). With one block or less to read, or no helper
  // started, running() is false from the start and the caller reads in order.
  CsvSourceBlocks(std::filesystem::path input, std::uint64_t start, std::uint64_t size,
                  std::uint64_t block_bytes, unsigned readers, CsvSourceBlockParser& parser);
  ~CsvSourceBlocks();  // stops the helpers, also when blocks are left unread
  CsvSourceBlocks(const CsvSourceBlocks&) = delete;
  CsvSourceBlocks& operator=(const CsvSourceBlocks&) = delete;

  bool running() const noexcept { return !stopped_; }
  // Where the blocks taken so far stopped: the caller's position.
  std::uint64_t position() const noexcept { return position_; }

  // The next block in source order; `done` is one the caller has finished with, whose
  // storage serves a later block. Null once blocks cannot be trusted: the helpers are
  // stopped then, and the caller reads on in order from position(). Once a block with
  // `last` or `failed` was taken, nothing follows.
  std::unique_ptr<CsvSourceBlock> next(std::unique_ptr<CsvSourceBlock> done = nullptr);

  // Stops the helpers: the caller reads on in order from position().
  void stop();

 private:
  std::optional<std::uint64_t> block_start(std::size_t index) const;
  void work();

  std::filesystem::path input_;
  CsvSourceBlockParser& parser_;
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t block_bytes_ = 1;
  std::uint64_t position_ = 0;
  bool stopped_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<CsvSourceBlock>> slots_;   // block i waits in slot i % size
  std::vector<std::unique_ptr<CsvSourceBlock>> spares_;  // taken blocks, for later ones
  std::size_t claimed_ = 0;                              // blocks handed to helpers
  std::size_t taken_ = 0;                                // blocks handed to the caller
  std::optional<std::size_t> block_count_;               // known once a helper found the last block
  std::size_t running_ = 0;                              // helpers still working
  bool helper_failed_ = false;
  bool stop_ = false;
  std::atomic<bool> stop_flag_{false};  // the same, read by helpers between records
  std::vector<platform::NamedThread> threads_;
};

}  // namespace mirok::core
