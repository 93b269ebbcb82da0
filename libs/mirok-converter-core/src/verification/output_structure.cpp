// The fast level's structural check: size and shape only, reading at most the first
// and last 4096 bytes of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "mirok/core/output_verification.h"
#include "verification/verification_reader.h"

namespace mirok::core {

namespace {

constexpr std::uint64_t kStructureProbeBytes = 4096;

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes at `offset`; an early end is an Io error.
Status read_at(int fd, const std::filesystem::path& path, std::uint64_t offset, unsigned char* out,
               std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path, errno);
    }
    if (n == 0) return ConverterError::io(path, IoError::custom("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VerificationIssue structural_issue(std::string_view code, std::string message,
                                   std::optional<std::uint64_t> byte_offset) {
  return VerificationIssue{std::nullopt, byte_offset, std::string(code), std::move(message),
                           IssueSeverity::Error};
}

}  // namespace

Result<std::vector<VerificationIssue>> check_output_structure(const std::filesystem::path& path,
                                                              std::uint64_t expected_bytes,
                                                              std::uint64_t minimum_bytes,
                                                              std::uint64_t record_bytes,
                                                              bool require_final_line_end) {
  MIROK_TRY_ASSIGN(const std::uint64_t size, verification_file_size(path));
  std::vector<VerificationIssue> issues;
  if (size != expected_bytes) {
    issues.push_back(structural_issue(
        "expected_bytes", fmt::format("expected {} bytes, got {}", expected_bytes, size),
        std::nullopt));
  }
  if (size < minimum_bytes) {
    issues.push_back(structural_issue(
        "file_too_short", fmt::format("requires at least {} bytes, got {}", minimum_bytes, size),
        size));
    return issues;
  }
  const std::uint64_t payload = size - minimum_bytes;
  if (record_bytes != 0 && payload % record_bytes != 0) {
    issues.push_back(structural_issue(
        "record_alignment",
        fmt::format("payload {} is not divisible by record size {}", payload, record_bytes),
        minimum_bytes));
  }
  if (size == 0) return issues;

  // The head and tail reads prove that the file can be read at both ends.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ConverterError::io_errno(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ConverterError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) {
    return ConverterError::io(path, IoError::custom("output is not a regular file"));
  }
  std::array<unsigned char, kStructureProbeBytes> probe{};
  const auto probe_bytes = static_cast<std::size_t>(std::min(size, kStructureProbeBytes));
  MIROK_TRY(read_at(fd.get(), path, 0, probe.data(), probe_bytes));
  MIROK_TRY(read_at(fd.get(), path, size - probe_bytes, probe.data(), probe_bytes));
  if (require_final_line_end && probe[probe_bytes - 1] != '\n') {
    issues.push_back(structural_issue("missing_trailing_newline",
                                      "MT5 CSV does not end with a complete line", size - 1));
  }
  return issues;
}

}  // namespace mirok::core
