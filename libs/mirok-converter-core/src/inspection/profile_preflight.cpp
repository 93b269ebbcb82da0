// Profile preflight: a CSV Profile tried on a bounded sample from the start of an input,
// every problem recorded as an issue rather than raised.
#include "mirok/core/profile_preflight.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/saturating.h"
#include "compiled_profile/compiled_profile.h"
#include "encoding/encoding.h"
#include "json/path_json.h"
#include "mirok/core/large_buffer.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "profile/fixed_point.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBufferBytes = 1048576;
constexpr std::size_t kRawTextMaxChars = 256;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kTimeOrderMessage = "timestamp is earlier than the previous parsed row";
constexpr std::string_view kAskLessThanBidMessage = "Ask is smaller than Bid";
constexpr std::string_view kDuplicateTickMessage =
    "exact duplicate tick already appeared in the sampled rows";

// The mapped fields in the order they are looked up, decoded and parsed.
constexpr std::array<std::string_view, 4> kPreflightRoles = {"timestamp", "bid", "ask", "volume"};
enum Role : std::size_t { kTimestamp = 0, kBid = 1, kAsk = 2, kVolume = 3 };

Status check_range(std::string_view name, std::uint64_t value, std::uint64_t low,
                   std::uint64_t high) {
  if (value < low || value > high) {
    return ConverterError::argument(fmt::format("{} must be {}..={}", name, low, high));
  }
  return {};
}

Status check_arguments(const CsvProfile& profile, std::uint32_t digits,
                       const ProfilePreflightOptions& options) {
  MIROK_TRY(check_preflight_options(options));
  MIROK_TRY(validate_csv_profile(profile));
  MIROK_TRY(check_range("digits", digits, 0, kPreflightMaxDigits));
  return {};
}

void count_issue(PreflightIssueLog& log, std::string_view code) {
  auto it = log.counts.find(code);
  if (it == log.counts.end()) {
    log.counts.emplace(std::string(code), 1);
  } else {
    it->second = saturating_add(it->second, 1);
  }
  log.total = saturating_add(log.total, 1);
}

// Records an issue, building its message and raw text only when it is kept as an
// example: a sample may hold a million bad rows.
template <class MessageFn, class RawFn>
void raise(PreflightIssueLog& log, std::string_view code, std::uint64_t row,
           std::optional<std::string_view> field, MessageFn&& message, RawFn&& raw) {
  if (!log.wants_example()) {
    count_issue(log, code);
    return;
  }
  const std::optional<std::string> raw_text = raw();
  record_preflight_issue(log, code, row, field, message(),
                         raw_text ? std::optional<std::string_view>(*raw_text) : std::nullopt);
}

auto no_raw() {
  return []() -> std::optional<std::string> { return std::nullopt; };
}
auto raw_of(std::string_view text) {
  return [text]() -> std::optional<std::string> { return std::string(text); };
}
auto fixed_message(std::string_view text) {
  return [text] { return std::string(text); };
}

// "[\"a\", \"b\"]": each name quoted with escapes.
std::string bracket_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted_text(out, names[i]);
  }
  out += ']';
  return out;
}

// The sample as a stream of records: at most `limit` bytes of the source, cut into
// records by the CSV machine without a record limit (the sample cap bounds every
// record). The bytes the byte order mark check read come first unless they were the
// mark. When the cap cut the input, the data record it ends inside is only the start of
// a record and the sample ends before it; the header, or a record the input itself ends
// with, is returned whole.
class SampleReader {
 public:
  enum class Next : std::uint8_t { Record, End, Failed };

  SampleReader(CsvByteSource& source, std::string_view head, std::uint64_t limit, char delimiter,
               bool cap_cut)
      : source_(source),
        cap_cut_(cap_cut),
        capacity_(static_cast<std::size_t>(
            std::max<std::uint64_t>(std::min<std::uint64_t>(kReadBufferBytes, limit), 3))),
        machine_(delimiter),
        bytes_(4096),
        ends_(64) {
    buffer_ = make_large_buffer<char>(capacity_);  // fresh pages cost; huge ones less
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), limit));
    std::copy_n(head.data(), taken, buffer_.get());
    len_ = taken;
    remaining_ = limit - taken;
  }

  // After Failed the sample ends: the position in the input is no longer known.
  // `whole_only` drops a record that only the cap ended.
  Next next(bool whole_only) {
    if (ended_) return Next::End;
    bytes_len_ = 0;
    ends_len_ = 0;
    const std::uint64_t record_start = consumed_;
    for (;;) {
      if (pos_ == len_ && !input_ended_ && !fill()) {
        ended_ = true;
        return Next::Failed;
      }
      if (whole_only && cap_cut_ && input_ended_ && pos_ == len_ && machine_.record_open()) {
        // No terminator before the cap: the record goes on past the sample.
        consumed_ = record_start;
        ended_ = true;
        return Next::End;
      }
      if (bytes_len_ == bytes_.size()) bytes_.resize(bytes_.size() * 2);
      if (ends_len_ == ends_.size()) ends_.resize(ends_.size() * 2);
      const CsvRecordMachine::Step step = machine_.read_record(
          std::string_view(buffer_.get() + pos_, len_ - pos_),
          std::span<char>(bytes_.data() + bytes_len_, bytes_.size() - bytes_len_),
          std::span<std::uint64_t>(ends_.data() + ends_len_, ends_.size() - ends_len_));
      pos_ += step.consumed;
      consumed_ = saturating_add(consumed_, step.consumed);
      bytes_len_ += step.bytes_written;
      ends_len_ += step.ends_written;
      switch (step.outcome) {
        case CsvRecordMachine::Outcome::Record:
          return Next::Record;
        case CsvRecordMachine::Outcome::End:
          return Next::End;
        case CsvRecordMachine::Outcome::OutputFull:
          bytes_.resize(bytes_.size() * 2);
          continue;
        case CsvRecordMachine::Outcome::OutputEndsFull:
          ends_.resize(ends_.size() * 2);
          continue;
        case CsvRecordMachine::Outcome::InputEmpty:
          if (!input_ended_) continue;
          // The sample ended inside a quoted field: the part before the cut is a record.
          close_partial_field();
          machine_.reset();
          return Next::Record;
        case CsvRecordMachine::Outcome::RecordLimit:
          // Unreachable without a record limit; ends the sample rather than spinning.
          error_ = fmt::format("CSV record limit reached near input byte {}", consumed_);
          ended_ = true;
          return Next::Failed;
      }
    }
  }

  // The record of Next::Record, valid until the next call.
  CsvByteRecord record() const noexcept {
    return CsvByteRecord(bytes_.data(), ends_.data(), ends_len_);
  }
  // What the reader had gathered of the record it failed on.
  CsvByteRecord gathered() {
    const std::uint64_t last = ends_len_ == 0 ? 0 : ends_[ends_len_ - 1];
    if (bytes_len_ > last) close_partial_field();
    return record();
  }
  const std::string& error_text() const noexcept { return error_; }
  // Bytes of the stream consumed by the records read so far (saturating).
  std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  bool fill() {
    pos_ = 0;
    len_ = 0;
    if (remaining_ == 0) {
      input_ended_ = true;
      return true;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, remaining_));
    const CsvSourceRead got = source_.read(buffer_.get(), want);
    if (got.os_error != 0) {
      error_ = fmt::format("read CSV input at byte {}: {}", consumed_,
                           platform::os_error_text(got.os_error));
      return false;
    }
    len_ = std::min(got.bytes, want);
    remaining_ -= len_;
    // A file that shrank since its metadata were read ends early.
    if (len_ == 0) input_ended_ = true;
    return true;
  }

  void close_partial_field() {
    if (ends_len_ == ends_.size()) ends_.resize(ends_.size() * 2);
    ends_[ends_len_++] = bytes_len_;
  }

  CsvByteSource& source_;
  bool cap_cut_;
  std::size_t capacity_;
  LargeBuffer<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t remaining_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
  CsvRecordMachine machine_;
  std::vector<char> bytes_;
  std::vector<std::uint64_t> ends_;
  std::size_t bytes_len_ = 0;
  std::size_t ends_len_ = 0;
  std::uint64_t consumed_ = 0;
  std::string error_;
};

struct TickKey {
  std::int64_t timestamp;
  std::int64_t bid;
  std::int64_t ask;
  std::uint64_t volume;
  friend bool operator==(const TickKey&, const TickKey&) = default;
};

std::uint64_t mix_bits(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The ticks of the sample seen so far, for the duplicate check. While the timestamps
// do not go back, the distinct ticks are kept in arrival order, which is then timestamp
// order, and a tick is compared only with the earlier ones of its own timestamp: no
// table to build and no random access for an ordered sample. The first tick that goes
// back, or a long run of one timestamp, builds an open-addressing index over all of
// them, used from then on. Either way a tick is a duplicate exactly when an equal one
// came before it.
class SeenTicks {
 public:
  // Room for `rows` ticks up front: filling it then never copies what was kept.
  explicit SeenTicks(std::uint64_t rows) {
    keys_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rows, kPreflightMaxRows)));
  }

  // True when `key` is new; it is remembered then.
  bool insert(const TickKey& key) {
    if (index_.empty() && !keys_.empty()) {
      const std::int64_t last = keys_.back().timestamp;
      const bool long_run = key.timestamp == last && keys_.size() - run_begin_ >= kLongestRun;
      if (key.timestamp < last || long_run) {
        build_index();
      } else if (key.timestamp == last) {
        for (std::size_t i = run_begin_; i < keys_.size(); ++i) {
          if (keys_[i] == key) return false;
        }
      } else {
        run_begin_ = keys_.size();
      }
    }
    if (!index_.empty()) return insert_indexed(key);
    keys_.push_back(key);
    return true;
  }

 private:
  static std::size_t hash(const TickKey& k) noexcept {
    std::uint64_t h = mix_bits(static_cast<std::uint64_t>(k.timestamp));
    h = mix_bits(h ^ static_cast<std::uint64_t>(k.bid));
    h = mix_bits(h ^ static_cast<std::uint64_t>(k.ask));
    return static_cast<std::size_t>(mix_bits(h ^ k.volume));
  }

  bool insert_indexed(const TickKey& key) {
    if ((keys_.size() + 1) * 2 > index_.size()) build_index();
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (index_[i] == 0) {
        keys_.push_back(key);
        index_[i] = static_cast<std::uint32_t>(keys_.size());
        return true;
      }
      if (keys_[index_[i] - 1] == key) return false;
    }
  }

  // An index with room for twice the ticks kept (and the one to come) at least.
  void build_index() {
    std::size_t size = kFirstIndexSlots;
    while (size < (keys_.size() + 1) * 2) size *= 2;
    index_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::size_t i = hash(keys_[k]) & mask;
      while (index_[i] != 0) i = (i + 1) & mask;
      index_[i] = static_cast<std::uint32_t>(k + 1);
    }
  }

  // Ticks of one timestamp compared one by one before the index takes over.
  static constexpr std::size_t kLongestRun = 32;
  static constexpr std::size_t kFirstIndexSlots = 1024;  // a power of two, as all after
  LargeVector<TickKey> keys_;                            // the distinct ticks, in arrival order
  std::size_t run_begin_ = 0;         // while not indexed: the first of the last timestamp
  std::vector<std::uint32_t> index_;  // position in keys_ + 1; 0 is free. Sample rows
                                      // are bounded well below 2^32.
};

// Why the reading of records stopped; decides `truncated`.
enum class Stop : std::uint8_t { HeaderFailed, NoRecords, RowCap, StreamEnd, ReaderFailed };

// The checks of the data records, with the state they carry from record to record.
class RecordChecker {
 public:
  RecordChecker(const CsvProfile& profile, Encoding encoding, std::uint32_t digits,
                CompiledTimestampFormat format, std::array<std::size_t, 4> columns,
                std::size_t header_fields, std::uint64_t max_rows, PreflightIssueLog& log,
                ProfilePreflightReport& report)
      : profile_(profile),
        encoding_(encoding),
        digits_(digits),
        format_(format),
        columns_(columns),
        header_fields_(header_fields),
        log_(log),
        report_(report),
        seen_(max_rows) {}

  void check(const CsvByteRecord& record, std::uint64_t row) {
    if (record.field_count() != header_fields_) {
      raise(
          log_, kColumnCountIssue, row, std::nullopt,
          [&] {
            return fmt::format("expected {} columns from header, got {}", header_fields_,
                               record.field_count());
          },
          [&]() -> std::optional<std::string> { return raw_record_text(record, profile_); });
    }

    std::array<std::optional<MaybeOwnedText>, 4> texts;
    for (std::size_t role = 0; role < kPreflightRoles.size(); ++role) {
      const std::size_t position = columns_[role];
      if (position >= record.field_count()) {
        raise(
            log_, kColumnCountIssue, row, kPreflightRoles[role],
            [&] {
              return fmt::format("missing {} column at index {}", kPreflightRoles[role], position);
            },
            no_raw());
        continue;
      }
      const std::string_view bytes = record.field(position);
      auto decoded = decode_text_resolved(encoding_, profile_.encoding, bytes);
      if (decoded.ok()) {
        texts[role] = std::move(decoded).value();
      } else {
        raise(
            log_, kDecodeErrorIssue, row, kPreflightRoles[role],
            [&] { return decoded.error().message(); },
            [&]() -> std::optional<std::string> { return utf8_lossy(bytes); });
      }
    }

    std::optional<std::int64_t> timestamp;
    if (texts[kTimestamp]) {
      const std::string_view text = texts[kTimestamp]->view();
      auto parsed = parse_timestamp(format_, text, row);
      if (parsed.ok()) {
        timestamp = *parsed;
      } else {
        raise(
            log_, kBadTimestampIssue, row, kPreflightRoles[kTimestamp],
            [&] { return parsed.error().message(); }, raw_of(text));
      }
    }
    const std::optional<std::int64_t> bid = check_price(texts[kBid], kBid, row);
    const std::optional<std::int64_t> ask = check_price(texts[kAsk], kAsk, row);
    std::optional<std::uint64_t> volume;
    if (texts[kVolume]) {
      const std::string_view text = texts[kVolume]->view();
      const MaybeOwnedText normalized = normalize_decimal_comma(profile_, text);
      auto parsed = parse_volume(trim_unicode_whitespace(normalized.view()), '.', row);
      if (parsed.ok()) {
        volume = *parsed;
      } else {
        const ConverterError::Data* data = parsed.error().get<ConverterError::Data>();
        const bool fractional = data != nullptr && data->code == kVolumeFractionalCode;
        raise(
            log_, fractional ? kVolumeFractionalIssue : kBadVolumeIssue, row,
            kPreflightRoles[kVolume], [&] { return parsed.error().message(); }, raw_of(text));
      }
    }

    if (timestamp) {
      const std::int64_t t = *timestamp;
      if (!report_.earliestEpochMillis || t < *report_.earliestEpochMillis) {
        report_.earliestEpochMillis = t;
      }
      if (!report_.latestEpochMillis || t > *report_.latestEpochMillis) {
        report_.latestEpochMillis = t;
      }
      if (last_timestamp_ && t < *last_timestamp_) {
        raise(log_, kTimeOrderIssue, row, kPreflightRoles[kTimestamp],
              fixed_message(kTimeOrderMessage), raw_of(texts[kTimestamp]->view()));
      }
      last_timestamp_ = t;
    }
    if (bid && ask && *ask < *bid) {
      raise(log_, kAskLessThanBidIssue, row, kPreflightRoles[kAsk],
            fixed_message(kAskLessThanBidMessage), raw_of(texts[kAsk]->view()));
    }
    if (timestamp && bid && ask && volume) {
      if (!seen_.insert(TickKey{*timestamp, *bid, *ask, *volume})) {
        raise(log_, kDuplicateTickIssue, row, std::nullopt, fixed_message(kDuplicateTickMessage),
              [&]() -> std::optional<std::string> { return raw_record_text(record, profile_); });
      }
    }
  }

 private:
  std::optional<std::int64_t> check_price(const std::optional<MaybeOwnedText>& field, Role role,
                                          std::uint64_t row) {
    if (!field) return std::nullopt;
    const std::string_view text = field->view();
    // The decimals written count whether or not the price then parses.
    if (const auto decimals = count_price_decimals(text, profile_)) {
      if (!report_.inferredPriceDigits || *decimals > *report_.inferredPriceDigits) {
        report_.inferredPriceDigits = decimals;
      }
    }
    const MaybeOwnedText normalized = normalize_decimal_comma(profile_, text);
    auto parsed = parse_price_with_digits(normalized.view(), digits_, row, kPreflightRoles[role]);
    if (parsed.ok()) return *parsed;
    const ConverterError::Data* data = parsed.error().get<ConverterError::Data>();
    const bool precision = data != nullptr && data->code == kPricePrecisionCode;
    raise(
        log_, precision ? kPricePrecisionIssue : kBadPriceIssue, row, kPreflightRoles[role],
        [&] { return parsed.error().message(); }, raw_of(text));
    return std::nullopt;
  }

  const CsvProfile& profile_;
  Encoding encoding_;  // the profile's, resolved once
  std::uint32_t digits_;
  CompiledTimestampFormat format_;
  std::array<std::size_t, 4> columns_;
  std::size_t header_fields_;
  PreflightIssueLog& log_;
  ProfilePreflightReport& report_;
  std::optional<std::int64_t> last_timestamp_;
  SeenTicks seen_;
};

Result<ProfilePreflightReport> run_preflight(const fs::path& input, const CsvProfile& profile,
                                             std::uint32_t digits,
                                             const ProfilePreflightOptions& options,
                                             std::uint64_t input_bytes, CsvByteSource& source) {
  ProfilePreflightReport report;
  report.input = input;
  report.profileId = profile.id;
  report.inputBytes = input_bytes;
  PreflightIssueLog log;
  log.maxIssueExamples = options.maxIssueExamples;

  // One read of up to three bytes decides the mark; bytes that are not the mark stay
  // the start of the sample, as if the file had been set back to its first byte.
  std::array<char, 3> head{};
  const CsvSourceRead got = source.read(head.data(), head.size());
  if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
  const std::string_view head_bytes(head.data(), std::min(got.bytes, head.size()));
  report.bomPresent = detect_utf8_bom(head_bytes);
  const std::uint64_t bom_bytes = report.bomPresent ? kUtf8Bom.size() : 0;
  const std::uint64_t data_bytes = input_bytes > bom_bytes ? input_bytes - bom_bytes : 0;
  const std::uint64_t limit = std::min(data_bytes, options.maxSampleBytes);
  const bool cap_cut = options.maxSampleBytes < data_bytes;
  SampleReader reader(source, report.bomPresent ? std::string_view() : head_bytes, limit,
                      profile.delimiter[0], cap_cut);

  if (report.bomPresent != profile.bom) {
    raise(
        log, kBomMismatchIssue, 1, std::nullopt,
        [&] {
          return fmt::format("Profile expects BOM={}, input has BOM={}", profile.bom,
                             report.bomPresent);
        },
        no_raw());
  }

  Stop stop = Stop::NoRecords;
  const SampleReader::Next header_read = reader.next(false);
  if (header_read == SampleReader::Next::Failed) {
    raise(
        log, kCsvParseIssue, 1, std::nullopt, [&] { return reader.error_text(); }, no_raw());
    stop = Stop::HeaderFailed;
  } else {
    // An empty input has an empty header record.
    const CsvByteRecord header =
        header_read == SampleReader::Next::Record ? reader.record() : CsvByteRecord();
    const std::size_t header_fields = header.field_count();
    std::vector<std::string> names;
    names.reserve(header_fields);
    bool decoded = true;
    for (std::size_t i = 0; i < header_fields; ++i) {
      auto name = decode_text(profile, header.field(i));
      if (name.ok()) {
        names.push_back(std::move(name).value().into_string());
        continue;
      }
      decoded = false;
      raise(
          log, kDecodeErrorIssue, 1, std::nullopt,
          [&] { return fmt::format("header column {}: {}", i, name.error().message()); },
          [&]() -> std::optional<std::string> { return utf8_lossy(header.field(i)); });
    }
    if (!decoded) names.clear();
    report.headerMatch = decoded && names == profile.header;
    if (!report.headerMatch) {
      raise(
          log, kHeaderMismatchIssue, 1, std::nullopt,
          [&] {
            return fmt::format("expected {}, got {}", bracket_list(profile.header),
                               bracket_list(names));
          },
          no_raw());
    }

    // The records are read with the input's own positions, also when the header did not
    // match, so a reordered header still gets its records checked.
    std::array<std::size_t, 4> columns{};
    bool all_found = false;
    if (decoded) {
      const std::array<const std::string*, 4> mapped = {&profile.mapping.timestamp,
                                                        &profile.mapping.bid, &profile.mapping.ask,
                                                        &profile.mapping.volume};
      all_found = true;
      for (std::size_t role = 0; role < mapped.size(); ++role) {
        const auto it = std::find(names.begin(), names.end(), *mapped[role]);
        if (it == names.end()) {
          raise(
              log, kMappedColumnMissingIssue, 1, kPreflightRoles[role],
              [&] {
                return fmt::format("mapped column {} is absent from the input header",
                                   *mapped[role]);
              },
              no_raw());
          all_found = false;
          break;
        }
        columns[role] = static_cast<std::size_t>(it - names.begin());
      }
    }

    if (all_found) {
      MIROK_TRY_ASSIGN(CompiledTimestampFormat format,
                       compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
      MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(profile));
      RecordChecker checker(profile, encoding, digits, format, columns, header_fields,
                            options.maxRows, log, report);
      std::uint64_t taken = 0;
      for (;;) {
        if (taken >= options.maxRows) {
          stop = Stop::RowCap;
          break;
        }
        const SampleReader::Next next = reader.next(true);
        if (next == SampleReader::Next::End) {
          stop = Stop::StreamEnd;
          break;
        }
        ++taken;
        const std::uint64_t row = saturating_add(taken, 1);
        report.sampledRows = saturating_add(report.sampledRows, 1);
        if (next == SampleReader::Next::Failed) {
          raise(
              log, kCsvParseIssue, row, std::nullopt, [&] { return reader.error_text(); },
              [&]() -> std::optional<std::string> {
                return raw_record_text(reader.gathered(), profile);
              });
          report.invalidRows = saturating_add(report.invalidRows, 1);
          stop = Stop::ReaderFailed;
          break;
        }
        const std::uint64_t issues_before = log.total;
        checker.check(reader.record(), row);
        if (log.total == issues_before) {
          report.validRows = saturating_add(report.validRows, 1);
        } else {
          report.invalidRows = saturating_add(report.invalidRows, 1);
        }
      }
    }
  }

  report.sampledBytes = saturating_add(bom_bytes, reader.consumed());
  switch (stop) {
    case Stop::HeaderFailed:
    case Stop::RowCap:
    case Stop::ReaderFailed:
      report.truncated = report.sampledBytes < report.inputBytes;
      break;
    case Stop::NoRecords:
      report.truncated = cap_cut && report.sampledBytes >= saturating_add(bom_bytes, limit);
      break;
    case Stop::StreamEnd:
      report.truncated = cap_cut;
      break;
  }
  report.passed =
      report.invalidRows == 0 && report.sampledRows > 0 && report.headerMatch && log.counts.empty();
  report.issueCounts.reserve(log.counts.size());
  for (auto& [code, count] : log.counts) report.issueCounts.push_back({code, count});
  report.issueExamples = std::move(log.examples);
  return report;
}

}  // namespace

Status check_preflight_options(const ProfilePreflightOptions& options) {
  MIROK_TRY(check_range("maxSampleBytes", options.maxSampleBytes, kPreflightMinSampleBytes,
                        kPreflightMaxSampleBytes));
  MIROK_TRY(check_range("maxRows", options.maxRows, kPreflightMinRows, kPreflightMaxRows));
  MIROK_TRY(
      check_range("maxIssueExamples", options.maxIssueExamples, 0, kPreflightMaxIssueExamples));
  return {};
}

JsonResult<std::optional<ProfilePreflightOptions>> parse_preflight_options(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::optional<ProfilePreflightOptions>();
  ProfilePreflightOptions options;
  JsonStructReader reader("ProfilePreflightOptions");
  reader.optional_field("maxSampleBytes", json_assign(options.maxSampleBytes, json_read_u64))
      .optional_field("maxRows", json_assign(options.maxRows, json_read_u64))
      .optional_field("maxIssueExamples", json_assign(options.maxIssueExamples, json_read_u64));
  MIROK_TRY(reader.read(*value));
  return std::optional<ProfilePreflightOptions>(options);
}

void record_preflight_issue(PreflightIssueLog& log, std::string_view code, std::uint64_t row,
                            std::optional<std::string_view> field, std::string message,
                            std::optional<std::string_view> raw) {
  count_issue(log, code);
  if (!log.wants_example()) return;
  IssueExample example;
  example.row = row;
  example.code = std::string(code);
  if (field) example.field = std::string(*field);
  example.message = std::move(message);
  if (raw) example.raw = cut_raw_text(*raw);
  log.examples.push_back(std::move(example));
}

Result<ProfilePreflightReport> preflight_profile_sample(const fs::path& input,
                                                        const CsvProfile& profile,
                                                        std::uint32_t digits,
                                                        const ProfilePreflightOptions& options) {
  MIROK_TRY(check_arguments(profile, digits, options));
  // A FIFO or device would block or never end: only regular files are read.
  MIROK_TRY(platform::require_regular_file(input));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(input, ec);
  if (ec) return ConverterError::io_errno(input, ec.value());
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(input, 0));
  return run_preflight(input, profile, digits, options, static_cast<std::uint64_t>(size), *source);
}

Result<ProfilePreflightReport> preflight_profile_source(
    const fs::path& input, const CsvProfile& profile, std::uint32_t digits,
    const ProfilePreflightOptions& options, std::uint64_t input_bytes, CsvByteSource& source) {
  MIROK_TRY(check_arguments(profile, digits, options));
  return run_preflight(input, profile, digits, options, input_bytes, source);
}

bool detect_utf8_bom(std::string_view first_bytes) noexcept { return first_bytes == kUtf8Bom; }

std::string cut_raw_text(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kRawTextMaxChars) {
      std::string out(text.substr(0, i));
      out += kEllipsis;
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

std::string raw_record_text(const CsvByteRecord& record, const CsvProfile& profile) {
  std::string out;
  for (std::size_t i = 0; i < record.field_count(); ++i) {
    // The delimiter byte as one character (a byte above 0x7F as its Latin-1 character).
    if (i > 0 && !profile.delimiter.empty()) {
      append_utf8(out, static_cast<unsigned char>(profile.delimiter[0]));
    }
    append_utf8_lossy(out, record.field(i));
  }
  return out;
}

std::optional<std::uint32_t> count_price_decimals(std::string_view text,
                                                  const CsvProfile& profile) {
  const MaybeOwnedText normalized = normalize_decimal_comma(profile, trim_unicode_whitespace(text));
  const std::string_view value = normalized.view();
  const std::size_t point = value.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::string_view decimals = value.substr(point + 1);
  if (!std::all_of(decimals.begin(), decimals.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(decimals.size(), std::numeric_limits<std::uint32_t>::max()));
}

JsonValue issue_counts_to_json(std::span<const IssueCount> counts) {
  JsonValue out = JsonValue::array();
  for (const IssueCount& c : counts) {
    JsonValue entry = JsonValue::object();
    entry.add("code", c.code);
    entry.add("count", c.count);
    out.push(std::move(entry));
  }
  return out;
}

JsonValue issue_examples_to_json(std::span<const IssueExample> examples) {
  JsonValue out = JsonValue::array();
  for (const IssueExample& e : examples) {
    JsonValue entry = JsonValue::object();
    entry.add("row", e.row);
    entry.add("code", e.code);
    entry.add("field", optional_to_json(e.field));
    entry.add("message", e.message);
    entry.add("raw", optional_to_json(e.raw));
    out.push(std::move(entry));
  }
  return out;
}

Result<JsonValue> preflight_report_to_value(const ProfilePreflightReport& report) {
  std::string input = report.input.string();
  if (!is_valid_utf8(input)) {
    return invalid_path_error();
  }
  JsonValue v = JsonValue::object();
  v.add("schemaVersion", report.schemaVersion);
  v.add("contract", report.contract);
  v.add("input", std::move(input));
  v.add("profileId", report.profileId);
  v.add("inputBytes", report.inputBytes);
  v.add("sampledBytes", report.sampledBytes);
  v.add("sampledRows", report.sampledRows);
  v.add("validRows", report.validRows);
  v.add("invalidRows", report.invalidRows);
  v.add("truncated", report.truncated);
  v.add("bomPresent", report.bomPresent);
  v.add("headerMatch", report.headerMatch);
  v.add("passed", report.passed);
  v.add("earliestEpochMillis", optional_to_json(report.earliestEpochMillis));
  v.add("latestEpochMillis", optional_to_json(report.latestEpochMillis));
  v.add("inferredPriceDigits", optional_to_json(report.inferredPriceDigits));
  v.add("issueCounts", issue_counts_to_json(report.issueCounts));
  v.add("issueExamples", issue_examples_to_json(report.issueExamples));
  return v;
}

Result<std::string> preflight_report_to_json(const ProfilePreflightReport& report) {
  MIROK_TRY_ASSIGN(const JsonValue value, preflight_report_to_value(report));
  return write_json(value, {JsonStyle::Compact, false});
}

}  // namespace mirok::core
