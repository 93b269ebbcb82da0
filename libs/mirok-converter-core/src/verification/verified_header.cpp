// Reading FXT and HST headers back and checking them against the writers' frozen
// contract and the run's expectation; the issue log they record into.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirok/core/text.h"
#include "verification/issue_recording.h"
#include "verification/le_bytes.h"
#include "verification/output_verification.h"
#include "verification/verification_text.h"

namespace mirok::core {

using verification_text::display_f64;
using verification_text::optional_form;

// ---------------------------------------------------------------------------
// Issue log

void push_verification_issue(VerificationIssueLog& log, IssueSeverity severity,
                             std::string_view code, std::string message,
                             std::optional<std::uint64_t> record_index,
                             std::optional<std::uint64_t> byte_offset) {
  // Issues are counted per pair of severity and code, so the same code can have one count as an
  // error and another as a warning. The owning key string is built just for the first issue of a
  // pair.
  auto it = log.counts.find(IssueCountKeyView{severity, code});
  if (it == log.counts.end()) {
    it = log.counts.emplace(IssueCountKey{severity, std::string(code)}, 0).first;
  }
  // The count stops at the largest value instead of wrapping round to 0.
  if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
  // Counting comes first and does not depend on this test: once the log keeps no more examples,
  // the message is dropped but the issue still shows in the counts.
  if (log.keeps_examples()) {
    log.examples.push_back(VerificationIssue{record_index, byte_offset, std::string(code),
                                             std::move(message), severity});
  }
}

// Without an expectation there is nothing to compare and nothing is logged. An expected 10 against
// an actual 9 gives "<label> 9 != expected 10". The text goes to log_issue as a callable, which
// leaves the formatting to it.
void check_expected_count(VerificationIssueLog& log, std::string_view code, std::string_view label,
                          std::optional<std::uint64_t> expected, std::uint64_t actual) {
  if (!expected || *expected == actual) return;
  log_issue(log, IssueSeverity::Error, code, std::nullopt, std::nullopt,
            [&] { return fmt::format("{} {} != expected {}", label, actual, *expected); });
}

void check_expected_time(VerificationIssueLog& log, std::string_view code, std::string_view label,
                         std::optional<std::int64_t> expected, std::optional<std::int64_t> actual) {
  // Both sides are optionals here, so a missing actual time differs from an expected one and is
  // reported as "None" rather than passed over.
  if (!expected || actual == expected) return;
  log_issue(log, IssueSeverity::Error, code, std::nullopt, std::nullopt, [&] {
    return fmt::format("{} {} != expected {}", label, optional_form(actual), *expected);
  });
}

// ---------------------------------------------------------------------------
// Reading headers

std::string read_header_text(std::span<const unsigned char> header, std::size_t offset,
                             std::size_t width) {
  // This return also keeps the subtraction below from wrapping. A slot that runs past the end is
  // cut short: offset 90 and width 20 in a 100-byte header read 10 bytes.
  if (offset >= header.size()) return {};
  const auto slot = header.subspan(offset, std::min(width, header.size() - offset));
  // The text ends at the first zero byte and whatever follows it in the slot is ignored. A text
  // that fills the slot has no zero; find then returns the end and the whole slot is taken.
  const auto zero = std::find(slot.begin(), slot.end(), static_cast<unsigned char>(0));
  const std::string_view bytes(reinterpret_cast<const char*>(slot.data()),
                               static_cast<std::size_t>(zero - slot.begin()));
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode_whitespace(text));
}

namespace {

// FXT stores lot sizes in hundredths of a lot.
double lot_from_hundredths(std::int32_t hundredths) noexcept {
  // A stored 1 becomes 0.01 and 150 becomes 1.5. An int32 fits a double exactly, so the division
  // is the one step that rounds.
  return static_cast<double>(hundredths) / 100.0;
}

}  // namespace

// Copies the fields out as they stand, without judging them; that is left to check_fxt_header, so
// a damaged header still gives a result that can be described in full. The fixed extent of the
// span fixes the header size at compile time, which is why the offsets are used without bounds
// checks.
VerifiedHeader parse_fxt_header(std::span<const unsigned char, kFxtHeaderBytes> header) {
  namespace o = fxt_offset;
  const unsigned char* b = header.data();
  const auto text = [&](std::size_t offset, std::size_t width) {
    return read_header_text(header, offset, width);
  };
  VerifiedHeader h;
  h.version = le::i32(b + o::kVersion);
  h.copyright = text(o::kCopyright, 64);
  h.server = text(o::kServer, 128);
  h.symbol = text(o::kSymbol, kFxtCodeSlotBytes);
  h.currency = text(o::kCurrency, kFxtCodeSlotBytes);
  h.timeframe_minutes = le::i32(b + o::kTimeframeMinutes);
  h.model = le::i32(b + o::kModel);
  h.header_bar_count = le::i32(b + o::kHeaderBarCount);
  // The two times are read as unsigned, so values from 2147483648 on stay positive instead of
  // turning into times before 1970.
  h.from_epoch_seconds = le::u32(b + o::kFromEpochSeconds);
  h.to_epoch_seconds = le::u32(b + o::kToEpochSeconds);
  h.spread = le::i32(b + o::kSpread);
  h.digits = le::i32(b + o::kDigits);
  h.point = le::f64(b + o::kPoint);
  // Being scaled integers, the lot sizes read here are finite whatever the bytes hold; a bad one
  // shows as zero or negative, or as a wrong order between the three.
  h.lot_min = lot_from_hundredths(le::i32(b + o::kLotMin));
  h.lot_max = lot_from_hundredths(le::i32(b + o::kLotMax));
  h.lot_step = lot_from_hundredths(le::i32(b + o::kLotStep));
  h.stops_level = le::i32(b + o::kStopsLevel);
  h.contract_size = le::f64(b + o::kContractSize);
  h.tick_value = le::f64(b + o::kTickValue);
  h.tick_size = le::f64(b + o::kTickSize);
  h.profit_mode = le::i32(b + o::kProfitMode);
  h.swap_enabled = le::i32(b + o::kSwapEnabled);
  h.swap_type = le::i32(b + o::kSwapType);
  h.swap_long = le::f64(b + o::kSwapLong);
  h.swap_short = le::f64(b + o::kSwapShort);
  h.swap_rollover_3_days = le::i32(b + o::kSwapRollover3Days);
  h.leverage = le::i32(b + o::kLeverage);
  h.free_margin_mode = le::i32(b + o::kFreeMarginMode);
  h.margin_mode = le::i32(b + o::kMarginMode);
  h.margin_stopout = le::i32(b + o::kMarginStopout);
  h.margin_stopout_mode = le::i32(b + o::kMarginStopoutMode);
  h.margin_initial = le::f64(b + o::kMarginInitial);
  h.margin_maintenance = le::f64(b + o::kMarginMaintenance);
  h.margin_hedged = le::f64(b + o::kMarginHedged);
  h.margin_ratio = le::f64(b + o::kMarginRatio);
  h.margin_currency = text(o::kMarginCurrency, kFxtCodeSlotBytes);
  h.commission_base = le::f64(b + o::kCommissionBase);
  h.commission_type = le::i32(b + o::kCommissionType);
  h.compatibility_marker = le::i32(b + o::kCompatibilityMarker);
  h.freeze_level = le::i32(b + o::kFreezeLevel);
  return h;
}

// Sets just what an HST header is read for. Fields such as the currency, the lots and the margins
// stay empty, so a check shared with FXT must not demand them.
VerifiedHeader parse_hst_header(std::span<const unsigned char, kHstHeaderBytes> header) {
  namespace o = hst_offset;
  const unsigned char* b = header.data();
  VerifiedHeader h;
  h.version = le::i32(b + o::kVersion);
  h.copyright = read_header_text(header, o::kCopyright, 64);
  h.symbol = read_header_text(header, o::kSymbol, 12);
  h.timeframe_minutes = le::i32(b + o::kTimeframeMinutes);
  h.digits = le::i32(b + o::kDigits);
  h.timesign = le::i32(b + o::kTimesign);
  h.last_sync = le::i32(b + o::kLastSync);
  return h;
}

// Needs an exact match: a minute count that lies between two timeframes is not rounded to either
// but gives nullopt.
std::optional<Timeframe> timeframe_from_minutes(std::int32_t minutes) noexcept {
  for (const Timeframe tf : ALL_TIMEFRAMES) {
    if (timeframe_minutes(tf) == minutes) return tf;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checking headers

namespace {

// Besides judging the field, this limit bounds the loop in expected_point, which check_fxt_header
// calls after digits_in_range has agreed.
constexpr std::int32_t kMaxHeaderDigits = 10;

bool digits_in_range(const std::optional<std::int32_t>& digits) noexcept {
  return digits && *digits >= 0 && *digits <= kMaxHeaderDigits;
}

// Infinity is greater than zero, so the sign test alone would let it through. A missing value
// fails as well, here and in finite and one_of, which lets callers treat an absent field as an
// invalid one.
bool positive_finite(const std::optional<double>& v) noexcept {
  return v && std::isfinite(*v) && *v > 0.0;
}

bool finite(const std::optional<double>& v) noexcept { return v && std::isfinite(*v); }

bool one_of(const std::optional<std::int32_t>& v, std::initializer_list<std::int32_t> allowed) {
  return v && std::find(allowed.begin(), allowed.end(), *v) != allowed.end();
}

// 10^-digits as the writer forms it: the exact power, then one correctly rounded division.
double expected_point(std::int32_t digits) noexcept {
  // Five digits give a scale of 100000 and a point of 0.00001; zero digits skip the loop and give
  // 1. Powers of ten up to the limit of 10 digits are exact in a double, so the division is the
  // single rounding.
  double scale = 1.0;
  for (std::int32_t i = 0; i < digits; ++i) scale *= 10.0;
  return 1.0 / scale;
}

// Puts a header fault into the log with its byte offset in the file and no record index, since a
// header belongs to no record.
void header_error(VerificationIssueLog& log, std::string_view code, std::size_t offset,
                  std::string message) {
  push_verification_issue(log, IssueSeverity::Error, code, std::move(message), std::nullopt,
                          offset);
}

// The code doubles as the field name in the message, so a zero minimum lot reads "lot_min must be
// positive and finite, got Some(0.0)".
void require_positive_finite(VerificationIssueLog& log, std::string_view code,
                             const std::optional<double>& value, std::size_t offset) {
  if (positive_finite(value)) return;
  header_error(log, code, offset,
               fmt::format("{} must be positive and finite, got {}", code, optional_form(value)));
}

// The looser check, for fields where zero and negative values are legitimate: it reports NaN, the
// infinities and a missing value.
void require_finite(VerificationIssueLog& log, std::string_view code,
                    const std::optional<double>& value, std::size_t offset) {
  if (finite(value)) return;
  header_error(log, code, offset,
               fmt::format("{} must be finite, got {}", code, optional_form(value)));
}

}  // namespace

// The part of the checks that FXT and HST share. It is not told which format it has, and the
// fields sit at different places in the two, so its issues carry no byte offset. The checks do not
// exclude each other: 12 digits where 5 are expected log both "digits" and "expected_digits".
void check_header_identity(const VerifiedHeader& header, const OutputExpectation& expectation,
                           VerificationIssueLog& log) {
  const auto issue = [&](std::string_view code, std::string message) {
    push_verification_issue(log, IssueSeverity::Error, code, std::move(message));
  };
  if (!header.symbol || header.symbol->empty()) issue("symbol", "symbol is empty");
  if (!digits_in_range(header.digits)) {
    issue("digits", fmt::format("digits must be 0..=10, got {}", optional_form(header.digits)));
  }
  // An empty optional differs from a set one, so a header without a symbol is reported as "None"
  // here once a symbol is expected. The timeframe comparison below works the same way.
  if (expectation.symbol && header.symbol != expectation.symbol) {
    issue("expected_symbol", fmt::format("symbol {} != expected {}", optional_form(header.symbol),
                                         *expectation.symbol));
  }
  if (expectation.timeframe) {
    const std::int32_t minutes = timeframe_minutes(*expectation.timeframe);
    if (header.timeframe_minutes != minutes) {
      issue("expected_timeframe", fmt::format("timeframe {} != expected {} minutes",
                                              optional_form(header.timeframe_minutes), minutes));
    }
  }
  if (expectation.digits) {
    // The sign is tested before the cast, because -1 would turn into 4294967295 and could then
    // equal an expectation of that size.
    const bool same = header.digits && *header.digits >= 0 &&
                      static_cast<std::uint32_t>(*header.digits) == *expectation.digits;
    if (!same) {
      issue("expected_digits", fmt::format("digits {} != expected {}", optional_form(header.digits),
                                           *expectation.digits));
    }
  }
}

// Goes through the whole header and logs every fault it meets instead of stopping at the first, so
// one run shows them together. Nothing is returned; the log is the result. Fields are dereferenced
// only behind a test that they are present, because the header's members are optional.
void check_fxt_header(const VerifiedHeader& h, const OutputExpectation& expectation,
                      VerificationIssueLog& log) {
  namespace o = fxt_offset;
  if (h.version != kFxtVersion) {
    header_error(log, "version", o::kVersion,
                 fmt::format("FXT version must be 405, got {}", optional_form(h.version)));
  }
  check_header_identity(h, expectation, log);
  // A missing bar count passes, and so does a missing spread below; these two are judged only when
  // present, unlike the fields that go through the require functions.
  if (h.header_bar_count && *h.header_bar_count < 1) {
    header_error(log, "header_bar_count", o::kHeaderBarCount,
                 fmt::format("FXT header bar count must be positive, got {}",
                             optional_form(h.header_bar_count)));
  }
  if (h.spread && *h.spread < 0) {
    header_error(
        log, "header_spread", o::kSpread,
        fmt::format("FXT header spread must be non-negative, got {}", optional_form(h.spread)));
  }
  if (expectation.currency && h.currency != expectation.currency) {
    header_error(log, "expected_currency", o::kCurrency,
                 fmt::format("currency {} != expected {}", optional_form(h.currency),
                             *expectation.currency));
  }
  // With digits out of range there is no point to expect, and check_header_identity has already
  // logged the digits, so the comparison is left out.
  if (digits_in_range(h.digits)) {
    const double p = expected_point(*h.digits);
    // The finite test comes first for two reasons: it guards the dereference, and a NaN would
    // compare false and slip through. The tolerance is relative: with 5 digits the point is
    // 0.00001 and may be off by 1e-15.
    if (!finite(h.point) || std::fabs(*h.point - p) > std::fabs(p) * 1e-10) {
      header_error(log, "point", o::kPoint,
                   fmt::format("point {} != expected {}", optional_form(h.point), display_f64(p)));
    }
  }
  require_positive_finite(log, "lot_min", h.lot_min, o::kLotMin);
  require_positive_finite(log, "lot_max", h.lot_max, o::kLotMax);
  require_positive_finite(log, "lot_step", h.lot_step, o::kLotStep);
  // Plain comparisons: a NaN compares false and gives no range issue.
  if (h.lot_min && h.lot_max && h.lot_step &&
      (*h.lot_min > *h.lot_max || *h.lot_step > *h.lot_max)) {
    // One issue covers both conditions and is placed at the minimum lot. A minimum of 5 with a
    // maximum of 1 is reported even though both passed the checks above one by one. The values go
    // through display_f64, so 5.0 shows as 5.
    header_error(log, "lot_range", o::kLotMin,
                 fmt::format("invalid lot range min={} max={} step={}", display_f64(*h.lot_min),
                             display_f64(*h.lot_max), display_f64(*h.lot_step)));
  }
  require_positive_finite(log, "contract_size", h.contract_size, o::kContractSize);
  require_positive_finite(log, "tick_value", h.tick_value, o::kTickValue);
  require_positive_finite(log, "tick_size", h.tick_size, o::kTickSize);
  if (!one_of(h.profit_mode, {0, 1, 2})) {
    header_error(log, "profit_mode", o::kProfitMode,
                 fmt::format("invalid profit mode {}", optional_form(h.profit_mode)));
  }
  if (!one_of(h.swap_enabled, {0, 1})) {
    header_error(log, "swap_enabled", o::kSwapEnabled,
                 fmt::format("invalid swap enabled {}", optional_form(h.swap_enabled)));
  }
  if (!h.leverage || *h.leverage <= 0) {
    header_error(log, "leverage", o::kLeverage,
                 fmt::format("leverage must be positive, got {}", optional_form(h.leverage)));
  }
  if (!one_of(h.margin_mode, {0, 1, 2, 3})) {
    header_error(log, "margin_mode", o::kMarginMode,
                 fmt::format("invalid margin mode {}", optional_form(h.margin_mode)));
  }
  require_positive_finite(log, "margin_ratio", h.margin_ratio, o::kMarginRatio);
  if (!h.margin_currency || h.margin_currency->empty()) {
    header_error(log, "margin_currency", o::kMarginCurrency, "margin currency is empty");
  }
  // An empty optional is unequal to 1, so a missing marker is reported too.
  if (h.compatibility_marker != 1) {
    header_error(log, "compatibility_marker", o::kCompatibilityMarker,
                 fmt::format("compatibility marker must be 1, got {}",
                             optional_form(h.compatibility_marker)));
  }
  // Swaps, margin amounts and the commission may be zero or negative, so these are held to being
  // finite and no more.
  require_finite(log, "swap_long", h.swap_long, o::kSwapLong);
  require_finite(log, "swap_short", h.swap_short, o::kSwapShort);
  require_finite(log, "margin_initial", h.margin_initial, o::kMarginInitial);
  require_finite(log, "margin_maintenance", h.margin_maintenance, o::kMarginMaintenance);
  require_finite(log, "margin_hedged", h.margin_hedged, o::kMarginHedged);
  require_finite(log, "commission_base", h.commission_base, o::kCommissionBase);
}

// Checks much less than its FXT counterpart, in step with what parse_hst_header fills in: the
// version, the shared identity fields and the two sync fields.
void check_hst_header(const VerifiedHeader& h, const OutputExpectation& expectation,
                      VerificationIssueLog& log) {
  if (h.version != kHstVersion) {
    header_error(log, "version", hst_offset::kVersion,
                 fmt::format("HST version must be 401, got {}", optional_form(h.version)));
  }
  check_header_identity(h, expectation, log);
  // Logged as a warning, where the other header checks log errors. One issue speaks for both
  // fields and carries the offset of timesign, even when last_sync alone is off; a missing value
  // counts as not zero.
  if (!(h.timesign == 0 && h.last_sync == 0)) {
    push_verification_issue(log, IssueSeverity::Warning, "header_sync_fields",
                            fmt::format("frozen writer emits timesign=0 and lastSync=0, got {}/{}",
                                        optional_form(h.timesign), optional_form(h.last_sync)),
                            std::nullopt, hst_offset::kTimesign);
  }
}

}  // namespace mirok::core
