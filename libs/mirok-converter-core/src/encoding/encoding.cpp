/*
 * Turns the bytes of CSV text into UTF-8, either strictly, where one malformed sequence fails the
 * call, or with replacement characters that are counted. A label is first resolved to an Encoding
 * through a small table. The strict paths share decode_strict and differ in the error they build
 * from its failure; decode_field_text answers UTF-8 and ASCII fields before reaching it. Results
 * borrow the caller's bytes when those are already the text, so the input must outlive them.
 */
#include "encoding/encoding.h"

#include <array>

#include <fmt/format.h>

#include "encoding/decoders.h"
#include "mirok/core/csv_record_reader.h"

namespace mirok::core {
namespace {

struct Label {
  std::string_view label;
  Encoding encoding;
};

// Labels are compared without regard to ASCII case, so one spelling of each is enough. UTF-16 has
// no label: only a byte order mark leads to it.
constexpr std::array<Label, 7> kLabels = {{
    {"utf-8", Encoding::utf8()},
    {"utf8", Encoding::utf8()},
    {"gbk", Encoding::gbk()},
    {"gb2312", Encoding::gbk()},
    {"gb18030", Encoding::gb18030()},
    {"windows-1252", Encoding::windows1252()},
    {"cp1252", Encoding::windows1252()},
}};

// Why a strict decode failed: for UTF-8 where and how; for the others only that it did.
struct StrictFailure {
  // Keeps its default value when a legacy encoding fails, so test is_utf8() before reading it.
  Utf8Check utf8;
};

// Call it only with a failed check. An incomplete sequence has no length to report: with
// valid_up_to 2 the text is "incomplete utf-8 byte sequence from index 2".
std::string utf8_detail(const Utf8Check& check) {
  if (check.incomplete) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", check.error_length,
                     check.valid_up_to);
}

// The shared strict rule: UTF-8 as it is; the other encodings after a BOM sniff. Returns
// false on failure, filling `failure` for UTF-8 encodings.
bool decode_strict(Encoding encoding, std::string_view bytes, MaybeOwnedText& text,
                   StrictFailure& failure) {
  if (encoding.is_utf8()) {
    // No byte order mark is sniffed on this path, so a leading EF BB BF stays in the text.
    failure.utf8 = check_utf8(bytes);
    if (!failure.utf8.ok()) return false;
    text = MaybeOwnedText::borrowed(bytes);
    return true;
  }
  // ASCII reads the same in every legacy encoding, and no byte order mark is ASCII.
  const std::size_t ascii = ascii_prefix_length(bytes);
  // Empty input also ends here, with 0 equal to 0.
  if (ascii == bytes.size()) {
    text = MaybeOwnedText::borrowed(bytes);
    return true;
  }
  // A mark overrides the encoding asked for: GBK input that opens with FF FE is read as UTF-16LE.
  // The sniff needs the whole input, since a mark counts only at index 0.
  const decoders::BomSniff sniff = decoders::sniff_bom(bytes);
  const std::string_view rest = bytes.substr(sniff.length);
  std::uint64_t errors = 0;
  std::string out;
  switch (sniff.bom) {
    case decoders::Bom::Utf8:
      // `rest` starts after the mark, so the borrowed text leaves the mark out.
      if (!is_valid_utf8(rest)) return false;
      text = MaybeOwnedText::borrowed(rest);
      return true;
    case decoders::Bom::Utf16Le:
    case decoders::Bom::Utf16Be:
      // One and a half times the input is enough: a two-byte unit becomes at most three UTF-8
      // bytes, and a four-byte surrogate pair becomes four.
      out.reserve(rest.size() + rest.size() / 2);
      if (!decoders::decode_utf16(rest, sniff.bom == decoders::Bom::Utf16Be, out,
                                  decoders::OnError::Stop, errors)) {
        return false;
      }
      text = MaybeOwnedText::owned(std::move(out));
      return true;
    case decoders::Bom::None:
      break;
  }
  // Only a hint here, as a single byte can become three: 0x80 turns into the euro sign, E2 82 AC.
  out.reserve(bytes.size() + bytes.size() / 2);
  out.append(bytes.data(), ascii);
  // This cut cannot split a sequence. An ASCII byte may be the second byte of a GBK pair, but only
  // after a lead byte above 0x80, and none comes before `tail`.
  const std::string_view tail = bytes.substr(ascii);
  // GBK and gb18030 share one decoder, so a GBK profile accepts four-byte sequences too.
  if (encoding.id() == Encoding::Id::Windows1252) {
    decoders::decode_windows1252(tail, out);
  } else if (!decoders::decode_gb18030(tail, out, decoders::OnError::Stop, errors)) {
    return false;
  }
  text = MaybeOwnedText::owned(std::move(out));
  return true;
}

// The views point into the record, which must stay unchanged while they are in use.
std::vector<std::string_view> field_views(const CsvByteRecord& record) {
  std::vector<std::string_view> fields;
  fields.reserve(record.field_count());
  for (std::size_t i = 0; i < record.field_count(); ++i) fields.push_back(record.field(i));
  return fields;
}

}  // namespace

std::string_view Encoding::name() const noexcept {
  switch (id_) {
    case Id::Utf8:
      return "UTF-8";
    case Id::Gbk:
      return "GBK";
    case Id::Gb18030:
      return "gb18030";
    case Id::Windows1252:
      return "windows-1252";
  }
  // Reached only by an id outside the enumerators, which the factories cannot produce.
  return "UTF-8";
}

Result<Encoding> resolve_encoding_label(std::string_view label) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  for (const Label& known : kLabels) {
    if (equal_ignoring_ascii_case(trimmed, known.label)) return known.encoding;
  }
  return ConverterError::profile(fmt::format(
      "unsupported encoding {}; supported: UTF-8, GBK/GB18030, Windows-1252", quote_text(label)));
}

Result<Encoding> resolve_profile_encoding(const CsvProfile& profile) {
  return resolve_encoding_label(profile.encoding);
}

Result<MaybeOwnedText> decode_text_as(std::string_view label, std::string_view bytes) {
  // An unknown label fails before the bytes are looked at, even when they are empty.
  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_encoding_label(label));
  return decode_text_resolved(encoding, label, bytes);
}

// `label` serves only the error text, so a message shows the profile's spelling, such as "cp1252".
// That it matches `encoding` is up to the caller.
Result<MaybeOwnedText> decode_text_resolved(const Encoding& encoding, std::string_view label,
                                            std::string_view bytes) {
  MaybeOwnedText text;
  StrictFailure failure;
  if (decode_strict(encoding, bytes, text, failure)) return text;
  if (encoding.is_utf8()) {
    return ConverterError::profile("invalid UTF-8 input: " + utf8_detail(failure.utf8));
  }
  return ConverterError::profile(fmt::format("input cannot be decoded as {}", label));
}

Result<MaybeOwnedText> decode_text(const CsvProfile& profile, std::string_view bytes) {
  return decode_text_as(profile.encoding, bytes);
}

Result<MaybeOwnedText> decode_field_text(Encoding encoding, std::string_view bytes,
                                         std::uint64_t row, std::string_view role) {
  if (encoding.is_utf8()) {
    const Utf8Check check = check_utf8(bytes);
    if (check.ok()) [[likely]] {
      return MaybeOwnedText::borrowed(bytes);
    }
    return ConverterError::data(
        row, kEncodingErrorCode,
        fmt::format("{}: invalid UTF-8 input: {}", role, utf8_detail(check)));
  }
  // Answers the common ASCII field before any decoding state is set up; other fields are scanned
  // again in decode_strict.
  if (ascii_prefix_length(bytes) == bytes.size()) [[likely]] {
    return MaybeOwnedText::borrowed(bytes);
  }
  MaybeOwnedText text;
  StrictFailure failure;
  if (decode_strict(encoding, bytes, text, failure)) return text;
  return ConverterError::data(
      row, kEncodingErrorCode,
      fmt::format("{}: input cannot be decoded as {}", role, encoding.name()));
}

Result<std::vector<std::string>> decode_record_fields(const CsvProfile& profile,
                                                      std::span<const std::string_view> fields) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const std::string_view field : fields) {
    // The label is resolved once per field, so an unknown label goes unreported when there are no
    // fields.
    MIROK_TRY_ASSIGN(MaybeOwnedText text, decode_text(profile, field));
    texts.push_back(std::move(text).into_string());
  }
  return texts;
}

std::vector<std::string> display_record_fields(const CsvProfile& profile,
                                               std::span<const std::string_view> fields) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const std::string_view field : fields) {
    // An unknown encoding label fails here for each field, so the whole record is then shown in
    // hex.
    Result<MaybeOwnedText> text = decode_text(profile, field);
    if (text.ok()) {
      texts.push_back(std::move(text).value().into_string());
      continue;
    }
    std::string hex = "0x";
    for (const char c : field) {
      // Unsigned first: a negative char would give an index below the start of kHex. Byte 0xC4
      // becomes 'c' (12), then '4'.
      const auto b = static_cast<std::uint8_t>(c);
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 0xF]);
    }
    texts.push_back(std::move(hex));
  }
  return texts;
}

Result<std::vector<std::string>> decode_record_fields(const CsvProfile& profile,
                                                      const CsvByteRecord& record) {
  const std::vector<std::string_view> fields = field_views(record);
  return decode_record_fields(profile, fields);
}

std::vector<std::string> display_record_fields(const CsvProfile& profile,
                                               const CsvByteRecord& record) {
  const std::vector<std::string_view> fields = field_views(record);
  return display_record_fields(profile, fields);
}

ReplacementDecode decode_with_replacement(Encoding encoding, std::string_view bytes) {
  ReplacementDecode result;
  result.text.reserve(bytes.size() + bytes.size() / 2);
  if (encoding.is_utf8()) {
    result.replacements = append_utf8_lossy(result.text, bytes);
    return result;
  }
  const decoders::BomSniff sniff = decoders::sniff_bom(bytes);
  const std::string_view rest = bytes.substr(sniff.length);
  switch (sniff.bom) {
    case decoders::Bom::Utf8:
      result.replacements = append_utf8_lossy(result.text, rest);
      break;
    case decoders::Bom::Utf16Le:
    case decoders::Bom::Utf16Be:
      // The result can be ignored, since Replace mode never returns false.
      decoders::decode_utf16(rest, sniff.bom == decoders::Bom::Utf16Be, result.text,
                             decoders::OnError::Replace, result.replacements);
      break;
    case decoders::Bom::None:
      if (encoding.id() == Encoding::Id::Windows1252) {
        decoders::decode_windows1252(rest, result.text);
      } else {
        decoders::decode_gb18030(rest, result.text, decoders::OnError::Replace,
                                 result.replacements);
      }
      break;
  }
  return result;
}

}  // namespace mirok::core
