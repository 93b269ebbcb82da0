#include "production/background_checkpoint.h"

#include <utility>

#include "mirok/core/platform.h"
#include "production/checkpoint_writing_internal.h"

namespace mirok::core::production_detail {

namespace {

constexpr const char* kCheckpointPanicked = "checkpoint thread panicked";

Status make_durable(const CheckpointPaths& paths, const JobCheckpoint& checkpoint,
                    DeferredSyncs& syncs) {
  // The record may name those lengths only once their bytes are on the device.
  MIROK_TRY(syncs.flush());
  return write_job_checkpoint(paths, checkpoint);
}

}  // namespace

struct BackgroundCheckpoint::Flight {
  CheckpointPaths paths;
  JobCheckpoint checkpoint;
  DeferredSyncs syncs;
  std::unique_ptr<Flight> previous;  // joined first; its failure ends this one
  Status outcome;                    // read only after the thread is joined
  platform::NamedThread thread;

  void run() {
    try {
      if (previous) {
        if (previous->thread.joinable()) previous->thread.join();
        Status before = std::move(previous->outcome);
        previous.reset();
        if (!before) {
          outcome = std::move(before);
          return;
        }
      }
      outcome = make_durable(paths, checkpoint, syncs);
    } catch (...) {
      outcome = ConverterError::batch(kCheckpointPanicked);
    }
  }
};

BackgroundCheckpoint::BackgroundCheckpoint() = default;

BackgroundCheckpoint::~BackgroundCheckpoint() { (void)wait(); }

Status BackgroundCheckpoint::start(const CheckpointPaths& paths, JobCheckpoint checkpoint,
                                   DeferredSyncs syncs) {
  MIROK_TRY(wait());
  follow(paths, std::move(checkpoint), std::move(syncs));
  // Made durable here when no thread could take it: its failure is this call's.
  if (!flight_->thread.joinable()) return wait();
  return {};
}

void BackgroundCheckpoint::follow(const CheckpointPaths& paths, JobCheckpoint checkpoint,
                                  DeferredSyncs syncs) {
  auto flight = std::make_unique<Flight>();
  flight->paths = paths;
  flight->checkpoint = std::move(checkpoint);
  flight->syncs = std::move(syncs);
  flight->previous = std::move(flight_);
  Flight* raw = flight.get();
  auto thread = platform::NamedThread::spawn("mirok-checkpoint", 0, [raw] { raw->run(); });
  // Without a thread the steps run here; wait() then reports their outcome.
  if (!thread) {
    raw->run();
  } else {
    flight->thread = std::move(thread).value();
  }
  flight_ = std::move(flight);
}

Status BackgroundCheckpoint::wait() {
  if (!flight_) return {};
  std::unique_ptr<Flight> flight = std::move(flight_);
  if (flight->thread.joinable()) flight->thread.join();
  return std::move(flight->outcome);
}

}  // namespace mirok::core::production_detail
