// One sequential read of an output's work file through a large buffer, with the
// SHA-256 of every byte read. Bytes are hashed as they are handed out, in slices small
// enough to stay in the processor's cache while the caller checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mirok/core/error.h"
#include "mirok/core/large_buffer.h"

struct evp_md_ctx_st;

namespace mirok::core {

// The file's size from its metadata (links followed); `Io` naming `path`.
Result<std::uint64_t> verification_file_size(const std::filesystem::path& path);

// Lower-case hexadecimal of a 32-byte digest.
std::string sha256_hex(std::span<const unsigned char, 32> digest);

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  // Fails only when the library cannot provide the digest.
  static Result<Sha256> start(const std::filesystem::path& path_for_errors);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Status update(std::span<const unsigned char> bytes);
  // The digest in lower-case hexadecimal; the state cannot be updated afterwards.
  Result<std::string> finish();

 private:
  Sha256(evp_md_ctx_st* ctx, std::filesystem::path path) noexcept;
  evp_md_ctx_st* ctx_ = nullptr;
  std::filesystem::path path_;
};

// Hashes byte ranges on a thread of its own, in the order they are posted, so that a
// strict verification costs about its hashing time instead of hashing plus checking.
// A posted range must stay untouched until drain() (or finish()) has returned.
class Sha256Worker {
 public:
  static Result<std::unique_ptr<Sha256Worker>> start(const std::filesystem::path& path);
  Sha256Worker(const Sha256Worker&) = delete;
  Sha256Worker& operator=(const Sha256Worker&) = delete;
  // Stops without hashing what is still queued and joins the thread.
  ~Sha256Worker();

  Status post(std::span<const unsigned char> bytes);
  // Waits until at most the last `keep` posted ranges are still to be hashed.
  Status wait_outstanding_at_most(std::size_t keep);
  // Waits until every posted range is hashed.
  Status drain();
  // Drains, then gives the digest; nothing can be posted afterwards.
  Result<std::string> finish();

 private:
  struct Shared;
  explicit Sha256Worker(std::filesystem::path path);
  ConverterError stopped() const;

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  std::size_t outstanding_ = 0;
  bool failed_ = false;
  struct Channels;
  std::unique_ptr<Channels> channels_;
};

class VerificationReader {
 public:
  // Opens `path` (a regular file only) to read at most `limit` bytes, or to the end of
  // the file without a limit, through `buffer_bytes` of buffer. With `hash`, every byte
  // read goes into a SHA-256 state on a worker thread.
  static Result<VerificationReader> open(const std::filesystem::path& path,
                                         std::optional<std::uint64_t> limit, bool hash,
                                         std::size_t buffer_bytes);

  VerificationReader(VerificationReader&&) noexcept;
  VerificationReader& operator=(VerificationReader&&) noexcept;
  VerificationReader(const VerificationReader&) = delete;
  VerificationReader& operator=(const VerificationReader&) = delete;
  ~VerificationReader();

  // Up to `max_count` whole records of `record_bytes` each (fewer when a slice of the
  // buffer ends first), at least one: a view into the buffer valid until the next call.
  // The end of the file before a whole record is an `Io` error. `record_bytes` must not
  // exceed the buffer.
  Result<std::span<const unsigned char>> next_records(std::size_t record_bytes,
                                                      std::uint64_t max_count);
  // Exactly `n` bytes (at most the buffer's size), or `Io` at an early end.
  Result<std::span<const unsigned char>> read_exact(std::size_t n) {
    auto got = next_records(n, 1);
    if (!got) return std::move(got).error();
    return got.value();
  }

  // The bytes buffered and not yet taken, refilling when none are left; empty at the
  // end of the file. Take them with consume().
  Result<std::span<const unsigned char>> available();
  Status consume(std::size_t n);

  // The digest of every byte read (taken or not); none without hashing.
  Result<std::optional<std::string>> finish_hash();

  // Reads a file that is still being written: before each read, `readable_end(offset)`
  // gives how far the file may be read from `offset` (waiting, if need be, until there
  // is more or the file is complete); the end of the file is where it returns `offset`.
  void follow(std::function<std::uint64_t(std::uint64_t)> readable_end) {
    readable_end_ = std::move(readable_end);
  }

 private:
  VerificationReader() = default;
  // Moves the bytes not yet taken to the start of the other half and reads more after
  // them. Returns false at the end of the file (or of the limit).
  Result<bool> fill();
  // Hashes the bytes taken since the last call.
  Status hash_taken();

  std::filesystem::path path_;
  int fd_ = -1;
  // Two halves used in turn: while the worker hashes one, the other is read into.
  LargeBuffer<unsigned char> buffer_;
  std::size_t half_ = 0;
  unsigned char* current_ = nullptr;  // the half being read from
  std::size_t pos_ = 0;               // next byte not taken
  std::size_t hashed_ = 0;            // bytes before it are posted; at most pos_
  std::size_t end_ = 0;               // end of the buffered bytes
  std::size_t posted_here_ = 0;       // ranges posted from the current half
  std::optional<std::uint64_t> remaining_;
  std::uint64_t offset_ = 0;  // bytes read from the file
  std::function<std::uint64_t(std::uint64_t)> readable_end_;
  std::unique_ptr<Sha256Worker> hash_;
};

}  // namespace mirok::core
