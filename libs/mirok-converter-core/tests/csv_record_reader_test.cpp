/*
 * Runs the bounded CSV record reader, its record machine and its arena over small inputs and
 * compares records, byte positions and error texts with what is expected. In-memory sources decide
 * where reads are cut, and read_all turns a reader into plain copies of its records, the consumed
 * count after each one and the error that ended the run. Grammar, limit and error tests check
 * those copies against literal values. Comparison tests flatten them to text and require one-byte
 * reads, large reads and cut reads to agree. The remaining tests resume files at recorded
 * positions, refuse unsuitable paths and check that arena views outlive growth and a move.
 */
#include "mirok/core/csv_record_reader.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

using RecordFields = std::vector<std::string>;
using testing_support::ScratchFile;

// Serves a string in pieces of at most `chunk` bytes, optionally failing with EIO once
// `fail_at` bytes have been handed out.
class MemorySource final : public CsvByteSource {
 public:
  // The npos default puts the failure beyond any reachable position, so such a source ends with a
  // plain zero-byte read instead of an error.
  MemorySource(std::string data, std::size_t chunk, std::size_t fail_at = std::string::npos)
      : data_(std::move(data)), chunk_(chunk), fail_at_(fail_at) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    // Checked before the subtraction below, so fail_at_ - pos_ cannot wrap around. With fail_at_
    // equal to the data size, the error takes the place of the end of input.
    if (pos_ >= fail_at_) return {0, EIO};
    // Once the data is used up this yields 0, and zero bytes with error 0 is how the source
    // reports the end of input.
    std::size_t n = std::min({capacity, chunk_, data_.size() - pos_, fail_at_ - pos_});
    data_.copy(dest, n, pos_);
    pos_ += n;
    return {n, 0};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// Copies the fields into owned strings, so the result does not depend on the arena that backs the
// record.
RecordFields fields_of(const CsvByteRecord& r) {
  RecordFields out;
  for (std::size_t i = 0; i < r.field_count(); ++i) out.emplace_back(r.field(i));
  return out;
}

// When error is set, records still holds what was read before it. Both vectors grow together, so
// index i in one belongs to index i in the other.
struct ReadAll {
  std::vector<RecordFields> records;
  std::vector<std::uint64_t> consumed_after;  // reader's consumed count after each record
  std::optional<ConverterError> error;
};

// Reads until the first error or the end of input. The arena is not cleared between records, so it
// keeps growing for the length of the run.
ReadAll read_all(BoundedCsvRecordReader& reader) {
  ReadAll out;
  CsvRecordArena arena;
  for (;;) {
    auto r = read_bounded_csv_record(reader, arena);
    if (!r.ok()) {
      out.error = r.error();
      return out;
    }
    // A successful result without a value means the end of input, which is distinct from an error.
    if (!r->has_value()) return out;
    out.records.push_back(fields_of((*r)->record));
    out.consumed_after.push_back(reader.consumed());
  }
}

// The default chunk is longer than the inputs used here, so the amount the reader asks for sets
// the size of each read. A chunk of 1 forces byte-by-byte input.
ReadAll read_string(std::string data, char delimiter = ',', std::uint64_t limit = 1024,
                    std::size_t chunk = 1 << 20) {
  auto reader = new_bounded_csv_record_reader(
      std::make_unique<MemorySource>(std::move(data), chunk), 64 * 1024, delimiter, limit);
  return read_all(reader);
}

// Positions in consumed_after count input bytes from the start, including quotes, terminators and
// skipped empty lines. In "\n\r\n\ra\n\n\nb\n" the first record ends at 6, as four bytes of empty
// lines come before "a\n"; the next two empty lines count towards the second position, 10.
struct GrammarCase {
  const char* name;
  std::string input;
  std::vector<RecordFields> records;
  std::vector<std::uint64_t> consumed_after;
};

TEST(CsvRecordReaderTest, ReadsRecordsByTheCsvRules) {
  const GrammarCase cases[] = {
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {4, 8}},
      {"crlf ends count both bytes", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {5, 10}},
      {"lone cr", "a\rb\r", {{"a"}, {"b"}}, {2, 4}},
      {"no final terminator", "a,b\nc", {{"a", "b"}, {"c"}}, {4, 5}},
      {"empty lines are skipped", "\n\r\n\ra\n\n\nb\n", {{"a"}, {"b"}}, {6, 10}},
      {"cr cr lf is a record end and an empty line", "a\r\r\nb", {{"a"}, {"b"}}, {2, 5}},
      {"empty fields", ",a,\n,\n", {{"", "a", ""}, {"", ""}}, {4, 6}},
      {"quoted delimiter and line ends", "\"a,b\",\"c\r\nd\"\n", {{"a,b", "c\r\nd"}}, {13}},
      {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}, {15}},
      {"empty quoted field", "\"\"\n\"\",\"\"\n", {{""}, {"", ""}}, {3, 9}},
      {"bytes after a closing quote stay in the field", "\"ab\"cd,e\n", {{"abcd", "e"}}, {9}},
      {"quote inside an unquoted field is a byte", "ab\"c,d\n", {{"ab\"c", "d"}}, {7}},
      {"only empty lines", "\n\r\n\n", {}, {}},
      {"empty input", "", {}, {}},
      {"spaces are data", " \n", {{" "}}, {2}},
  };
  for (const auto& c : cases) {
    // The state machine must give the same answer however the input is cut.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
      ReadAll got = read_string(c.input, ',', 1024, chunk);
      // The streamed message is evaluated only when the assertion fails, so error is dereferenced
      // only when it is set.
      ASSERT_FALSE(got.error.has_value()) << got.error->message();
      EXPECT_EQ(got.records, c.records);
      EXPECT_EQ(got.consumed_after, c.consumed_after);
    }
  }
}

TEST(CsvRecordReaderTest, SemicolonDelimiterKeepsQuotedSemicolons) {
  ReadAll got = read_string("1.5;2\n\"a;b\";c\n", ';');
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.records, (std::vector<RecordFields>{{"1.5", "2"}, {"a;b", "c"}}));
}

// Reading past the end must be harmless: further calls return success without a record, and the
// consumed count stays at the 2 bytes of input.
TEST(CsvRecordReaderTest, EndOfInputIsRepeated) {
  auto reader = new_bounded_csv_record_reader(std::make_unique<MemorySource>("a\n", 4), 16, ',', 8);
  CsvRecordArena arena;
  auto first = read_bounded_csv_record(reader, arena);
  ASSERT_TRUE(first.ok() && first->has_value());
  for (int i = 0; i < 2; ++i) {
    auto end = read_bounded_csv_record(reader, arena);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_EQ(reader.consumed(), 2u);
}

TEST(CsvRecordReaderTest, RetainedBytesCountFieldsAndEnds) {
  CsvRecordArena arena;
  auto reader =
      new_bounded_csv_record_reader(std::make_unique<MemorySource>("a,,bc\n", 64), 64, ',', 64);
  auto r = read_bounded_csv_record(reader, arena);
  ASSERT_TRUE(r.ok() && r->has_value());
  // Field bytes are stored back to back without separators, so "a", "" and "bc" give "abc"; only
  // the field ends tell three fields from one.
  EXPECT_EQ((*r)->record.bytes(), "abc");
  EXPECT_EQ((*r)->record.field_count(), 3u);
  // The retained size is more than the text: 3 field bytes plus 32 bytes of bookkeeping for three
  // fields.
  EXPECT_EQ((*r)->retained_bytes, 35u);
  // The sum must saturate. Starting 4 below the largest 64-bit value, the cost of one field would
  // wrap to a tiny number and slip under a memory budget.
  EXPECT_EQ(csv_record_retained_bytes(~std::uint64_t{0} - 4, 1), ~std::uint64_t{0});
}

// records_before counts the records delivered before the run stops, whether at an error or at the
// end of input.
struct LimitCase {
  const char* name;
  std::string input;
  std::size_t records_before;
  const char* message;  // empty: every record is read
};

// The limit is 8 input bytes per record, terminator and quotes included, and it starts afresh for
// each record. In "a\n12345678901234567890\n" the first record uses 2 bytes and the second stops
// after 8 more, hence "near input byte 10". Ten delimiters with no field bytes hit the limit just
// as digits do.
TEST(CsvRecordReaderTest, RecordByteLimit) {
  const LimitCase cases[] = {
      {"eight bytes with terminator fit", "1234567\n", 1, ""},
      {"quoted bytes count as input", "\"12345\"\n", 1, ""},
      {"nine field bytes", "123456789\n", 0,
       "row 0: record_too_large: CSV record exceeds 8 bytes near input byte 8"},
      {"long field stops at the buffer", "a\n12345678901234567890\n", 1,
       "row 0: record_too_large: CSV record exceeds 8 bytes near input byte 10"},
      {"field ends", ",,,,,,,,,,\n", 0,
       "row 0: record_too_large: CSV record exceeds 8 bytes near input byte 8"},
      {"quotes count as input bytes", "\"\"\"\"\"\"\"\"\n", 0,
       "row 0: record_too_large: CSV record exceeds 8 bytes near input byte 8"},
      // A long run of empty lines belongs to no record.
      {"empty lines before a record",
       std::string(5000, '\n') + "abc\r\n" + std::string(5000, '\r') + "d\n", 2, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
      ReadAll got = read_string(c.input, ',', 8, chunk);
      EXPECT_EQ(got.records.size(), c.records_before);
      if (std::string_view(c.message).empty()) {
        EXPECT_FALSE(got.error.has_value()) << got.error->message();
      } else {
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->message(), c.message);
        // The pointer has to be checked first, because get returns null when the error holds
        // another alternative and the next line dereferences it.
        ASSERT_NE(got.error->get<ConverterError::Data>(), nullptr);
        EXPECT_EQ(got.error->get<ConverterError::Data>()->code, "record_too_large");
      }
    }
  }
}

// Inside an open quote the comma and the final LF are data, so the record runs on to the end of
// input. The position is the full 8 bytes: 2 for the first record and 6 for the unfinished one.
// The record before it is still delivered.
TEST(CsvRecordReaderTest, UnterminatedQuoteAtTheEndIsAParseError) {
  ReadAll got = read_string("a\n\"bc,d\n");
  EXPECT_EQ(got.records, (std::vector<RecordFields>{{"a"}}));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "row 0: csv_parse: unterminated CSV record near input byte 8");
}

TEST(CsvRecordReaderTest, ReadFailureNamesTheReadersOwnByteCount) {
  // As if created at byte 1,000 of a file: the count starts at 0 all the same.
  std::string data;
  for (int i = 0; i < 10; ++i) data += "1234\n";
  // Ten records of 5 bytes make 50 bytes, and the source fails exactly there. Pieces of 7 bytes
  // cut records across reads, yet all ten must come out before the error is reported.
  auto reader =
      new_bounded_csv_record_reader(std::make_unique<MemorySource>(data, 7, 50), 16, ',', 64);
  ReadAll got = read_all(reader);
  EXPECT_EQ(got.records.size(), 10u);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(),
            "batch error: read CSV input at byte 50: Input/output error (os error 5)");
}

// A consumed count must work as a restart offset: a new reader opened there has to return exactly
// the records that followed. In the third input the first record ends at byte 4, between two CRs,
// so the resumed reader starts on a "\r\n" that it must skip as an empty line.
TEST(CsvRecordReaderTest, ResumingAtARecordedPositionReadsTheSameRest) {
  const std::string inputs[] = {
      "t,b\n1,\"x\ny\"\n\n2,3\n4,5",
      "t,b\r\n1,\"x\r\ny\"\r\n\r\n2,3\r\n4,5\r\n",
      "t;b\r\r\n\"1;\"\"\"\r2;3\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    ScratchFile file(input);
    // Each input begins with a one-letter field, so its second byte is the delimiter.
    const char delimiter = input[1];
    auto open_at = [&](std::uint64_t offset) {
      auto source = FileByteSource::open(file.path(), offset);
      // A fatal assertion returns without a value, which a lambda that returns a reader cannot do,
      // so this one is non-fatal.
      EXPECT_TRUE(source.ok());
      // A 3-byte buffer is shorter than the records, which makes them span several reads.
      return new_bounded_csv_record_reader(std::move(source).value(), 3, delimiter, 64);
    };
    auto whole_reader = open_at(0);
    ReadAll whole = read_all(whole_reader);
    ASSERT_FALSE(whole.error.has_value());
    ASSERT_GE(whole.records.size(), 3u);
    EXPECT_EQ(whole.consumed_after.back(), input.size());
    // The last k opens the file at its very end, where the expected rest is empty.
    for (std::size_t k = 0; k < whole.records.size(); ++k) {
      const std::uint64_t at = whole.consumed_after[k];
      auto reader = open_at(at);
      ReadAll rest = read_all(reader);
      ASSERT_FALSE(rest.error.has_value());
      EXPECT_EQ(rest.records,
                std::vector<RecordFields>(whole.records.begin() + static_cast<long>(k) + 1,
                                          whole.records.end()));
      for (std::size_t j = 0; j < rest.consumed_after.size(); ++j) {
        // The resumed reader counts from 0, so its start offset is added before comparing with
        // positions in the whole file.
        EXPECT_EQ(at + rest.consumed_after[j], whole.consumed_after[k + 1 + j]);
      }
    }
  }
}

// Serves a string in two reads, cut at `cut`.
class CutSource final : public CsvByteSource {
 public:
  // The cut must not exceed the data size, or pos_ would move past the data and the next
  // subtraction would wrap. Callers pick it from 0 to size() inclusive.
  CutSource(std::string data, std::size_t cut) : data_(std::move(data)), cut_(cut) {}
  CsvSourceRead read(char* dest, std::size_t capacity) override {
    // With a cut of 0 the first read goes straight to the second part. An empty first read would
    // look like the end of input.
    const std::size_t end = pos_ < cut_ ? cut_ : data_.size();
    const std::size_t n = std::min(capacity, end - pos_);
    data_.copy(dest, n, pos_);
    pos_ += n;
    return {n, 0};
  }

 private:
  std::string data_;
  std::size_t cut_;
  std::size_t pos_ = 0;
};

// Everything a read gives, records, positions and error, as one comparable text.
std::string outcome_text(const ReadAll& got) {
  // A record "a,b\n" at the start becomes "[<a><b>]@4\n", so a difference in field boundaries or
  // positions shows up as well as one in the bytes.
  std::string text;
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    text += "[";
    for (const std::string& field : got.records[i]) text += "<" + field + ">";
    text += "]@" + std::to_string(got.consumed_after[i]) + "\n";
  }
  if (got.error) text += "error: " + got.error->message();
  return text;
}

std::string read_cut(const std::string& data, std::size_t cut, char delimiter,
                     std::uint64_t limit) {
  auto reader = new_bounded_csv_record_reader(std::make_unique<CutSource>(data, cut), 64 * 1024,
                                              delimiter, limit);
  return outcome_text(read_all(reader));
}

// Whole records are read sixteen bytes at a time when the input holds them; fed one byte
// per read, the machine goes byte by byte. Both must give the same records, positions and
// errors, also with the input cut at any byte.
void expect_same_as_byte_at_a_time(const std::string& input, char delimiter, std::uint64_t limit) {
  const std::string reference = outcome_text(read_string(input, delimiter, limit, 1));
  EXPECT_EQ(outcome_text(read_string(input, delimiter, limit)), reference);
  // Both ends are included: cuts at 0 and at size() leave the input in one piece, and those
  // between split it at each inner byte.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    // Stops at the first differing cut, since later cuts would mostly repeat the same failure.
    ASSERT_EQ(read_cut(input, cut, delimiter, limit), reference) << "cut at " << cut;
  }
}

TEST(CsvRecordReaderTest, WholeRecordScanMatchesTheByteAtATimeMachine) {
  // This line is 42 bytes without a terminator. Its first field alone is 23 bytes, longer than one
  // sixteen-byte step, and the whole line is beyond the limit of 24 used below.
  const std::string tick = "2024.01.02 10:30:15.250,1.10000,1.10012,18";
  const struct Case {
    const char* name;
    std::string input;
    char delimiter = ',';
  } cases[] = {
      {"ticks, lf", "Time,Bid,Ask,Volume\n" + tick + "\n" + tick + "\n" + tick},
      {"ticks, crlf", tick + "\r\n" + tick + "\r\n" + tick + "\r\n"},
      {"ticks, lone cr", tick + "\r" + tick + "\r" + tick + "\r"},
      {"cr then an empty line", tick + "\r\r\n" + tick + "\n\r\n\r" + tick},
      {"quoted field after a long one",
       "abcdefghijklmnopqrstu,\"x,y\"\"z\r\n\",w\n" + tick + "\n\"" + tick + "\"\n"},
      {"quotes inside unquoted fields", "abcdefghijklmnop\"q,r\"s,t\"\n" + tick + "\n"},
      {"every field quoted",
       "\"2024.01.02 10:30:15.250\",\"1.10000\",\"\"\r\n\"a \"\"b\"\" c\",\"\"\"\"\r\n\"" + tick +
           "\"\n"},
      {"bytes after a closing quote", "\"abcdefghijklmnopqr\"st,u\n" + tick + "\n"},
      {"empty fields", ",,,,,,,,,,,,,,,,,,,,\n,a,,b,\n,,,,,,,,,,,,,,,,,\r\n" + tick + ",\n"},
      {"fields of 16 and 33 bytes",
       "0123456789abcdef,0123456789abcdef0123456789abcdef0\n0123456789abcdef\n" + tick + "\n"},
      {"unterminated quote", tick + "\n" + tick + ",\"abc\n" + tick + "\n"},
      {"utf-8 bytes", "时间,买价,卖价,成交量\n" + tick + ",成交\n" + tick + "\n"},
      {"semicolons", "a;\"b;c\";d;eeeeeeeeeeeeeeeeeeeee\r\n1,5;2,5;;\n" + tick + "\n", ';'},
      {"tabs", "a\tb\t\"c\td\"\teeeeeeeeeeeeeeeeeeeeeeeeeeee\n" + tick + "\t1\n", '\t'},
  };
  for (const Case& c : cases) {
    // 4096: no record meets the limit; 24: records end, or stop, at and around it.
    for (std::uint64_t limit : {4096, 24}) {
      SCOPED_TRACE(testing::Message() << c.name << ", limit " << limit);
      expect_same_as_byte_at_a_time(c.input, c.delimiter, limit);
    }
  }
  // A record whose CR is its last allowed byte, LF beyond: stopped at the limit as before.
  SCOPED_TRACE("cr at the limit");
  expect_same_as_byte_at_a_time(std::string(23, 'x') + "\r\n" + tick + "\n", ',', 24);
}

// The machine alone over `input` in pieces of `piece` bytes, into buffers of `out_size`
// field bytes and `ends_size` field ends: each record, or the outcome that stops it, with
// the input bytes used.
std::string machine_steps(std::string_view input, std::size_t piece, std::size_t out_size,
                          std::size_t ends_size) {
  CsvRecordMachine machine(',');
  std::string out(out_size, '\0');
  std::vector<std::uint64_t> ends(ends_size);
  std::size_t bytes = 0;
  std::size_t fields = 0;
  std::size_t used = 0;
  std::string text;
  for (;;) {
    // At the end of input this is an empty view, which tells the machine that nothing more will
    // come.
    const std::string_view part = input.substr(used, piece);
    // A record may take several calls, so each call gets only the unused part of both buffers, and
    // the counts carry over until the record is complete.
    const CsvRecordMachine::Step step = machine.read_record(
        part, std::span<char>(out).subspan(bytes), std::span<std::uint64_t>(ends).subspan(fields));
    used += step.consumed;
    bytes += step.bytes_written;
    fields += step.ends_written;
    switch (step.outcome) {
      case CsvRecordMachine::Outcome::InputEmpty:
        // An empty part that still asks for input means the record cannot finish. Without this
        // return the loop would never end.
        if (part.empty()) return text + "unterminated@" + std::to_string(used);
        continue;
      case CsvRecordMachine::Outcome::Record: {
        // The text is copied before the counts are reset, because the next record overwrites the
        // same buffers from the start.
        text += CsvByteRecord(out.data(), ends.data(), fields).bytes();
        text += "/" + std::to_string(fields) + "@" + std::to_string(used) + "\n";
        bytes = 0;
        fields = 0;
        continue;
      }
      case CsvRecordMachine::Outcome::End:
        return text + "end";
      // The outcomes left are those that stop a record early. The number, bytes used and amounts
      // written go into the text, so both ways of feeding must stop for the same reason at the
      // same place.
      default:
        return text + "stopped " + std::to_string(static_cast<int>(step.outcome)) + "@" +
               std::to_string(used) + " with " + std::to_string(bytes) + "/" +
               std::to_string(fields);
    }
  }
}

// Buffers too small for a record stop it where the byte-at-a-time machine stops it.
TEST(CsvRecordReaderTest, FullBuffersStopTheWholeRecordScanWhereTheyStopTheMachine) {
  const std::string inputs[] = {
      "2024.01.02 10:30:15.250,1.10000,1.10012,18\n2024.01.02 10:30:15.250,1.10000,1.10012,18\n",
      "\"2024.01.02 10:30:15.250\",\"1.10000\",\"1.10012\"\r\n\"18\"\"\",,,,,,,,,,,,,,,,,,,\n",
  };
  for (const std::string& input : inputs) {
    // The sizes sit around the 23-byte time field: too small, exact, one byte over, and 80, more
    // than the 39 field bytes of a tick. Likewise 2 field ends are fewer than a tick's four
    // fields, 4 match them and 40 leave room.
    for (std::size_t out_size : {4, 23, 24, 80}) {
      for (std::size_t ends_size : {2, 4, 40}) {
        SCOPED_TRACE(testing::Message() << input << " out " << out_size << " ends " << ends_size);
        EXPECT_EQ(machine_steps(input, input.size(), out_size, ends_size),
                  machine_steps(input, 1, out_size, ends_size));
      }
    }
  }
  // A quoted field stops at its fifth byte, the opening quote being the first.
  EXPECT_EQ(machine_steps(inputs[1], inputs[1].size(), 4, 4), "stopped 1@5 with 4/0");
}

TEST(CsvRecordReaderTest, WholeRecordScanMatchesTheByteAtATimeMachineOnRandomInputs) {
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated.
  std::mt19937 rng(16);
  // Repeated characters act as weights: letters dominate, to build runs long enough for the
  // sixteen-byte scan, while quotes and CR stay rare.
  constexpr char kBytes[] = "aaaaaaaaaaaaaaaa,,,,,\"\"\r\n\n\n";
  for (int round = 0; round < 300; ++round) {
    std::string input(rng() % 160, 'a');
    // Subtracting 1 leaves out the terminating zero byte of the literal.
    for (char& c : input) c = kBytes[rng() % (sizeof kBytes - 1)];
    const std::uint64_t limit = round % 3 == 0 ? 20 : 1024;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << testing::PrintToString(input));
    const std::string reference = outcome_text(read_string(input, ',', limit, 1));
    EXPECT_EQ(outcome_text(read_string(input, ',', limit)), reference);
    // Adding 1 allows a cut at the very end and avoids a division by zero when the input is empty.
    EXPECT_EQ(read_cut(input, rng() % (input.size() + 1), ',', limit), reference);
  }
}

TEST(CsvRecordReaderTest, OpeningRefusesMissingAndNonRegularFiles) {
  auto missing = FileByteSource::open("/nonexistent/mirok/input.csv", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ConverterError::Kind::Io);
  // A directory exists and can be opened for reading on Linux, so it needs its own refusal,
  // separate from the missing file above.
  auto dir = FileByteSource::open("/tmp", 0);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "I/O error at /tmp: input is not a regular file");
}

// Records are views into the arena's memory, so growth must add chunks without relocating old
// ones. Six of the forty records carry a 100 KiB field, which makes the arena grow while earlier
// views are still held.
TEST(CsvRecordArenaTest, ViewsSurviveGrowthAndMoves) {
  CsvRecordArena arena;
  std::vector<CsvByteRecord> records;
  const std::string big(100 * 1024, 'x');  // forces several chunks
  for (int i = 0; i < 40; ++i) {
    records.push_back(arena.append_fields({std::to_string(i), i % 7 == 0 ? big : "", "z"}));
  }
  // Moving must hand over the chunks themselves; the records taken before the move are read
  // through their old pointers below.
  CsvRecordArena moved = std::move(arena);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(records[i].field_count(), 3u);
    EXPECT_EQ(records[i].field(0), std::to_string(i));
    EXPECT_EQ(records[i].field(1).size(), i % 7 == 0 ? big.size() : 0u);
    EXPECT_EQ(records[i].field(2), "z");
  }
  // A cleared arena serves the same records again from the chunks it kept.
  const std::size_t capacity = moved.capacity_bytes();
  moved.clear();
  // The sizes are nearly those of the first pass, but the numbers and the last field differ, so
  // leftover bytes from before the clear would be noticed.
  for (int i = 0; i < 40; ++i) {
    records[i] = moved.append_fields({std::to_string(i + 100), i % 7 == 0 ? big : "", "w"});
  }
  // Equal capacity shows that the second pass was served from kept chunks without new allocation.
  EXPECT_EQ(moved.capacity_bytes(), capacity);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(records[i].field(0), std::to_string(i + 100));
    EXPECT_EQ(records[i].field(1).size(), i % 7 == 0 ? big.size() : 0u);
    EXPECT_EQ(records[i].field(2), "w");
  }
}

}  // namespace
}  // namespace mirok::core
