#include "mirok/core/job_request.h"

#include <string>

namespace mirok::core {

FxtHeaderProperties default_fxt_header_properties(std::string_view currency, std::uint32_t digits) {
  // An empty asset class matches none of the classes with their own contract sizes.
  return default_fxt_header_properties(std::string_view(), currency, digits);
}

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
  request.fxt_limit_exempt = settings.fxt_overflow_policy == FxtOverflowPolicy::Single;
  request.max_ticks = settings.max_ticks;
  request.hash_outputs = settings.hash_outputs;
  request.overwrite = settings.overwrite;
  request.progress_every_records = settings.progress_every_records;
  request.preflight_sample_bytes = settings.preflight_sample_bytes;
  request.disk_safety_ratio = settings.disk_safety_ratio;
  request.cancel = std::make_shared<std::atomic<bool>>(false);

  ConversionJobOptions& options = conversion.options;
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
