/*
 * Runs the writers on threads of their own, each fed through a bounded queue. The run's thread
 * takes a batch from the pool, fills it and hands tick ranges to all lanes, which share it by
 * reference count; the last holder's release puts it back on the shelf. Each lane counts finished
 * items against those sent, and draining waits for the two to meet before it reports the earliest
 * failure. The writers may be read only after such a drain.
 */
#include "production/writer_lanes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/bounded_channel.h"
#include "mirok/core/platform.h"
#include "production/finalization.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"

namespace mirok::core::production_detail {

namespace {

using namespace std::chrono_literals;

// Every wait is cut into slices this long.
constexpr auto kLaneWaitSlice = 50ms;
// Work items a lane may have queued: with the pipeline's batch sizes, at most a few
// tens of MiB of copied ticks wait for the slowest lane.
constexpr std::size_t kLaneQueueItems = 8;
constexpr const char* kLaneThreadPrefix = "mirok-writer-";
constexpr const char* kLanePanicked = "writer thread panicked";

struct LaneWork {
  std::shared_ptr<const LaneBatch> batch;
  std::size_t begin = 0;
  std::size_t end = 0;
};

using WriteTick = std::function<Status(const LaneTick&)>;

}  // namespace

LaneBatch::LaneBatch(std::size_t records)
    : ticks(make_large_buffer<LaneTick>(records)), capacity(records) {}

namespace {

// Batches kept for reuse: enough for every lane's queue to be full while the run fills
// the next, with room to spare; more are freed.
constexpr std::size_t kPooledLaneBatches = 3 * kLaneQueueItems;

}  // namespace

std::shared_ptr<LaneBatch> LaneBatchPool::take(std::size_t records) {
  std::unique_ptr<LaneBatch> batch;
  {
    const std::lock_guard lock(shelf_->mutex);
    std::vector<std::unique_ptr<LaneBatch>>& free = shelf_->free;
    if (!free.empty()) {
      batch = std::move(free.back());
      free.pop_back();
    }
  }
  // Only the most recently returned batch is tried. If it has room for 4000 ticks and 5000 are
  // asked for, it is freed and a new one made.
  if (!batch || batch->capacity < records) batch = std::make_unique<LaneBatch>(records);
  batch->tick_count = 0;
  // The deleter holds the shelf itself, not the pool. `owned` is declared before the lock, so a
  // surplus batch is freed after the mutex is released.
  return std::shared_ptr<LaneBatch>(batch.release(), [shelf = shelf_](LaneBatch* returned) {
    std::unique_ptr<LaneBatch> owned(returned);
    const std::lock_guard lock(shelf->mutex);
    if (shelf->free.size() < kPooledLaneBatches) shelf->free.push_back(std::move(owned));
  });
}

// The thread works through a raw pointer to its lane, so a lane stays at one heap address and
// joins its thread before its members go.
struct WriterLanes::Lane {
  WriteTick write;
  ChannelSender<LaneWork> sender;  // the run's thread only
  std::uint64_t sent = 0;          // the run's thread only
  platform::NamedThread thread;

  std::mutex mutex;
  std::condition_variable finished;
  std::uint64_t done = 0;               // guarded by mutex
  std::optional<ConverterError> error;  // guarded by mutex
  std::uint64_t error_index = 0;        // guarded by mutex
  // Lets the lane and the run's thread test for failure without taking the mutex.
  std::atomic<bool> failed{false};

  // Closing the channel ends the lane after its current item.
  ~Lane() {
    sender.reset();
    if (thread.joinable()) thread.join();
  }

  void run(ChannelReceiver<LaneWork>& receiver) {
    for (;;) {
      std::optional<LaneWork> work;
      const ChannelStatus got = receiver.receive_for(work, kLaneWaitSlice);
      if (got == ChannelStatus::Timeout) continue;
      if (got == ChannelStatus::Disconnected) return;
      // After a failure the rest is only counted: nothing is written past it.
      if (!failed.load(std::memory_order_relaxed)) write_range(*work);
      work.reset();  // the batch goes back before the run hears it is done
      {
        // Counting under the mutex also publishes the writer's changes: a drain that sees the new
        // count sees everything written before it.
        std::lock_guard lock(mutex);
        ++done;
      }
      finished.notify_all();
    }
  }

  void write_range(const LaneWork& work) {
    const LaneTick* ticks = work.batch->ticks.get();
    // Declared outside the try block so that the handler still knows which tick threw.
    std::size_t i = work.begin;
    try {
      for (; i < work.end; ++i) {
        Status status = write(ticks[i]);
        if (!status) return fail(ticks[i].index, std::move(status).error());
      }
    } catch (...) {
      fail(ticks[i].index, ConverterError::batch(kLanePanicked));
    }
  }

  void fail(std::uint64_t index, ConverterError failure) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
    error_index = index;
    // Set after the error and its index are stored. It is never cleared, so a lane fails at most
    // once.
    failed.store(true, std::memory_order_release);
  }
};

WriterLanes::WriterLanes() = default;
WriterLanes::WriterLanes(WriterLanes&&) noexcept = default;
WriterLanes& WriterLanes::operator=(WriterLanes&&) noexcept = default;

WriterLanes::~WriterLanes() {
  for (auto& lane : lanes_) lane->sender.reset();  // every lane ends at once, not in turn
}

// The order of the bodies becomes the order of the lanes, which settles ties between failures in
// drain().
Result<WriterLanes> WriterLanes::start(WriterSet& writers) {
  std::vector<WriteTick> bodies;
  for (FxtWriter& fxt : writers.fxt) {
    bodies.emplace_back([&fxt](const LaneTick& tick) {
      return append_fxt_tick_values(fxt, tick.timestamp, tick.bid, tick.ask, tick.source_row,
                                    tick.index);
    });
  }
  if (writers.mt5_tick) {
    bodies.emplace_back([&writer = *writers.mt5_tick](const LaneTick& tick) {
      return append_mt5_tick_values(writer, tick.timestamp, tick.bid, tick.ask);
    });
  }
  if (writers.shared_m1) {
    // `completed` lives in the closure and carries a finished bar out of the builder. The same
    // lane writes that bar at once, so the builder and the writers fed from it stay on one thread.
    bodies.emplace_back([&writers, completed = std::optional<HstBarState>()](
                            const LaneTick& tick) mutable -> Status {
      MIROK_TRY(push_shared_m1_values(*writers.shared_m1, tick.timestamp, tick.bid, tick.ask,
                                      tick.volume, tick.source_row, completed));
      if (completed) MIROK_TRY(write_completed_m1_bar(writers, *completed));
      return {};
    });
  }

  WriterLanes lanes;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->write = std::move(bodies[i]);
    BoundedChannel<LaneWork> channel = make_bounded_channel<LaneWork>(kLaneQueueItems);
    lane->sender = std::move(channel.sender);
    Lane* raw = lane.get();
    auto thread = platform::NamedThread::spawn(
        fmt::format("{}{}", kLaneThreadPrefix, i), 0,
        [raw, receiver = std::move(channel.receiver)]() mutable { raw->run(receiver); });
    // Returning here destroys `lanes`, which stops and joins the lanes already started.
    if (!thread.ok()) {
      return ConverterError::batch(
          fmt::format("spawn writer thread: {}", thread.error().message()));
    }
    lane->thread = std::move(thread).value();
    lanes.lanes_.push_back(std::move(lane));
  }
  return lanes;
}

// A full queue holds the run's thread here until the slowest lane makes room; a timed-out send is
// retried with the same item.
Status WriterLanes::hand_over(const std::shared_ptr<LaneBatch>& batch, std::size_t begin,
                              std::size_t end) {
  if (begin >= end) return {};
  for (auto& lane : lanes_) {
    LaneWork work{batch, begin, end};
    for (;;) {
      const ChannelStatus sent = lane->sender.send_for(work, kLaneWaitSlice);
      if (sent == ChannelStatus::Ok) break;
      if (sent == ChannelStatus::Disconnected) return ConverterError::batch(kLanePanicked);
    }
    // Counted only once the queue has accepted the item, so drain() never waits for work a lane
    // did not get.
    ++lane->sent;
  }
  return {};
}

Status WriterLanes::drain() {
  const Lane* first = nullptr;
  for (auto& lane : lanes_) {
    std::unique_lock lock(lane->mutex);
    while (lane->done < lane->sent) lane->finished.wait_for(lock, kLaneWaitSlice);
    // If the FXT lane failed at tick 120 and the MT5 tick lane at 90, the failure at 90 is
    // reported. The strict comparison keeps the earlier lane on equal indices.
    if (lane->error && (first == nullptr || lane->error_index < first->error_index)) {
      first = lane.get();
    }
  }
  // Read without the lock: every lane has finished its items, and an error is stored only while
  // one is being written. The error stays in place, so a later drain reports it again.
  if (first != nullptr) return *first->error;
  return {};
}

bool WriterLanes::failed() const noexcept {
  for (const auto& lane : lanes_) {
    if (lane->failed.load(std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace mirok::core::production_detail
