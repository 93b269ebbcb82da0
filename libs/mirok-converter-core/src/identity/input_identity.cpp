/*
 * Fingerprints an input file without reading all of it, from its canonical path, size,
 * modification time and the SHA-256 of a sample at either end. compute_input_identity builds that
 * record from one open descriptor, and the JSON functions store it and load it back.
 * verify_source_unchanged later computes a fresh record, compares it with the stored one and then
 * checks a profile file by its full digest. Bytes between the two samples are covered just by size
 * and time, which keeps the cost bounded for large inputs. Failures travel as Result or Status
 * values, except that sha256_hex throws std::bad_alloc.
 */
#include "mirok/core/input_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "json/path_json.h"
#include "mirok/core/large_buffer.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af". Digests are later
// compared as plain strings, so a change of case here would make stored identities stop matching.
std::string hex_digest(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

ConverterError digest_error(const fs::path& path) {
  return ConverterError::io(path, IoError::custom("SHA-256 digest failed"));
}

// Owns one OpenSSL digest context and frees it on every return path. Copying is deleted because
// two owners would free the same context. ctx is null when the allocation failed, so callers test
// it before use; EVP_MD_CTX_free accepts null.
struct MdContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdContext() = default;
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;
  ~MdContext() { EVP_MD_CTX_free(ctx); }
};

// Opens a regular file for reading; anything else is refused before it is opened.
Result<platform::UniqueFd> open_regular_file(const fs::path& path, struct stat& st) {
  return platform::open_regular_for_reading(path, IoError::custom("not a regular file"), &st);
}

// Guards the JSON writers: a native path may hold arbitrary bytes, while JSON text must be valid
// UTF-8.
Status check_path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    return invalid_path_error();
  }
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of the default provider fails only when it cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return hex_digest(digest, length);
}

// Hashes the whole file. The descriptor is freshly opened, so hashing starts at the first byte; st
// is filled because the helper wants it and is not used further.
Result<std::string> file_sha256_hex(const fs::path& path) {
  struct stat st {};
  MIROK_TRY_ASSIGN(const platform::UniqueFd file, open_regular_file(path, st));
  return descriptor_sha256_hex(file.get(), path);
}

// Hashes from the descriptor's current offset up to end of file, so the caller must position it
// first. The descriptor stays open and belongs to the caller, but its offset has moved. The path
// serves error messages alone.
Result<std::string> descriptor_sha256_hex(int fd, const fs::path& path) {
  MdContext md;
  if (md.ctx == nullptr || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    return digest_error(path);
  }
  std::unique_ptr<char[]> buffer(new char[kFileHashBufferBytes]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kFileHashBufferBytes);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path, errno);
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so just the n bytes received are hashed; the
    // rest is left over from earlier rounds.
    if (EVP_DigestUpdate(md.ctx, buffer.get(), static_cast<std::size_t>(n)) != 1) {
      return digest_error(path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.ctx, digest, &length) != 1) return digest_error(path);
  return hex_digest(digest, length);
}

// Size, time and both samples come from the same descriptor, so they describe one file even if the
// path is replaced meanwhile. The path is made canonical first, so that different spellings of it
// give the same identity.
Result<InputIdentity> compute_input_identity(const fs::path& path) {
  MIROK_TRY_ASSIGN(fs::path canonical, platform::canonical_path(path));

  struct stat st {};
  MIROK_TRY_ASSIGN(const platform::UniqueFd file, open_regular_file(canonical, st));

  // tv_nsec is always 0..999999999, so a negative second count is before the epoch.
  if (st.st_mtim.tv_sec < 0) {
    return ConverterError::resume("input modified time is before UNIX epoch");
  }
  std::uint64_t nanos = 0;
  // Combines both parts into one count: 1 second and 5 nanoseconds give 1000000005. A 64-bit count
  // holds about 18.4 billion seconds, and a later time is reported as an error rather than wrapped
  // round.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                             std::uint64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::uint64_t>(st.st_mtim.tv_nsec), &nanos)) {
    return ConverterError::overflow("input modified timestamp nanoseconds");
  }

  InputIdentity identity;
  identity.canonicalPath = std::move(canonical);
  identity.bytes = static_cast<std::uint64_t>(st.st_size);
  identity.modifiedUnixNanos = nanos;
  // A file no longer than the sample limit is sampled whole at both ends, so the samples overlap
  // fully and both digests are equal. An empty file gives a sample of 0 bytes.
  const std::uint64_t sample = std::min(identity.bytes, kInputIdentitySampleBytes);
  identity.prefixBytes = sample;
  identity.suffixBytes = sample;

  // Not value-initialised: the reads fill every byte, and fresh pages cost more than
  // the hashing on some machines, so they come in huge pages where the system has them.
  const auto size = static_cast<std::size_t>(sample);
  LargeBuffer<char> buffer = make_large_buffer<char>(size);
  const std::span<char> bytes(buffer.get(), size);
  MIROK_TRY(platform::read_exact_at(file.get(), std::as_writable_bytes(bytes), 0,
                                    identity.canonicalPath));
  identity.prefixSha256 = sha256_hex(std::string_view(bytes.data(), size));
  // Reuses the same buffer, so the prefix must already be hashed. The offset cannot drop below
  // zero because sample is at most the file size.
  MIROK_TRY(platform::read_exact_at(file.get(), std::as_writable_bytes(bytes),
                                    identity.bytes - sample, identity.canonicalPath));
  identity.suffixSha256 = sha256_hex(std::string_view(bytes.data(), size));
  return identity;
}

// Cheap number comparisons come first, so the path and digest checks are skipped once a size or
// time differs.
bool input_identity_eq(const InputIdentity& a, const InputIdentity& b) {
  return a.bytes == b.bytes && a.modifiedUnixNanos == b.modifiedUnixNanos &&
         a.prefixBytes == b.prefixBytes && a.suffixBytes == b.suffixBytes &&
         platform::paths_equal(a.canonicalPath, b.canonicalPath) &&
         a.prefixSha256 == b.prefixSha256 && a.suffixSha256 == b.suffixSha256;
}

// Joins the differences found with "; ", old value before new. The sample lengths are not named,
// so records that differ in those alone get the general text at the end.
std::string input_identity_change_summary(const InputIdentity& recorded,
                                          const InputIdentity& current) {
  std::string summary;
  const auto item = [&summary](std::string_view text) {
    if (!summary.empty()) summary += "; ";
    summary += text;
  };
  if (!platform::paths_equal(recorded.canonicalPath, current.canonicalPath)) {
    item(fmt::format("canonical path changed from {} to {}", path_display(recorded.canonicalPath),
                     path_display(current.canonicalPath)));
  }
  if (recorded.bytes != current.bytes) {
    item(fmt::format("size changed from {} to {} bytes", recorded.bytes, current.bytes));
  }
  if (recorded.modifiedUnixNanos != current.modifiedUnixNanos) item("modified timestamp changed");
  if (recorded.prefixSha256 != current.prefixSha256) item("prefix sample changed");
  if (recorded.suffixSha256 != current.suffixSha256) item("suffix sample changed");
  if (summary.empty()) summary = "input identity changed";
  return summary;
}

// Checks the input first and the profile second, and reports the first mismatch. The profile is
// judged by content alone, so a new timestamp on it does not matter, while a new timestamp on the
// input does.
Status verify_source_unchanged(const fs::path& input_path, const InputIdentity& recorded,
                               const fs::path& profile_path,
                               std::string_view recorded_profile_sha256) {
  MIROK_TRY_ASSIGN(const InputIdentity current, compute_input_identity(input_path));
  if (!input_identity_eq(current, recorded)) {
    return ConverterError::source_changed(input_path,
                                          input_identity_change_summary(recorded, current));
  }
  MIROK_TRY_ASSIGN(const std::string profile_sha256, file_sha256_hex(profile_path));
  if (profile_sha256 != recorded_profile_sha256) {
    return ConverterError::source_changed(
        profile_path, fmt::format("profile SHA-256 changed from {} to {}", recorded_profile_sha256,
                                  profile_sha256));
  }
  return {};
}

// --- JSON -------------------------------------------------------------------------------

Result<JsonValue> write_input_identity_json(const InputIdentity& identity) {
  MIROK_TRY(check_path_text(identity.canonicalPath));
  JsonValue o = JsonValue::object();
  o.add("canonicalPath", identity.canonicalPath.native());
  o.add("bytes", identity.bytes);
  o.add("modifiedUnixNanos", identity.modifiedUnixNanos);
  o.add("prefixBytes", identity.prefixBytes);
  o.add("prefixSha256", identity.prefixSha256);
  o.add("suffixBytes", identity.suffixBytes);
  o.add("suffixSha256", identity.suffixSha256);
  return o;
}

Status write_input_identity_field(JsonValue& object, const InputIdentity& identity) {
  return write_input_identity_report(object, "inputIdentity", identity);
}

// Builds the value before touching the object, so a path that cannot be written leaves the object
// as it was.
Status write_input_identity_report(JsonValue& object, std::string_view key,
                                   const InputIdentity& identity) {
  MIROK_TRY_ASSIGN(JsonValue value, write_input_identity_json(identity));
  object.add(std::string(key), std::move(value));
  return {};
}

Result<std::string> write_input_identity_compact(const InputIdentity& identity) {
  MIROK_TRY_ASSIGN(const JsonValue value, write_input_identity_json(identity));
  return write_json(value, {JsonStyle::Compact, false});
}

Result<std::string> write_input_identity_pretty(const InputIdentity& identity) {
  MIROK_TRY_ASSIGN(const JsonValue value, write_input_identity_json(identity));
  return write_json(value, {JsonStyle::Pretty, false});
}

// The calls to field just bind names to members of the local identity; the values are converted
// when read runs at the end. Digest text and sample lengths are not checked against each other
// here.
JsonResult<InputIdentity> input_identity_from_value(const JsonValue& value) {
  InputIdentity identity;
  JsonStructReader reader("InputIdentity");
  reader.field("canonicalPath", json_assign(identity.canonicalPath, json_read_path));
  const auto u64 = [&reader](std::string_view name, std::uint64_t& target) {
    reader.field(name, json_assign(target, json_read_u64));
  };
  const auto text = [&reader](std::string_view name, std::string& target) {
    reader.field(name, json_assign(target, json_read_string));
  };
  u64("bytes", identity.bytes);
  u64("modifiedUnixNanos", identity.modifiedUnixNanos);
  u64("prefixBytes", identity.prefixBytes);
  text("prefixSha256", identity.prefixSha256);
  u64("suffixBytes", identity.suffixBytes);
  text("suffixSha256", identity.suffixSha256);
  MIROK_TRY(reader.read(value));
  return identity;
}

JsonResult<InputIdentity> input_identity_from_json(std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return input_identity_from_value(value);
}

JsonResult<InputIdentity> input_identity_from_text(std::string_view json_text) {
  return input_identity_from_json(json_text);
}

}  // namespace mirok::core
