// The two proofs before a split publishes: each partition file against what the run
// recorded (verification) and all of them against the source (parity).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv_split/split_parity.h"
#include "csv_split/split_verification.h"
#include "csv_split_fixtures.h"

namespace mirok::core {
namespace {

using testing::HasSubstr;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::utc_millis;
using testing_support::write_file;

// Tick rows in these tests carry four fields under this header, and the source and the well-formed
// partition files both begin with it. The checks read them through tick_profile(), so a change
// here has to agree with that profile.
constexpr std::string_view kChecksHeader = "Time,Bid,Ask,Volume\n";
// An atomic cannot be copied, so the checks share this one object. Being const it stays false, and
// no check that is given it can end early through it.
const std::atomic<bool> kNotCancelled{false};

// Writes content to a work file in dir and describes it the way a finished partition looks to the
// checks, with start inclusive and end exclusive. count, first and last are taken as given and not
// derived from content, which is how a test makes file and record disagree. The key is used for
// the plan and again for both file names, so it must not be moved into the plan.
PartitionState partition(const ScratchDir& dir, std::string key, std::int64_t start,
                         std::int64_t end, std::string_view content, std::uint64_t count,
                         std::int64_t first, std::int64_t last) {
  PartitionState p;
  p.plan = {key, start, end, dir / ("EURUSD_" + key + ".csv")};
  p.workPath = dir.write(key + ".csv.work", content);
  // The length covers all of content, including a mark or an extra record. Cases that spoil the
  // content therefore still have a matching length and must be caught by something else.
  p.workLen = content.size();
  p.recordCount = count;
  p.first = first;
  p.last = last;
  return p;
}

// The recorded facts are the same for all cases: 3 records in [2 January, 3 January), the first at
// midnight and the last one millisecond before the end. The good file has midnight twice, so equal
// times count as ordered and a step back does not.
TEST(CsvSplitVerification, ChecksEveryRecordAgainstWhatTheRunRecorded) {
  const std::int64_t start = utc_millis(2024, 1, 2);
  const std::int64_t end = utc_millis(2024, 1, 3);
  const std::string good = std::string(kChecksHeader) +
                           "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 00:00:00.000,1,2,3\n" +
                           "2024.01.02 23:59:59.999,1,2,3\n";
  // The second case ends at 3 January 00:00, which is 1704240000000: that is the exclusive end, so
  // it is already outside. The third has the right count but goes from 23:59:59.999 back to
  // midnight. The fifth adds a valid fourth record where 3 were recorded. The row ending in 1,2
  // has three fields against the header's four.
  const struct {
    std::string content;
    std::string error;  // empty: passes
  } cases[] = {
      {good, ""},
      {std::string(kChecksHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                                    "00:00:00.000,1,2,3\n2024.01.03 00:00:00.000,1,2,3\n",
       "timestamp 1704240000000 outside 2024-01-02"},
      {std::string(kChecksHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                                    "23:59:59.999,1,2,3\n2024.01.02 00:00:00.000,1,2,3\n",
       "time order regressed"},
      {"\xEF\xBB\xBF" + good, "CSV split verification counts or bounds mismatch"},
      {good + "2024.01.02 23:59:59.999,1,2,3\n",
       "CSV split verification counts or bounds mismatch"},
      {std::string(kChecksHeader) + "2024.01.02 00:00:00.000,1,2,3\n2024.01.02 "
                                    "00:00:00.001,1,2,3\n2024.01.02 23:59:59.999,1,2,3\n",
       ""},  // the same count, first and last: verification cannot see it, parity does
      {std::string(kChecksHeader) + "2024.01.02 00:00:00.000,1,2\n", "found record with 3 fields"},
      {"ab", "ab"},  // two bytes are data, not half a mark: the header check refuses them
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const PartitionState p = partition(dir, "2024-01-02", start, end, c.content, 3, start, end - 1);
    // Hashing is optional and must not change the verdict, so both passes expect the same outcome;
    // without it sha256 is empty.
    for (const bool hash : {false, true}) {
      auto verified = verify_csv_split_output(p, tick_profile(), hash, kNotCancelled, {}, 0, 0);
      if (c.error.empty()) {
        ASSERT_TRUE(verified) << verified.error().message();
        // Size and digest cover the whole file, header included, and not just its records.
        EXPECT_EQ(verified->bytes, c.content.size());
        EXPECT_EQ(verified->sha256,
                  hash ? std::optional<std::string>(sha256_hex(c.content)) : std::nullopt);
      } else {
        ASSERT_FALSE(verified) << c.error;
        EXPECT_THAT(verified.error().message(), HasSubstr(c.error));
      }
    }
  }
}

TEST(CsvSplitVerification, StopsWhenCancelled) {
  ScratchDir dir;
  const std::int64_t t = utc_millis(2024, 1, 2);
  // The record fits its range of one millisecond and agrees with the recorded count, first and
  // last, so nothing but the flag can make this call fail. The flag is already set on entry, so
  // even a file of one record has to be stopped by it.
  const PartitionState p =
      partition(dir, "2024-01", t, t + 1,
                std::string(kChecksHeader) + "2024.01.02 00:00:00.000,1,2,3\n", 1, t, t);
  const std::atomic<bool> cancelled{true};
  auto verified = verify_csv_split_output(p, tick_profile(), false, cancelled, {}, 0, 0);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is(ConverterError::Kind::Cancelled));
}

// A source with one record before and one after the selection, and the two monthly
// partitions that hold its selected records.
struct ParityCase {
  ScratchDir dir;
  CsvSplitSpec spec;
  std::vector<PartitionState> partitions;
  // The selection is [1 January, 1 March). Both fields are set before the constructor body runs,
  // which uses them as the outer bounds of the two partitions. Changing them later moves the
  // selection alone; the partitions keep their bounds.
  std::int64_t start = utc_millis(2024, 1, 1);
  std::int64_t end = utc_millis(2024, 3, 1);

  // jan and feb are record lines without the header. The recorded counts are given apart from the
  // text: January's defaults to 2, and February's is fixed at 1 even where a test puts more lines
  // there. first and last stay 0 because parity passes without them; a test that also verifies has
  // to fill them in.
  ParityCase(std::string jan, std::string feb, std::uint64_t jan_count = 2) {
    // Five records, of which the middle three are selected; the parity messages number those from
    // 1. The quoted "1" differs in bytes from the unquoted copy in January's file, so even the
    // plain passing case shows that fields are compared and not lines.
    spec.input = dir.write("EURUSD.csv", std::string(kChecksHeader) +
                                             "2023.12.31 23:00:00.000,0,0,0\n"
                                             "2024.01.05 00:00:00.000,\"1\",2,3\n"
                                             "2024.01.06 00:00:00.000,1,2,3\n"
                                             "2024.02.07 00:00:00.000,4,5,6\n"
                                             "2024.03.08 00:00:00.000,9,9,9\n");
    spec.outputDir = dir.path();
    spec.mode = CsvSplitMode::TimeRange;
    partitions.push_back(partition(dir, "2024-01", start, utc_millis(2024, 2, 1),
                                   std::string(kChecksHeader) + jan, jan_count, 0, 0));
    partitions.push_back(partition(dir, "2024-02", utc_millis(2024, 2, 1), end,
                                   std::string(kChecksHeader) + feb, 1, 0, 0));
  }

  Status check() const {
    return check_csv_split_parity(spec, start, end, tick_profile(), partitions, kNotCancelled, {});
  }

  // The same with February's start in the source known, so that the two months are
  // compared side by side.
  Status check_side_by_side(std::uint64_t february_byte = 0) const {
    const std::string source = read_file(spec.input);
    if (february_byte == 0) february_byte = source.find("2024.02.07");
    // One entry for each partition, in the order of partitions; January's is left unset.
    const std::optional<PartitionSourceStart> starts[] = {std::nullopt,
                                                          PartitionSourceStart{february_byte, 3}};
    return check_csv_split_parity(spec, start, end, tick_profile(), partitions, kNotCancelled, {},
                                  starts);
  }

  // An empty result means that the combined check gave way. It carries no message, so a caller
  // learns that something did not hold but not what.
  std::optional<std::vector<VerifiedSplitOutput>> verify_side_by_side(bool hash) const {
    const std::string source = read_file(spec.input);
    const std::optional<PartitionSourceStart> starts[] = {
        std::nullopt, PartitionSourceStart{source.find("2024.02.07"), 3}};
    return verify_and_check_split_parity_side_by_side(spec, start, end, tick_profile(), partitions,
                                                      hash, kNotCancelled, {}, starts);
  }
};

// Both ways of checking must come to the same answer, with the same first failure.
void expect_same_outcome(const ParityCase& parity, const std::string& error) {
  // Both results are computed before the first pass, and the list keeps them alive through the
  // loop. ASSERT_FALSE leaves this helper and not the calling test, which goes on with its next
  // case.
  for (const Status& checked : {parity.check(), parity.check_side_by_side()}) {
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << error;
      EXPECT_THAT(checked.error().message(), HasSubstr(error));
    }
  }
}

TEST(CsvSplitParity, EverySelectedRecordAndNothingElse) {
  const std::string jan = "2024.01.05 00:00:00.000,1,2,3\n2024.01.06 00:00:00.000,1,2,3\n";
  const std::string feb = "2024.02.07 00:00:00.000,4,5,6\n";
  // Several things can be wrong at once, and the message shows what is found first. Where January
  // lacks its first record, 6 January meets selected record 1 and the fields differ, although the
  // file also holds one record against the 2 recorded. A trailing comma adds an empty fifth field,
  // which is a difference. In the last case the records all match and the recorded 3 is off, so
  // the message sets 2 found against 3.
  const struct {
    std::string jan;
    std::string feb;
    std::uint64_t jan_count;
    std::string error;  // empty: passes
  } cases[] = {
      {jan, feb, 2, ""},
      {"2024.01.05 00:00:00.000,\"1\",\"2\",3\n2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       ""},  // quoting is no difference
      {jan, feb + "2024.02.08 00:00:00.000,4,5,6\n", 2,
       "output contains records that are absent from the source selection"},
      {jan, "", 2, "output ended before source record 3"},
      {"2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       "output fields differ from source at selected record 1"},
      {"2024.01.05 00:00:00.000,1,2,3,\n2024.01.06 00:00:00.000,1,2,3\n", feb, 2,
       "output fields differ from source at selected record 1"},
      {jan, feb, 3, "split parity record count mismatch: 2 != 3"},
  };
  for (const auto& c : cases) expect_same_outcome(ParityCase(c.jan, c.feb, c.jan_count), c.error);
}

TEST(CsvSplitParity, SideBySideFindsFaultsAtTheSeamAndDistrustsWrongStarts) {
  const std::string jan = "2024.01.05 00:00:00.000,1,2,3\n2024.01.06 00:00:00.000,1,2,3\n";
  const std::string feb = "2024.02.07 00:00:00.000,4,5,6\n";
  // January's last record sits in February's file instead of its own.
  expect_same_outcome(
      ParityCase("2024.01.05 00:00:00.000,1,2,3\n", "2024.01.06 00:00:00.000,1,2,3\n" + feb, 1),
      "output ended before source record 2");
  // A start inside a record, at an earlier record or past the source only costs time.
  const ParityCase parity(jan, feb);
  const std::string source = read_file(parity.spec.input);
  for (const std::uint64_t wrong :
       {source.find("2024.02.07") + 5, source.find("2024.01.06"), source.size() + 10}) {
    // The partitions are right, so a failure here would mean that the wrong start had been
    // believed.
    const Status checked = parity.check_side_by_side(wrong);
    EXPECT_TRUE(checked) << wrong << ": " << checked.error().message();
  }
}

TEST(CsvSplitParity, SideBySideKeepsTheTimeOrderAcrossTheSeam) {
  // February's stretch starts with an old record outside the selection: on its own it
  // would be skipped, but it comes after January's records.
  const ParityCase parity("2024.01.05 00:00:00.000,1,2,3\n2024.01.06 00:00:00.000,1,2,3\n",
                          "2024.02.07 00:00:00.000,4,5,6\n");
  // The new record goes in exactly at the seam, so this byte is still where February's stretch
  // begins, while a search for 2024.02.07 would now find a later one. That is why the position is
  // passed on explicitly.
  std::string source = read_file(parity.spec.input);
  const std::size_t seam = source.find("2024.02.07");
  source.insert(seam, "2023.12.30 00:00:00.000,0,0,0\n");
  write_file(parity.spec.input, source);
  const Status checked = parity.check_side_by_side(seam);
  // 1703894400000 is 30 December 2023 and 1704499200000 is January's last record, 6 January 2024.
  // The last time of one stretch therefore has to reach the check of the next.
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(),
              HasSubstr("timestamp 1703894400000 is before previous 1704499200000"));
}

TEST(CsvSplitParity, OneReadingVerifiesAndComparesEveryPartition) {
  ParityCase parity("2024.01.05 00:00:00.000,1,2,3\n2024.01.06 00:00:00.000,1,2,3\n",
                    "2024.02.07 00:00:00.000,4,5,6\n");
  // Verification compares these with the files, so the zeros from the constructor would not pass
  // here.
  parity.partitions[0].first = utc_millis(2024, 1, 5);
  parity.partitions[0].last = utc_millis(2024, 1, 6);
  parity.partitions[1].first = parity.partitions[1].last = utc_millis(2024, 2, 7);
  for (const bool hash : {false, true}) {
    const auto both = parity.verify_side_by_side(hash);
    ASSERT_TRUE(both) << hash;
    ASSERT_EQ(both->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // The combined reading must give, in partition order, the same size and digest as verifying
      // that partition by itself.
      const auto alone = verify_csv_split_output(parity.partitions[i], tick_profile(), hash,
                                                 kNotCancelled, {}, 0, i);
      ASSERT_TRUE(alone) << alone.error().message();
      EXPECT_EQ((*both)[i].bytes, alone->bytes);
      EXPECT_EQ((*both)[i].sha256, alone->sha256);
    }
  }
  // What only the verification sees makes it give way to the checks one after the other.
  parity.partitions[1].last = utc_millis(2024, 2, 8);
  EXPECT_FALSE(parity.verify_side_by_side(false));
}

TEST(CsvSplitParity, PartitionsWithoutSelectedRecordsAreRefused) {
  ParityCase parity("", "");
  // No source record lies in this range: the neighbours are 6 January and 7 February. The files
  // hold just a header, so both sides agree on zero records, and yet the outcome is an error and
  // not an empty success.
  parity.start = utc_millis(2024, 1, 10);
  parity.end = utc_millis(2024, 1, 20);
  auto checked = parity.check();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(), HasSubstr("split parity reader was not opened"));
}

}  // namespace
}  // namespace mirok::core
