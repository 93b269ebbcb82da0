// A checkpoint made durable off the run's thread: the writers' bytes up to the recorded
// lengths are flushed to the device and only then is the record written, while the
// writers go on appending past those lengths. Two may be under way: a checkpoint's
// thread flushes its own bytes at once and writes its record only after the one before
// has written its own, so records reach the device in order. A third waits for the
// oldest; a cancellation and a fault hook wait for all. The final checkpoint follows
// the last ones on its own thread, so the run can verify its outputs while the device
// catches up; nothing is published before all are done.
#pragma once

#include <deque>
#include <memory>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/result.h"
#include "production/job_checkpoint.h"
#include "work_area/work_file.h"

namespace mirok::core::production_detail {

class BackgroundCheckpoint {
 public:
  // Checkpoints under way that start() leaves running before it returns.
  static constexpr std::size_t kMaxUnderWay = 2;

  BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  ~BackgroundCheckpoint();  // waits for every one under way

  // Waits until fewer than kMaxUnderWay are under way, then flushes `syncs` and writes
  // `checkpoint` to `paths` on a thread of its own (here, when no thread can be
  // started). A failure of one waited for returns, after the rest were waited for too,
  // and nothing is started.
  Status start(const CheckpointPaths& paths, JobCheckpoint checkpoint, DeferredSyncs syncs);

  // The same without waiting here for any: a failure of one before it is the new one's
  // failure as well (nothing of the new one is written).
  void follow(const CheckpointPaths& paths, JobCheckpoint checkpoint, DeferredSyncs syncs);

  // Waits for every checkpoint under way; the first failure, with the text the same
  // steps give on the run's thread. Reported once.
  Status wait();

  struct Flight;
  struct Written;

 private:
  // Waits for the oldest one under way; its failure ends the rest as well.
  Status wait_oldest();

  std::deque<std::unique_ptr<Flight>> flights_;  // oldest first
};

}  // namespace mirok::core::production_detail
