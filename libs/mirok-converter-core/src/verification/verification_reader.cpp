/*
 * Reads a file in sequence through a buffer of two halves and hands out views into it, while a
 * second thread puts the same bytes through SHA-256. Bytes taken are posted to that thread as
 * ranges pointing into the buffer, not as copies. One channel carries the ranges, another brings
 * back one answer per range, and the count of unanswered ranges tells the reader when a half may
 * be overwritten. A failed digest update therefore surfaces at a later wait, not at the post. The
 * digest is closed last, after the remaining buffered bytes have been posted.
 */
#include "verification/verification_reader.h"

#include "common/bounded_channel.h"
#include "mirok/core/platform.h"
#include "verification/output_verification.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace mirok::core {

namespace fs = std::filesystem;

namespace {
// Hashed and handed out at a time: small enough to be checked while still in cache.
constexpr std::size_t kHashSliceBytes = 256 * 1024;
}  // namespace

Result<std::uint64_t> verification_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Each byte gives two digits, high four bits first: 0xA7 at index 0 writes 'a' to position 0 and
// '7' to position 1, so 32 bytes fill the 64 characters exactly.
std::string sha256_hex(std::span<const unsigned char, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sha256

namespace {
ConverterError hash_digest_error(const fs::path& path) {
  return ConverterError::io(path, IoError::custom("SHA-256 digest failed"));
}
}  // namespace

Sha256::Sha256(evp_md_ctx_st* ctx, fs::path path) noexcept : ctx_(ctx), path_(std::move(path)) {}

// The source is left with a null context: its destructor frees nothing, and updating it with bytes
// or finishing it returns an error.
Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), path_(std::move(other.path_)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-assignment would free the context it is about to keep.
  if (this != &other) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

Result<Sha256> Sha256::start(const fs::path& path_for_errors) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return hash_digest_error(path_for_errors);
  // Ownership passes to the object before the initialization, so that a failed EVP_DigestInit_ex
  // frees the context through the destructor.
  Sha256 state(ctx, path_for_errors);
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return hash_digest_error(path_for_errors);
  return state;
}

Status Sha256::update(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    return hash_digest_error(path_);
  }
  return {};
}

Result<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length is checked because the view passed to sha256_hex has a fixed size of 32 bytes.
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest, &length) != 1 || length != 32) {
    return hash_digest_error(path_);
  }
  // The null context marks the state as finished, so a second finish() returns an error and the
  // destructor does not free it twice.
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  return sha256_hex(std::span<const unsigned char, 32>(digest, 32));
}

// ---------------------------------------------------------------------------
// Sha256Worker

namespace {
struct HashRange {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};
// Waits are cut into slices like every wait of a run; the worker needs no flag to
// notice, closing its channel ends it.
constexpr auto kHashWaitSlice = std::chrono::milliseconds(50);
// More than the ranges one read buffer is handed out in, so that posting never waits.
constexpr std::size_t kHashQueueDepth = 2 * kVerificationReadBufferBytes / kHashSliceBytes + 4;
}  // namespace

// Held by both the owner and the thread's function through a shared_ptr, so it lives as long as
// either still uses it.
struct Sha256Worker::Shared {
  explicit Shared(Sha256 s) : state(std::move(s)) {}
  Sha256 state;  // the worker's between a post and its answer, the owner's otherwise
  std::atomic<bool> stop{false};
};

struct Sha256Worker::Channels {
  ChannelSender<HashRange> ranges;
  ChannelReceiver<bool> hashed;  // one answer per range: whether the update succeeded
  platform::NamedThread thread;
};

Sha256Worker::Sha256Worker(fs::path path) : path_(std::move(path)) {}

ConverterError Sha256Worker::stopped() const {
  return ConverterError::io(path_, IoError::custom("SHA-256 worker stopped"));
}

// The channels are attached last. If the digest, or later the thread, cannot be started, the
// half-built worker has no channels_ and its destructor returns at once.
Result<std::unique_ptr<Sha256Worker>> Sha256Worker::start(const fs::path& path) {
  MIROK_TRY_ASSIGN(auto state, Sha256::start(path));
  std::unique_ptr<Sha256Worker> worker(new Sha256Worker(path));
  worker->shared_ = std::make_shared<Shared>(std::move(state));
  auto ranges = make_bounded_channel<HashRange>(kHashQueueDepth);
  auto hashed = make_bounded_channel<bool>(kHashQueueDepth);
  auto body = [shared = worker->shared_, in = std::move(ranges.receiver),
               out = std::move(hashed.sender)]() mutable {
    for (;;) {
      std::optional<HashRange> range;
      const ChannelStatus got = in.receive_for(range, kHashWaitSlice);
      if (got == ChannelStatus::Timeout) continue;
      if (got == ChannelStatus::Disconnected) return;
      bool ok = true;
      // Once stop is set, queued ranges are answered without being hashed. The digest is then
      // incomplete, which does no harm because only the destructor sets the flag.
      if (!shared->stop.load(std::memory_order_relaxed)) {
        ok = shared->state.update({range->data, range->size}).ok();
      }
      // A range must not go unanswered while the owner is listening, or outstanding_ would never
      // come down; the same answer is offered again after each timeout.
      for (;;) {
        const ChannelStatus sent = out.send_for(ok, kHashWaitSlice);
        if (sent == ChannelStatus::Ok) break;
        if (sent == ChannelStatus::Disconnected) return;
      }
    }
  };
  MIROK_TRY_ASSIGN(auto thread,
                   platform::NamedThread::spawn("mirok-verify-sha256", 0, std::move(body)));
  worker->channels_ = std::make_unique<Channels>(
      Channels{std::move(ranges.sender), std::move(hashed.receiver), std::move(thread)});
  return worker;
}

Sha256Worker::~Sha256Worker() {
  if (!channels_) return;
  // The flag comes before the closing of the channels so that ranges still queued are skipped.
  // Closing both ends then releases the thread whether it is receiving or sending, and the join
  // ensures that no posted memory is read after this returns.
  shared_->stop.store(true, std::memory_order_relaxed);
  channels_->ranges.reset();
  channels_->hashed.reset();
  if (channels_->thread.joinable()) channels_->thread.join();
}

// An empty range is not sent and gets no answer, so it must not be counted either.
Status Sha256Worker::post(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};
  // Every answer must find room in its channel, or the worker would stop to wait.
  if (outstanding_ >= kHashQueueDepth) MIROK_TRY(wait_outstanding_at_most(kHashQueueDepth - 1));
  HashRange range{bytes.data(), bytes.size()};
  for (;;) {
    const ChannelStatus sent = channels_->ranges.send_for(range, kHashWaitSlice);
    if (sent == ChannelStatus::Ok) break;
    if (sent == ChannelStatus::Disconnected) return stopped();
  }
  ++outstanding_;
  return {};
}

// Answers arrive in posting order, so those still missing belong to the newest ranges. With 5
// outstanding and keep 2, three answers are taken and the oldest three ranges are free. A failed
// update does not cut the wait short, and failed_ stays set, so each later wait reports it as
// well.
Status Sha256Worker::wait_outstanding_at_most(std::size_t keep) {
  while (outstanding_ > keep) {
    std::optional<bool> ok;
    const ChannelStatus got = channels_->hashed.receive_for(ok, kHashWaitSlice);
    if (got == ChannelStatus::Timeout) continue;
    if (got == ChannelStatus::Disconnected) return stopped();
    --outstanding_;
    if (!*ok) failed_ = true;
  }
  if (failed_) return hash_digest_error(path_);
  return {};
}

Status Sha256Worker::drain() { return wait_outstanding_at_most(0); }

Result<std::string> Sha256Worker::finish() {
  // With nothing outstanding the worker no longer touches the digest state, and this thread can
  // close it.
  MIROK_TRY(drain());
  return shared_->state.finish();
}

// ---------------------------------------------------------------------------
// VerificationReader

VerificationReader::VerificationReader(VerificationReader&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      half_(std::exchange(other.half_, 0)),
      current_(std::exchange(other.current_, nullptr)),
      pos_(std::exchange(other.pos_, 0)),
      hashed_(std::exchange(other.hashed_, 0)),
      end_(std::exchange(other.end_, 0)),
      posted_here_(std::exchange(other.posted_here_, 0)),
      remaining_(other.remaining_),
      offset_(std::exchange(other.offset_, 0)),
      readable_end_(std::move(other.readable_end_)),
      hash_(std::move(other.hash_)) {}

VerificationReader& VerificationReader::operator=(VerificationReader&& other) noexcept {
  if (this != &other) {
    hash_.reset();  // before the buffer it may still be reading goes
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    // The move must leave the bytes at their address, since current_ and the ranges still queued
    // in the other reader's worker point into them.
    buffer_ = std::move(other.buffer_);
    half_ = std::exchange(other.half_, 0);
    current_ = std::exchange(other.current_, nullptr);
    pos_ = std::exchange(other.pos_, 0);
    hashed_ = std::exchange(other.hashed_, 0);
    end_ = std::exchange(other.end_, 0);
    posted_here_ = std::exchange(other.posted_here_, 0);
    remaining_ = other.remaining_;
    offset_ = std::exchange(other.offset_, 0);
    readable_end_ = std::move(other.readable_end_);
    hash_ = std::move(other.hash_);
  }
  return *this;
}

VerificationReader::~VerificationReader() {
  hash_.reset();  // joins the worker while the buffer still exists
  if (fd_ >= 0) ::close(fd_);
}

Result<VerificationReader> VerificationReader::open(const fs::path& path,
                                                    std::optional<std::uint64_t> limit, bool hash,
                                                    std::size_t buffer_bytes) {
  VerificationReader reader;
  reader.path_ = path;
  MIROK_TRY_ASSIGN(
      platform::UniqueFd fd,
      platform::open_regular_for_reading(path, IoError::custom("output is not a regular file")));
  // From here on the reader owns the descriptor and closes it on an early return, such as when the
  // worker cannot be started.
  reader.fd_ = fd.release();
  // The sequential-scan hint; a refusal only costs read-ahead.
  (void)::posix_fadvise(reader.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);

  // A half holds at least one byte, even for a buffer_bytes of 0 or 1. An odd size is rounded
  // down: 7 gives halves of 3 bytes.
  reader.half_ = std::max<std::size_t>(buffer_bytes / 2, 1);
  reader.buffer_ = make_large_buffer<unsigned char>(2 * reader.half_);
  reader.current_ = reader.buffer_.get();
  reader.remaining_ = limit;
  if (hash) {
    MIROK_TRY_ASSIGN(reader.hash_, Sha256Worker::start(path));
  }
  return reader;
}

Result<bool> VerificationReader::fill() {
  // Has to come before the switch of halves: hashed_ is reset below, and bytes taken but not yet
  // posted would be missing from the digest.
  MIROK_TRY(hash_taken());
  // Reads go into the other half, so that the worker can go on hashing this one. The
  // other half's ranges were posted before this half's: once at most this half's are
  // outstanding, the other half is free.
  unsigned char* other = current_ == buffer_.get() ? buffer_.get() + half_ : buffer_.get();
  // With 5 ranges outstanding and 3 of them posted from this half, the oldest 2 belong to the
  // other half and are waited for.
  if (hash_) MIROK_TRY(hash_->wait_outstanding_at_most(posted_here_));
  // The untaken tail has not been posted yet, so it is hashed once, from its new place. With half_
  // 1000, end_ 1000 and pos_ 960, 40 bytes move to the front and up to 960 are read after them.
  const std::size_t tail = end_ - pos_;
  if (tail != 0) std::memcpy(other, current_ + pos_, tail);
  current_ = other;
  pos_ = 0;
  hashed_ = 0;
  end_ = tail;
  posted_here_ = 0;

  std::size_t want = half_ - end_;
  if (remaining_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining_));
  want = std::min<std::size_t>(want, SSIZE_MAX);
  // Asked only when there is room and limit left, since the callback may block. An answer at or
  // below offset_ counts as the end instead of wrapping around in the subtraction.
  if (readable_end_ && want != 0) {
    const std::uint64_t end = readable_end_(offset_);
    want =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, end > offset_ ? end - offset_ : 0));
  }
  if (want == 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, current_ + end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path_, errno);
    }
    if (n == 0) return false;
    // A short read is accepted as it is; callers that need more call again.
    const auto got = static_cast<std::size_t>(n);
    end_ += got;
    offset_ += got;
    if (remaining_) *remaining_ -= got;
    return true;
  }
}

Result<std::span<const unsigned char>> VerificationReader::next_records(std::size_t record_bytes,
                                                                        std::uint64_t max_count) {
  // Also keeps the divisions below from dividing by zero.
  if (record_bytes == 0) return std::span<const unsigned char>();
  // A record can be at most half_ bytes: once a half is full of untaken bytes, fill() has no room
  // to read and reports the end.
  while (end_ - pos_ < record_bytes) {
    MIROK_TRY_ASSIGN(const bool more, fill());
    if (!more) {
      return ConverterError::io(path_, IoError::custom("unexpected end of file"));
    }
  }
  // Whole records that fit in a slice, but at least one, so larger records still get through.
  // Records of 60 bytes give 262144 / 60 = 4369 at a time, or 262140 bytes.
  const std::uint64_t slice = std::max<std::uint64_t>(kHashSliceBytes / record_bytes, 1);
  const std::uint64_t whole = (end_ - pos_) / record_bytes;
  const std::size_t take =
      static_cast<std::size_t>(std::min({whole, max_count, slice})) * record_bytes;
  const std::span<const unsigned char> out(current_ + pos_, take);
  pos_ += take;
  // Posted before the caller sees the view, so both threads may read these bytes at once; the
  // caller must not write to them.
  MIROK_TRY(hash_taken());
  return out;
}

// n must not exceed the size of the view from available(), because pos_ beyond end_ would make the
// unsigned difference end_ - pos_ wrap.
Status VerificationReader::consume(std::size_t n) {
  pos_ += n;
  // Short lines are hashed a slice at a time, not one digest call each.
  if (pos_ - hashed_ >= kHashSliceBytes) MIROK_TRY(hash_taken());
  return {};
}

// Without a worker only the mark moves, which keeps hashed_ in step with pos_ for both modes.
Status VerificationReader::hash_taken() {
  if (hash_ && pos_ > hashed_) {
    MIROK_TRY(hash_->post({current_ + hashed_, pos_ - hashed_}));
    ++posted_here_;
  }
  hashed_ = pos_;
  return {};
}

Result<std::span<const unsigned char>> VerificationReader::available() {
  // Reads only when nothing is left, so a repeated call without consume() gives the same bytes.
  // The result of fill() is not needed: at the end pos_ still equals end_ and the view is empty.
  if (pos_ == end_) {
    MIROK_TRY(fill());
  }
  return std::span<const unsigned char>(current_ + pos_, end_ - pos_);
}

Result<std::optional<std::string>> VerificationReader::finish_hash() {
  if (!hash_) return std::optional<std::string>();
  // Includes bytes buffered but never taken. Nothing more is read from the file, so a caller
  // wanting the digest of the whole file must first read to its end.
  MIROK_TRY(hash_->post({current_ + hashed_, end_ - hashed_}));
  hashed_ = pos_ = end_;
  MIROK_TRY_ASSIGN(auto hex, hash_->finish());
  return std::optional<std::string>(std::move(hex));
}

}  // namespace mirok::core
