// Processes, in the platform module: starting a program without a shell, watching a
// process that is not our child, and waiting for our children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/error.h"

namespace mirok::core::platform {

struct SpawnOptions {
  // A session of its own, so the child outlives ours and gets no signals meant for us.
  bool new_session = false;
};

// Starts `program` with `args` (after argv[0], which is the program path). No shell is
// involved and no descriptor above standard error reaches the child. Io errors name
// `program`; a program that cannot be executed fails here, not in the child.
Result<pid_t> spawn_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args, SpawnOptions options = {});

// A handle (close-on-exec descriptor) that watches any process by id.
Result<int> open_process(pid_t pid);
// Waits up to `limit` for the process behind `handle` to end: true when it ended.
Result<bool> wait_process_end(int handle, std::chrono::milliseconds limit);

// Waits for a child to end and answers its exit code (128 + the signal for a child
// ended by a signal).
Result<int> wait_child(pid_t pid);
// The exit code of a child that has ended, or none while it runs.
Result<std::optional<int>> poll_child(pid_t pid);
// Kills a child and collects it.
void kill_child(pid_t pid);

// Closes a descriptor, ignoring the result.
void close_descriptor(int fd) noexcept;

}  // namespace mirok::core::platform
