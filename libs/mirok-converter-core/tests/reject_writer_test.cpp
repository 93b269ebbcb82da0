/*
 * Checks the CSV log of rejected rows at three levels: the quoting of a single field, the bytes of
 * a whole file, and a writer that is stopped and resumed. A writer is created over a final path
 * and a work path, takes rows, and is either finished into an output description or checkpointed
 * into a state that survives as JSON. The tests read the work file back and compare it byte for
 * byte, so a change to the header, the quoting or the line ends shows up here.
 */
#include "production_writers/reject_writer.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

class RejectWriterTest : public ::testing::Test {
 protected:
  // The run name becomes a folder below the scratch directory, so that one test can hold several
  // writers without their files colliding.
  RejectWriter create(const std::string& run = "run") {
    auto w = create_reject_writer(root_ / run / "reports" / "EURUSD-rejects.csv",
                                  root_ / run / "job" / "rejects.work");
    EXPECT_TRUE(w) << w.error().message();
    return std::move(w).value();
  }

  testing_support::ScratchDir root_{"mirok-rejects"};
};

TEST(RejectFieldTest, QuotesOnlyTextsThatNeedIt) {
  struct Case {
    const char* text;
    const char* written;
  };
  // A comma, a double quote, a line feed or a carriage return brings on the quotes; spaces, tabs
  // and apostrophes do not. An inner quote is doubled, so a lone quote becomes four: two around it
  // and two for itself.
  const Case cases[] = {
      {"bad_number", "bad_number"},
      {"", ""},
      {"ask 109999 < bid 110000", "ask 109999 < bid 110000"},
      {"a\"b", "\"a\"\"b\""},
      {"a,b", "\"a,b\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"\"", "\"\"\"\""},
      {"tab\tand 'quote'", "tab\tand 'quote'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_reject_field(c.text), c.written) << c.text;
}

TEST_F(RejectWriterTest, HeaderThenOneLinePerRejectedRow) {
  RejectWriter w = create();
  ASSERT_TRUE(append_reject_row(w, 7, "bad_number", "bid is not a positive decimal: \"1.1x\"",
                                "2024.01.02 10:30:15.250,1.1x,1.10012,5"));
  ASSERT_TRUE(append_reject_row(w, 8, "ask_less_than_bid", "ask 109999 < bid 110000", "row8"));
  ASSERT_TRUE(append_reject_row(w, 9, "column_count", "expected 4 columns, got 1", ""));
  // The largest 64-bit row number must come out unsigned and in full. The line feed in the raw
  // text stays inside its quotes, so this record spans two physical lines.
  ASSERT_TRUE(append_reject_row(w, 18446744073709551615ULL, "encoding", "bad", "a\nb"));
  // Counts rows, not lines: the file has six line feeds, one of them after the header and one
  // inside the last raw text.
  EXPECT_EQ(w.state.record_count, 4u);

  auto out = finish_reject_writer(std::move(w));
  ASSERT_TRUE(out) << out.error().message();
  const std::string expected =
      "source_row,error_code,error_message,raw\n"
      "7,bad_number,\"bid is not a positive decimal: \"\"1.1x\"\"\","
      "\"2024.01.02 10:30:15.250,1.1x,1.10012,5\"\n"
      "8,ask_less_than_bid,ask 109999 < bid 110000,row8\n"
      "9,column_count,\"expected 4 columns, got 1\",\n"
      "18446744073709551615,encoding,bad,\"a\nb\"\n";
  EXPECT_EQ(read_file(out->work_path), expected);
  EXPECT_EQ(out->bytes, expected.size());
  EXPECT_EQ(out->final_path, root_ / "run" / "reports" / "EURUSD-rejects.csv");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out->state));
  EXPECT_FALSE(out->mt5_csv);
}

TEST_F(RejectWriterTest, HeaderAloneIsFortyBytes) {
  RejectWriter w = create();
  // The writer is still open when the file is read below, so the checkpoint has to have put the
  // header on disk by then.
  auto state = checkpoint_reject_writer(w);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->work_len, 40u);
  EXPECT_EQ(state->record_count, 0u);
  EXPECT_EQ(read_file(state->work_path), "source_row,error_code,error_message,raw\n");
}

TEST_F(RejectWriterTest, ResumeFromEveryLineMatchesAnUninterruptedRun) {
  // One raw text for each quoting situation, so that the cuts below fall after quoted, empty and
  // two-line records alike.
  const std::string raws[] = {"a,b", "x\"y", "", "multi\nline", "plain"};
  const std::size_t n = std::size(raws);
  RejectWriter whole = create("whole");
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(append_reject_row(whole, i + 2, "c", "m", raws[i]));
  auto whole_out = finish_reject_writer(std::move(whole));
  ASSERT_TRUE(whole_out);
  const std::string expected = read_file(whole_out->work_path);

  // With k = 1 the checkpoint covers source rows 2 and 3, and rows 4 to 6 are appended again after
  // the restore. At k = 4 nothing is left to append.
  for (std::size_t k = 0; k < n; ++k) {
    const std::string run = "cut" + std::to_string(k);
    std::string saved;
    {
      RejectWriter w = create(run);
      for (std::size_t i = 0; i <= k; ++i)
        ASSERT_TRUE(append_reject_row(w, i + 2, "c", "m", raws[i]));
      auto state = checkpoint_reject_writer(w);
      ASSERT_TRUE(state);
      saved = write_json(reject_writer_state_to_json(*state));
      // These rows lie past the recorded length. The restore has to cut them off, or "lost" would
      // appear in the comparison with the uninterrupted file.
      for (std::size_t i = k + 1; i < n; ++i) ASSERT_TRUE(append_reject_row(w, 0, "lost", "", ""));
    }
    auto state = reject_writer_state_from_json(parse_json(saved).value());
    ASSERT_TRUE(state) << state.error().message();
    auto w = restore_reject_writer(*state);
    ASSERT_TRUE(w) << w.error().message();
    for (std::size_t i = k + 1; i < n; ++i)
      ASSERT_TRUE(append_reject_row(*w, i + 2, "c", "m", raws[i]));
    EXPECT_EQ(w->state.record_count, n);
    auto out = finish_reject_writer(std::move(w).value());
    ASSERT_TRUE(out);
    EXPECT_EQ(read_file(out->work_path), expected) << "checkpoint after line " << k;
  }
}

TEST(RejectWriterStateTest, JsonKeepsKeyOrder) {
  // 40 bytes and no records is the state of a file that holds just its header.
  const RejectWriterState state{"/r/EURUSD-rejects.csv", "/j/rejects.work", 40, 0};
  const std::string text = write_json(reject_writer_state_to_json(state), {JsonStyle::Compact});
  EXPECT_EQ(text,
            "{\"finalPath\":\"/r/EURUSD-rejects.csv\",\"workPath\":\"/j/rejects.work\","
            "\"workLen\":40,\"recordCount\":0}");
  auto back = reject_writer_state_from_json(parse_json(text).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), state);
}

}  // namespace
}  // namespace mirok::core
