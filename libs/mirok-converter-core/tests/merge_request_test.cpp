/*
 * Checks what is decided before a merge starts: reading the request from JSON, deriving the report
 * path and work folder, the run options, the disk space estimate and the rules on inputs, profile
 * and output. The table test begins each round with a valid request in a fresh scratch folder,
 * breaks one thing and compares the whole message. Later tests follow a prepared request further,
 * to the sizes and hash it records, the detection of a source that changed afterwards and the
 * start check for a resume.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "csv_merge/merge_request.h"
#include "csv_merge_fixtures.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using csv_merge::csv_merge_required_bytes;
using csv_merge::prepare_csv_merge_request;
using testing_support::MergeScratch;
using testing_support::tick_lines;

TEST(CsvMergeRequest, ReadsDefaultsAndRefusesMissingOrRepeatedKeys) {
  auto value =
      parse_json(R"({"inputs": ["a.csv", "b.csv"], "profile": "p.json", "output": "o.csv"})");
  ASSERT_TRUE(value.ok());
  auto spec = csv_merge_spec_from_json(*value);
  ASSERT_TRUE(spec.ok());
  // None of the four values is in the JSON above, so these are the defaults. They matter to
  // callers, because writing the request back spells them out.
  EXPECT_EQ(spec->progressEveryRecords, 100000u);
  EXPECT_EQ(spec->diskSafetyRatio, 1.05);
  EXPECT_FALSE(spec->overwrite);
  EXPECT_FALSE(spec->hashOutput);

  auto missing = csv_merge_spec_from_json(*parse_json(R"({"inputs": [], "output": "o.csv"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing field `profile`"), std::string::npos);
  // The field is an unsigned count, so -1 has to be refused and not wrapped into a huge interval.
  auto negative = csv_merge_spec_from_json(*parse_json(
      R"({"inputs": [], "profile": "p", "output": "o.csv", "progressEveryRecords": -1})"));
  EXPECT_FALSE(negative.ok());

  // The output has a fixed key order and includes the defaults, so a request written and read
  // again does not depend on what the defaults are at that time.
  auto written = csv_merge_spec_to_json(*spec);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(write_json(*written, {JsonStyle::Compact}),
            R"({"inputs":["a.csv","b.csv"],"profile":"p.json","output":"o.csv","overwrite":false,)"
            R"("hashOutput":false,"progressEveryRecords":100000,"diskSafetyRatio":1.05})");
}

// Only the last extension is dropped, so a.b.csv keeps its a.b. A leading dot does not start an
// extension, which is why .hidden is kept whole. A relative output gives a relative work folder,
// and a root path is refused because there is no folder to put the report in.
TEST(CsvMergeRequest, DerivesReportPathAndWorkDirFromTheOutputAsWritten) {
  EXPECT_EQ(*csv_merge_report_path("/data/merged.csv"), fs::path("/data/merged-merge-report.json"));
  EXPECT_EQ(*csv_merge_report_path("/data/a.b.csv"), fs::path("/data/a.b-merge-report.json"));
  EXPECT_EQ(*csv_merge_report_path("/data/.hidden"), fs::path("/data/.hidden-merge-report.json"));
  EXPECT_EQ(*csv_merge_work_dir("out/m.csv", "run_1"), fs::path("out/.mirok-merge/run_1"));
  EXPECT_EQ(csv_merge_report_path("/").error().message(),
            "invalid argument: output has no parent: /");
}

// The run id becomes a folder name below .mirok-merge, so dots and slashes are refused along with
// the empty id. The length limit is tested on both sides: 129 characters fail and 128 pass.
TEST(CsvMergeRequest, RunIdRule) {
  const std::string too_long(129, 'a');
  for (const std::string& bad : {std::string(), too_long, std::string("a.b"), std::string("a/b")}) {
    CsvMergeRunOptions options{bad, 1, StartMode::Fresh};
    auto checked = validate_csv_merge_run_options(options);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().message(),
              "invalid argument: CSV merge run id must contain only ASCII letters, digits, '-' or "
              "'_' and be at most 128 characters");
  }
  EXPECT_TRUE(
      validate_csv_merge_run_options({"csv-merge-1734400000000", 1, StartMode::Fresh}).ok());
  EXPECT_TRUE(validate_csv_merge_run_options({std::string(128, 'Z'), 1, StartMode::Fresh}).ok());
  // The id is valid here, so the refusal can only come from the checkpoint interval of 0.
  auto zero = validate_csv_merge_run_options({"ok", 0, StartMode::Fresh});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(),
            "invalid argument: CSV merge checkpoint interval must be greater than zero");
}

TEST(CsvMergeRequest, FreeSpaceArithmeticRoundsUp) {
  // 1000001 times 1.05 is 1050001.05, and a fraction of a byte counts as a whole one, giving
  // 1050002. A ratio of 1.0 must add nothing.
  EXPECT_EQ(*csv_merge_required_bytes(1000001, 1.05), 1050002u);
  EXPECT_EQ(*csv_merge_required_bytes(1000, 1.0), 1000u);
  // Half of the 64-bit range times 4 is about twice what 64 bits can hold, so the result has to be
  // an error instead of a wrapped, far too small number.
  auto overflow = csv_merge_required_bytes(~std::uint64_t{0} / 2, 4.0);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "numeric overflow: disk space calculation overflow");
}

// One way to break a valid request. The change may also create files in the scratch folder, which
// is why it receives both.
struct RuleCase {
  const char* name;
  std::function<void(CsvMergeSpec&, const MergeScratch&)> change;
  std::string message;  // the whole text; "{in1}", "{out}" and "{dir}" filled below
};

// Puts the actual paths into an expected message. Each placeholder is replaced once, at its first
// occurrence, and one that is absent is ignored. The size checks are needed because all values are
// looked up for every case, including the one that leaves a single input.
std::string fill(std::string text, const CsvMergeSpec& spec, const MergeScratch& m) {
  auto replace = [&text](std::string_view key, const std::string& value) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  };
  replace("{in0}", spec.inputs.empty() ? "" : spec.inputs[0].string());
  replace("{in1}", spec.inputs.size() < 2 ? "" : spec.inputs[1].string());
  replace("{out}", spec.output.string());
  replace("{profile}", spec.profile.string());
  replace("{dir}", m.dir().string());
  return text;
}

TEST(CsvMergeRequest, EachRuleRefusesWithItsMessage) {
  // The messages also fix which rule speaks first. An output that is the profile itself already
  // exists, yet the conflict is reported and not the existing file. NaN needs its own case because
  // it compares false with both bounds, so a test for below 1.0 or above 4.0 would let it pass.
  const RuleCase cases[] = {
      {"one input", [](CsvMergeSpec& s, const MergeScratch&) { s.inputs.pop_back(); },
       "invalid argument: CSV merge requires one base file and at least one incremental file"},
      {"profile missing",
       [](CsvMergeSpec& s, const MergeScratch& m) { s.profile = m.dir() / "none.json"; },
       "invalid argument: profile does not exist: {profile}"},
      {"progress zero", [](CsvMergeSpec& s, const MergeScratch&) { s.progressEveryRecords = 0; },
       "invalid argument: progress interval must be greater than zero"},
      {"ratio low", [](CsvMergeSpec& s, const MergeScratch&) { s.diskSafetyRatio = 0.5; },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"ratio NaN", [](CsvMergeSpec& s, const MergeScratch&) { s.diskSafetyRatio = std::nan(""); },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"output is a folder",
       [](CsvMergeSpec& s, const MergeScratch& m) { s.output = m.dir() / "x" / ".."; },
       "invalid argument: output must be a file path: {out}"},
      {"output is an input",
       [](CsvMergeSpec& s, const MergeScratch&) {
         s.output = s.inputs[1];
         // Overwriting is allowed here to show that the permission does not extend to a source
         // file.
         s.overwrite = true;
       },
       "invalid argument: merge output cannot overwrite a source CSV: {in1}"},
      {"report is an input",
       [](CsvMergeSpec& s, const MergeScratch& m) {
         // The input is given the very name that the report for merged.csv would get, so writing
         // the report would destroy a source.
         s.inputs[1] = m.write("merged-merge-report.json", tick_lines({{2, "b"}}));
         s.output = m.dir() / "merged.csv";
       },
       "invalid argument: merge report path conflicts with a source CSV: {in1}"},
      {"same input twice under another spelling",
       [](CsvMergeSpec& s, const MergeScratch&) {
         // The added "." makes the path text different while it still names the same file, so
         // comparing the strings would miss the duplicate. The message shows the second spelling.
         s.inputs[1] = s.inputs[0].parent_path() / "." / s.inputs[0].filename();
       },
       "invalid argument: the same CSV file was selected more than once: {in1}"},
      {"input missing",
       [](CsvMergeSpec& s, const MergeScratch& m) { s.inputs[1] = m.dir() / "no.csv"; },
       "invalid argument: input file does not exist: {in1}"},
      {"output is the profile", [](CsvMergeSpec& s, const MergeScratch&) { s.output = s.profile; },
       "invalid argument: output path conflicts with a source or configuration file: {out}"},
      {"txt extension",
       [](CsvMergeSpec& s, const MergeScratch& m) { s.output = m.dir() / "all.txt"; },
       "invalid argument: CSV merge output must use the .csv extension: {out}"},
      {"no extension", [](CsvMergeSpec& s, const MergeScratch& m) { s.output = m.dir() / "all"; },
       "invalid argument: CSV merge output must use the .csv extension: {out}"},
      {"columns in another order",
       [](CsvMergeSpec& s, const MergeScratch& m) {
         // This file has no records either, but the header mismatch is what gets reported.
         s.inputs[1] = m.write("swapped.csv", "Time,Ask,Bid,Volume\n");
       },
       "invalid profile: CSV header mismatch: expected [\"Time\", \"Bid\", \"Ask\", \"Volume\"], "
       "got [\"Time\", \"Ask\", \"Bid\", \"Volume\"]"},
      {"BOM against the profile",
       [](CsvMergeSpec& s, const MergeScratch& m) {
         s.inputs[1] = m.write("bom.csv", "\xEF\xBB\xBF" + tick_lines({{2, "b"}}));
       },
       "invalid profile: BOM mismatch for {in1}: profile expects false, input has true"},
      {"header only",
       [](CsvMergeSpec& s, const MergeScratch& m) {
         // A header without records is refused while preparing, before any output is begun.
         s.inputs[1] = m.write("empty.csv", testing_support::kHeader);
       },
       "invalid argument: CSV input contains no data records: {in1}"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    MergeScratch m;
    // The scratch is new in each round, so files that one case writes cannot influence the next.
    CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
    c.change(spec, m);
    auto prepared = prepare_csv_merge_request(spec, true);
    ASSERT_FALSE(prepared.ok());
    // The placeholders are filled from the changed request, since several cases replace the very
    // path that the message names.
    EXPECT_EQ(prepared.error().message(), fill(c.message, spec, m));
  }
}

TEST(CsvMergeRequest, QuotedHeaderEqualsBareHeader) {
  MergeScratch m;
  CsvMergeSpec spec =
      m.spec({tick_lines({{1, "a"}}), "\"Time\",Bid,Ask,Volume\n2024.01.02 00:00:02.000,1,2,3\n"});
  // Quoting is not part of the header's bytes: the two headers are equal.
  EXPECT_TRUE(prepare_csv_merge_request(spec, true).ok());
}

TEST(CsvMergeRequest, ExistingOutputNeedsOverwriteUnlessFinalizing) {
  MergeScratch m;
  CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  testing_support::write_file(m.output(), "old");
  auto refused = prepare_csv_merge_request(spec, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "output already exists: " + m.output().string());
  // With false as the second argument the existing output is accepted even without overwrite. That
  // is needed when a run is being finalized, where the file at the output path may be its own
  // result.
  EXPECT_TRUE(prepare_csv_merge_request(spec, false).ok());
  spec.overwrite = true;
  auto prepared = prepare_csv_merge_request(spec, true);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->reportPath, m.report_path());
  EXPECT_EQ(prepared->inputs.size(), 2u);
  // The total covers whole files, headers included, and the profile is identified by the hash of
  // its text.
  EXPECT_EQ(prepared->inputBytes, fs::file_size(spec.inputs[0]) + fs::file_size(spec.inputs[1]));
  EXPECT_EQ(prepared->profileSha256, sha256_hex(testing_support::kTickProfileJson));
}

TEST(CsvMergeRequest, SourceChangeIsNamed) {
  MergeScratch m;
  CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  auto prepared = prepare_csv_merge_request(spec, true);
  ASSERT_TRUE(prepared.ok());
  // The change comes after preparing, so the sizes noted then are the ones to compare with. A file
  // is 20 bytes of header plus 32 per record: 52 with one record, 84 with two.
  testing_support::write_file(spec.inputs[1], tick_lines({{2, "b"}, {3, "c"}}));
  auto changed = csv_merge::verify_csv_merge_sources_unchanged(prepared->inputs, spec.profile,
                                                               prepared->profileSha256);
  ASSERT_FALSE(changed.ok());
  const auto* detail = changed.error().get<ConverterError::SourceChanged>();
  // get gives null for an error of another kind, so this has to stop the test before detail is
  // used.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->path, spec.inputs[1]);
  EXPECT_EQ(detail->summary.rfind("size changed from 52 to 84 bytes", 0), 0u) << detail->summary;
}

TEST(CsvMergeRequest, ResumeStartWithoutCheckpointIsRefused) {
  MergeScratch m;
  CsvMergeSpec spec = m.spec({tick_lines({{1, "a"}}), tick_lines({{2, "b"}})});
  // The id has to be the one the scratch uses for its work folder, because the message names that
  // folder. A fresh start with the same id is fine, as no run has left anything there.
  auto refused = validate_csv_merge_start(spec, "run-1", StartMode::Resume);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "resume/checkpoint error: CSV merge checkpoint not found in " + m.work_dir().string());
  EXPECT_TRUE(validate_csv_merge_start(spec, "run-1", StartMode::Fresh).ok());
}

}  // namespace
}  // namespace mirok::core
