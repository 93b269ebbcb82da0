// The content re-read of FXT and HST outputs: one sequential pass over the work file,
// header first, then every fixed-size record, hashed as it is read at the strict level;
// or, for a large file at the standard level, the records checked in chunks side by side.
#include "verification/binary_reread.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "production_writers/bar_time.h"
#include "verification/issue_recording.h"
#include "verification/le_bytes.h"
#include "verification/output_verification.h"
#include "verification/verification_reader.h"
#include "verification/verification_text.h"

namespace mirok::core {

using verification_text::display_f64;
using verification_text::optional_form;

namespace {

// Raised by the sequential re-read. The chunked one answers "not proven" for a zero interval, so
// that case reaches this refusal through the fallback.
constexpr std::string_view kIntervalMessage =
    "verification progress interval must be greater than zero";

// A null `cancel` pointer means the run cannot be cancelled. Relaxed order is enough because the
// flag is a bare stop request that publishes no other data.
Status check_cancel(const VerificationOptions& options) {
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    return ConverterError::cancelled();
  }
  return {};
}

bool all_finite(double a, double b, double c, double d) noexcept {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// The larger and smaller of two values where a NaN loses to a number, as fmax and fmin
// do, without their library calls on the per-record path.
inline double larger(double a, double b) noexcept { return a > b || b != b ? a : b; }
// `b != b` holds for a NaN `b` alone. A NaN `a` fails both tests and so yields `b`: smaller(NaN,
// 1.0) gives 1.0. Equal arguments also yield `b`, which is what lets the price bounds keep the
// later of equal values.
inline double smaller(double a, double b) noexcept { return a < b || b != b ? a : b; }

// The bounds rule shared by FXT and HST records (all four prices finite).
bool ohlc_out_of_bounds(double open, double high, double low, double close) noexcept {
  // Equal prices pass, so a flat bar is valid. With open 1.10, high 1.12, low 1.09 and close 1.13
  // the largest of open, close and low is 1.13, which is above the high, so the record is out of
  // bounds.
  return low > high || larger(larger(open, close), low) > high ||
         low > smaller(smaller(open, close), high);
}

std::string ohlc_message(double open, double high, double low, double close) {
  return fmt::format("invalid OHLC open={} high={} low={} close={}", display_f64(open),
                     display_f64(high), display_f64(low), display_f64(close));
}

// bar_open_time for records in time order, remembered over a range of times known to
// share one bar: bar_open_time never decreases as time grows, so two times with the
// same bar enclose only times of that bar. Most records then cost two comparisons
// instead of a division.
class BarBucketCache {
 public:
  explicit BarBucketCache(Timeframe timeframe) noexcept
      : timeframe_(timeframe), shortest_bar_(timeframe_nominal_seconds(timeframe)) {}

  Timeframe timeframe() const noexcept { return timeframe_; }

  // The range is inclusive at both ends. A time outside it, including one that goes backwards,
  // goes through `miss`, so record order affects the speed and not the answer.
  std::int64_t operator()(std::int64_t t) noexcept {
    if (valid_ && t >= lo_ && t <= hi_) return start_;
    return miss(t);
  }

 private:
  std::int64_t miss(std::int64_t t) noexcept {
    const std::int64_t start = bar_open_time(timeframe_, t);
    // The time belongs to the remembered bar but lies outside the known range. Widening the range
    // to reach it is sound because the times in between must share the same bar. This is also how
    // a bar longer than its nominal length gets covered past the first probe.
    if (valid_ && start == start_) {
      lo_ = std::min(lo_, t);
      hi_ = std::max(hi_, t);
      return start;
    }
    valid_ = true;
    start_ = start;
    lo_ = t;
    hi_ = t;
    // No bar is shorter than the nominal length: one probe at that distance usually
    // covers the rest of the bar.
    if (start <= t && start <= std::numeric_limits<std::int64_t>::max() - (shortest_bar_ - 1)) {
      // For a nominal length of 3600 and a bar opening at 7200 the probe is 10799, the last second
      // of that bar; 10800 then misses and starts a new range. The bound tested beforehand keeps
      // this addition from overflowing.
      const std::int64_t end = start + (shortest_bar_ - 1);
      // The probe counts when it lies beyond `t`, so `hi_` cannot move back below the time just
      // looked up, and when `bar_open_time` confirms that it still falls in this bar.
      if (end > t && bar_open_time(timeframe_, end) == start) hi_ = end;
    }
    return start;
  }

  Timeframe timeframe_;
  std::int64_t shortest_bar_;
  bool valid_ = false;
  std::int64_t start_ = 0;
  std::int64_t lo_ = 0;
  std::int64_t hi_ = 0;
};

// The bucket of the header's timeframe when its minutes name one, else the writer's.
std::optional<BarBucketCache> bucket_timeframe(const VerifiedHeader& header,
                                               const OutputExpectation& expectation) {
  // Minutes that match no timeframe are treated like missing ones and fall through to the
  // expectation. With neither source the result is empty, and the scanners then skip the bucket
  // check.
  if (header.timeframe_minutes) {
    if (auto tf = timeframe_from_minutes(*header.timeframe_minutes)) return BarBucketCache(*tf);
  }
  if (expectation.timeframe) return BarBucketCache(*expectation.timeframe);
  return std::nullopt;
}

// What a scan has seen so far. Each scanner copies it into a local for a run of records
// (whose address never escapes, so it can live in registers) and stores it back after.
struct ScanTotals {
  // The time and price fields mean something only once their `has_` flag is set; the zeros here
  // are placeholders, not bounds.
  std::uint64_t records = 0;
  std::uint64_t bars = 0;
  bool has_time = false;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
  bool has_price = false;
  double min_price = 0;
  double max_price = 0;

  // Keeps the first and last times in file order, not the smallest and largest. Times 10, 30, 20
  // give first 10 and last 20.
  void add_time(std::int64_t t) noexcept {
    if (!has_time) first_time = t;
    has_time = true;
    last_time = t;
  }
  // Lowest low and highest high over records with four finite prices.
  void add_prices(double low, double high) noexcept {
    // The first pair is taken as it is. Comparing it with the initial zeros would leave a minimum
    // of 0 for a file of positive prices.
    min_price = has_price ? smaller(min_price, low) : low;
    max_price = has_price ? larger(max_price, high) : high;
    has_price = true;
  }
  // The totals of the records that follow these, as if scanned after them: the price
  // bounds keep the later of equal values, as add_prices does.
  void append(const ScanTotals& later) noexcept {
    records += later.records;
    bars += later.bars;
    // A later part without records must not overwrite the last time with its initial zero, hence
    // the guard. The first time is taken over only when nothing came before.
    if (later.has_time) {
      if (!has_time) first_time = later.first_time;
      has_time = true;
      last_time = later.last_time;
    }
    // The minimum and maximum of the later part act as the low and high of one big record: bounds
    // 1.10 to 1.20 joined with 1.05 to 1.15 become 1.05 to 1.20.
    if (later.has_price) add_prices(later.min_price, later.max_price);
  }
  // An empty result sets a file without records apart from one whose first time really is 0. The
  // other three accessors follow the same rule.
  std::optional<std::int64_t> first() const noexcept {
    return has_time ? std::optional(first_time) : std::nullopt;
  }
  std::optional<std::int64_t> last() const noexcept {
    return has_time ? std::optional(last_time) : std::nullopt;
  }
  std::optional<double> min() const noexcept {
    return has_price ? std::optional(min_price) : std::nullopt;
  }
  std::optional<double> max() const noexcept {
    return has_price ? std::optional(max_price) : std::nullopt;
  }
};

// Issue messages capture their values by copy, so that no value of the record loop has
// its address taken.
template <class MakeMessage>
inline void record_issue(VerificationIssueLog& log, IssueSeverity severity, std::string_view code,
                         std::uint64_t n, std::uint64_t offset, MakeMessage make_message) {
  log_issue(log, severity, code, n, offset, make_message);
}

// The price checks shared by FXT and HST records, whose prices start 8 bytes into the
// record at `record_offset`. Answers whether all four prices are finite.
inline bool check_ohlc_prices(VerificationIssueLog& log, std::uint64_t n,
                              std::uint64_t record_offset, double open, double high, double low,
                              double close) {
  // Non-finite prices end the checks here, so the bounds rule does not run on them. The false
  // answer also keeps the record out of the price bounds and out of the FXT comparisons with
  // earlier prices.
  if (!all_finite(open, high, low, close)) {
    record_issue(log, IssueSeverity::Error, "price_non_finite", n, record_offset + 8,
                 [] { return "OHLC contains NaN or infinity"; });
    return false;
  }
  if (ohlc_out_of_bounds(open, high, low, close)) {
    // A bounds issue still answers true: the prices are finite, so they count towards the minimum
    // and maximum.
    record_issue(log, IssueSeverity::Error, "ohlc_bounds", n, record_offset + 8,
                 [=] { return ohlc_message(open, high, low, close); });
  }
  return true;
}

// ---------------------------------------------------------------------------
// FXT records: each carries its bar so far, so every record is checked against the
// one before it.

struct FxtScanner {
  // The re-read templates take the sizes, format and name from these constants and call `parse`,
  // `check_header`, `scan`, `check_totals` and `totals`. Both scanners must offer the same set.
  static constexpr std::size_t kHeaderBytes = kFxtHeaderBytes;
  static constexpr std::size_t kRecordBytes = kFxtRecordBytes;
  static constexpr OutputFormat kFormat = OutputFormat::Fxt;
  static constexpr std::string_view kName = "FXT";

  // Apart from the totals, the state after a record is that record's own fields.
  struct State {
    // While this is false the order checks are skipped and the record counts as the start of a
    // bar. It is set after the first record and stays set across calls of `scan`.
    bool has_prev = false;
    std::int64_t prev_tick_time = 0;
    std::int64_t prev_bar_time = 0;
    double prev_open = 0;
    double prev_high = 0;
    double prev_low = 0;
    std::int32_t prev_tick_volume = 0;
    ScanTotals totals;
  };

  // Empty when no timeframe is known, which turns the bucket check off. It is used in place during
  // a scan and its cached range changes, so scanners on different threads need their own copies.
  std::optional<BarBucketCache> bucket;
  State state;

  // `first` needs a span of at least the header size. Both callers establish that the file is long
  // enough before they parse.
  static VerifiedHeader parse(std::span<const unsigned char> bytes) {
    return parse_fxt_header(bytes.first<kFxtHeaderBytes>());
  }
  static void check_header(const VerifiedHeader& h, const OutputExpectation& e,
                           VerificationIssueLog& log) {
    check_fxt_header(h, e, log);
  }

  // Records n0 + 1 ... n0 + count, starting at `p`.
  void scan(const unsigned char* p, std::uint64_t count, std::uint64_t n0,
            VerificationIssueLog& log) {
    // The record before the run arrives through this state, so a file may be scanned in runs of
    // any length with the same result as in one go, provided the runs follow each other in file
    // order.
    State st = state;
    constexpr IssueSeverity kError = IssueSeverity::Error;
    for (std::uint64_t i = 0; i < count; ++i, p += kRecordBytes) {
      // Record numbers start at 1 and count through the whole file, not the buffer, which is why
      // the caller passes `n0`. Record 1 lies directly after the header, and issue offsets are
      // file offsets built from `r`.
      const std::uint64_t n = n0 + i + 1;
      const std::uint64_t r = kHeaderBytes + (n - 1) * kRecordBytes;
      const std::int64_t bar_time = le::i64(p);
      const double open = le::f64(p + 8);
      const double high = le::f64(p + 16);
      const double low = le::f64(p + 24);
      const double close = le::f64(p + 32);
      const std::int32_t tick_volume = le::i32(p + 40);
      const std::int32_t spread = le::i32(p + 44);
      // Stored as 32 bits and widened here, so that it can be compared with the 64-bit bar time
      // and passed to the bucket lookup without a conversion at each use.
      const std::int64_t tick_time = le::i32(p + 48);
      const std::int32_t flags = le::i32(p + 52);

      // Equal tick times are allowed, since several ticks may share one second; only a step
      // backwards is an issue.
      if (st.has_prev && tick_time < st.prev_tick_time) {
        record_issue(log, kError, "tick_time_order", n, r + 48, [=, prev = st.prev_tick_time] {
          return fmt::format("tick time {} is before previous {}", tick_time,
                             optional_form(std::optional(prev)));
        });
      }
      if (st.has_prev && bar_time < st.prev_bar_time) {
        record_issue(log, kError, "bar_time_order", n, r, [=, prev = st.prev_bar_time] {
          return fmt::format("bar time {} is before previous {}", bar_time,
                             optional_form(std::optional(prev)));
        });
      }
      if (bucket) {
        // The bucket comes from the tick time, and the stored bar time must equal it. This ties
        // the two time fields of a record together.
        const std::int64_t expected = (*bucket)(tick_time);
        if (bar_time != expected) {
          record_issue(log, kError, "bar_bucket", n, r, [=] {
            return fmt::format("bar time {} != expected bucket {}", bar_time, expected);
          });
        }
      }
      const bool finite = check_ohlc_prices(log, n, r, open, high, low, close);
      if (spread < 0) {
        record_issue(log, kError, "negative_spread", n, r + 44,
                     [=] { return fmt::format("spread {} is negative", spread); });
      }
      if (flags != kFxtRecordFlag) {
        record_issue(log, kError, "flags", n, r + 52, [=] {
          return fmt::format("flags must be 4 under frozen contract, got {}", flags);
        });
      }
      // A bar is a run of neighbouring records with one bar time. Bar times 0, 60, 0 make three
      // bars: the return to 0 is reported as an order issue and still starts a new bar.
      const bool same_bar = st.has_prev && bar_time == st.prev_bar_time;
      if (same_bar) {
        const std::int32_t prev_volume = st.prev_tick_volume;
        // Tested before the sum below, because adding 1 to the largest 32-bit value would be
        // signed overflow. At that limit there is no next volume to demand, so the record gets a
        // warning and no sequence check.
        if (prev_volume == std::numeric_limits<std::int32_t>::max()) {
          record_issue(log, IssueSeverity::Warning, "tick_volume_overflow", n, r + 40, [=] {
            return fmt::format("tick volume would overflow at {}", prev_volume);
          });
        } else if (tick_volume != prev_volume + 1) {
          record_issue(log, kError, "tick_volume_sequence", n, r + 40, [=] {
            return fmt::format("tick volume {} does not follow previous {}", tick_volume,
                               prev_volume);
          });
        }
        const double expected_open = st.prev_open;
        // Within a bar the open stays and the close can only stretch the range. After open 1.10,
        // high 1.12 and low 1.09, a close of 1.13 requires open 1.10, high 1.13 and low 1.09. The
        // comparison is exact, without a tolerance.
        const double expected_high = larger(st.prev_high, close);
        const double expected_low = smaller(st.prev_low, close);
        if (finite && (open != expected_open || high != expected_high || low != expected_low)) {
          record_issue(log, kError, "ohlc_evolution", n, r + 8, [=] {
            return fmt::format("OHLC evolution mismatch; expected open={} high={} low={}",
                               display_f64(expected_open), display_f64(expected_high),
                               display_f64(expected_low));
          });
        }
      } else {
        // The first record of a bar stands for a single tick, so its volume is 1 and its four
        // prices are that one price.
        if (tick_volume != 1) {
          record_issue(log, kError, "tick_volume_start", n, r + 40, [=] {
            return fmt::format("first record in bar must have tick volume 1, got {}", tick_volume);
          });
        }
        if (finite && !(open == high && high == low && low == close)) {
          record_issue(log, kError, "bar_first_ohlc", n, r + 8,
                       [] { return "first record in a bar must have open=high=low=close"; });
        }
      }

      // Records with issues are counted too, so the totals describe what the file holds and can be
      // compared with its header and with the writer's counts.
      ++st.totals.records;
      if (!same_bar) ++st.totals.bars;
      st.totals.add_time(tick_time);
      if (finite) st.totals.add_prices(low, high);
      st.has_prev = true;
      // The fields are stored as read, even after a failed check. The next record is therefore
      // judged against this one alone, not against a corrected history, and `check_binary_chunk`
      // depends on that when it rebuilds the state from a single record.
      st.prev_tick_time = tick_time;
      st.prev_bar_time = bar_time;
      st.prev_open = open;
      st.prev_high = high;
      st.prev_low = low;
      st.prev_tick_volume = tick_volume;
    }
    state = st;
  }

  void check_totals(const VerifiedHeader& header, const OutputExpectation& e,
                    VerificationIssueLog& log) const {
    // Reads nothing from the state but the totals. The chunked re-read calls this on a scanner
    // that has only its totals filled in, so a check that needs any other field would not work
    // there.
    const ScanTotals& t = state.totals;
    check_expected_count(log, "expected_record_count", "record count", e.record_count, t.records);
    check_expected_count(log, "expected_bar_count", "bar count", e.bar_count, t.bars);
    check_expected_time(log, "expected_first_time", "first tick epoch seconds", e.first_time,
                        t.first());
    check_expected_time(log, "expected_last_time", "last tick epoch seconds", e.last_time,
                        t.last());
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // one. A missing header count is a mismatch as well, even for a file without bars.
    const bool bars_match = header.header_bar_count && *header.header_bar_count >= 0 &&
                            static_cast<std::uint64_t>(*header.header_bar_count) == t.bars;
    if (!bars_match) {
      log_issue(log, IssueSeverity::Error, "header_bar_count", std::nullopt,
                fxt_offset::kHeaderBarCount, [&] {
                  return fmt::format("header bars {} != scanned bars {}",
                                     optional_form(header.header_bar_count), t.bars);
                });
    }
    // `first()` is empty for a file without records, so a header that carries a start time then
    // differs from it and is reported.
    if (header.from_epoch_seconds != t.first()) {
      log_issue(log, IssueSeverity::Error, "header_from_time", std::nullopt,
                fxt_offset::kFromEpochSeconds, [&] {
                  return fmt::format("header from {} != first tick {}",
                                     optional_form(header.from_epoch_seconds),
                                     optional_form(t.first()));
                });
    }
    if (header.to_epoch_seconds != t.last()) {
      log_issue(log, IssueSeverity::Error, "header_to_time", std::nullopt,
                fxt_offset::kToEpochSeconds, [&] {
                  return fmt::format("header to {} != last tick {}",
                                     optional_form(header.to_epoch_seconds),
                                     optional_form(t.last()));
                });
    }
  }

  const ScanTotals& totals() const noexcept { return state.totals; }
};

// ---------------------------------------------------------------------------
// HST records: one complete bar each, strictly increasing in time.

struct HstScanner {
  static constexpr std::size_t kHeaderBytes = kHstHeaderBytes;
  static constexpr std::size_t kRecordBytes = kHstRecordBytes;
  static constexpr OutputFormat kFormat = OutputFormat::Hst;
  static constexpr std::string_view kName = "HST";

  // Apart from the totals, the state after a record is that record's own fields.
  struct State {
    bool has_prev = false;
    // The time order is the one rule that links a record to its predecessor, so this is all that
    // has to be carried over.
    std::int64_t prev_bar_time = 0;
    ScanTotals totals;
  };

  std::optional<BarBucketCache> bucket;
  State state;

  static VerifiedHeader parse(std::span<const unsigned char> bytes) {
    return parse_hst_header(bytes.first<kHstHeaderBytes>());
  }
  static void check_header(const VerifiedHeader& h, const OutputExpectation& e,
                           VerificationIssueLog& log) {
    check_hst_header(h, e, log);
  }

  // Takes the same arguments as the FXT scan and has to be fed consecutive runs as well. Apart
  // from the time order, each record is checked on its own.
  void scan(const unsigned char* p, std::uint64_t count, std::uint64_t n0,
            VerificationIssueLog& log) {
    State st = state;
    constexpr IssueSeverity kError = IssueSeverity::Error;
    for (std::uint64_t i = 0; i < count; ++i, p += kRecordBytes) {
      const std::uint64_t n = n0 + i + 1;
      const std::uint64_t r = kHeaderBytes + (n - 1) * kRecordBytes;
      const std::int64_t bar_time = le::i64(p);
      const double open = le::f64(p + 8);
      const double high = le::f64(p + 16);
      const double low = le::f64(p + 24);
      const double close = le::f64(p + 32);
      // The first 40 bytes match the FXT record; from here on the layout differs, with a 64-bit
      // tick volume at 40, the spread at 48 and a 64-bit real volume at 52.
      const std::int64_t tick_volume = le::i64(p + 40);
      const std::int32_t spread = le::i32(p + 48);
      const std::int64_t real_volume = le::i64(p + 52);

      // Stricter than the FXT rule: an equal time is an issue too, because two records with one
      // time would be two versions of the same bar.
      if (st.has_prev && bar_time <= st.prev_bar_time) {
        record_issue(log, kError, "bar_time_order", n, r, [=, prev = st.prev_bar_time] {
          return fmt::format("bar time {} is not after previous {}", bar_time,
                             optional_form(std::optional(prev)));
        });
      }
      if (bucket) {
        // The bar time must be its own bucket start. With bars of 60 seconds aligned to the
        // minute, 120 passes, while 130 maps to 120 and is reported.
        const std::int64_t start = (*bucket)(bar_time);
        if (start != bar_time) {
          // The timeframe is copied out first, so the message does not hold on to the bucket.
          record_issue(log, kError, "bar_bucket", n, r, [=, tf = bucket->timeframe()] {
            return fmt::format("bar time {} is not a {} bucket start {}", bar_time,
                               timeframe_name(tf), start);
          });
        }
      }
      const bool finite = check_ohlc_prices(log, n, r, open, high, low, close);
      if (tick_volume < 1) {
        record_issue(log, kError, "tick_volume", n, r + 40, [=] {
          return fmt::format("tick volume must be positive, got {}", tick_volume);
        });
      }
      if (spread < 0) {
        record_issue(log, kError, "negative_spread", n, r + 48,
                     [=] { return fmt::format("spread {} is negative", spread); });
      }
      if (real_volume < 0) {
        record_issue(log, kError, "real_volume", n, r + 52, [=] {
          return fmt::format("real volume must be non-negative, got {}", real_volume);
        });
      }

      ++st.totals.records;
      // Each record is one bar, so both counters move together, and the time added is the bar time
      // rather than a tick time.
      ++st.totals.bars;
      st.totals.add_time(bar_time);
      if (finite) st.totals.add_prices(low, high);
      st.has_prev = true;
      st.prev_bar_time = bar_time;
    }
    state = st;
  }

  void check_totals(const VerifiedHeader&, const OutputExpectation& e,
                    VerificationIssueLog& log) const {
    // An HST file's records are its bars: both counts compare with the bars written.
    check_expected_count(log, "expected_record_count", "record count", e.bar_count,
                         state.totals.records);
    check_expected_count(log, "expected_bar_count", "bar count", e.bar_count, state.totals.records);
  }

  const ScanTotals& totals() const noexcept { return state.totals; }
};

// Reads the bytes once, in file order, through one reader: header, records, then a cut tail.
// Problems in the content go into the log and the pass continues; read failures, cancellation and
// a zero interval end it with an error.
template <class Scanner>
Result<OutputVerification> reread_binary_sequentially(const FinishedOutput& output,
                                                      const OutputExpectation& expectation,
                                                      const VerificationOptions& options,
                                                      VerificationProgress& progress) {
  constexpr std::uint64_t kHeader = Scanner::kHeaderBytes;
  constexpr std::uint64_t kRecord = Scanner::kRecordBytes;
  if (options.progress_interval == 0) {
    return ConverterError::argument(std::string(kIntervalMessage));
  }
  const std::filesystem::path& work = output.work_path;
  MIROK_TRY_ASSIGN(const std::uint64_t size, verification_file_size(work));
  VerificationIssueLog log;
  log.example_limit = options.example_limit;
  report_verification_progress(progress, 0, size);

  // A wrong size is recorded and the scan goes on with the real size, so the result describes the
  // file as it is found.
  if (size != output.bytes) {
    log_issue(log, IssueSeverity::Error, "expected_bytes", std::nullopt, std::nullopt, [&] {
      return fmt::format("{} {} != expected {}", "file bytes", size, output.bytes);
    });
  }
  MIROK_TRY_ASSIGN(auto reader, VerificationReader::open(work, size, options.hash,
                                                         kVerificationReadBufferBytes));

  // Too short for a header, so nothing can be parsed. The bytes are still read to let the digest
  // cover the file, and the result carries an empty header and zero counts.
  if (size < kHeader) {
    log_issue(log, IssueSeverity::Error, "file_too_short", std::nullopt, size, [&] {
      return fmt::format("{} requires at least {} bytes, got {}", Scanner::kName, kHeader, size);
    });
    MIROK_TRY(reader.read_exact(static_cast<std::size_t>(size)));
    MIROK_TRY(check_cancel(options));
    report_verification_progress(progress, size, size);
    MIROK_TRY_ASSIGN(auto digest, reader.finish_hash());
    return finish_output_verification(
        Scanner::kFormat, output.final_path, size, kHeader, kRecord, VerifiedHeader{}, 0, 0,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(digest), std::move(log));
  }

  // Cannot wrap, since a file shorter than the header has already returned. For a record size of
  // 60 and a payload of 130 this gives 2 records and a rest of 10, and the alignment issue points
  // 120 bytes past the header, where the cut record begins.
  const std::uint64_t payload = size - kHeader;
  const std::uint64_t records = payload / kRecord;
  const std::uint64_t rest = payload % kRecord;
  if (rest != 0) {
    log_issue(log, IssueSeverity::Error, "record_alignment", std::nullopt,
              kHeader + records * kRecord, [&] {
                return fmt::format("{} payload {} is not divisible by record size {}",
                                   Scanner::kName, payload, kRecord);
              });
  }

  MIROK_TRY_ASSIGN(const auto header_bytes, reader.read_exact(kHeader));
  MIROK_TRY(check_cancel(options));
  report_verification_progress(progress, kHeader, size);
  const VerifiedHeader header = Scanner::parse(header_bytes);
  Scanner::check_header(header, expectation, log);

  Scanner scanner;
  scanner.bucket = bucket_timeframe(header, expectation);
  // The cancel flag is polled before records 1, 16384, 32768, ... and progress goes
  // out after every interval-th record; between those points records are scanned in
  // runs without a look at either.
  std::uint64_t next_cancel = 1;
  std::uint64_t next_progress = options.progress_interval;
  std::uint64_t n = 0;
  while (n < records) {
    MIROK_TRY_ASSIGN(const auto chunk, reader.next_records(kRecord, records - n));
    const unsigned char* p = chunk.data();
    std::uint64_t left = chunk.size() / kRecord;
    while (left > 0) {
      if (n + 1 == next_cancel) {
        MIROK_TRY(check_cancel(options));
        // The first step is one shorter than the stride, which puts the later polls at whole
        // multiples of it: 1, then 16384, then 32768.
        next_cancel = n + 1 == 1 ? kVerificationCancelStride : n + 1 + kVerificationCancelStride;
      }
      // The run ends at whichever comes first: the end of the buffer, the next progress point or
      // the next poll. With 50000 records left and an interval of 10000 the first run is 10000 and
      // the second 6383, stopping just before record 16384. Each term is at least 1, because both
      // marks are moved on as soon as they are reached, so the loop always advances.
      const std::uint64_t run = std::min({left, next_progress - n, next_cancel - (n + 1)});
      scanner.scan(p, run, n, log);
      p += run * kRecord;
      left -= run;
      n += run;
      if (n == next_progress) {
        report_verification_progress(progress, kHeader + n * kRecord, size);
        // Saturates instead of wrapping: a wrapped mark would lie behind `n`, and the subtraction
        // in the run length would then go wrong.
        next_progress = n > std::numeric_limits<std::uint64_t>::max() - options.progress_interval
                            ? std::numeric_limits<std::uint64_t>::max()
                            : n + options.progress_interval;
      }
    }
  }
  if (rest != 0) {
    MIROK_TRY(check_cancel(options));
    // Hashed as it is read; a cut record is not checked.
    MIROK_TRY(reader.read_exact(static_cast<std::size_t>(rest)));
  }
  // Last poll before the full size is reported, so a cancelled run does not announce completion.
  MIROK_TRY(check_cancel(options));
  report_verification_progress(progress, size, size);

  scanner.check_totals(header, expectation, log);
  // Has to follow the reads of the header, the records and the cut tail, because the digest covers
  // what the reader has delivered so far.
  MIROK_TRY_ASSIGN(auto digest, reader.finish_hash());
  const ScanTotals& totals = scanner.totals();
  return finish_output_verification(Scanner::kFormat, output.final_path, size, kHeader, kRecord,
                                    header, totals.records, totals.bars, totals.first(),
                                    totals.last(), totals.min(), totals.max(), std::move(digest),
                                    std::move(log));
}

// One run of whole records, checked by a worker after the record before it.
struct BinaryChunk {
  // Holds one record more than a full run, so that the predecessor and the run fit into a single
  // read.
  LargeBuffer<unsigned char> data;  // the record before the run, when there is one
  std::uint64_t first = 0;          // records before the run
  std::uint64_t count = 0;
  ScanTotals totals;
  bool clean = true;  // read whole, and no record of the run gives an issue
  bool checked = false;
};

// Reads and checks `chunk` as the sequential re-read would see its records.
template <class Scanner>
void check_binary_chunk(BinaryChunk& chunk, int fd, const std::optional<BarBucketCache>& bucket) {
  constexpr std::uint64_t kRecord = Scanner::kRecordBytes;
  const std::uint64_t before = chunk.first > 0 ? 1 : 0;
  const std::uint64_t want = (chunk.count + before) * kRecord;
  // For a chunk with `first` 1000 and `count` 500 this reads 501 records, beginning with the one
  // that 999 records precede. The first chunk of the file has no predecessor and reads just its
  // own.
  const auto got = read_up_to(fd, Scanner::kHeaderBytes + (chunk.first - before) * kRecord,
                              chunk.data.get(), static_cast<std::size_t>(want));
  // A failed or short read marks the chunk unclean instead of returning an error; the sequential
  // re-read then meets the problem itself and reports it. The totals are left stale, which is
  // harmless because `join` rejects the chunk before using them.
  if (!got || *got != want) {
    chunk.clean = false;
    return;
  }
  Scanner scanner;
  // A copy per chunk: the lookup changes the cached range, and workers sharing one cache would
  // race.
  scanner.bucket = bucket;
  const unsigned char* p = chunk.data.get();
  if (before != 0) {
    // The state a record is checked against is the record before it alone: scanning
    // that record again gives it exactly. Its issues belong to the chunk before.
    VerificationIssueLog ignored;
    ignored.example_limit = 0;
    scanner.scan(p, 1, chunk.first - 1, ignored);
    // The replayed record is counted by its own chunk. Without this reset each chunk after the
    // first would add one record too many, while the previous-record fields must stay.
    scanner.state.totals = ScanTotals{};
    p += kRecord;
  }
  VerificationIssueLog log;
  log.example_limit = 0;  // any issue gives way to the sequential re-read
  scanner.scan(p, chunk.count, chunk.first, log);
  // Looks at the counts, not the examples, which are limited to zero here. Warnings count as well,
  // so a tick volume overflow also sends the file to the sequential pass.
  chunk.clean = log.counts.empty();
  chunk.totals = scanner.totals();
}

// Proves a file free of issues or gives up. An empty optional means "not proven", and the caller
// then runs the sequential pass, which produces the issues in file order. That is why nearly every
// obstacle here returns `unproven`, while cancellation is a real error that must not lead to a
// second pass.
template <class Scanner>
Result<std::optional<OutputVerification>> reread_binary_in_chunks(
    const FinishedOutput& output, const OutputExpectation& expectation,
    const VerificationOptions& options, VerificationProgress& progress,
    const RereadChunking& chunking) {
  constexpr std::uint64_t kHeader = Scanner::kHeaderBytes;
  constexpr std::uint64_t kRecord = Scanner::kRecordBytes;
  const std::optional<OutputVerification> unproven;
  const std::uint64_t chunk_records = chunking.chunk_bytes / kRecord;
  // A digest needs the bytes in file order, which chunks read side by side do not provide. The
  // other conditions leave nothing to divide the work by, or a zero interval that the sequential
  // pass refuses.
  if (options.hash || options.progress_interval == 0 || chunk_records == 0 ||
      chunking.threads == 0) {
    return unproven;
  }
  auto size = verification_file_size(output.work_path);
  // Each of these sizes would be an issue or an error in the sequential pass, so they are left to
  // it. Past this point the payload is a whole number of records.
  if (!size || *size != output.bytes || *size < kHeader || (*size - kHeader) % kRecord != 0) {
    return unproven;
  }
  const std::uint64_t records = (*size - kHeader) / kRecord;
  auto fd = platform::open_regular_for_reading(output.work_path,
                                               IoError::custom("output is not a regular file"));
  if (!fd) return unproven;
  (void)::posix_fadvise(fd.value().get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
    return ConverterError::cancelled();
  }

  unsigned char header_bytes[kHeader];
  const auto got = read_up_to(fd.value().get(), 0, header_bytes, kHeader);
  if (!got || *got != kHeader) return unproven;
  const VerifiedHeader header = Scanner::parse(std::span<const unsigned char>(header_bytes));
  VerificationIssueLog log;
  log.example_limit = options.example_limit;
  Scanner::check_header(header, expectation, log);
  // Checked before any buffer or thread is set up, since one header issue already rules out a
  // proof.
  if (!log.counts.empty()) return unproven;
  const std::optional<BarBucketCache> bucket = bucket_timeframe(header, expectation);

  // Rounds up: 2500 records in chunks of 1000 make 3. A file with a header and no records still
  // counts as one chunk, which keeps the thread count and the buffer list from being zero.
  const std::uint64_t chunk_count =
      std::max<std::uint64_t>(records / chunk_records + (records % chunk_records != 0 ? 1 : 0), 1);
  const std::size_t threads =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunking.threads, chunk_count));
  // Two chunks a worker: one being checked while the next is handed out. They outlive
  // the workers, which are joined before an early return lets them go.
  std::vector<BinaryChunk> chunks(2 * threads);
  // The extra record is room for the predecessor that `check_binary_chunk` reads in front of the
  // run.
  for (BinaryChunk& chunk : chunks) {
    chunk.data =
        make_large_buffer<unsigned char>(static_cast<std::size_t>((chunk_records + 1) * kRecord));
  }
  ChunkCheckers<BinaryChunk> checkers("mirok-verify-bin-",
                                      [fd = fd.value().get(), &bucket](BinaryChunk& chunk) {
                                        check_binary_chunk<Scanner>(chunk, fd, bucket);
                                      });
  if (!checkers.start(threads)) return unproven;

  std::uint64_t next_record = 0;
  ScanTotals totals;
  std::uint64_t next_progress = options.progress_interval;
  // Held back until the whole file is proven, so that a fallback reports from the start.
  std::vector<std::uint64_t> progress_points;

  // Hands out neighbouring runs by advancing `next_record`, so no record is skipped or given
  // twice. The slots are reused, hence the reset of `clean`. A file without records gets `None` on
  // the first call.
  const auto fill = [&](BinaryChunk& chunk) {
    if (next_record == records) return ChunkFill::None;
    chunk.first = next_record;
    chunk.count = std::min(chunk_records, records - next_record);
    chunk.clean = true;
    next_record += chunk.count;
    return next_record == records ? ChunkFill::Last : ChunkFill::More;
  };
  // Must see the chunks in file order, because `append` and the progress points both build on the
  // records joined before. One unclean chunk ends the proof.
  const auto join = [&](const BinaryChunk& chunk) {
    if (!chunk.clean) return false;
    // The difference is the distance from the records already joined to the next point, so the
    // totals are extended after the loop. With an interval of 1000, 1500 records joined and a
    // chunk of 1500, the points at 2000 and 3000 are kept and 4000 waits.
    while (next_progress - totals.records <= chunk.count) {
      progress_points.push_back(kHeader + next_progress * kRecord);
      next_progress = next_progress_point(next_progress, options.progress_interval);
    }
    totals.append(chunk.totals);
    return true;
  };
  MIROK_TRY_ASSIGN(const bool proven,
                   check_chunks_in_order(std::span(chunks), checkers, options.cancel, fill, join));
  if (!proven) return unproven;

  // A scanner that has scanned nothing: it lends its `check_totals` to the joined totals, so both
  // ways of re-reading compare the same figures.
  Scanner joined;
  joined.state.totals = totals;
  joined.check_totals(header, expectation, log);
  if (!log.counts.empty()) return unproven;

  // Sends the reports of a sequential pass in the same order: zero, the header, the interval
  // points, the full size.
  report_verification_progress(progress, 0, *size);
  report_verification_progress(progress, kHeader, *size);
  for (const std::uint64_t point : progress_points) {
    report_verification_progress(progress, point, *size);
  }
  report_verification_progress(progress, *size, *size);
  return std::optional<OutputVerification>(
      finish_output_verification(Scanner::kFormat, output.final_path, *size, kHeader, kRecord,
                                 header, totals.records, totals.bars, totals.first(), totals.last(),
                                 totals.min(), totals.max(), std::nullopt, std::move(log)));
}

template <class Scanner>
Result<OutputVerification> reread_binary(const FinishedOutput& output,
                                         const OutputExpectation& expectation,
                                         const VerificationOptions& options,
                                         VerificationProgress& progress) {
  // The recorded size picks the way, not the size on disk; the chunked pass compares the two
  // itself. A requested hash goes straight to the sequential pass.
  if (!options.hash && output.bytes >= kChunkedRereadMinBytes) {
    MIROK_TRY_ASSIGN(auto chunked, reread_binary_in_chunks<Scanner>(output, expectation, options,
                                                                    progress, RereadChunking{}));
    // A filled optional is the final answer. Otherwise the sequential pass starts again from the
    // first byte and owes nothing to the chunked attempt.
    if (chunked) return std::move(*chunked);
  }
  return reread_binary_sequentially<Scanner>(output, expectation, options, progress);
}

Status check_binary_format(OutputFormat format) {
  if (format == OutputFormat::Fxt || format == OutputFormat::Hst) return {};
  return ConverterError::argument("binary re-read of an output that is neither FXT nor HST");
}

}  // namespace

// Runs the sequential way whatever the size of the file. The format is checked first because the
// choice below would treat anything other than FXT as HST.
Result<OutputVerification> verify_binary_sequentially(OutputFormat format,
                                                      const FinishedOutput& output,
                                                      const OutputExpectation& expectation,
                                                      const VerificationOptions& options,
                                                      VerificationProgress& progress) {
  MIROK_TRY(check_binary_format(format));
  return format == OutputFormat::Fxt
             ? reread_binary_sequentially<FxtScanner>(output, expectation, options, progress)
             : reread_binary_sequentially<HstScanner>(output, expectation, options, progress);
}

// Lets the caller set the chunk size and the number of threads, and applies no minimum file size.
// An empty optional is not a verdict on the file: it says that the sequential re-read has to
// decide.
Result<std::optional<OutputVerification>> verify_binary_in_chunks(
    OutputFormat format, const FinishedOutput& output, const OutputExpectation& expectation,
    const VerificationOptions& options, VerificationProgress& progress,
    const RereadChunking& chunking) {
  MIROK_TRY(check_binary_format(format));
  return format == OutputFormat::Fxt
             ? reread_binary_in_chunks<FxtScanner>(output, expectation, options, progress, chunking)
             : reread_binary_in_chunks<HstScanner>(output, expectation, options, progress,
                                                   chunking);
}

Result<OutputVerification> verify_fxt_output(const FinishedOutput& output,
                                             const OutputExpectation& expectation,
                                             const VerificationOptions& options,
                                             VerificationProgress& progress) {
  return reread_binary<FxtScanner>(output, expectation, options, progress);
}

Result<OutputVerification> verify_hst_output(const FinishedOutput& output,
                                             const OutputExpectation& expectation,
                                             const VerificationOptions& options,
                                             VerificationProgress& progress) {
  return reread_binary<HstScanner>(output, expectation, options, progress);
}

// Builds the result for both ways of re-reading, so they agree on its shape. The log is taken by
// value because its examples are moved out at the end.
OutputVerification finish_output_verification(
    OutputFormat format, const std::filesystem::path& path, std::uint64_t actual_bytes,
    std::uint64_t header_bytes, std::uint64_t record_bytes, VerifiedHeader header,
    std::uint64_t record_count, std::uint64_t bar_count, std::optional<std::int64_t> first_time,
    std::optional<std::int64_t> last_time, std::optional<double> min_price,
    std::optional<double> max_price, std::optional<std::string> sha256, VerificationIssueLog log) {
  OutputVerification o;
  o.schema_version = kOutputVerificationSchemaVersion;
  o.contract = std::string(kOutputVerificationContract);
  o.format = format;
  o.path = path;
  o.bytes = actual_bytes;
  o.header_bytes = header_bytes;
  o.record_bytes = record_bytes;
  o.header = std::move(header);
  o.record_count = record_count;
  o.bar_count = bar_count;
  o.first_epoch_seconds = first_time;
  o.last_epoch_seconds = last_time;
  o.min_price = min_price;
  o.max_price = max_price;
  o.sha256 = std::move(sha256);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [key, count] : log.counts) {
    // A reference, so the sum below lands in the error or the warning counter of the result
    // itself.
    std::uint64_t& total = key.severity == IssueSeverity::Error ? o.error_count : o.warning_count;
    // Saturates at the largest value without computing a sum that could wrap: with room for 2 more
    // and a count of 5, the total becomes the maximum.
    total = count > kMax - total ? kMax : total + count;
    o.issue_counts.push_back(IssueCountRow{key.severity, key.code, count});
  }
  o.issue_examples = std::move(log.examples);
  // Set after the loop has summed the errors. Warnings alone do not fail an output.
  o.passed = o.error_count == 0;
  return o;
}

}  // namespace mirok::core
