// JSON forms of the verification records: keys in declaration order, absent values and
// non-finite floating values as null.
#include <cmath>
#include "verification/output_verification.h"

namespace mirok::core {

// Compares the text with each name in turn and casts the index of the match to the enum.
// VERIFICATION_LEVEL_NAMES must therefore list its names in the order of the enumerators' values:
// a match at index 1 becomes the level with value 1. The comparison is exact, so a name in another
// letter case gives nullopt.
std::optional<VerificationLevel> parse_verification_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < VERIFICATION_LEVEL_NAMES.size(); ++i) {
    if (VERIFICATION_LEVEL_NAMES[i] == text) return static_cast<VerificationLevel>(i);
  }
  return std::nullopt;
}

// Serves both for a finding on its own and for the entries of issueExamples in the output record,
// so a key changed here changes there too.
JsonValue verification_issue_to_json(const VerificationIssue& issue) {
  JsonValue v = JsonValue::object();
  v.add("severity", JsonValue(issue_severity_name(issue.severity)));
  v.add("code", JsonValue(issue.code));
  v.add("message", JsonValue(issue.message));
  // The two positions are independent of each other. A header finding has no record index but may
  // still point at a byte, giving "recordIndex": null beside a numeric "byteOffset". The keys stay
  // present either way.
  v.add("recordIndex", optional_to_json(issue.record_index));
  v.add("byteOffset", optional_to_json(issue.byte_offset));
  return v;
}

// Adds its keys unconditionally, so the object has the same shape for each header, however little
// of it was filled in. A new floating field belongs with optional_finite_to_json, because JSON has
// no notation for NaN or infinity.
JsonValue verified_header_to_json(const VerifiedHeader& h) {
  JsonValue v = JsonValue::object();
  v.add("version", optional_to_json(h.version));
  v.add("copyright", optional_to_json(h.copyright));
  v.add("server", optional_to_json(h.server));
  v.add("symbol", optional_to_json(h.symbol));
  v.add("currency", optional_to_json(h.currency));
  v.add("timeframeMinutes", optional_to_json(h.timeframe_minutes));
  v.add("model", optional_to_json(h.model));
  v.add("headerBarCount", optional_to_json(h.header_bar_count));
  v.add("fromEpochSeconds", optional_to_json(h.from_epoch_seconds));
  v.add("toEpochSeconds", optional_to_json(h.to_epoch_seconds));
  v.add("spread", optional_to_json(h.spread));
  v.add("digits", optional_to_json(h.digits));
  // An absent point and a NaN point both come out as null, so a consumer cannot tell the two cases
  // apart from the JSON alone.
  v.add("point", optional_finite_to_json(h.point));
  v.add("lotMin", optional_finite_to_json(h.lot_min));
  v.add("lotMax", optional_finite_to_json(h.lot_max));
  v.add("lotStep", optional_finite_to_json(h.lot_step));
  v.add("stopsLevel", optional_to_json(h.stops_level));
  v.add("contractSize", optional_finite_to_json(h.contract_size));
  v.add("tickValue", optional_finite_to_json(h.tick_value));
  v.add("tickSize", optional_finite_to_json(h.tick_size));
  v.add("profitMode", optional_to_json(h.profit_mode));
  v.add("swapEnabled", optional_to_json(h.swap_enabled));
  v.add("swapType", optional_to_json(h.swap_type));
  v.add("swapLong", optional_finite_to_json(h.swap_long));
  v.add("swapShort", optional_finite_to_json(h.swap_short));
  v.add("swapRollover3Days", optional_to_json(h.swap_rollover_3_days));
  v.add("leverage", optional_to_json(h.leverage));
  v.add("freeMarginMode", optional_to_json(h.free_margin_mode));
  v.add("marginMode", optional_to_json(h.margin_mode));
  v.add("marginStopout", optional_to_json(h.margin_stopout));
  v.add("marginStopoutMode", optional_to_json(h.margin_stopout_mode));
  v.add("marginInitial", optional_finite_to_json(h.margin_initial));
  v.add("marginMaintenance", optional_finite_to_json(h.margin_maintenance));
  v.add("marginHedged", optional_finite_to_json(h.margin_hedged));
  v.add("marginRatio", optional_finite_to_json(h.margin_ratio));
  v.add("marginCurrency", optional_to_json(h.margin_currency));
  v.add("commissionBase", optional_finite_to_json(h.commission_base));
  v.add("commissionType", optional_to_json(h.commission_type));
  v.add("compatibilityMarker", optional_to_json(h.compatibility_marker));
  v.add("freezeLevel", optional_to_json(h.freeze_level));
  v.add("timesign", optional_to_json(h.timesign));
  v.add("lastSync", optional_to_json(h.last_sync));
  return v;
}

// Writes the record as it stands: passed and the two counts are taken from their own fields, not
// worked out from the issue lists. Whoever fills the record has to keep them consistent.
JsonValue output_verification_to_json(const OutputVerification& o) {
  JsonValue v = JsonValue::object();
  v.add("schemaVersion", JsonValue(o.schema_version));
  v.add("contract", JsonValue(o.contract));
  v.add("format", JsonValue(output_format_name(o.format)));
  v.add("path", JsonValue(path_display(o.path)));
  v.add("bytes", JsonValue(o.bytes));
  v.add("headerBytes", JsonValue(o.header_bytes));
  v.add("recordBytes", JsonValue(o.record_bytes));
  v.add("passed", JsonValue(o.passed));
  v.add("header", verified_header_to_json(o.header));
  v.add("recordCount", JsonValue(o.record_count));
  v.add("barCount", JsonValue(o.bar_count));
  v.add("firstEpochSeconds", optional_to_json(o.first_epoch_seconds));
  v.add("lastEpochSeconds", optional_to_json(o.last_epoch_seconds));
  // Null here when the output gave no price, or when the stored extreme is not finite.
  v.add("minPrice", optional_finite_to_json(o.min_price));
  v.add("maxPrice", optional_finite_to_json(o.max_price));
  v.add("sha256", optional_to_json(o.sha256));
  v.add("errorCount", JsonValue(o.error_count));
  v.add("warningCount", JsonValue(o.warning_count));
  // An output without findings still gets an empty array rather than null or a missing key, so
  // consumers can iterate without a check.
  JsonValue counts = JsonValue::array();
  // A row stands for a severity and code together with how often they occurred: a warning row with
  // count 3 becomes one object with "severity": "warning" and "count": 3, not three objects.
  for (const IssueCountRow& row : o.issue_counts) {
    JsonValue r = JsonValue::object();
    r.add("severity", JsonValue(issue_severity_name(row.severity)));
    r.add("code", JsonValue(row.code));
    r.add("count", JsonValue(row.count));
    counts.push(std::move(r));
  }
  // The array is moved into the object, so it has to be complete by now; later pushes to counts
  // would not reach the result.
  v.add("issueCounts", std::move(counts));
  JsonValue examples = JsonValue::array();
  for (const VerificationIssue& issue : o.issue_examples) {
    examples.push(verification_issue_to_json(issue));
  }
  v.add("issueExamples", std::move(examples));
  return v;
}

// The totals are copied from the report and not recounted from its outputs, so a report whose
// totals are stale is written with the stale numbers.
JsonValue output_verification_report_to_json(const OutputVerificationReport& report) {
  JsonValue v = JsonValue::object();
  v.add("schemaVersion", JsonValue(report.schema_version));
  v.add("contract", JsonValue(report.contract));
  v.add("passed", JsonValue(report.passed));
  v.add("totalOutputs", JsonValue(report.total_outputs));
  v.add("failedOutputs", JsonValue(report.failed_outputs));
  JsonValue outputs = JsonValue::array();
  // Outputs keep the order they have in the report; nothing is sorted or left out, including those
  // that passed.
  for (const OutputVerification& o : report.outputs) outputs.push(output_verification_to_json(o));
  v.add("outputs", std::move(outputs));
  return v;
}

// Gives the same value as output_verification_report_to_json, already serialized and ended with
// one line feed, so it can be written out as a complete text file.
std::string output_verification_report_text(const OutputVerificationReport& report) {
  std::string text = write_json(output_verification_report_to_json(report));
  text.push_back('\n');
  return text;
}

}  // namespace mirok::core
