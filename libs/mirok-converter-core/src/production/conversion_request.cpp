// Validation, fingerprint and job id of a production run's request.
#include "mirok/core/conversion_request.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "json/path_json.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"
#include "production_writers/fxt_writer.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// Turns a conversion request into either a refusal or an identity. The validators check the
// request and the options separately and end at the first broken rule with its argument error. The
// fingerprint functions write the request, part of the options, the canonical output directory and
// the input and profile identities as one JSON text and hash it; resolve_job_id falls back on the
// start of that hash when the options name no job. The fingerprint functions do not validate, so a
// caller runs the validators itself. No state is kept between calls.
constexpr std::string_view kJobIdRuleText =
    "job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or '.'";
// The error text in validate_conversion_request spells this limit out as a literal, so the two
// have to change together.
constexpr std::uint32_t kMaxRequestDigits = 10;

// Metadata read through links; a directory, a FIFO or a device is not an input, and
// the answer says which of them the path names.
Status require_readable_file(std::string_view what, const fs::path& path) {
  std::error_code ec;
  // This overload reports failure through the result instead of throwing. The switch looks at the
  // type before `ec`, so a missing path, or a link whose target is gone, arrives as not_found and
  // gets its own message.
  const fs::file_status status = fs::status(path, ec);
  std::string_view kind;
  switch (status.type()) {
    case fs::file_type::regular:
      return {};
    case fs::file_type::not_found:
      return ConverterError::argument(
          fmt::format("{} does not exist: {}", what, path_display(path)));
    case fs::file_type::directory:
      kind = "a directory";
      break;
    case fs::file_type::fifo:
      kind = "a FIFO";
      break;
    case fs::file_type::block:
    case fs::file_type::character:
      kind = "a device";
      break;
    case fs::file_type::socket:
      kind = "a socket";
      break;
    default:
      // Types without a case of their own land here. With `ec` set the status call itself failed,
      // for example on a parent directory that may not be searched; without it the type is merely
      // one not listed above.
      if (ec) {
        return ConverterError::argument(fmt::format("{} cannot be read: {}: {}", what,
                                                    path_display(path),
                                                    IoError::from_errno(ec.value()).message()));
      }
      return ConverterError::argument(
          fmt::format("{} is not a regular file: {}", what, path_display(path)));
  }
  return ConverterError::argument(
      fmt::format("{} is {}, not a regular file: {}", what, kind, path_display(path)));
}

// A NUL ends the path for every system call, so the rest would be silently dropped.
Status check_path_field(std::string_view field, const fs::path& path, bool allow_empty) {
  // native() keeps the full stored length, so find sees a NUL that c_str() would hide: a path of
  // "out", NUL, "x" is refused instead of being used as "out".
  if (path.native().find('\0') != std::string::npos) {
    return ConverterError::argument(fmt::format("{} contains a NUL character", field));
  }
  if (!allow_empty && path.empty()) {
    return ConverterError::argument(fmt::format("{} is empty", field));
  }
  return {};
}

// Plain ranges instead of isalnum keep the answer independent of the locale. Bytes of multi-byte
// UTF-8 characters fall outside every range, whether char is signed or not.
bool is_job_id_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

// Marks each timeframe in a table indexed by its enum value, so the values must stay below
// ALL_TIMEFRAMES.size(). A list A, B, A fails at its third entry; an empty list passes.
Status refuse_repeated_timeframes(std::string_view list_name, const std::vector<Timeframe>& list) {
  std::array<bool, ALL_TIMEFRAMES.size()> seen{};
  for (const Timeframe tf : list) {
    bool& slot = seen[static_cast<std::size_t>(tf)];
    if (slot) {
      return ConverterError::argument(
          fmt::format("{} contains {} more than once", list_name, timeframe_name(tf)));
    }
    slot = true;
  }
  return {};
}

Status validate_conversion_request(const ConversionRequest& request) {
  // Input and profile may be empty here because require_readable_file refuses an empty path as one
  // that does not exist. The path fields are checked first, so that no status call sees a path cut
  // off at a NUL.
  MIROK_TRY(check_path_field("input", request.input, /*allow_empty=*/true));
  MIROK_TRY(check_path_field("profile", request.profile, /*allow_empty=*/true));
  MIROK_TRY(check_path_field("outputDir", request.output_dir, /*allow_empty=*/false));
  // No reject path is fine, but one that is set must not be empty.
  if (request.reject_path) {
    MIROK_TRY(check_path_field("rejectPath", *request.reject_path, /*allow_empty=*/false));
  }
  MIROK_TRY(require_readable_file("input file", request.input));
  MIROK_TRY(require_readable_file("profile", request.profile));
  MIROK_TRY(validate_market_code("symbol", request.symbol));
  MIROK_TRY(validate_market_code("currency", request.currency));
  if (request.digits > kMaxRequestDigits) {
    return ConverterError::argument("digits must be 0..=10");
  }
  MIROK_TRY(validate_fxt_header_properties(request.fxt_header));
  MIROK_TRY(validate_fxt_spread_settings(request.fxt_spread));
  if (request.fxt_timeframes.empty() && request.hst_timeframes.empty() && !request.mt5_tick_csv &&
      !request.mt5_bar_csv) {
    return ConverterError::argument(
        "at least one FXT, HST, MT5 Tick CSV or MT5 M1 CSV output is required");
  }
  MIROK_TRY(refuse_repeated_timeframes("fxtTimeframes", request.fxt_timeframes));
  MIROK_TRY(refuse_repeated_timeframes("hstTimeframes", request.hst_timeframes));
  // A limit equal to the minimum passes. The message carries the number as text and has to follow
  // kMinFxtLimitBytes.
  if (request.fxt_limit_bytes < kMinFxtLimitBytes) {
    return ConverterError::argument("fxt limit must be at least 728 bytes");
  }
  if (request.progress_every_records == 0) {
    return ConverterError::argument("progress interval must be greater than zero");
  }
  // Written so that NaN fails too.
  if (!(request.disk_safety_ratio >= 1.0 && request.disk_safety_ratio <= 4.0)) {
    return ConverterError::argument("disk safety ratio must be between 1.0 and 4.0");
  }
  return {};
}

Status validate_conversion_job_options(const ConversionJobOptions& options) {
  if (options.resume && options.restart) {
    return ConverterError::argument("--resume and --restart cannot be used together");
  }
  if (options.checkpoint_interval == 0) {
    return ConverterError::argument("checkpoint interval must be greater than zero");
  }
  // An absent job id passes: resolve_job_id then builds one and checks it itself.
  if (options.job_id && !is_valid_job_id(*options.job_id)) {
    return ConverterError::argument(std::string(kJobIdRuleText));
  }
  return {};
}

// The length counts bytes; as only ASCII is accepted, a valid id has as many characters as bytes.
bool is_valid_job_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kJobIdMaxBytes) return false;
  for (const char c : id) {
    if (!is_job_id_byte(c)) return false;
  }
  return true;
}

// The profile enters by its digest, not its path, so moving it changes nothing. The progress
// interval, the disk safety ratio, the checkpoint interval, the resume and restart flags and the
// job id are not written either, so a resumed run may change them and still match.
Result<std::string> conversion_request_fingerprint_text(const ConversionRequest& request,
                                                        const ConversionJobOptions& options,
                                                        const fs::path& canonical_output_dir,
                                                        const InputIdentity& input_identity,
                                                        std::string_view profile_sha256) {
  // The member order and the members left out when false are part of the contract:
  // any change here invalidates every checkpoint in existence.
  JsonValue o = JsonValue::object();
  o.add("contract", kProductionContract);
  MIROK_TRY(write_input_identity_field(o, input_identity));
  o.add("profileSha256", profile_sha256);
  MIROK_TRY_ASSIGN(JsonValue output_dir, path_json(canonical_output_dir));
  o.add("outputDir", std::move(output_dir));
  o.add("symbol", request.symbol);
  o.add("currency", request.currency);
  o.add("digits", request.digits);
  write_fxt_header_field(o, request.fxt_header);
  o.add("fxtSpread", fxt_spread_settings_to_json(request.fxt_spread));
  write_timeframe_list_field(o, "fxtTimeframes", request.fxt_timeframes);
  write_timeframe_list_field(o, "hstTimeframes", request.hst_timeframes);
  // Written only when set, so a request without this output gives the same text as if the member
  // did not exist.
  if (request.mt5_tick_csv) o.add("mt5TickCsv", true);
  if (request.mt5_bar_csv) o.add("mt5BarCsv", true);
  o.add("errorPolicy", error_policy_name(request.error_policy));
  // Unlike the flags above, this member is present in both cases, as null when no path is set. The
  // path goes in as the request spells it, while outputDir is the canonical one.
  if (request.reject_path) {
    MIROK_TRY_ASSIGN(JsonValue reject_path, path_json(*request.reject_path));
    o.add("rejectPath", std::move(reject_path));
  } else {
    o.add("rejectPath", nullptr);
  }
  o.add("fxtLimitBytes", request.fxt_limit_bytes);
  // The overflow policy and categorizedOutput come from the options, not the request; both are
  // part of the job's identity.
  o.add("fxtOverflowPolicy", fxt_overflow_policy_name(options.fxt_overflow_policy));
  if (options.categorized_output) o.add("categorizedOutput", true);
  o.add("maxTicks", optional_to_json(request.max_ticks));
  o.add("hashOutputs", request.hash_outputs);
  // The hash covers these exact bytes, so a change of style would alter the fingerprint as much as
  // a change of value.
  return write_json(o, JsonWriteOptions{JsonStyle::Compact, false});
}

Result<std::string> conversion_request_fingerprint(const ConversionRequest& request,
                                                   const ConversionJobOptions& options,
                                                   const fs::path& canonical_output_dir,
                                                   const InputIdentity& input_identity,
                                                   std::string_view profile_sha256) {
  MIROK_TRY_ASSIGN(const std::string text,
                   conversion_request_fingerprint_text(request, options, canonical_output_dir,
                                                       input_identity, profile_sha256));
  return sha256_hex(text);
}

Result<std::string> resolve_job_id(const ConversionRequest& request,
                                   const ConversionJobOptions& options,
                                   std::string_view fingerprint) {
  // Symbol EURUSD with a fingerprint starting 0123456789abcdef01234567 gives
  // "EURUSD-0123456789abcdef0123", 27 bytes.
  std::string candidate = options.job_id
                              ? *options.job_id
                              : fmt::format("{}-{}", request.symbol, fingerprint.substr(0, 20));
  // A derived id is checked as well: the dash and the 20 digits take 21 bytes, which leaves 59 of
  // the 80 for the symbol.
  if (!is_valid_job_id(candidate)) {
    return ConverterError::argument(std::string(kJobIdRuleText));
  }
  return candidate;
}

}  // namespace mirok::core
