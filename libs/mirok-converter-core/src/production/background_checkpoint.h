// A checkpoint made durable off the run's thread: the writers' bytes up to the recorded
// lengths are flushed to the device and only then is the record written, while the
// writers go on appending past those lengths. One at a time: the next one, a
// cancellation and a fault hook wait for the one under way first. The final
// checkpoint follows the last one on its own thread, so the run can verify its
// outputs while the device catches up; nothing is published before both are done.
#pragma once

#include <memory>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/result.h"
#include "production/job_checkpoint.h"
#include "production_writers/work_file.h"

namespace mirok::core::production_detail {

class BackgroundCheckpoint {
 public:
  BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  ~BackgroundCheckpoint();  // waits for the one under way

  // Waits for the previous checkpoint, then flushes `syncs` and writes `checkpoint` to
  // `paths` on a thread of its own (here, when no thread can be started). The previous
  // one's failure returns and nothing is started.
  Status start(const CheckpointPaths& paths, JobCheckpoint checkpoint, DeferredSyncs syncs);

  // The same without waiting here: the new thread waits for the one under way, and a
  // failure of that one is the new one's outcome (nothing of the new one is written).
  void follow(const CheckpointPaths& paths, JobCheckpoint checkpoint, DeferredSyncs syncs);

  // Waits for the checkpoint under way; its failure, with the text the same steps give
  // on the run's thread. Reported once.
  Status wait();

  struct Flight;

 private:
  std::unique_ptr<Flight> flight_;
};

}  // namespace mirok::core::production_detail
