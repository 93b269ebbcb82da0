// Inspection of an unknown CSV sample: read a bounded start of the file, try every
// candidate encoding and delimiter with fixed score weights, and assemble the report.
#include "mirok/core/csv_inspection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "encoding/encoding.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// All these limits are inclusive and enforced by check_options. The two-row minimum leaves room
// for a header and one data row.
constexpr std::uint64_t kMinSampleBytes = 128;
constexpr std::uint64_t kMaxSampleBytes = 16777216;
constexpr std::uint64_t kMinSampleRows = 2;
constexpr std::uint64_t kMaxSampleRows = 5000;
constexpr std::uint64_t kMinPreviewRows = 1;
constexpr std::uint64_t kMaxPreviewRows = 100;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Caps the memory reserved up front at 1 MiB even when the caller allows a 16 MiB sample; beyond
// that the string grows as data arrives.
constexpr std::size_t kMaxInitialReserve = 1024 * 1024;
// Limits how many non-empty values go to timestamp format detection, whatever the number of
// sampled rows.
constexpr std::size_t kMaxTimestampValues = 100;

constexpr std::string_view kWarningEmptySample = "样本为空，无法建议 CSV Profile。";
constexpr std::string_view kWarningUndecodable = "所有候选编码均出现解码错误，必须由用户确认编码。";
constexpr std::string_view kWarningNoDelimiter = "未找到稳定的多列分隔符。";
constexpr std::string_view kWarningNoHeader = "未读取到表头。";
constexpr std::string_view kWarningUnmappedRoles =
    "Timestamp、Bid、Ask、Volume 字段未全部识别，需要手动映射。";
constexpr std::string_view kWarningTruncated =
    "报告仅基于文件开头的有界样本，完整转换前必须执行 Profile 质量预检。";

constexpr std::string_view kNoteBom = "检测到 UTF-8 BOM。";
constexpr std::string_view kNoteUndecodable = "样本包含该编码无法严格解码的字节。";
constexpr std::string_view kNoteReplacements = "解码结果包含 {} 个替换字符。";
constexpr std::string_view kNoteControls = "解码结果包含 {} 个异常控制字符。";

// Shared by the trial table and evaluate_encoding, which compares names to decide whether the BOM
// and ASCII bonuses apply.
constexpr std::string_view kUtf8Name = "UTF-8";

// The candidate encodings in evaluation order and the bonus each name earns: a priori
// likelihood for tick files, UTF-8 first and GB18030 ahead of its subset GBK.
struct EncodingTrial {
  std::string_view name;
  Encoding decoder;
  double name_bonus;
};
// Takes the place of the UTF-8 name bonus instead of adding to it, so a BOM is worth 10 points
// more than the plain 22.
constexpr double kUtf8BomBonus = 32;
constexpr double kUtf8AsciiBonus = 10;
constexpr double kValidBonus = 20;
const std::array<EncodingTrial, 4> kEncodingTrials = {{
    {kUtf8Name, Encoding::utf8(), 22},
    {"GB18030", Encoding::gb18030(), 14},
    {"GBK", Encoding::gbk(), 13},
    {"Windows-1252", Encoding::windows1252(), 10},
}};

// Each of these is a single ASCII byte, which the final check in inspect_csv_sample requires. A
// delimiter added here also needs a rank in delimiter_tie_rank, or it shares 255 with other
// unknown ones.
constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};

double round2(double value) noexcept { return std::round(value * 100.0) / 100.0; }

double clamp_score(double raw) noexcept { return std::min(100.0, std::max(0.0, raw)); }

// Rejects out-of-range options before any file is touched, naming the first one that fails. Values
// are not clamped, so a caller learns about a bad setting instead of getting a different sample.
Status check_options(const CsvInspectionOptions& o) {
  auto range = [](std::string_view key, std::uint64_t value, std::uint64_t lo,
                  std::uint64_t hi) -> Status {
    if (value < lo || value > hi) {
      return ConverterError::argument(fmt::format("{} must be {}..={}", key, lo, hi));
    }
    return {};
  };
  MIROK_TRY(range("maxSampleBytes", o.maxSampleBytes, kMinSampleBytes, kMaxSampleBytes));
  MIROK_TRY(range("maxSampleRows", o.maxSampleRows, kMinSampleRows, kMaxSampleRows));
  if (o.previewRows < kMinPreviewRows || o.previewRows > kMaxPreviewRows) {
    return ConverterError::argument(fmt::format("previewRows must be 1..={}", kMaxPreviewRows));
  }
  // The header uses one sampled row, so the preview must stay strictly below the row limit: with
  // maxSampleRows 20, previewRows may be at most 19.
  if (o.previewRows >= o.maxSampleRows) {
    return ConverterError::argument(
        "previewRows must be smaller than maxSampleRows so detection has data rows");
  }
  return {};
}

// The first `max_bytes` bytes of a regular file, read in 64 KiB pieces.
Result<std::string> read_sample(const std::filesystem::path& path, std::uint64_t max_bytes) {
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(path, 0));
  std::string sample;
  sample.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, kMaxInitialReserve)));
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  while (sample.size() < max_bytes) {
    // The last piece is cut so the sample never exceeds the limit. With a limit of 100000 and full
    // reads, the pieces are 65536 and 34464 bytes.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kReadChunkBytes, max_bytes - sample.size()));
    const CsvSourceRead got = source->read(buffer.get(), want);
    // The error is tested before the byte count, so a failed read that delivered nothing is not
    // mistaken for the end of the file.
    if (got.os_error != 0) return ConverterError::io_errno(path, got.os_error);
    if (got.bytes == 0) break;
    sample.append(buffer.get(), got.bytes);
  }
  return sample;
}

// What one decoding of the sample gave.
struct DecodedSample {
  std::string text;
  // True when the bytes decoded without a substitution. A U+FFFD that really stands in the source
  // still raises replacement_characters, so valid can be true while that count is above zero.
  bool valid = false;
  std::uint64_t replacement_characters = 0;
  std::uint64_t control_characters = 0;
  std::uint64_t characters = 0;
  bool has_non_ascii = false;
};

// Counts over UTF-8 text (decoded text is always well-formed).
void count_characters(DecodedSample& d) {
  const std::string_view t = d.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    // Skipping continuation bytes makes the loop count code points, not bytes. The checks below
    // therefore run at the first byte of a character.
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    ++d.characters;
    if (b < 0x80) {
      // Tab, line feed and carriage return are normal in CSV. Other codes below 0x20, and 0x7F,
      // hint at a wrong encoding or binary data.
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) ++d.control_characters;
      continue;
    }
    d.has_non_ascii = true;
    // In UTF-8 the range U+0080..U+009F is the lead byte C2 followed by 80..9F, so the next byte
    // must be examined too.
    if (b == 0xC2 && i + 1 < t.size()) {
      // U+0080..U+009F
      const auto next = static_cast<unsigned char>(t[i + 1]);
      if (next >= 0x80 && next <= 0x9F) ++d.control_characters;
    } else if (t.substr(i, 3) == "\xEF\xBF\xBD") {
      ++d.replacement_characters;
    }
  }
}

// UTF-8 input is validated strictly and copied when valid, and repaired with replacement
// characters otherwise. The other encodings go through the decoder, where zero substitutions means
// valid. Both ways end in UTF-8 text, so count_characters treats them alike.
DecodedSample decode_sample(const EncodingTrial& trial, std::string_view sample) {
  DecodedSample d;
  if (trial.decoder.is_utf8()) {
    d.valid = is_valid_utf8(sample);
    d.text = d.valid ? std::string(sample) : utf8_lossy(sample);
  } else {
    ReplacementDecode decoded = decode_with_replacement(trial.decoder, sample);
    d.valid = decoded.replacements == 0;
    d.text = std::move(decoded.text);
  }
  count_characters(d);
  return d;
}

// The field count most records have; the larger count wins a tie.
std::pair<std::uint64_t, std::uint64_t> modal_column_count(
    const std::vector<std::vector<std::string>>& records) {
  // An ordered map is needed for the tie rule. Records of 4, 4, 3 and 3 fields give {3:2, 4:2};
  // the loop takes 3 first, then 4 replaces it through >=, and the result is {4, 2}. No records
  // give {0, 0}.
  std::map<std::size_t, std::uint64_t> frequency;
  for (const auto& record : records) ++frequency[record.size()];
  std::uint64_t modal = 0;
  std::uint64_t occurrences = 0;
  for (const auto& [count, seen] : frequency) {
    if (seen >= occurrences) {  // ascending keys: a later equal frequency is larger
      modal = count;
      occurrences = seen;
    }
  }
  return {modal, occurrences};
}

// Counts the suggestions marked as selected when the given row is read as a header, which rewards
// delimiters that split out known column names.
std::uint32_t recognized_roles(std::span<const std::string> header) {
  const std::vector<ColumnSuggestion> rows = suggest_column_mapping(header);
  return static_cast<std::uint32_t>(std::count_if(
      rows.begin(), rows.end(), [](const ColumnSuggestion& r) { return r.selected; }));
}

// Parses the text with one delimiter and scores how table-like the result is. Twenty rows of 4
// fields, all consistent, with 4 recognized columns and none malformed, give 24 + 12 + 25 + 38 + 5
// = 104, clamped to 100. With no recognized column the same rows still reach 80.
DelimiterCandidate evaluate_delimiter(std::string_view text, char delimiter, std::size_t limit) {
  const SampleRows rows = read_sample_rows(text, delimiter, limit);
  DelimiterCandidate c;
  c.delimiter = std::string(1, delimiter);
  c.parsedRows = rows.records.size();
  c.malformedRows = rows.malformedRows;
  std::tie(c.modalColumnCount, c.consistentRows) = modal_column_count(rows.records);
  c.recognizedColumns = rows.records.empty() ? 0 : recognized_roles(rows.records.front());

  const auto parsed = static_cast<double>(c.parsedRows);
  double raw = 6.0 * c.recognizedColumns;
  // Evidence from row count stops growing at 20 rows: 10 rows earn 6 points, and 20 or more earn
  // 12.
  raw += static_cast<double>(std::min<std::uint64_t>(c.parsedRows, 20)) / 20.0 * 12.0;
  raw += c.modalColumnCount >= 2 ? 25.0 : 0.0;
  // Up to 38 points for the share of rows with the modal field count. The test avoids dividing by
  // zero when nothing was parsed.
  raw += c.parsedRows > 0 ? static_cast<double>(c.consistentRows) / parsed * 38.0 : 0.0;
  // Each malformed row costs 3 points, up to 60, so a long sample with many bad rows does not sink
  // without bound before clamping.
  raw -= static_cast<double>(3 * std::min<std::uint64_t>(c.malformedRows, 20));
  if (c.modalColumnCount == 4) raw += 5.0;
  c.score = round2(clamp_score(raw));
  return c;
}

void sort_delimiter_candidates(std::vector<DelimiterCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DelimiterCandidate& x, const DelimiterCandidate& y) {
                     // Scores are already rounded to two decimals, so near-equal delimiters count
                     // as tied and the fixed rank decides, comma first.
                     if (x.score != y.score) return x.score > y.score;
                     return delimiter_tie_rank(x.delimiter) < delimiter_tie_rank(y.delimiter);
                   });
}

// One encoding's trial: the reported candidate and what the selection still needs.
struct EncodingTrialResult {
  EncodingCandidate candidate;
  std::string text;
  std::vector<DelimiterCandidate> delimiters;
  // Kept for ranking, since the reported score is rounded: two encodings that show the same score
  // can still differ and are ordered by this value.
  double unrounded_score = 0;
};

// Decodes the sample, tries the delimiters on the result and adds the best one's score to the
// encoding's own. Clean ASCII without a BOM, a delimiter score of 100 and 4 recognized columns
// give UTF-8 20 + 22 + 10 + 42 + 18 = 112, clamped to 100. GB18030 gets 20 + 14 + 42 + 18 = 94 for
// the same text, so UTF-8 wins. The sample must come without its BOM, which is passed as a flag.
EncodingTrialResult evaluate_encoding(const EncodingTrial& trial, std::string_view sample,
                                      bool bom_present, std::size_t row_limit) {
  DecodedSample decoded = decode_sample(trial, sample);
  EncodingTrialResult r;
  for (char delimiter : kDelimiters) {
    r.delimiters.push_back(evaluate_delimiter(decoded.text, delimiter, row_limit));
  }
  sort_delimiter_candidates(r.delimiters);
  // There is at least one candidate because kDelimiters is not empty. The reference points into
  // r.delimiters, so that list must not be changed below while best is in use.
  const DelimiterCandidate& best = r.delimiters.front();

  const bool is_utf8 = trial.name == kUtf8Name;
  double base = decoded.valid ? kValidBonus : 0.0;
  base += is_utf8 && bom_present ? kUtf8BomBonus : trial.name_bonus;
  if (is_utf8 && !decoded.has_non_ascii) base += kUtf8AsciiBonus;
  // Flaws are weighed by their share of the characters: one in 100 costs 1.6 points, one in 10
  // costs 16. The divisor is at least 1, so an empty sample does not divide by zero.
  const double flawed =
      static_cast<double>(decoded.replacement_characters + decoded.control_characters);
  const double raw =
      base + 0.42 * best.score + 4.5 * best.recognizedColumns -
      160.0 * flawed / static_cast<double>(std::max<std::uint64_t>(decoded.characters, 1));
  r.unrounded_score = clamp_score(raw);

  EncodingCandidate& c = r.candidate;
  c.encoding = std::string(trial.name);
  c.valid = decoded.valid;
  c.score = round2(r.unrounded_score);
  c.bestDelimiter = best.delimiter;
  c.bestDelimiterScore = best.score;
  c.recognizedColumns = best.recognizedColumns;
  c.replacementCharacters = decoded.replacement_characters;
  c.controlCharacters = decoded.control_characters;
  if (is_utf8 && bom_present) c.notes.emplace_back(kNoteBom);
  if (!decoded.valid) c.notes.emplace_back(kNoteUndecodable);
  if (decoded.replacement_characters > 0) {
    c.notes.push_back(fmt::format(fmt::runtime(kNoteReplacements), decoded.replacement_characters));
  }
  if (decoded.control_characters > 0) {
    c.notes.push_back(fmt::format(fmt::runtime(kNoteControls), decoded.control_characters));
  }
  // Moved out last, once the scores and notes are done. The caller parses this text again for the
  // winning encoding.
  r.text = std::move(decoded.text);
  return r;
}

std::optional<std::size_t> selected_column(const std::vector<ColumnSuggestion>& rows,
                                           ColumnRole role) {
  for (const ColumnSuggestion& row : rows) {
    if (row.role == role && row.selected) return static_cast<std::size_t>(row.columnIndex);
  }
  return std::nullopt;
}

// Rows too short to have the column and values blank after trimming are skipped and do not use up
// the limit, so sparse data still yields as many samples as it can.
std::vector<std::string> timestamp_sample_values(
    std::span<const std::vector<std::string>> data_rows, std::size_t column) {
  std::vector<std::string> values;
  for (const std::vector<std::string>& row : data_rows) {
    if (column >= row.size()) continue;
    const std::string_view value = trim_unicode_whitespace(row[column]);
    if (value.empty()) continue;
    values.emplace_back(value);
    if (values.size() == kMaxTimestampValues) break;
  }
  return values;
}

}  // namespace

// A null pointer and a JSON null both mean the defaults. Fields are optional and overwrite a
// default when read. Ranges are not checked here; inspect_csv_sample does that.
JsonResult<CsvInspectionOptions> csv_inspection_options_from_json(const JsonValue* value) {
  CsvInspectionOptions options;
  if (value == nullptr || value->is_null()) return options;
  JsonStructReader reader("CsvInspectionOptions");
  reader.optional_field("maxSampleBytes", json_assign(options.maxSampleBytes, json_read_u64))
      .optional_field("maxSampleRows", json_assign(options.maxSampleRows, json_read_u64))
      .optional_field("previewRows", json_assign(options.previewRows, json_read_u64));
  auto status = reader.read(*value);
  if (!status.ok()) return std::move(status).error();
  return options;
}

// Breaks ties between equal delimiter scores; a lower rank wins. Empty or unknown text ranks 255,
// after the known four, and the empty test must precede front().
std::uint8_t delimiter_tie_rank(std::string_view delimiter) noexcept {
  if (delimiter.empty()) return 255;
  switch (delimiter.front()) {
    case ',':
      return 0;
    case ';':
      return 1;
    case '\t':
      return 2;
    case '|':
      return 3;
    default:
      return 255;
  }
}

// Reads a bounded sample, strips the BOM and any cut-off last line, then scores the encodings,
// each with all its delimiters. The best encoding's text is parsed once more with its best
// delimiter, and the header from that pass drives the column, timestamp and decimal suggestions.
// Doubts about the content become warnings in the report; bad options and file errors end the call
// with an error.
Result<CsvInspectionReport> inspect_csv_sample(std::string_view input,
                                               const CsvInspectionOptions& options) {
  MIROK_TRY(check_options(options));
  const std::filesystem::path path{std::string(input)};

  CsvInspectionReport report;
  report.input = std::string(input);
  // Refused before anything opens it: a FIFO or a device would block or never end.
  MIROK_TRY(platform::require_regular_file(path));
  std::error_code size_error;
  // The error_code form reports a failure through size_error instead of throwing, so it can be
  // returned like other I/O errors.
  const std::uintmax_t input_bytes = std::filesystem::file_size(path, size_error);
  if (size_error) return ConverterError::io_errno(path, size_error.value());
  report.inputBytes = input_bytes;

  MIROK_TRY_ASSIGN(std::string bytes, read_sample(path, options.maxSampleBytes));
  // Taken before the BOM and the partial line are removed, so it counts the bytes read, not the
  // bytes analysed. The comparison with the file size below depends on that.
  report.sampledBytes = bytes.size();
  report.truncated = report.inputBytes > report.sampledBytes;

  std::string_view sample = bytes;
  if (sample.size() >= 3 && sample.substr(0, 3) == "\xEF\xBB\xBF") {
    report.bomPresent = true;
    sample.remove_prefix(3);
  }
  if (report.truncated) {
    // Drop the partial last line; a sample without any line end stays whole.
    const std::size_t last_break = sample.find_last_of("\r\n");
    // With "a,b\n1,2\n3," the sample keeps everything through the second line feed. This also
    // drops a multi-byte character split by the byte limit, which would otherwise count as a
    // decoding error against the right encoding.
    if (last_break != std::string_view::npos) sample = sample.substr(0, last_break + 1);
  }

  const auto row_limit = static_cast<std::size_t>(options.maxSampleRows);
  std::vector<EncodingTrialResult> trials;
  trials.reserve(kEncodingTrials.size());
  for (const EncodingTrial& trial : kEncodingTrials) {
    trials.push_back(evaluate_encoding(trial, sample, report.bomPresent, row_limit));
  }
  std::stable_sort(trials.begin(), trials.end(),
                   [](const EncodingTrialResult& x, const EncodingTrialResult& y) {
                     // Clamping can make scores equal, above all at 0. The name then decides, in
                     // the order GB18030, GBK, UTF-8, Windows-1252, so the result is the same on
                     // every run.
                     if (x.unrounded_score != y.unrounded_score) {
                       return x.unrounded_score > y.unrounded_score;
                     }
                     return x.candidate.encoding < y.candidate.encoding;
                   });
  // Refers into trials, which must stay unsorted and unchanged from here on.
  const EncodingTrialResult& best = trials.front();
  report.selectedEncoding = best.candidate.encoding;
  report.delimiterCandidates = best.delimiters;
  for (const EncodingTrialResult& trial : trials) {
    report.encodingCandidates.push_back(trial.candidate);
  }

  std::vector<std::vector<std::string>> records;
  const DelimiterCandidate& best_delimiter = best.delimiters.front();
  // A modal count of 1 means the delimiter did not split the rows. No delimiter is then selected,
  // and records, header and preview stay empty.
  if (best_delimiter.modalColumnCount > 1) {
    const std::string& d = best_delimiter.delimiter;
    if (d.size() != 1 || static_cast<unsigned char>(d[0]) >= 0x80) {
      return ConverterError::argument(fmt::format("invalid detected delimiter {}", quote_text(d)));
    }
    report.selectedDelimiter = d;
    // The candidates keep counts but not the records, so the winner is parsed again with the same
    // text and row limit.
    SampleRows rows = read_sample_rows(best.text, d[0], row_limit);
    // Malformed rows are included, so this can exceed the header plus the available data rows.
    report.sampledRows = rows.records.size() + rows.malformedRows;
    records = std::move(rows.records);
  }
  if (!records.empty()) report.header = records.front();
  // The first record is taken as the header and the rest as data. The empty case is split off
  // because subspan(1) on an empty span is out of range.
  const std::span<const std::vector<std::string>> data_rows =
      records.empty() ? std::span<const std::vector<std::string>>()
                      : std::span<const std::vector<std::string>>(records).subspan(1);

  report.columnSuggestions = suggest_column_mapping(report.header);
  const auto timestamp_column = selected_column(report.columnSuggestions, ColumnRole::Timestamp);
  const auto bid_column = selected_column(report.columnSuggestions, ColumnRole::Bid);
  const auto ask_column = selected_column(report.columnSuggestions, ColumnRole::Ask);
  if (timestamp_column) {
    const std::vector<std::string> values = timestamp_sample_values(data_rows, *timestamp_column);
    if (!values.empty()) report.timestampFormatSuggestions = suggest_timestamp_formats(values);
  }
  // Either column may be absent, since each is an optional that is empty when no suggestion for
  // that role was selected.
  const std::vector<std::string> prices = price_sample_values(data_rows, bid_column, ask_column);
  if (!prices.empty()) report.decimalSeparatorSuggestions = suggest_decimal_separators(prices);

  const std::size_t preview_count =
      std::min(static_cast<std::size_t>(options.previewRows), data_rows.size());
  for (std::size_t i = 0; i < preview_count; ++i) {
    // Numbering starts at 1 with the header, so the first data row is reported as 2.
    report.preview.push_back(PreviewRow{i + 2, data_rows[i]});
  }

  const auto selected_roles =
      std::count_if(report.columnSuggestions.begin(), report.columnSuggestions.end(),
                    [](const ColumnSuggestion& r) { return r.selected; });
  // The warnings are independent, so several can appear together. An input holding nothing but a
  // BOM also counts as empty, because the BOM is already removed.
  if (sample.empty()) report.warnings.emplace_back(kWarningEmptySample);
  if (!best.candidate.valid) report.warnings.emplace_back(kWarningUndecodable);
  if (!report.selectedDelimiter) report.warnings.emplace_back(kWarningNoDelimiter);
  if (report.header.empty()) report.warnings.emplace_back(kWarningNoHeader);
  // Four stands for the Timestamp, Bid, Ask and Volume roles named in the warning.
  if (selected_roles < 4) report.warnings.emplace_back(kWarningUnmappedRoles);
  if (report.truncated) report.warnings.emplace_back(kWarningTruncated);
  return report;
}

JsonValue encoding_candidates_to_json(std::span<const EncodingCandidate> rows) {
  JsonValue list = JsonValue::array();
  for (const EncodingCandidate& c : rows) {
    JsonValue v = JsonValue::object();
    v.add("encoding", JsonValue(c.encoding));
    v.add("valid", JsonValue(c.valid));
    v.add("score", JsonValue(c.score));
    v.add("bestDelimiter", optional_to_json(c.bestDelimiter));
    v.add("bestDelimiterScore", JsonValue(c.bestDelimiterScore));
    v.add("recognizedColumns", JsonValue(c.recognizedColumns));
    v.add("replacementCharacters", JsonValue(c.replacementCharacters));
    v.add("controlCharacters", JsonValue(c.controlCharacters));
    v.add("notes", strings_to_json(c.notes));
    list.push(std::move(v));
  }
  return list;
}

JsonValue delimiter_candidates_to_json(std::span<const DelimiterCandidate> rows) {
  JsonValue list = JsonValue::array();
  for (const DelimiterCandidate& c : rows) {
    JsonValue v = JsonValue::object();
    v.add("delimiter", JsonValue(c.delimiter));
    v.add("score", JsonValue(c.score));
    v.add("parsedRows", JsonValue(c.parsedRows));
    v.add("modalColumnCount", JsonValue(c.modalColumnCount));
    v.add("consistentRows", JsonValue(c.consistentRows));
    v.add("malformedRows", JsonValue(c.malformedRows));
    v.add("recognizedColumns", JsonValue(c.recognizedColumns));
    list.push(std::move(v));
  }
  return list;
}

JsonValue preview_rows_to_json(std::span<const PreviewRow> rows) {
  JsonValue list = JsonValue::array();
  for (const PreviewRow& row : rows) {
    JsonValue v = JsonValue::object();
    v.add("sourceRow", JsonValue(row.sourceRow));
    v.add("values", strings_to_json(row.values));
    list.push(std::move(v));
  }
  return list;
}

// Lists of records go through their own converters. selectedDelimiter needs optional_to_json
// because it is unset when no delimiter gave several columns.
JsonValue csv_inspection_report_to_json(const CsvInspectionReport& r) {
  JsonValue v = JsonValue::object();
  v.add("schemaVersion", JsonValue(r.schemaVersion));
  v.add("contract", JsonValue(r.contract));
  v.add("input", JsonValue(r.input));
  v.add("inputBytes", JsonValue(r.inputBytes));
  v.add("sampledBytes", JsonValue(r.sampledBytes));
  v.add("sampledRows", JsonValue(r.sampledRows));
  v.add("truncated", JsonValue(r.truncated));
  v.add("bomPresent", JsonValue(r.bomPresent));
  v.add("selectedEncoding", JsonValue(r.selectedEncoding));
  v.add("selectedDelimiter", optional_to_json(r.selectedDelimiter));
  v.add("header", strings_to_json(r.header));
  v.add("encodingCandidates", encoding_candidates_to_json(r.encodingCandidates));
  v.add("delimiterCandidates", delimiter_candidates_to_json(r.delimiterCandidates));
  v.add("columnSuggestions", column_suggestions_to_json(r.columnSuggestions));
  v.add("timestampFormatSuggestions",
        timestamp_format_suggestions_to_json(r.timestampFormatSuggestions));
  v.add("decimalSeparatorSuggestions",
        decimal_separator_suggestions_to_json(r.decimalSeparatorSuggestions));
  v.add("preview", preview_rows_to_json(r.preview));
  v.add("warnings", strings_to_json(r.warnings));
  return v;
}

}  // namespace mirok::core
