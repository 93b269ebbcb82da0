/*
 * Tests the steps that come before a conversion writes its data: naming the final outputs,
 * refusing plans that clash, making folders, opening work files, checking the job directory path
 * and reading the CSV header. The plan tests share a fixture with a small request in a scratch
 * folder; a test changes the request or the options and then calls plan(), which works out the
 * folders and the reject path again from the current values. The other tests call one function
 * each with values of their own. Expected errors are mostly compared as whole messages, so new
 * wording in the library must be repeated here.
 */
#include "mirok/core/output_plan.h"
#include "production/output_plan_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "verification/output_verification.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::tick_profile;
using testing_support::write_file;

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list. The sort is bytewise: "HST" comes before the report folder, whose name starts with
// byte 0xE6.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An input and a Profile file in `root/src`, the output directory `root/out`.
class OutputPlanTest : public ::testing::Test {
 public:
  void SetUp() override {
    // With an empty scratch path the paths below would turn relative and land in the current
    // directory, so the setup stops here.
    ASSERT_FALSE(tmp_.path().empty());
    out_ = tmp_.path() / "out";
    fs::create_directories(out_);
    request_.input = tmp_.path() / "src" / "EURUSD.csv";
    request_.profile = tmp_.path() / "src" / "ticks.json";
    // The src folder is not made here; the fixture relies on write_file to create missing parent
    // folders.
    write_file(request_.input, "Time,Bid,Ask,Volume\n");
    write_file(request_.profile, "{}");
    request_.output_dir = out_;
    request_.symbol = "EURUSD";
    request_.currency = "USD";
    request_.digits = 5;
    // One H1 timeframe gives one FXT output in the default flat layout, EURUSD60_0.fxt. The number
    // in the name is the length in minutes.
    request_.fxt_timeframes = {Timeframe::H1};
  }

  // Nothing is kept between calls, so a test may change request_ or options_ and plan again.
  // Planning must leave the output directory untouched, which ConflictingPlansAreRefused checks at
  // its end.
  Status plan() {
    const OutputDirectories dirs = output_directories(out_, options_.categorized_output);
    return plan_final_outputs(request_, options_, dirs, resolved_reject_path(dirs, request_));
  }

  // These members stay public because the lambdas in the case table of ConflictingPlansAreRefused
  // read them through a reference to the base fixture, which protected access would not allow.
  ScratchDir tmp_{"mirok-plan"};
  fs::path out_;
  ConversionRequest request_;
  ConversionJobOptions options_;
};

TEST_F(OutputPlanTest, NameTableInPlanningOrder) {
  // H1 before M1 is not ascending, so the expected list can tell request order from sorted order.
  request_.fxt_timeframes = {Timeframe::H1, Timeframe::M1};
  request_.hst_timeframes = {Timeframe::M1, Timeframe::D1};
  request_.mt5_tick_csv = true;
  request_.mt5_bar_csv = true;
  request_.error_policy = ErrorPolicy::Skip;
  options_.categorized_output = true;
  const OutputDirectories dirs = output_directories(out_, true);
  const std::vector<fs::path> expected = {
      out_ / "HST/EURUSD1.hst",
      out_ / "HST/EURUSD1440.hst",
      out_ / "MT5 Tick/EURUSD-MT5-Ticks.csv",
      out_ / "MT5 M1/EURUSD-MT5-M1.csv",
      out_ / "\xE6\x8A\xA5\xE5\x91\x8A/EURUSD-conversion-report.json",
      out_ / "\xE6\x8A\xA5\xE5\x91\x8A/EURUSD-output-verification.json",
      out_ / "\xE6\x8A\xA5\xE5\x91\x8A/EURUSD-fxt-segments.json",
      out_ / "\xE6\x8A\xA5\xE5\x91\x8A/EURUSD-rejects.csv",
      out_ / "FXT/EURUSD60_0.fxt",
      out_ / "FXT/EURUSD1_0.fxt",
  };
  // Vector equality also checks the order: HST, MT5, the reports, the reject file, then FXT last.
  // Within HST and FXT the request order holds, so EURUSD60_0.fxt precedes EURUSD1_0.fxt.
  EXPECT_EQ(planned_final_outputs(request_, options_, dirs, resolved_reject_path(dirs, request_)),
            expected);

  // Split segments are open-ended and left out; "stop" has no reject file; a flat layout
  // puts everything into the output directory itself.
  options_.fxt_overflow_policy = FxtOverflowPolicy::Split;
  options_.categorized_output = false;
  request_.error_policy = ErrorPolicy::Stop;
  request_.mt5_tick_csv = request_.mt5_bar_csv = false;
  request_.hst_timeframes.clear();
  const OutputDirectories flat = output_directories(out_, false);
  // The request still holds H1 and M1 here, yet no .fxt name is expected; the segment list stands
  // in for files whose number is unknown before the run.
  EXPECT_EQ(planned_final_outputs(request_, options_, flat, resolved_reject_path(flat, request_)),
            (std::vector<fs::path>{out_ / "EURUSD-conversion-report.json",
                                   out_ / "EURUSD-output-verification.json",
                                   out_ / "EURUSD-fxt-segments.json"}));
}

TEST_F(OutputPlanTest, CreatesOnlyTheFoldersThatReceiveOutputs) {
  request_.fxt_timeframes.clear();
  request_.hst_timeframes = {Timeframe::H1};
  // A single HST file needs two folders, its own and the one for the reports. Folders for FXT and
  // MT5 would stay empty and must not appear.
  ASSERT_TRUE(create_output_directories(output_directories(out_, true), request_).ok());
  EXPECT_EQ(sorted_names(out_), (std::vector<std::string>{"HST", "\xE6\x8A\xA5\xE5\x91\x8A"}));

  ScratchDir flat{"mirok-plan"};
  // The folder "o" does not exist yet. In the flat layout it serves every kind of output, so it is
  // made and no subfolder follows.
  ASSERT_TRUE(
      create_output_directories(output_directories(flat.path() / "o", false), request_).ok());
  EXPECT_TRUE(fs::is_directory(flat.path() / "o"));
  EXPECT_TRUE(fs::is_empty(flat.path() / "o"));
}

TEST_F(OutputPlanTest, WriterSetOpensEveryWorkFileInTheJobDirectory) {
  request_.hst_timeframes = {Timeframe::M5};
  request_.mt5_tick_csv = true;
  request_.mt5_bar_csv = true;
  const fs::path work = job_work_dir_path(out_, "job-1");
  // Planning the writers already creates the job directory and its files. The data goes to these
  // work files, while final_path only records where each result belongs later.
  auto writers = plan_conversion_outputs(request_, options_, output_directories(out_, true), work);
  ASSERT_TRUE(writers.ok()) << writers.error().message();
  EXPECT_EQ(writers->fxt.size(), 1u);
  EXPECT_EQ(writers->hst.size(), 1u);
  EXPECT_TRUE(writers->shared_m1.has_value());
  EXPECT_FALSE(writers->reject.has_value());
  EXPECT_EQ(writers->mt5_tick->file.final_path(), out_ / "MT5 Tick/EURUSD-MT5-Ticks.csv");
  EXPECT_EQ(writers->mt5_bar->file.final_path(), out_ / "MT5 M1/EURUSD-MT5-M1.csv");
  EXPECT_EQ(work, out_ / ".mirok-jobs/job-1");
  // Work names carry the timeframe label (H1, M5) where final names carry minutes, and an FXT work
  // file also has a segment number that starts at 1.
  EXPECT_EQ(sorted_names(work), (std::vector<std::string>{"fxt-H1-seg-00001.work", "hst-M5.work",
                                                          "mt5-m1.work", "mt5-ticks.work"}));
  // Each file already stands behind its header, 728 bytes for FXT and 148 for HST, so the first
  // record lands at the offset where the re-read looks for it.
  EXPECT_EQ(writers->fxt[0].file.position(), 728u);
  EXPECT_EQ(writers->hst[0].file.position(), 148u);

  // Only FXT: no shared minute builder.
  request_.hst_timeframes.clear();
  request_.mt5_tick_csv = request_.mt5_bar_csv = false;
  // The first writer set is still alive here, so this one gets a job directory of its own.
  auto fxt_only = plan_conversion_outputs(request_, options_, output_directories(out_, false),
                                          job_work_dir_path(out_, "job-2"));
  ASSERT_TRUE(fxt_only.ok()) << fxt_only.error().message();
  EXPECT_FALSE(fxt_only->shared_m1.has_value());
}

TEST_F(OutputPlanTest, ConflictingPlansAreRefused) {
  const struct {
    const char* name;
    ErrorPolicy policy;
    // A function instead of a path, because the scratch folder is only known once the fixture has
    // been set up.
    std::function<fs::path(const OutputPlanTest&)> reject;
    std::string message;
  } cases[] = {
      {"reject on input", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.request_.input; },
       "output path conflicts with a source or configuration file: "},
      {"reject on profile through ..", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.out_ / ".." / "src" / "ticks.json"; },
       "output path conflicts with a source or configuration file: "},
      {"reject on the report, other case", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.out_ / "eurusd-CONVERSION-report.json"; },
       "duplicate output destination: "},
      {"reject inside the jobs root", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.out_ / ".mirok-jobs" / "rejects.csv"; },
       "output path lies inside the job work area: "},
      {"reject on the input's folder", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.request_.input.parent_path(); },
       "rejectPath is a directory: "},
      {"reject on the output folder", ErrorPolicy::Skip,
       [](const OutputPlanTest& t) { return t.out_; }, "rejectPath is a directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, since the end of the loop body leaves the policy at "stop".
    request_.error_policy = c.policy;
    request_.reject_path = c.reject(*this);
    const Status status = plan();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ConverterError::Kind::Argument);
    // The expected text uses the path as requested, not its resolved form, so the ".." case still
    // shows the spelling the user gave. The case with other capitals must clash even on a file
    // system that tells them apart.
    EXPECT_EQ(status.error().message(),
              "invalid argument: " + c.message + path_display(*request_.reject_path));
    // The reject path only counts under "skip".
    request_.error_policy = ErrorPolicy::Stop;
    EXPECT_TRUE(plan().ok()) << plan().error().message();
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(OutputPlanTest, RejectPathHoldingAnOutputFolderThatIsNotYetMadeIsRefused) {
  options_.categorized_output = true;
  request_.error_policy = ErrorPolicy::Skip;
  // With categorized output the FXT file would go to FXT/EURUSD60_0.fxt, below the reject path.
  // The folder does not exist yet, so a test for an existing directory cannot catch this; the
  // paths themselves have to be compared.
  request_.reject_path = out_ / "FXT";
  const Status status = plan();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "invalid argument: rejectPath may not hold the input or an output: " +
                path_display(*request_.reject_path));
}

TEST_F(OutputPlanTest, FolderAtAnOutputPathIsRefusedEvenWithOverwrite) {
  // A folder takes the exact name of the planned H1 output. Overwrite covers existing files, not a
  // folder that would have to give way to a file.
  fs::create_directories(out_ / "EURUSD60_0.fxt");
  request_.overwrite = true;
  const Status status = plan();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid argument: output path is a directory: " +
                                          path_display(out_ / "EURUSD60_0.fxt"));
}

TEST_F(OutputPlanTest, RejectFileOnAnotherFileSystemIsRefusedBeforeTheRun) {
  struct stat out_stat {
  }, shm_stat{};
  // The test needs two different devices. It is skipped when /dev/shm is absent or shares the
  // device of the scratch folder, because then nothing could be refused.
  if (::stat(out_.c_str(), &out_stat) != 0 || ::stat("/dev/shm", &shm_stat) != 0 ||
      out_stat.st_dev == shm_stat.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  }
  ScratchDir other("mirok-plan", "/dev/shm");
  request_.error_policy = ErrorPolicy::Skip;
  // The folder "new" does not exist, so the device has to be found from a parent that does.
  request_.reject_path = other.path() / "new" / "rejects.csv";
  const Status status = plan();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "invalid argument: output is on another file system than the output directory and "
            "cannot be published there: " +
                path_display(*request_.reject_path));
}

TEST_F(OutputPlanTest, ExistingOutputsAndSegmentFilesOfTheOtherLayout) {
  write_file(out_ / "EURUSD60_0.seg-00001.fxt", "x");
  write_file(out_ / "EURUSD60_0.seg-00002.FXT", "x");
  const std::string legacy =
      "invalid argument: legacy segmented FXT conflicts with single-file output: " +
      path_display(out_ / "EURUSD60_0.seg-00001.fxt") +
      "; choose an empty output directory or remove the old segment files explicitly";
  // Overwrite makes no difference here: old segments beside a new single file would leave two
  // results for the same timeframe. The message names the first segment although two are present.
  for (bool overwrite : {false, true}) {
    request_.overwrite = overwrite;
    const Status status = plan();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), legacy);
  }
  // Another timeframe's segments are no obstacle.
  request_.fxt_timeframes = {Timeframe::M1};
  EXPECT_TRUE(plan().ok());

  request_.fxt_timeframes = {Timeframe::H1};
  // With split output the same files count as ordinary existing outputs, so overwrite now decides.
  // Segment names are not in the planned list, so they have to be found in the folder.
  options_.fxt_overflow_policy = FxtOverflowPolicy::Split;
  request_.overwrite = false;
  Status status = plan();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "output already exists: " + path_display(out_ / "EURUSD60_0.seg-00001.fxt"));
  request_.overwrite = true;
  EXPECT_TRUE(plan().ok());

  write_file(out_ / "EURUSD-output-verification.json", "{}");
  request_.overwrite = false;
  // Without this removal the old segment could be reported first and hide the existing
  // verification file that this step is about.
  fs::remove(out_ / "EURUSD60_0.seg-00001.fxt");
  status = plan();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ConverterError::Kind::OutputExists);
  EXPECT_EQ(status.error().message(),
            "output already exists: " + path_display(out_ / "EURUSD-output-verification.json"));
}

TEST(JobWorkPathTest, JobDirectoryMustLieStrictlyInsideTheJobsRoot) {
  ScratchDir tmp{"mirok-plan"};
  const fs::path root = jobs_root_path(tmp.path());
  EXPECT_TRUE(check_job_work_path(root, root / "EURUSD-0123").ok());
  // After resolving the dots, root/"." and root/a/".." are the root itself and root/".." is its
  // parent, so none lies strictly inside. Neither these paths nor the accepted one exist on disk.
  for (const fs::path& bad :
       {root / ".", root / "..", root, tmp.path() / "elsewhere", root / "a" / ".."}) {
    const Status status = check_job_work_path(root, bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().message(),
              "invalid argument: unsafe job work path: " + path_display(bad));
  }
}

TEST(JobWorkPathTest, SymbolicLinksInTheWorkAreaAreRefused) {
  ScratchDir tmp{"mirok-plan"};
  const fs::path victim = tmp.path() / "victim";
  write_file(victim / "keep.txt", "keep");
  const fs::path out = tmp.path() / "out";

  // A linked job directory.
  fs::create_directories(jobs_root_path(out));
  fs::create_directory_symlink(victim, job_work_dir_path(out, "job"));
  Status status = check_job_work_path(jobs_root_path(out), job_work_dir_path(out, "job"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().message(),
      "invalid argument: unsafe job work path: " + path_display(job_work_dir_path(out, "job")) +
          " (" + path_display(job_work_dir_path(out, "job")) + " is a symbolic link)");

  // A linked jobs root, even when the job folder behind it is real.
  fs::remove_all(jobs_root_path(out));
  // The path out/.mirok-jobs/job now ends in a real folder reached through a linked root. A check
  // of the last component alone would accept it, so the error must name the root.
  fs::create_directory(victim / "job");
  fs::create_directory_symlink(victim, jobs_root_path(out));
  status = check_job_work_path(jobs_root_path(out), job_work_dir_path(out, "job"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().message(),
      "invalid argument: unsafe job work path: " + path_display(job_work_dir_path(out, "job")) +
          " (" + path_display(jobs_root_path(out)) + " is a symbolic link)");
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
}

TEST(InputHeaderTest, BomAndHeaderAreCheckedAgainstTheProfile) {
  ScratchDir tmp{"mirok-plan"};
  const struct {
    const char* name;
    std::string bytes;
    bool profile_bom;
    std::uint64_t data_start;  // 0 when an error is expected
    std::string error;
  } cases[] = {
      {"BOM and CR LF", "\xEF\xBB\xBFTime,Bid,Ask,Volume\r\n1,2,3,4\r\n", true, 24, ""},
      {"no BOM, LF", "Time,Bid,Ask,Volume\n1,2,3,4\n", false, 20, ""},
      {"no line end", "Time,Bid,Ask,Volume", false, 19, ""},
      {"BOM against a profile without", "\xEF\xBB\xBFTime,Bid,Ask,Volume\n", false, 0,
       "invalid profile: BOM mismatch: profile expects false, input has true"},
      {"no BOM against a profile with", "Time,Bid,Ask,Volume\n", true, 0,
       "invalid profile: BOM mismatch: profile expects true, input has false"},
      {"empty, profile without BOM", "", false, 0, "invalid profile: CSV header is missing"},
      {"empty, profile with BOM", "", true, 0,
       "invalid profile: BOM mismatch: profile expects true, input has false"},
      {"BOM only", "\xEF\xBB\xBF", true, 0, "invalid profile: CSV header is missing"},
      {"two bytes of a BOM", "\xEF\xBB", true, 0,
       "invalid profile: BOM mismatch: profile expects true, input has false"},
      {"other header", "Time,Bid,Ask\n", false, 0,
       R"(invalid profile: CSV header mismatch: expected ["Time", "Bid", "Ask", "Volume"], got ["Time", "Bid", "Ask"])"},
  };
  // The BOM is compared before the header is looked for, so an empty file gives a BOM mismatch
  // under a profile with BOM and a missing header under one without. Two of the three BOM bytes
  // count as no BOM.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = tmp.path() / "in.csv";
    write_file(input, c.bytes);
    CsvProfile profile = tick_profile();
    profile.bom = c.profile_bom;
    auto header = check_input_header(input, profile);
    if (c.error.empty()) {
      ASSERT_TRUE(header.ok()) << header.error().message();
      // The data starts after BOM, header and line end. "Time,Bid,Ask,Volume" has 19 bytes, so BOM
      // and CR LF give 3 + 19 + 2 = 24, and a header without line end gives 19.
      EXPECT_EQ(header->data_start_byte, c.data_start);
      EXPECT_EQ(header->columns, (ColumnIndexes{0, 1, 2, 3}));
    } else {
      ASSERT_FALSE(header.ok());
      EXPECT_EQ(header.error().message(), c.error);
    }
  }
  auto missing = check_input_header(tmp.path() / "absent.csv", tick_profile());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ConverterError::Kind::Io);
}

TEST(RejectRowTest, UndecodableFieldsAreWrittenAsHex) {
  CsvRecordArena arena;
  CsvProfile profile = tick_profile();
  profile.delimiter = ";";
  // The bytes FF FE are not valid UTF-8 and appear as 0xfffe. "1,5" needs no quotes because the
  // profile's delimiter is a semicolon.
  EXPECT_EQ(reject_row_text(arena.append_fields({"2024.01.02", "\xFF\xFE", "1,5"}), profile),
            "2024.01.02;0xfffe;1,5");

  EXPECT_EQ(reject_code_and_message(ConverterError::data(7, "bad_price", "bid is not a number")),
            (std::pair<std::string, std::string>{"bad_price", "bid is not a number"}));
  // A data error brings its own code and bare message. Another kind has no code, so it gets
  // "unknown" together with its full error text.
  EXPECT_EQ(reject_code_and_message(ConverterError::overflow("price")),
            (std::pair<std::string, std::string>{"unknown", "numeric overflow: price"}));
}

TEST(RequiredOutputShaTest, StrictRunsNeedTheHash) {
  OutputVerification output;
  output.path = "/out/EURUSD60.hst";
  // The dereference unwraps the result; what is compared is the optional hash inside. A missing
  // hash is thus a success with an empty value unless the run is strict.
  EXPECT_EQ(*required_output_sha256(output, false), std::nullopt);
  auto missing = required_output_sha256(output, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "output verification failed for /out/EURUSD60.hst: verification completed without "
            "required SHA-256");
  output.sha256 = std::string(64, 'a');
  EXPECT_EQ(*required_output_sha256(output, true), std::string(64, 'a'));
}

}  // namespace
}  // namespace mirok::core
