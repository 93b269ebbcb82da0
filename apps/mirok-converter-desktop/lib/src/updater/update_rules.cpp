/*
 * Checks the versions, URLs and packages of updates and reports each refusal as an error text.
 * Version text is trimmed, loses one leading "v" and is parsed as semver; comparison then ranks
 * the parsed parts and leaves build metadata out. validate_update_package runs the cheap checks on
 * version, URL, checksum and size first and ends with verify_update_signature, whose signed
 * message is built from the version and the checksum. No state is kept between calls apart from
 * the one-time initialisation of libsodium.
 */
#include "mirok/desktop/update_rules.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {
namespace {

bool all_digits(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

core::Expected<std::uint64_t, std::string> parse_numeric(std::string_view part,
                                                         std::string_view what) {
  if (part.empty()) return fmt::format("empty {} version number", what);
  if (!all_digits(part)) return fmt::format("unexpected character in {} version number", what);
  // A lone "0" passes; "01" does not, so each number has one spelling.
  if (part.size() > 1 && part[0] == '0')
    return fmt::format("invalid leading zero in {} version number", what);
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap. At 1844674407370955161 a next digit 5 still
    // passes and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return fmt::format("value of {} version number exceeds u64", what);
    value = value * 10 + digit;
  }
  return value;
}

// Splits at the dots and checks each piece. Empty text, a doubled dot and a trailing dot all
// produce an empty piece and fail.
core::Expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                        bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    const std::string_view what = pre_release ? "pre-release" : "build metadata";
    if (id.empty()) return fmt::format("empty identifier segment in {}", what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fmt::format("unexpected character in {}", what);
    }
    // Build metadata may hold "001", but numeric pre-release identifiers may not:
    // compare_identifiers ranks them by length, which is right only without leading zeros.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::string("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

core::Expected<UpdateVersion, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::string("empty string, expected a semver version");
  UpdateVersion v;
  std::string_view core_part = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The "+" must be cut off before the "-" is looked for, because build metadata may contain
  // hyphens: "1.0.0+a-b" has no pre-release.
  if (auto plus = core_part.find('+'); plus != std::string_view::npos) {
    build = core_part.substr(plus + 1);
    core_part = core_part.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core_part.find('-'); dash != std::string_view::npos) {
    pre = core_part.substr(dash + 1);
    core_part = core_part.substr(0, dash);
    has_pre = true;
  }
  const auto first = core_part.find('.');
  if (first == std::string_view::npos)
    return std::string("unexpected end of input while parsing minor version number");
  const auto second = core_part.find('.', first + 1);
  if (second == std::string_view::npos)
    return std::string("unexpected end of input while parsing patch version number");
  MIROK_TRY_ASSIGN(v.major, parse_numeric(core_part.substr(0, first), "major"));
  MIROK_TRY_ASSIGN(v.minor,
                   parse_numeric(core_part.substr(first + 1, second - first - 1), "minor"));
  MIROK_TRY_ASSIGN(v.patch, parse_numeric(core_part.substr(second + 1), "patch"));
  if (has_pre) {
    MIROK_TRY_ASSIGN(v.pre_release, parse_identifiers(pre, true));
  }
  if (has_build) {
    // The identifiers are parsed only to check them; the build text is kept whole and plays no
    // part in ordering.
    MIROK_TRY(parse_identifiers(build, false));
    v.build = std::string(build);
  }
  return v;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  // Numbers are compared as text, so identifiers too long for 64 bits still rank correctly: 9 is
  // below 10 by length, and 10 is below 11 by its characters.
  if (an && bn) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

// A type of its own, because the decoded value is a std::string too and the result must tell the
// two apart.
struct Base64Fault {
  std::string text;
};

// Strict RFC 4648 Base64: standard alphabet, canonical padding, nothing else.
core::Expected<std::string, Base64Fault> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return Base64Fault{fmt::format("invalid Base64 length {}", text.size())};
  // Sized for text without padding and cut to the real length below: 88 characters reserve 66
  // bytes, of which a signature fills 64.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a space or line break inside the text is an error.
  // Comparing end with the end of the text also refuses anything left after the decoded part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const auto at = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
    return Base64Fault{fmt::format("invalid Base64 symbol or padding at offset {}", at)};
  }
  out.resize(length);
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static runs it once, and a failure stays for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

UpdateResult<UpdateVersion> parse_update_version(std::string_view text) {
  std::string_view rest = trim(text);
  // Just one lower-case "v" is dropped; "V1.2.3" and "vv1.2.3" fail in parse_semver.
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  auto parsed = parse_semver(rest);
  // The message quotes the text as it was given, before trimming.
  if (!parsed) return fmt::format("UPDATE.VERSION_INVALID: {}: {}", text, parsed.error());
  return std::move(parsed).value();
}

// If either version does not parse, the caller gets that error instead of an order.
UpdateResult<std::strong_ordering> compare_update_versions(std::string_view a, std::string_view b) {
  MIROK_TRY_ASSIGN(const UpdateVersion va, parse_update_version(a));
  MIROK_TRY_ASSIGN(const UpdateVersion vb, parse_update_version(b));
  // The first part that differs decides, compared as numbers, so 1.10.0 is above 1.9.9.
  for (auto order : {va.major <=> vb.major, va.minor <=> vb.minor, va.patch <=> vb.patch}) {
    if (order != 0) return order;
  }
  if (va.pre_release.empty() || vb.pre_release.empty()) {
    // A version without a pre-release ranks above one with it.
    if (va.pre_release.empty() && vb.pre_release.empty()) return std::strong_ordering::equal;
    return va.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(va.pre_release.size(), vb.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto order = compare_identifiers(va.pre_release[i], vb.pre_release[i]); order != 0) {
      return order;
    }
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return va.pre_release.size() <=> vb.pre_release.size();
}

UpdateResult<ParsedUrl> require_https_update_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return "UPDATE.URL_INVALID: " + parsed.error();
  ParsedUrl url = std::move(parsed).value();
  // The update service needs no credentials; any in a URL would be sent with the request.
  if (url.has_userinfo) return std::string(kUrlForbiddenText);
  if (url.scheme == "https") return url;
  if (url.scheme == "http" && url.host &&
      (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]")) {
    return url;
  }
  return std::string(kUrlForbiddenText);
}

// Accepts surrounding whitespace and both letter cases, so code that compares or signs the text
// has to trim and lower-case it first, as verify_update_signature does.
bool is_sha256_text(std::string_view text) {
  text = trim(text);
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

core::JsonValue update_package_to_json(const UpdatePackage& p) {
  core::JsonValue o = core::JsonValue::object();
  o.add("version", p.version);
  o.add("downloadUrl", p.download_url);
  o.add("fileName", p.file_name);
  o.add("fileSize", core::optional_to_json(p.file_size));
  o.add("sha256", p.sha256);
  o.add("signature", core::optional_to_json(p.signature));
  return o;
}

// Checks only the shape of the JSON; the values themselves are judged by validate_update_package.
core::JsonResult<UpdatePackage> read_update_package(const core::JsonValue& value) {
  UpdatePackage p;
  core::JsonStructReader r("UpdatePackage");
  r.field("version", core::json_assign(p.version, core::json_read_string));
  r.field("downloadUrl", core::json_assign(p.download_url, core::json_read_string));
  r.field("fileName", core::json_assign(p.file_name, core::json_read_string));
  r.optional_field("fileSize", core::json_assign_optional(p.file_size, core::json_read_u64));
  r.field("sha256", core::json_assign(p.sha256, core::json_read_string));
  r.optional_field("signature", core::json_assign_optional(p.signature, core::json_read_string));
  MIROK_TRY(r.read(value));
  return p;
}

UpdateResult<void> validate_update_package(const UpdatePackage& p,
                                           std::string_view public_key_base64) {
  if (trim(p.version).empty()) return std::string("UPDATE.PACKAGE_INVALID: version is required");
  MIROK_TRY(require_https_update_url(p.download_url));
  // Must come before the signature check, which puts the checksum into the signed message without
  // looking at its form.
  if (!is_sha256_text(p.sha256)) return std::string(kSha256InvalidText);
  // An absent size is accepted. A present one must be at least 1 and may equal the maximum.
  if (p.file_size && (*p.file_size == 0 || *p.file_size > kMaxUpdatePackageBytes)) {
    return std::string("UPDATE.PACKAGE_INVALID: fileSize is out of range");
  }
  return verify_update_signature(p.version, p.sha256, p.signature, public_key_base64);
}

UpdateResult<void> verify_update_signature(std::string_view version, std::string_view sha256,
                                           const std::optional<std::string>& signature,
                                           std::string_view public_key_base64) {
  // A missing signature and a blank one are treated alike, so both are reported as required rather
  // than invalid.
  const std::string_view sig_text = signature ? trim(*signature) : std::string_view();
  if (sig_text.empty()) {
    return std::string("UPDATE.SIGNATURE_REQUIRED: update package is missing a signature");
  }
  auto sig = decode_base64(sig_text);
  if (!sig) return "UPDATE.SIGNATURE_INVALID: " + sig.error().text;
  if (sig->size() != crypto_sign_BYTES) {
    return std::string("UPDATE.SIGNATURE_INVALID: signature must be 64 bytes");
  }
  // Has to match the signer's message byte for byte: trimmed version, one newline, lower-case
  // checksum, nothing after it. A leading "v" is kept, so "v1.2.0" and "1.2.0" give different
  // messages.
  const std::string message =
      std::string(trim(version)) + "\n" + core::ascii_lowercase(std::string(trim(sha256)));

  auto key = decode_base64(public_key_base64);
  if (!key) return "UPDATE.SIGNATURE_PUBLIC_KEY: " + key.error().text;
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return std::string("UPDATE.SIGNATURE_PUBLIC_KEY: key must be 32 bytes");
  }
  if (!sodium_ready()) return std::string("UPDATE.SIGNATURE_PUBLIC_KEY: cannot initialise Ed25519");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // Tested separately so that 32 bytes which are no usable curve point are reported as a key
  // problem and not as a signature mismatch.
  if (crypto_core_ed25519_is_valid_point(key_bytes) != 1) {
    return std::string("UPDATE.SIGNATURE_PUBLIC_KEY: not a valid Ed25519 public key");
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key_bytes) != 0) {
    return std::string("UPDATE.SIGNATURE_INVALID: update signature does not match a trusted key");
  }
  return {};
}

std::string describe_update_network_error(std::string_view code, std::string_view url,
                                          const UpdateRequestFailure& failure) {
  std::string host = "unknown-host";
  // Only the host is taken from the URL; if the URL does not parse or has no host, the placeholder
  // stays.
  if (auto parsed = parse_url(url); parsed && parsed->host && !parsed->host->empty()) {
    host = *parsed->host;
  }
  switch (failure.kind) {
    case UpdateRequestFailure::Kind::Timeout:
      // A timeout is worded without the failure's description, unlike the other two kinds.
      return fmt::format("{}: timeout while contacting {}", code, host);
    case UpdateRequestFailure::Kind::Status:
      return fmt::format("{}: unexpected response from {}: {}", code, host, failure.description);
    case UpdateRequestFailure::Kind::Other:
      break;
  }
  return fmt::format("{}: {}: {}", code, host, failure.description);
}

std::uint64_t update_unix_millis_now() noexcept {
  const std::int64_t ms = core::platform::unix_millis_now();
  // A clock set before 1970 gives 0; a plain cast would turn the negative value into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace mirok::desktop
