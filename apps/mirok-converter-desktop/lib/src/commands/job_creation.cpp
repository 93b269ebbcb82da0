#include "commands/job_creation.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/market_contract.h"
#include "mirok/core/output_plan.h"
#include "mirok/core/platform.h"
#include "mirok/core/symbol_spec.h"
#include "mirok/core/text.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::ConverterError;

namespace {

bool is_numeric_issue(std::string_view code) {
  return std::find(std::begin(kNumericPreflightIssueCodes), std::end(kNumericPreflightIssueCodes),
                   code) != std::end(kNumericPreflightIssueCodes);
}

JobManagerError numeric_gate_failure(std::string_view policy_text, std::string_view summary) {
  return ConverterError::argument(fmt::format(kNumericPreflightFailedText, policy_text, summary));
}

// The contract the input's file name denotes must be the requested one.
core::Status check_file_name_contract(const core::CreateJobRequest& request) {
  std::optional<core::InferredContract> inferred =
      core::infer_market_contract_from_name(request.input);
  if (!inferred) return {};
  if (!core::equal_ignoring_ascii_case(inferred->symbol, request.symbol)) {
    return ConverterError::argument(
        fmt::format("input filename resolves to symbol {}, but requested symbol is {}",
                    inferred->symbol, request.symbol));
  }
  if (!core::equal_ignoring_ascii_case(inferred->currency, request.currency)) {
    return ConverterError::argument(
        fmt::format("input filename resolves to currency {}, but requested currency is {}",
                    inferred->currency, request.currency));
  }
  return {};
}

// The FXT header properties of the symbol specification, after comparing it with the request.
core::Result<core::FxtHeaderProperties> symbol_spec_header(const core::CreateJobRequest& request,
                                                           const fs::path& spec_path) {
  MIROK_TRY_ASSIGN(core::SymbolSpec spec, core::load_symbol_spec(spec_path));
  if (spec.symbol != request.symbol || spec.currency != request.currency ||
      spec.digits != request.digits) {
    return ConverterError::argument(
        fmt::format("symbol spec {} does not match requested symbol/currency/digits",
                    core::path_display(spec_path)));
  }
  return core::resolve_fxt_header_properties(spec);
}

}  // namespace

JobManagerStatus numeric_preflight_gate(const core::CsvProfile& profile, const fs::path& input,
                                        std::uint32_t digits, std::uint64_t sample_bytes,
                                        core::ErrorPolicy policy) {
  core::ProfilePreflightOptions options;
  options.maxSampleBytes = sample_bytes;
  options.maxRows = kGateMaxRows;
  options.maxIssueExamples = kGateMaxIssueExamples;
  MIROK_TRY_ASSIGN(auto report, core::preflight_profile_sample(input, profile, digits, options));

  std::string summary;
  for (const core::IssueCount& issue : report.issueCounts) {
    if (!is_numeric_issue(issue.code)) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}={}", issue.code, issue.count);
  }
  if (summary.empty()) return {};

  if (policy == core::ErrorPolicy::Stop) return numeric_gate_failure(kGateStopPolicyText, summary);
  // Under "skip" bad rows are rejected and the run goes on, unless nothing would be left.
  if (report.sampledRows > 0 && report.validRows == 0 && !report.truncated) {
    return numeric_gate_failure(kGateSkipPolicyText, summary);
  }
  return {};
}

std::string generate_job_id(std::string_view symbol) {
  return fmt::format("{}-{}", symbol, core::platform::unix_millis_now());
}

JobManagerResult<jobs::JobRecord> create_job_from_request(const JobManager& manager,
                                                          core::CreateJobRequest request) {
  MIROK_TRY(check_file_name_contract(request));

  MIROK_TRY_ASSIGN(auto profile, core::load_csv_profile(request.profile));

  MIROK_TRY_ASSIGN(auto contract,
                   core::check_market_contract(request.input, profile, request.symbol,
                                               request.currency, request.digits));

  // The symbol specification is loaded and compared even when the settings bring a header.
  std::optional<core::FxtHeaderProperties> spec_header;
  if (request.symbol_spec) {
    MIROK_TRY_ASSIGN(auto header, symbol_spec_header(request, *request.symbol_spec));
    spec_header = std::move(header);
  }

  core::JobExecutionSettings& settings = request.settings;
  if (!settings.fxt_header) {
    settings.fxt_header =
        spec_header ? std::move(*spec_header)
                    : core::default_fxt_header_properties("", request.currency, request.digits);
  }

  MIROK_TRY(core::validate_job_execution_settings(settings));
  // Every start would refuse them with the same text.
  for (const auto& [name, list] : {std::pair{"fxtTimeframes", &request.fxt_timeframes},
                                   std::pair{"hstTimeframes", &request.hst_timeframes}}) {
    MIROK_TRY(core::refuse_repeated_timeframes(name, *list));
  }

  MIROK_TRY(numeric_preflight_gate(profile, request.input, request.digits,
                                   settings.preflight_sample_bytes, settings.error_policy));

  std::string id = request.id ? *request.id : generate_job_id(request.symbol);

  auto stored_settings = core::job_execution_settings_to_value(settings);
  if (!stored_settings) {
    ConverterError error = std::move(stored_settings).error();
    if (const auto* json = error.get<ConverterError::Json>()) return JobManagerError(json->error);
    return JobManagerError(std::move(error));
  }

  jobs::NewJobRecord job;
  job.id = std::move(id);
  job.input = std::move(request.input);
  job.profile = std::move(request.profile);
  job.output_dir = std::move(request.output_dir);
  job.symbol = std::move(request.symbol);
  job.currency = std::move(request.currency);
  job.digits = request.digits;
  job.fxt_timeframes = std::move(request.fxt_timeframes);
  job.hst_timeframes = std::move(request.hst_timeframes);
  job.request = std::move(stored_settings).value();

  MIROK_TRY_ASSIGN(auto created, jobs::create_job_record(manager.store(), job));
  return created;
}

}  // namespace mirok::desktop
