// The run's writers spread over threads: one lane per FXT writer, one for the MT5 tick
// CSV and one for the minute bars with everything built from them (HST writers, MT5 M1
// CSV). Every lane is fed the same ordered ticks. The run's own thread decides which
// records are ticks and where a checkpoint falls; before it reads the writers (a
// checkpoint, the end of the loop) it drains the lanes, so a checkpoint still records
// one consistent state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mirok/core/large_buffer.h"
#include "mirok/core/result.h"
#include "production/output_plan_internal.h"
#include "tick_pipeline/tick_pipeline.h"

namespace mirok::core::production_detail {

// What the writers read of a tick. Copied out of the parsed batch, so the batch goes
// back to the reader as soon as the run's thread is through with it, however far
// behind a writer is.
struct LaneTick {
  std::int64_t timestamp = 0;
  std::int64_t bid = 0;
  std::int64_t ask = 0;
  std::uint64_t volume = 0;
  std::uint64_t source_row = 0;
  std::uint64_t index = 0;  // the valid tick index the writers record
};

// The ticks the run accepted from one batch, shared read-only by the lanes. `ticks` has
// room for every record of the batch from the start, so appending never moves what a
// lane may be reading.
struct LaneBatch {
  explicit LaneBatch(std::size_t records);

  LargeBuffer<LaneTick> ticks;
  std::size_t capacity = 0;
  std::size_t tick_count = 0;

  void add(const ParsedTick& tick, std::uint64_t index) noexcept {
    ticks[tick_count++] =
        LaneTick{tick.timestamp, tick.bid, tick.ask, tick.volume, tick.source_row, index};
  }
};

// Lane batches the run's thread fills one after another. A batch comes back here once
// the run and every lane are through with it, so the loop neither allocates nor
// initialises a batch's room (megabytes) for every parsed batch.
class LaneBatchPool {
 public:
  // An empty batch with room for `records` ticks.
  std::shared_ptr<LaneBatch> take(std::size_t records);

  struct Shelf {
    std::mutex mutex;
    std::vector<std::unique_ptr<LaneBatch>> free;  // guarded by mutex
  };

 private:
  // Shared with the batches still out, which may outlive the pool.
  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

class WriterLanes {
 public:
  // Starts the lanes over `writers`, which must outlive them and keep their FXT writers
  // in place; the run's thread touches only the reject writer until drain() returns.
  static Result<WriterLanes> start(WriterSet& writers);

  WriterLanes();
  WriterLanes(WriterLanes&&) noexcept;
  WriterLanes& operator=(WriterLanes&&) noexcept;
  ~WriterLanes();  // stops and joins the lanes; what they were still given is dropped

  // Gives ticks [begin, end) of `batch` to every lane.
  Status hand_over(const std::shared_ptr<LaneBatch>& batch, std::size_t begin, std::size_t end);

  // Waits until every lane has written all it was given. The failure of the earliest
  // tick in input order (on the same tick, the first lane: FXT, MT5 tick, minute bars,
  // as the writers were called one after another) when some lane failed.
  Status drain();

  // Whether some lane has failed; the run stops feeding them then.
  bool failed() const noexcept;

  struct Lane;

 private:
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace mirok::core::production_detail
