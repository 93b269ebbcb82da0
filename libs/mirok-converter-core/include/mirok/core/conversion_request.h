// The request of one production run and the options that manage it as a job: what to
// convert, how, with which limits, and the fingerprint that ties a checkpoint to
// exactly that request.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/timeframe.h"

namespace mirok::core {

// The contract that heads every request fingerprint and every production checkpoint.
inline constexpr std::string_view kProductionContract = "phase2-production-v1";

// The smallest FXT size limit: the FXT header alone.
inline constexpr std::uint64_t kMinFxtLimitBytes = 728;
inline constexpr std::size_t kJobIdMaxBytes = 80;

// ---------------------------------------------------------------------------
// Enumerations. Each JSON text writes a value by its name; names in declaration order.

// What a bad input row does.
enum class ErrorPolicy : std::uint8_t {
  Stop,  // the run ends with the row's error
  Skip,  // the row goes to the reject file and the run goes on
};
inline constexpr std::array<std::string_view, 2> ERROR_POLICY_NAMES = {"stop", "skip"};
constexpr std::string_view error_policy_name(ErrorPolicy policy) noexcept {
  return ERROR_POLICY_NAMES[static_cast<std::size_t>(policy)];
}

// How the spread written with each FXT tick is obtained.
enum class FxtSpreadMode : std::uint8_t {
  SourceBidAsk,      // the tick's own ask minus bid
  Fixed,             // `fixed_points` for every tick
  SourcePlusMarkup,  // the tick's own spread plus `markup_points`
};
inline constexpr std::array<std::string_view, 3> FXT_SPREAD_MODE_NAMES = {"source_bid_ask", "fixed",
                                                                          "source_plus_markup"};
constexpr std::string_view fxt_spread_mode_name(FxtSpreadMode mode) noexcept {
  return FXT_SPREAD_MODE_NAMES[static_cast<std::size_t>(mode)];
}

// Byte-for-byte match against the names.
constexpr std::optional<FxtSpreadMode> parse_fxt_spread_mode(std::string_view text) noexcept {
  for (std::size_t i = 0; i < FXT_SPREAD_MODE_NAMES.size(); ++i) {
    if (FXT_SPREAD_MODE_NAMES[i] == text) {
      return static_cast<FxtSpreadMode>(i);
    }
  }
  return std::nullopt;
}

// What happens when the next FXT record would take a file past the size limit.
enum class FxtOverflowPolicy : std::uint8_t {
  Single,  // one file per timeframe, no limit check at all
  Error,   // the run fails with FxtLimit
  Split,   // the file is closed and the tick goes into a new segment file
};
inline constexpr std::array<std::string_view, 3> FXT_OVERFLOW_POLICY_NAMES = {"single", "error",
                                                                              "split"};
constexpr std::string_view fxt_overflow_policy_name(FxtOverflowPolicy policy) noexcept {
  return FXT_OVERFLOW_POLICY_NAMES[static_cast<std::size_t>(policy)];
}

// The request's member "fxtSpread" (keys "mode", "fixedPoints", "markupPoints").
struct FxtSpreadSettings {
  FxtSpreadMode mode = FxtSpreadMode::SourceBidAsk;
  std::int32_t fixed_points = 0;   // must not be negative
  std::int32_t markup_points = 0;  // must not be negative
  friend bool operator==(const FxtSpreadSettings&, const FxtSpreadSettings&) = default;
};

// ---------------------------------------------------------------------------
// Records

// What to convert and how. Built once per run; afterwards only `cancel` changes.
struct ConversionRequest {
  std::filesystem::path input;       // as the caller wrote it
  std::filesystem::path profile;     // the CSV Profile file, as written
  std::filesystem::path output_dir;  // as written; the run works with its canonical form
  std::string symbol;                // also the stem of every output name
  std::string currency;
  std::uint32_t digits = 0;  // price decimals, 0..=10
  FxtHeaderProperties fxt_header;
  FxtSpreadSettings fxt_spread;
  std::vector<Timeframe> fxt_timeframes;  // one FXT output each, in this order
  std::vector<Timeframe> hst_timeframes;  // one HST output each, in this order
  bool mt5_tick_csv = false;
  bool mt5_bar_csv = false;
  ErrorPolicy error_policy = ErrorPolicy::Stop;
  // Absent: the default reject path of the run's reports folder.
  std::optional<std::filesystem::path> reject_path;
  // Largest size of one FXT file, header included.
  std::uint64_t fxt_limit_bytes = 9007199254740991;
  // Set when the job's overflow policy is single: the estimate then ignores the limit.
  bool fxt_limit_exempt = false;
  // The input counts as ended once this many valid ticks were converted.
  std::optional<std::uint64_t> max_ticks;
  // Verify at the strict level whatever level the job names, with a SHA-256 per output.
  bool hash_outputs = false;
  // Existing final outputs may be replaced at the commit.
  bool overwrite = false;
  // Valid ticks between two progress reports.
  std::uint64_t progress_every_records = 100000;
  // Requested size of the input sample that the conversion estimate reads.
  std::uint64_t preflight_sample_bytes = 4194304;
  // Factor on the estimated disk need before it is compared with the free space.
  double disk_safety_ratio = 1.15;
  // The run's cancel flag, shared with whoever may set it; the run only reads it.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// A test setting: makes a run fail at a chosen point of checkpointing or publication.
// The conversion worker always passes none.
struct FaultInjection {
  struct AfterCheckpoint {
    std::uint64_t valid_ticks = 0;  // fail after the checkpoint that reaches this count
    friend bool operator==(const AfterCheckpoint&, const AfterCheckpoint&) = default;
  };
  struct CorruptOutputBeforeVerification {
    friend bool operator==(const CorruptOutputBeforeVerification&,
                           const CorruptOutputBeforeVerification&) = default;
  };
  struct PartialCommit {
    std::uint64_t outputs = 0;  // fail after this many outputs were published
    friend bool operator==(const PartialCommit&, const PartialCommit&) = default;
  };
  // The removal of the job work area after a complete publication fails, removing
  // nothing.
  struct WorkAreaRemoval {
    friend bool operator==(const WorkAreaRemoval&, const WorkAreaRemoval&) = default;
  };
  // std::monostate is "none".
  std::variant<std::monostate, AfterCheckpoint, CorruptOutputBeforeVerification, PartialCommit,
               WorkAreaRemoval>
      point;

  bool is_none() const noexcept { return point.index() == 0; }
  friend bool operator==(const FaultInjection&, const FaultInjection&) = default;
};

// How the run is managed as a job. A fresh start is neither `resume` nor `restart`.
struct ConversionJobOptions {
  FaultInjection fault;
  // Absent: resolve_job_id derives one from the symbol and the fingerprint.
  std::optional<std::string> job_id;
  // Requested number of records between checkpoints.
  std::uint64_t checkpoint_interval = 1000000;
  bool resume = false;
  bool restart = false;
  // Each kind of output in its own sub-folder of the output directory.
  bool categorized_output = false;
  FxtOverflowPolicy fxt_overflow_policy = FxtOverflowPolicy::Single;
};

// ---------------------------------------------------------------------------
// Operations. Callers run them in this order: validate the request, validate the
// options, then (once the output directory is canonical and the Profile hash and the
// input identity are known) the fingerprint, then the job id.

// The first broken rule as an `Argument` error ("invalid argument: ..."), except that
// the FXT header and spread checks return their own errors unchanged. Reads only the
// metadata of `input` and `profile`.
Status validate_conversion_request(const ConversionRequest& request);

// "{list} contains {timeframe} more than once" for the first repeated timeframe:
// two writers of one timeframe would share one work file and one final name.
Status refuse_repeated_timeframes(std::string_view list_name, const std::vector<Timeframe>& list);

// The first broken rule as an `Argument` error. Touches nothing outside the record.
Status validate_conversion_job_options(const ConversionJobOptions& options);

// SHA-256 (64 lower-case hex digits) of the compact JSON text that
// conversion_request_fingerprint_text gives.
Result<std::string> conversion_request_fingerprint(
    const ConversionRequest& request, const ConversionJobOptions& options,
    const std::filesystem::path& canonical_output_dir, const InputIdentity& input_identity,
    std::string_view profile_sha256);

// The hashed text itself. It fails only with the `Json` error "path contains invalid
// UTF-8 characters" for a path that is not UTF-8. What it leaves out (overwrite,
// progress and sample sizes, the disk ratio, the limit exemption, the job id, the
// interval, the start mode and the fault) may change without invalidating a checkpoint.
Result<std::string> conversion_request_fingerprint_text(
    const ConversionRequest& request, const ConversionJobOptions& options,
    const std::filesystem::path& canonical_output_dir, const InputIdentity& input_identity,
    std::string_view profile_sha256);

// The options' job id, else "{symbol}-{first 20 hex digits of the fingerprint}";
// `Argument` when the result breaks the job id rule.
Result<std::string> resolve_job_id(const ConversionRequest& request,
                                   const ConversionJobOptions& options,
                                   std::string_view fingerprint);

// 1 to 80 bytes, each an ASCII letter or digit, '-', '_' or '.'. ("." and ".." pass;
// the work-area check refuses them.)
bool is_valid_job_id(std::string_view id) noexcept;

}  // namespace mirok::core
