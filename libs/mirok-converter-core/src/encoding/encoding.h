// Text encodings of input CSV files and the strict decoding of their bytes.
//
// Decoders follow the WHATWG Encoding Standard. Data paths decode strictly: a byte sequence
// the encoding cannot represent fails the decode and is never replaced. Only the CSV
// inspection decodes with replacement characters, to count them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/text.h"

namespace mirok::core {

class CsvByteRecord;

// The UTF-8 byte order mark that may open an input file and that a Profile with a BOM
// writes at the start of its outputs.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One of the four encodings a CSV Profile can name. A small value that stands for an
// immutable, process-wide decoder; copy it freely.
class Encoding {
 public:
  enum class Id : std::uint8_t { Utf8, Gbk, Gb18030, Windows1252 };

  static constexpr Encoding utf8() noexcept { return Encoding(Id::Utf8); }
  static constexpr Encoding gbk() noexcept { return Encoding(Id::Gbk); }
  static constexpr Encoding gb18030() noexcept { return Encoding(Id::Gb18030); }
  static constexpr Encoding windows1252() noexcept { return Encoding(Id::Windows1252); }

  constexpr Id id() const noexcept { return id_; }
  constexpr bool is_utf8() const noexcept { return id_ == Id::Utf8; }
  // The Encoding Standard's name: "UTF-8", "GBK", "gb18030" or "windows-1252".
  std::string_view name() const noexcept;

  friend constexpr bool operator==(Encoding, Encoding) noexcept = default;

 private:
  constexpr explicit Encoding(Id id) noexcept : id_(id) {}
  Id id_;
};

// Data error code of a field that cannot be decoded.
inline constexpr std::string_view kEncodingErrorCode = "encoding";

// The encoding a label names: white space around it is ignored and ASCII letters compare
// case-insensitively. Accepted: utf-8, utf8, gbk, gb2312, gb18030, windows-1252, cp1252.
// Otherwise a Profile error "unsupported encoding {label}; supported: UTF-8, GBK/GB18030,
// Windows-1252" quoting the label as written.
Result<Encoding> resolve_encoding_label(std::string_view label);
Result<Encoding> resolve_profile_encoding(const CsvProfile& profile);

// Strict decode of `bytes` in the profile's encoding (resolved on every call; meant for
// headers, samples and single fields). Profile errors: "invalid UTF-8 input: {detail}" for
// UTF-8 profiles, "input cannot be decoded as {label}" for the others.
Result<MaybeOwnedText> decode_text(const CsvProfile& profile, std::string_view bytes);
Result<MaybeOwnedText> decode_text_as(std::string_view label, std::string_view bytes);
// The same with the label already resolved to `encoding`, for loops over many fields.
Result<MaybeOwnedText> decode_text_resolved(const Encoding& encoding, std::string_view label,
                                            std::string_view bytes);

// Strict decode of one field of row `row` on the per-record path. Borrows `bytes` whenever
// they are already the text. A failure is a Data error (code "encoding") whose message
// starts with `role`.
Result<MaybeOwnedText> decode_field_text(Encoding encoding, std::string_view bytes,
                                         std::uint64_t row, std::string_view role);

// Decodes the fields of one record in order; the first decode_text error is returned.
Result<std::vector<std::string>> decode_record_fields(const CsvProfile& profile,
                                                      const CsvByteRecord& record);
Result<std::vector<std::string>> decode_record_fields(const CsvProfile& profile,
                                                      std::span<const std::string_view> fields);

// The fields of one record for display: each decoded with decode_text, or, when that
// fails, "0x" followed by the field's bytes in lower-case hex. Never fails.
std::vector<std::string> display_record_fields(const CsvProfile& profile,
                                               const CsvByteRecord& record);
std::vector<std::string> display_record_fields(const CsvProfile& profile,
                                               std::span<const std::string_view> fields);

// Decode with replacement: every decoder error becomes U+FFFD, recovering exactly as the
// Encoding Standard does. UTF-8 is decoded as it is; the other encodings first sniff a
// byte order mark (UTF-8, UTF-16LE, UTF-16BE), as strict decoding does.
struct ReplacementDecode {
  std::string text;
  // U+FFFD put in for decoder errors (not counting any the input itself held).
  std::uint64_t replacements = 0;
};
ReplacementDecode decode_with_replacement(Encoding encoding, std::string_view bytes);

}  // namespace mirok::core
