/*
 * Decides whether a job may be created and turns a job's request into the conversion that a run
 * takes. Validation goes from the file name through the Profile, market contract and symbol
 * specification to a sample of the input, and stops at the first failure. It leaves the request
 * unchanged and returns a copy of the settings with the FXT header filled in. Building the
 * conversion makes none of these checks and does not consult the symbol specification, so it
 * relies on a request that was validated and carries the returned settings.
 */
#include "mirok/core/job_request.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/market_contract.h"
#include "mirok/core/symbol_spec.h"
#include "mirok/core/text.h"

namespace mirok::core {

namespace {

namespace fs = std::filesystem;

// Matches the code exactly against the list. Other issues found in the sample do not count towards
// the numeric gate.
bool is_numeric_issue(std::string_view code) {
  return std::find(std::begin(kNumericPreflightIssueCodes), std::end(kNumericPreflightIssueCodes),
                   code) != std::end(kNumericPreflightIssueCodes);
}

ConverterError numeric_gate_failure(std::string_view policy_text, std::string_view summary) {
  return ConverterError::argument(fmt::format(kNumericPreflightFailedText, policy_text, summary));
}

// The contract the input's file name denotes must be the requested one.
Status check_file_name_contract(const CreateJobRequest& request) {
  // A name that denotes no contract is accepted, since there is nothing to compare. When one is
  // found, letter case is ignored: "eurusd" agrees with a requested "EURUSD".
  std::optional<InferredContract> inferred = infer_market_contract_from_name(request.input);
  if (!inferred) return {};
  if (!equal_ignoring_ascii_case(inferred->symbol, request.symbol)) {
    return ConverterError::argument(
        fmt::format("input filename resolves to symbol {}, but requested symbol is {}",
                    inferred->symbol, request.symbol));
  }
  if (!equal_ignoring_ascii_case(inferred->currency, request.currency)) {
    return ConverterError::argument(
        fmt::format("input filename resolves to currency {}, but requested currency is {}",
                    inferred->currency, request.currency));
  }
  return {};
}

// The FXT header properties of the symbol specification, after comparing it with the request.
Result<FxtHeaderProperties> symbol_spec_header(const CreateJobRequest& request,
                                               const fs::path& spec_path) {
  MIROK_TRY_ASSIGN(SymbolSpec spec, load_symbol_spec(spec_path));
  // Unlike the file name check, this comparison is exact, so a difference in letter case alone is
  // refused.
  if (spec.symbol != request.symbol || spec.currency != request.currency ||
      spec.digits != request.digits) {
    return ConverterError::argument(fmt::format(
        "symbol spec {} does not match requested symbol/currency/digits", path_display(spec_path)));
  }
  return resolve_fxt_header_properties(spec);
}

}  // namespace

// Samples the input with the Profile and lets the error policy decide what numeric issues in that
// sample mean. A failure of the sampling itself is returned under either policy.
Status check_numeric_preflight(const CsvProfile& profile, const fs::path& input,
                               std::uint32_t digits, std::uint64_t sample_bytes,
                               ErrorPolicy policy) {
  ProfilePreflightOptions options;
  options.maxSampleBytes = sample_bytes;
  options.maxRows = kGateMaxRows;
  options.maxIssueExamples = kGateMaxIssueExamples;
  MIROK_TRY_ASSIGN(auto report, preflight_profile_sample(input, profile, digits, options));

  // Doubles as the flag for numeric issues: it stays empty when there are none. Two codes with
  // counts 3 and 1 give "first=3, second=1".
  std::string summary;
  for (const IssueCount& issue : report.issueCounts) {
    if (!is_numeric_issue(issue.code)) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}={}", issue.code, issue.count);
  }
  if (summary.empty()) return {};

  // One numeric issue is enough to refuse under this policy, however many rows of the sample are
  // valid.
  if (policy == ErrorPolicy::Stop) return numeric_gate_failure(kGateStopPolicyText, summary);
  // Under "skip" bad rows are rejected and the run goes on, unless nothing would be left.
  if (report.sampledRows > 0 && report.validRows == 0 && !report.truncated) {
    return numeric_gate_failure(kGateSkipPolicyText, summary);
  }
  return {};
}

Result<JobExecutionSettings> validate_create_job_request(const CreateJobRequest& request) {
  MIROK_TRY(check_file_name_contract(request));

  // Loaded once and used for both the contract check and the sample below.
  MIROK_TRY_ASSIGN(auto profile, load_csv_profile(request.profile));

  MIROK_TRY(check_market_contract(request.input, profile, request.symbol, request.currency,
                                  request.digits));

  // The symbol specification is loaded and compared even when the settings bring a header.
  std::optional<FxtHeaderProperties> spec_header;
  if (request.symbol_spec) {
    MIROK_TRY_ASSIGN(auto header, symbol_spec_header(request, *request.symbol_spec));
    spec_header = std::move(header);
  }

  JobExecutionSettings settings = request.settings;
  // A header in the settings wins over the one from the specification, which wins over the
  // default. From here on the header is always set.
  if (!settings.fxt_header) {
    settings.fxt_header = spec_header
                              ? std::move(*spec_header)
                              : default_fxt_header_properties(request.currency, request.digits);
  }

  // Runs after the header is filled in, so a header from the specification or the default is
  // checked like one the caller gave.
  MIROK_TRY(validate_job_execution_settings(settings));
  // Every start would refuse them with the same text.
  MIROK_TRY(refuse_repeated_timeframes("fxtTimeframes", request.fxt_timeframes));
  MIROK_TRY(refuse_repeated_timeframes("hstTimeframes", request.hst_timeframes));

  // Comes last because it has to read from the input, and because its byte limit and error policy
  // come from the settings just validated.
  MIROK_TRY(check_numeric_preflight(profile, request.input, request.digits,
                                    settings.preflight_sample_bytes, settings.error_policy));
  return settings;
}

FxtHeaderProperties default_fxt_header_properties(std::string_view currency, std::uint32_t digits) {
  // An empty asset class matches none of the classes with their own contract sizes.
  return default_fxt_header_properties(std::string_view(), currency, digits);
}

// Copies the job into the form a run takes. `resume` and `restart` belong to this one start and
// not to the stored settings, so the caller passes them each time.
JobConversion conversion_for_job(std::string_view job_id, const CreateJobRequest& job, bool resume,
                                 bool restart) {
  const JobExecutionSettings& settings = job.settings;
  JobConversion conversion;

  ConversionRequest& request = conversion.request;
  request.input = job.input;
  request.profile = job.profile;
  request.output_dir = job.output_dir;
  request.symbol = job.symbol;
  request.currency = job.currency;
  request.digits = job.digits;
  // The fallback knows only the currency and digits. A header from a symbol specification gets
  // here only through the settings that validation returned.
  request.fxt_header = settings.fxt_header
                           ? *settings.fxt_header
                           : default_fxt_header_properties(job.currency, job.digits);
  request.fxt_spread = settings.fxt_spread;
  request.fxt_timeframes = job.fxt_timeframes;
  request.hst_timeframes = job.hst_timeframes;
  request.mt5_tick_csv = settings.mt5_tick_csv;
  request.mt5_bar_csv = settings.mt5_bar_csv;
  request.error_policy = settings.error_policy;
  request.reject_path = settings.reject_path;
  request.fxt_limit_bytes = settings.fxt_limit_bytes;
  // Derived from the overflow policy, so the two cannot disagree: the exemption holds for Single
  // and for no other policy.
  request.fxt_limit_exempt = settings.fxt_overflow_policy == FxtOverflowPolicy::Single;
  request.max_ticks = settings.max_ticks;
  request.hash_outputs = settings.hash_outputs;
  request.overwrite = settings.overwrite;
  request.progress_every_records = settings.progress_every_records;
  request.preflight_sample_bytes = settings.preflight_sample_bytes;
  request.disk_safety_ratio = settings.disk_safety_ratio;
  // Each conversion gets its own flag, initially false, so cancelling one run leaves others alone.
  // Being shared, the flag lives as long as anyone still holds it.
  request.cancel = std::make_shared<std::atomic<bool>>(false);

  ConversionJobOptions& options = conversion.options;
  // A job built here carries the default fault setting, as nothing in the request can choose one.
  options.fault = FaultInjection{};
  options.job_id = std::string(job_id);
  options.checkpoint_interval = settings.checkpoint_every_records;
  options.resume = resume;
  options.restart = restart;
  options.categorized_output = settings.categorized_output;
  options.fxt_overflow_policy = settings.fxt_overflow_policy;

  conversion.level = settings.verification_level;
  return conversion;
}

}  // namespace mirok::core
