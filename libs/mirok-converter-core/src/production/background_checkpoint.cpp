#include "production/background_checkpoint.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "mirok/core/platform.h"
#include "production/checkpoint_writing_internal.h"

namespace mirok::core::production_detail {

namespace {

constexpr const char* kCheckpointPanicked = "checkpoint thread panicked";
constexpr const char* kEarlierCheckpointFailed = "an earlier checkpoint failed";

}  // namespace

// Whether a checkpoint's record is on the device, for the one after it.
struct BackgroundCheckpoint::Written {
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  bool ok = false;

  void settle(bool written) {
    {
      const std::lock_guard lock(mutex);
      settled = true;
      ok = written;
    }
    changed.notify_all();
  }

  bool await() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return settled; });
    return ok;
  }
};

struct BackgroundCheckpoint::Flight {
  CheckpointPaths paths;
  JobCheckpoint checkpoint;
  DeferredSyncs syncs;
  std::shared_ptr<Written> before;  // the one under way when this one started
  std::shared_ptr<Written> written = std::make_shared<Written>();
  Status outcome;  // read only after the thread is joined
  platform::NamedThread thread;

  void run() {
    try {
      outcome = make_durable();
    } catch (...) {
      outcome = ConverterError::batch(kCheckpointPanicked);
    }
    written->settle(static_cast<bool>(outcome));
  }

  Status make_durable() {
    // The bytes are flushed beside the one before; the record may name those lengths
    // only once they are on the device, and only after the record before it.
    Status flushed = syncs.flush();
    if (before && !before->await()) return ConverterError::batch(kEarlierCheckpointFailed);
    MIROK_TRY(std::move(flushed));
    return write_job_checkpoint(paths, checkpoint);
  }
};

BackgroundCheckpoint::BackgroundCheckpoint() = default;

BackgroundCheckpoint::~BackgroundCheckpoint() { (void)wait(); }

Status BackgroundCheckpoint::start(const CheckpointPaths& paths, JobCheckpoint checkpoint,
                                   DeferredSyncs syncs) {
  while (flights_.size() >= kMaxUnderWay) MIROK_TRY(wait_oldest());
  follow(paths, std::move(checkpoint), std::move(syncs));
  // Made durable here when no thread could take it: its failure is this call's.
  if (!flights_.back()->thread.joinable()) return wait();
  return {};
}

void BackgroundCheckpoint::follow(const CheckpointPaths& paths, JobCheckpoint checkpoint,
                                  DeferredSyncs syncs) {
  auto flight = std::make_unique<Flight>();
  flight->paths = paths;
  flight->checkpoint = std::move(checkpoint);
  flight->syncs = std::move(syncs);
  if (!flights_.empty()) flight->before = flights_.back()->written;
  Flight* raw = flight.get();
  auto thread = platform::NamedThread::spawn("mirok-checkpoint", 0, [raw] { raw->run(); });
  // Without a thread the steps run here; wait() then reports their outcome.
  if (!thread) {
    raw->run();
  } else {
    flight->thread = std::move(thread).value();
  }
  flights_.push_back(std::move(flight));
}

Status BackgroundCheckpoint::wait_oldest() {
  std::unique_ptr<Flight> flight = std::move(flights_.front());
  flights_.pop_front();
  if (flight->thread.joinable()) flight->thread.join();
  if (flight->outcome) return {};
  // The later ones see this failure and write nothing; their own outcome says only that.
  while (!flights_.empty()) {
    if (flights_.front()->thread.joinable()) flights_.front()->thread.join();
    flights_.pop_front();
  }
  return std::move(flight->outcome);
}

Status BackgroundCheckpoint::wait() {
  while (!flights_.empty()) MIROK_TRY(wait_oldest());
  return {};
}

}  // namespace mirok::core::production_detail
