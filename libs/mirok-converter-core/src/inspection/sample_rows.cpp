// The CSV records of an inspection sample, read from its decoded text.
#include <algorithm>
#include <vector>

#include "mirok/core/csv_inspection.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

constexpr std::size_t kFirstFieldBytes = 4096;
constexpr std::size_t kFirstFieldEnds = 64;
constexpr std::size_t kMaxPriceValues = 200;

// One record per call from an in-memory text through the same state machine that reads
// input files, so that inspection and conversion agree on quoting. Field buffers grow
// as a record needs; the text bounds them.
class TextRecordReader {
 public:
  TextRecordReader(std::string_view text, char delimiter)
      : text_(text), machine_(delimiter), bytes_(kFirstFieldBytes), ends_(kFirstFieldEnds) {}

  // The next record, or false at the end of the text.
  bool next(std::vector<std::string>& fields) {
    std::size_t bytes = 0;
    std::size_t ends = 0;
    for (;;) {
      const std::string_view input = text_.substr(position_);
      const CsvRecordMachine::Step step =
          machine_.read_record(input, std::span<char>(bytes_).subspan(bytes),
                               std::span<std::uint64_t>(ends_).subspan(ends));
      position_ += step.consumed;
      bytes += step.bytes_written;
      ends += step.ends_written;
      switch (step.outcome) {
        case CsvRecordMachine::Outcome::OutputFull:
          bytes_.resize(bytes_.size() * 2);
          continue;
        case CsvRecordMachine::Outcome::OutputEndsFull:
          ends_.resize(ends_.size() * 2);
          continue;
        case CsvRecordMachine::Outcome::RecordLimit:  // no limit is set
        case CsvRecordMachine::Outcome::InputEmpty:
          // A non-empty input was used up: the next call, with nothing left, tells the
          // machine that the text has ended.
          if (!input.empty()) continue;
          // The text ends inside a quoted field: the field ends with the text, as a
          // lenient reader takes it. A sample is cut at a line end, which can fall on a
          // line break inside quotes.
          if (ends == ends_.size()) ends_.resize(ends_.size() + 1);
          ends_[ends++] = bytes;
          machine_.reset();
          break;
        case CsvRecordMachine::Outcome::Record:
          break;
        case CsvRecordMachine::Outcome::End:
          return false;
      }
      fields.clear();
      fields.reserve(ends);
      std::uint64_t begin = 0;
      for (std::size_t k = 0; k < ends; ++k) {
        fields.emplace_back(bytes_.data() + begin, static_cast<std::size_t>(ends_[k] - begin));
        begin = ends_[k];
      }
      return true;
    }
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  CsvRecordMachine machine_;
  std::vector<char> bytes_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace

SampleRows read_sample_rows(std::string_view text, char delimiter, std::size_t limit) {
  SampleRows rows;
  TextRecordReader reader(text, delimiter);
  std::vector<std::string> fields;
  while (rows.records.size() + rows.malformedRows < limit) {
    // Every record of decoded text is accepted: there is no malformed case to count
    // here, only the end of the text.
    if (!reader.next(fields)) break;
    rows.records.push_back(std::move(fields));
  }
  return rows;
}

std::vector<std::string> price_sample_values(std::span<const std::vector<std::string>> data_rows,
                                             std::optional<std::size_t> bid_column,
                                             std::optional<std::size_t> ask_column) {
  std::vector<std::string> values;
  for (const std::vector<std::string>& row : data_rows) {
    for (const std::optional<std::size_t>& column : {bid_column, ask_column}) {
      if (!column || *column >= row.size()) continue;
      const std::string_view value = trim_unicode_whitespace(row[*column]);
      if (value.empty()) continue;
      values.emplace_back(value);
      if (values.size() == kMaxPriceValues) return values;
    }
  }
  return values;
}

}  // namespace mirok::core
