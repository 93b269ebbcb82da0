#include "tick_pipeline/tick_pipeline.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

using namespace std::chrono_literals;
using testing_support::ScratchFile;

// Shared by the test converters of one pipeline.
struct ConverterControl {
  bool jitter = false;            // sleep a little per record so parsers overtake
  std::atomic<bool> hold{false};  // block every conversion until cleared
  std::atomic<int> held{0};       // conversions waiting on `hold`
};

// Field 0 decides: "boom" throws, "reject" is rejected, anything else becomes a tick.
class TestConverter final : public RecordConverter {
 public:
  TestConverter(std::shared_ptr<ConverterControl> control, unsigned seed)
      : control_(std::move(control)), random_(seed) {}

  ParsedRecord convert(const RawRecord& raw) override {
    if (control_->hold.load()) {
      ++control_->held;
      while (control_->hold.load()) std::this_thread::sleep_for(1ms);
      --control_->held;
    }
    if (control_->jitter) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
    const std::string_view first = raw.record.field(0);
    if (first == "boom") throw std::runtime_error("parser failed");
    if (first == "reject") {
      return RejectRow{ConverterError::data(raw.source_row, "bad_number", "rejected"),
                       raw.source_row, raw.next_byte, raw.next_row, raw.record};
    }
    ParsedTick tick;
    tick.source_row = raw.source_row;
    tick.next_input_byte = raw.next_byte;
    tick.next_row = raw.next_row;
    tick.record = raw.record;
    return tick;
  }

 private:
  std::shared_ptr<ConverterControl> control_;
  std::minstd_rand random_;
};

// One received record, flattened for comparisons.
struct Item {
  std::string what;  // "tick a|b", "reject a|b" or "failed <message>"
  std::uint64_t row = 0;
  std::uint64_t next_byte = 0;
  std::uint64_t next_row = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "{" << i.what << " row " << i.row << " next " << i.next_byte << "/" << i.next_row
            << "}";
}

std::string joined(const CsvByteRecord& r) {
  std::string out;
  for (std::size_t i = 0; i < r.field_count(); ++i) {
    if (i > 0) out += '|';
    out += r.field(i);
  }
  return out;
}

Item item_of(const ParsedRecord& record) {
  if (const auto* t = std::get_if<ParsedTick>(&record)) {
    return {"tick " + joined(t->record), t->source_row, t->next_input_byte, t->next_row};
  }
  if (const auto* r = std::get_if<RejectRow>(&record)) {
    return {"reject " + joined(r->record), r->source_row, r->next_input_byte, r->next_row};
  }
  return {"failed " + std::get<FailedRecord>(record).error.message()};
}

struct PipelineRun {
  std::vector<Item> items;
  std::vector<std::uint64_t> sequences;
  std::vector<std::size_t> batch_sizes;
  bool ended = false;  // the receive answered the end of the input
  std::optional<ConverterError> error;
};

PipelineRun drain(TickPipeline& pipeline) {
  PipelineRun run;
  for (;;) {
    auto got = receive_ordered_batch(pipeline);
    if (!got.ok()) {
      run.error = got.error();
      return run;
    }
    if (!got->has_value()) {
      run.ended = true;
      return run;
    }
    const ParsedBatch& batch = **got;
    run.sequences.push_back(batch.sequence);
    run.batch_sizes.push_back(batch.records.size());
    for (const ParsedRecord& r : batch.records) run.items.push_back(item_of(r));
  }
}

TickPipelineLimits small_limits(std::uint64_t records_per_batch, std::uint64_t parsers) {
  return {records_per_batch, parsers, 4, 1024, 4096, 4};
}

Result<TickPipeline> start_test_pipeline(const std::filesystem::path& path, std::uint64_t offset,
                                         std::uint64_t row, const TickPipelineLimits& limits,
                                         std::shared_ptr<ConverterControl> control = nullptr,
                                         PipelineCancelFlag cancel = nullptr) {
  if (!control) control = std::make_shared<ConverterControl>();
  std::vector<std::unique_ptr<RecordConverter>> converters;
  for (std::uint64_t i = 0; i < limits.parser_threads; ++i) {
    converters.push_back(std::make_unique<TestConverter>(control, static_cast<unsigned>(i + 1)));
  }
  return start_tick_pipeline_with_converters(path, offset, row, ',', std::move(cancel), limits,
                                             std::move(converters));
}

std::string numbered_lines(int count, const char* terminator = "\n") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += std::to_string(i) + terminator;
  return out;
}

TEST(TickPipelineTest, LimitsAreChecked) {
  const char* zero =
      "invalid argument: tick pipeline dimensions and byte limits must be greater than zero";
  const struct {
    TickPipelineLimits limits;
    const char* message;
  } cases[] = {
      {{0, 1, 4, 8, 8, 4}, zero},
      {{1, 0, 4, 8, 8, 4}, zero},
      {{1, 1, 0, 8, 8, 4}, zero},
      {{1, 1, 4, 0, 8, 4}, zero},
      {{1, 1, 4, 8, 0, 4}, zero},
      {{1, 1, 4, 8, 8, 0}, zero},
      {{1, 1, 4, 9, 8, 4},
       "invalid argument: tick pipeline record byte limit cannot exceed batch byte limit"},
      {{1, 1, 4, 8, 8, 5},
       "invalid argument: tick pipeline reorder window cannot exceed parsed queue capacity"},
  };
  ScratchFile file("1\n");
  for (const auto& c : cases) {
    auto started = start_test_pipeline(file.path(), 0, 1, c.limits);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.message);
  }
  EXPECT_TRUE(validate_tick_pipeline_limits({1, 1, 4, 8, 8, 4}).ok());
}

TEST(TickPipelineTest, StartFailuresComeBeforeAnyThread) {
  auto missing = start_test_pipeline("/nonexistent/mirok/ticks.csv", 0, 2, small_limits(3, 2));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "I/O error at /nonexistent/mirok/ticks.csv: No such file or directory (os error 2)");

  ScratchFile file("Time,Bid,Ask,Volume\n");
  CsvProfile profile;
  profile.encoding = "UTF-8";
  profile.delimiter = ",";
  profile.header = {"Time", "Bid", "Ask", "Volume"};
  profile.mapping = {"Time", "Bid", "Ask", "Volume"};
  profile.timestampFormat = "yyyy.MM.dd HH:mm:ss.SSS";
  profile.sourceTimezone = "UTC";
  profile.decimalSeparator = ".";
  auto digits = start_tick_pipeline(file.path(), 20, 2, profile, ColumnIndexes{0, 1, 2, 3}, 19,
                                    nullptr, small_limits(3, 2));
  ASSERT_FALSE(digits.ok());
  EXPECT_EQ(digits.error().message(), "invalid argument: digits too large: 19");
}

TEST(TickPipelineTest, BatchesComeBackInInputOrderWhateverTheParserCount) {
  // A header of 2 bytes, then seven records: the run starts after the header at row 2.
  ScratchFile file("h\n" + numbered_lines(7));
  for (std::uint64_t parsers : {1, 4}) {
    SCOPED_TRACE(parsers);
    auto control = std::make_shared<ConverterControl>();
    control->jitter = true;
    auto pipeline = start_test_pipeline(file.path(), 2, 2, small_limits(3, parsers), control);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().message();
    PipelineRun run = drain(*pipeline);
    ASSERT_TRUE(run.ended) << run.error->message();
    EXPECT_EQ(run.sequences, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(run.batch_sizes, (std::vector<std::size_t>{3, 3, 1}));
    const std::vector<Item> expected = {
        {"tick 1", 2, 4, 3},  {"tick 2", 3, 6, 4},  {"tick 3", 4, 8, 5},  {"tick 4", 5, 10, 6},
        {"tick 5", 6, 12, 7}, {"tick 6", 7, 14, 8}, {"tick 7", 8, 16, 9},
    };
    EXPECT_EQ(run.items, expected);
    EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
  }
}

TEST(TickPipelineTest, RetainedBytesCutABatchBeforeItsRecordCount) {
  // Each one-byte record retains 1 + 8 + 8 = 17 bytes: two fit into 40, a third does not.
  ScratchFile file("1\n2\nreject\n4\n5\n");
  auto pipeline = start_test_pipeline(file.path(), 0, 2, {10, 2, 4, 40, 40, 4});
  ASSERT_TRUE(pipeline.ok());
  PipelineRun run = drain(*pipeline);
  ASSERT_TRUE(run.ended);
  // "reject" retains 6 + 16 = 22 bytes and opens the second batch; "4" still fits beside it.
  EXPECT_EQ(run.batch_sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(run.items[2], (Item{"reject reject", 4, 11, 5}));
}

TEST(TickPipelineTest, ReaderErrorsArriveAfterTheRecordsBeforeThem) {
  const struct {
    const char* name;
    std::string input;
    TickPipelineLimits limits;
    std::vector<Item> items;
  } cases[] = {
      {"record too large",
       "1\n2\n123456789012\n4\n",
       {2, 2, 4, 8, 64, 4},
       {{"tick 1", 2, 2, 3},
        {"tick 2", 3, 4, 4},
        {"failed row 4: record_too_large: CSV record exceeds 8 bytes near input byte 12"}}},
      {"record memory budget",
       "1\n,,,,,,,,,,\n",
       {5, 1, 4, 64, 64, 4},
       {{"tick 1", 2, 2, 3},
        {"failed row 3: record_memory_budget: CSV record retains about 96 bytes in memory, "
         "batch limit is 64"}}},
      {"unterminated quote",
       "1\n\"2\n",
       {5, 3, 4, 64, 64, 4},
       {{"tick 1", 2, 2, 3},
        {"failed row 3: csv_parse: unterminated CSV record near input byte 5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(c.input);
    auto pipeline = start_test_pipeline(file.path(), 0, 2, c.limits);
    ASSERT_TRUE(pipeline.ok());
    PipelineRun run = drain(*pipeline);
    EXPECT_EQ(run.items, c.items);
    // Nothing after the error: the input did not end, so no end of input is answered.
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->message(),
              "batch error: tick pipeline reader stopped before the end of the input");
    EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
  }
}

TEST(TickPipelineTest, InputWithoutDataRecordsEndsAtOnceAndStaysEnded) {
  ScratchFile file("Time,Bid\r\n");
  auto pipeline = start_test_pipeline(file.path(), 10, 2, small_limits(3, 3));
  ASSERT_TRUE(pipeline.ok());
  for (int i = 0; i < 2; ++i) {
    auto got = receive_ordered_batch(*pipeline);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
}

TEST(TickPipelineTest, ResumedPipelineMatchesAnUninterruptedRun) {
  const std::string inputs[] = {
      "t,v\n1,\"a\nb\"\n\n2,x\nreject,y\n3,\"q\"\"\"\n4,z",
      "t,v\r\n1,\"a\r\nb\"\r\n\r\n2,x\r\nreject,y\r\n3,\"q\"\"\"\r\n4,z\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    ScratchFile file(input);
    const std::uint64_t header = input.find('\n') + 1;
    auto whole_pipeline = start_test_pipeline(file.path(), header, 2, small_limits(2, 3));
    ASSERT_TRUE(whole_pipeline.ok());
    PipelineRun whole = drain(*whole_pipeline);
    ASSERT_TRUE(whole.ended);
    ASSERT_EQ(whole.items.size(), 5u);
    EXPECT_EQ(whole.items.back().next_byte, input.size());
    for (std::size_t k = 0; k < whole.items.size(); ++k) {
      const Item& at = whole.items[k];
      auto resumed_pipeline =
          start_test_pipeline(file.path(), at.next_byte, at.next_row, small_limits(2, 3));
      ASSERT_TRUE(resumed_pipeline.ok());
      PipelineRun resumed = drain(*resumed_pipeline);
      ASSERT_TRUE(resumed.ended);
      EXPECT_EQ(resumed.items, std::vector<Item>(whole.items.begin() + static_cast<long>(k) + 1,
                                                 whole.items.end()));
    }
  }
}

TEST(TickPipelineTest, CancelWhileWaitingEndsTheReceiveWithCancelled) {
  ScratchFile file(numbered_lines(20));
  auto control = std::make_shared<ConverterControl>();
  control->hold = true;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto pipeline = start_test_pipeline(file.path(), 0, 2, small_limits(2, 2), control, cancel);
  ASSERT_TRUE(pipeline.ok());
  std::thread canceller([&] {
    while (control->held.load() == 0) std::this_thread::sleep_for(1ms);
    cancel->store(true);
  });
  auto got = receive_ordered_batch(*pipeline);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ConverterError::Kind::Cancelled);
  control->hold = false;
  EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
}

// A cancel that makes the reader stop early must never look like the end of the input:
// either every record arrived and the end was answered, or the receive says Cancelled.
TEST(TickPipelineTest, CancellationAtRandomPointsNeverLooksLikeTheEnd) {
  constexpr int kRecords = 200;
  ScratchFile file(numbered_lines(kRecords));
  std::mt19937 random(20240102);
  int cancelled = 0;
  for (int round = 0; round < 40; ++round) {
    auto control = std::make_shared<ConverterControl>();
    control->jitter = true;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t parsers = 1 + random() % 4;
    const std::uint64_t per_batch = 1 + random() % 6;
    auto pipeline = start_test_pipeline(file.path(), 0, 1, {per_batch, parsers, 2, 64, 256, 2},
                                        control, cancel);
    ASSERT_TRUE(pipeline.ok());
    const auto delay = std::chrono::microseconds(random() % 20'000);
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel->store(true);
    });
    PipelineRun run = drain(*pipeline);
    canceller.join();
    if (run.ended) {
      ASSERT_EQ(run.items.size(), static_cast<std::size_t>(kRecords)) << "round " << round;
    } else {
      ASSERT_TRUE(run.error.has_value());
      ASSERT_EQ(run.error->kind(), ConverterError::Kind::Cancelled) << run.error->message();
      ++cancelled;
    }
    for (std::size_t i = 0; i < run.items.size(); ++i) {
      ASSERT_EQ(run.items[i].row, i + 1);
    }
    EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
  }
  EXPECT_GT(cancelled, 0);
}

TEST(TickPipelineTest, FailingParserEndsThePipelineAsPanicked) {
  // The first batch fails while the other parsers fill the whole reorder window behind
  // it: the caller must still get an answer.
  ScratchFile first("boom\n" + numbered_lines(30));
  // A failure part-way: the batches before it may arrive, nothing after it does.
  ScratchFile later(numbered_lines(40) + "boom\n" + numbered_lines(40));
  for (const ScratchFile* file : {&first, &later}) {
    auto pipeline = start_test_pipeline(file->path(), 0, 1, {1, 4, 2, 64, 64, 2});
    ASSERT_TRUE(pipeline.ok());
    PipelineRun run = drain(*pipeline);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->message(), "batch error: tick pipeline worker panicked");
    for (std::size_t i = 0; i < run.items.size(); ++i) ASSERT_EQ(run.items[i].row, i + 1);
    EXPECT_LE(run.items.size(), 40u);
    auto finished = finish_tick_pipeline(*pipeline);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message(), "batch error: tick pipeline worker panicked");
  }
}

TEST(TickPipelineTest, DroppingAPipelineWithAPanickedWorkerJoinsQuietly) {
  ScratchFile file(numbered_lines(5) + "boom\n" + numbered_lines(100));
  auto pipeline = start_test_pipeline(file.path(), 0, 1, {1, 3, 2, 64, 64, 2});
  ASSERT_TRUE(pipeline.ok());
  (void)receive_ordered_batch(*pipeline);
  // Destroying the pipeline mid-run must stop, drain and join without hanging.
}

TEST(TickPipelineTest, ManyParsersWithTinyBatchesKeepTheOrder) {
  constexpr int kRecords = 3000;
  ScratchFile file(numbered_lines(kRecords, "\r\n"));
  auto control = std::make_shared<ConverterControl>();
  control->jitter = true;
  auto pipeline = start_test_pipeline(file.path(), 0, 1, {1, 8, 3, 64, 64, 3}, control);
  ASSERT_TRUE(pipeline.ok());
  PipelineRun run = drain(*pipeline);
  ASSERT_TRUE(run.ended) << run.error->message();
  ASSERT_EQ(run.items.size(), static_cast<std::size_t>(kRecords));
  std::uint64_t next_byte = 0;
  for (int i = 0; i < kRecords; ++i) {
    next_byte += std::to_string(i + 1).size() + 2;
    ASSERT_EQ(run.items[i],
              (Item{"tick " + std::to_string(i + 1), static_cast<std::uint64_t>(i + 1), next_byte,
                    static_cast<std::uint64_t>(i + 2)}));
    ASSERT_EQ(run.sequences[i], static_cast<std::uint64_t>(i));
  }
}

// A source whose block starts hit every trap: quoted fields over several lines that look
// like records, doubled quotes, empty lines, CRLF beside LF, rejected rows.
std::string tricky_source(int rows) {
  std::string out = "t,v\r\n";
  for (int i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    if (i % 5 == 2) {
      out += n + ",\"x\n" + n + ",y\r\n\"\"z\"\"\"";
    } else if (i % 11 == 4) {
      out += "reject," + n;
    } else {
      out += n + ",v" + n;
    }
    out += i % 3 == 0 ? "\n" : "\r\n";
    if (i % 7 == 0) out += "\n\r\n";
  }
  return out;
}

TEST(TickPipelineTest, BlocksReadSideBySideGiveWhatOneReaderGives) {
  const std::string clean = tricky_source(300);
  // A record past the byte limit, and a quote left open at the end: the error and
  // everything before it as one reader gives them.
  const std::string too_large = clean + "1," + std::string(80, 'w') + "\n" + tricky_source(20);
  const std::string unterminated = clean + "9,\"open\n";
  const struct {
    const char* name;
    const std::string& input;
    std::uint64_t offset;  // 0: after the header
  } cases[] = {
      {"clean", clean, 0},
      {"resumed in the middle", clean, clean.find("\n150,v150") + 1},
      {"record too large", too_large, 0},
      {"unterminated quote", unterminated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(c.input);
    const std::uint64_t offset = c.offset == 0 ? c.input.find('\n') + 1 : c.offset;
    TickPipelineLimits limits{7, 3, 4, 64, 400, 4};
    auto in_order_pipeline = start_test_pipeline(file.path(), offset, 2, limits);
    ASSERT_TRUE(in_order_pipeline.ok());
    const PipelineRun in_order = drain(*in_order_pipeline);
    ASSERT_GT(in_order.items.size(), 20u);
    for (const std::uint64_t block_bytes : {1, 40, 97, 256, 1000}) {
      limits.source_block_bytes = block_bytes;
      limits.source_block_readers = 3;
      auto pipeline = start_test_pipeline(file.path(), offset, 2, limits);
      ASSERT_TRUE(pipeline.ok());
      const PipelineRun blocks = drain(*pipeline);
      EXPECT_EQ(blocks.items, in_order.items) << block_bytes;
      EXPECT_EQ(blocks.ended, in_order.ended) << block_bytes;
      EXPECT_EQ(blocks.error.has_value(), in_order.error.has_value()) << block_bytes;
      EXPECT_TRUE(finish_tick_pipeline(*pipeline).ok());
    }
  }
}

TEST(TickPipelineTest, CompiledProfileTurnsRecordsIntoTicksAndRejects) {
  const std::string header = "Time;Bid;Ask;Volume\n";
  ScratchFile file(header +
                   "2024.01.02 03:04:05.678;1.10000;1.10002;7\n"
                   "2024.01.02 03:04:06.000;1.10000;1.09999;1\n"
                   "2024.01.02 03:04:06.000; 1.2 ;1.3;0\n");
  CsvProfile profile = testing_support::tick_profile("UTC+02:00");
  profile.delimiter = ";";
  auto pipeline = start_tick_pipeline(file.path(), header.size(), 2, profile,
                                      ColumnIndexes{0, 1, 2, 3}, 5, nullptr, small_limits(2, 2));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message();
  std::vector<ParsedBatch> batches;  // the records are views into their batches
  for (;;) {
    auto got = receive_ordered_batch(*pipeline);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (!got->has_value()) break;
    batches.push_back(std::move(**got));
  }
  ASSERT_EQ(batches.size(), 2u);
  const auto& tick = std::get<ParsedTick>(batches[0].records[0]);
  EXPECT_EQ(tick.timestamp, 1704157445678);
  EXPECT_EQ(tick.bid, 110000);
  EXPECT_EQ(tick.ask, 110002);
  EXPECT_EQ(tick.volume, 7u);
  EXPECT_EQ(tick.source_row, 2u);
  EXPECT_EQ(tick.next_input_byte, header.size() + 42);
  EXPECT_EQ(tick.record.field(0), "2024.01.02 03:04:05.678");
  const auto& reject = std::get<RejectRow>(batches[0].records[1]);
  EXPECT_EQ(reject.error.message(), "row 3: ask_less_than_bid: ask 109999 < bid 110000");
  const auto& spaced = std::get<ParsedTick>(batches[1].records[0]);
  EXPECT_EQ(spaced.timestamp, 1704157446000);
  EXPECT_EQ(spaced.bid, 120000);
  EXPECT_EQ(spaced.next_row, 5u);
}

}  // namespace
}  // namespace mirok::core
