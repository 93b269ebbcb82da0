/*
 * Streams a partition file through a size-limited CSV record parser while, on request, a worker
 * thread hashes the same bytes. Opening reads the first bytes by hand to look for a BOM, then
 * gives the parser a byte source that also feeds the hasher. The hasher, the parser and an error
 * slot share one heap-allocated state, so the raw pointers between them stay valid when the reader
 * object is moved. A hashing error travels through that slot, because the byte source can hand the
 * parser only an errno.
 */
#include "csv_split/partition_file_reader.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "csv_split/split_source_reader.h"
#include "encoding/encoding.h"
#include "verification/verification_reader.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// The file's bytes for the record reader: a few bytes read ahead first, then the file;
// with a hasher, every byte is posted to it once, and a buffer is reused only after the
// hasher has finished with it.
class HashingByteSource final : public CsvByteSource {
 public:
  HashingByteSource(std::unique_ptr<FileByteSource> file, Sha256Worker* hasher, std::string ahead,
                    std::optional<ConverterError>* failure)
      : file_(std::move(file)), hasher_(hasher), ahead_(std::move(ahead)), failure_(failure) {}

  CsvSourceRead read(char* dest, std::size_t capacity) override {
    // open() has already posted these bytes to the hasher, so they are served without a second
    // post, which would change the digest. A capacity smaller than the remainder is fine: the
    // position advances by what was copied.
    if (ahead_pos_ < ahead_.size()) {
      const std::size_t n = std::min(capacity, ahead_.size() - ahead_pos_);
      std::memcpy(dest, ahead_.data() + ahead_pos_, n);
      ahead_pos_ += n;
      return {n, 0};
    }
    // The previous post may still be reading the parser's buffer, so the queue is emptied before
    // the file read overwrites it. EIO only signals failure; hold() has kept the real error.
    if (hasher_ != nullptr && !hold(hasher_->drain())) return {0, EIO};
    const CsvSourceRead got = file_->read(dest, capacity);
    if (got.bytes > 0 && hasher_ != nullptr &&
        !hold(hasher_->post({reinterpret_cast<const unsigned char*>(dest), got.bytes}))) {
      return {0, EIO};
    }
    return got;
  }

 private:
  bool hold(Status status) {
    if (status) return true;
    *failure_ = std::move(status).error();
    return false;
  }

  std::unique_ptr<FileByteSource> file_;
  Sha256Worker* hasher_;
  std::string ahead_;
  std::size_t ahead_pos_ = 0;
  // Points at State::failure, which next() consults before the parser's own error.
  std::optional<ConverterError>* failure_;
};

}  // namespace

struct PartitionFileReader::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The last bytes read may still be queued for hashing from the record reader's buffer:
  // the worker is joined before that buffer goes, on every way out (early stop, error,
  // a reader replaced by assignment).
  ~State() { hasher.reset(); }

  fs::path path;
  // Null when the file is read without a hash.
  std::unique_ptr<Sha256Worker> hasher;
  std::optional<ConverterError> failure;
  std::optional<BoundedCsvRecordReader> reader;
};

PartitionFileReader::PartitionFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PartitionFileReader::PartitionFileReader(PartitionFileReader&&) noexcept = default;
PartitionFileReader& PartitionFileReader::operator=(PartitionFileReader&&) noexcept = default;
PartitionFileReader::~PartitionFileReader() = default;

Result<PartitionFileReader> PartitionFileReader::open(const fs::path& path, char delimiter,
                                                      bool hash) {
  auto state = std::make_unique<State>();
  state->path = path;
  if (hash) {
    MIROK_TRY_ASSIGN(state->hasher, Sha256Worker::start(path));
  }
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> file, FileByteSource::open(path, 0));
  char lead[3] = {0, 0, 0};
  const CsvSourceRead got = file->read(lead, sizeof lead);
  if (got.os_error != 0) return ConverterError::io_errno(path, got.os_error);
  const std::string_view head(lead, got.bytes);
  if (state->hasher && got.bytes > 0) {
    MIROK_TRY(state->hasher->post({reinterpret_cast<const unsigned char*>(lead), got.bytes}));
    // The posted bytes sit in a local array, so the worker must be done with them before this
    // function returns.
    MIROK_TRY(state->hasher->drain());
  }
  // A file shorter than three bytes cannot match, so whatever it holds is passed on as data.
  const bool bom = head == kUtf8Bom;
  auto source =
      std::make_unique<HashingByteSource>(std::move(file), state->hasher.get(),
                                          bom ? std::string() : std::string(head), &state->failure);
  state->reader.emplace(new_bounded_csv_record_reader(std::move(source), kSplitReadBufferBytes,
                                                      delimiter, kSplitRecordByteLimit));
  PartitionFileReader reader(std::move(state));
  reader.has_bom_ = bom;
  return reader;
}

std::uint64_t PartitionFileReader::parsed_bytes() const noexcept {
  return state_->reader->consumed();
}

Result<std::optional<CsvByteRecord>> PartitionFileReader::next() {
  auto read = read_bounded_csv_record_view(*state_->reader);
  if (!read) {
    // A stored hashing error comes first, since the parser saw only the EIO that stood in for it.
    if (state_->failure) return *state_->failure;
    ConverterError error = std::move(read).error();
    if (const auto* data = error.get<ConverterError::Data>())
      return ConverterError::csv(data->message);
    // The parser does not know the file, so its read failure is rebuilt here with the path.
    if (const auto* batch = error.get<ConverterError::Batch>()) {
      return ConverterError::io(state_->path, IoError::custom(batch->text));
    }
    return error;
  }
  if (!read->has_value()) return std::optional<CsvByteRecord>();
  return std::optional<CsvByteRecord>((*read)->record);
}

Result<std::string> PartitionFileReader::finish_hash() {
  if (!state_->hasher) return ConverterError::argument("partition file is read without a hash");
  return state_->hasher->finish();
}

bool same_fields(const CsvByteRecord& a, const CsvByteRecord& b) noexcept {
  // The counts must match first, because the comparison below walks the second list by the length
  // of the first. Field ends are compared as well as bytes: "ab","c" and "a","bc" join to the same
  // bytes but end their fields at different places.
  if (a.field_count() != b.field_count()) return false;
  const auto a_ends = a.field_ends();
  const auto b_ends = b.field_ends();
  return std::equal(a_ends.begin(), a_ends.end(), b_ends.begin()) && a.bytes() == b.bytes();
}

}  // namespace mirok::core
