/*
 * Steps from one progress report to the next and reads at given offsets. The read works on through
 * short counts, so fewer bytes than asked mean end of file.
 */
#include "verification/chunked_reread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace mirok::core {

std::uint64_t next_progress_point(std::uint64_t n, std::uint64_t interval) {
  return n > std::numeric_limits<std::uint64_t>::max() - interval
             ? std::numeric_limits<std::uint64_t>::max()
             : n + interval;
}

std::optional<std::size_t> read_up_to(int fd, std::uint64_t offset, void* out, std::size_t want) {
  auto* const bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < want) {
    // off_t is signed: a larger offset would turn negative in the cast below, so it counts as a
    // read error.
    if (offset + got > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::nullopt;
    }
    const ssize_t n = ::pread(fd, bytes + got, std::min<std::size_t>(want - got, SSIZE_MAX),
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace mirok::core
