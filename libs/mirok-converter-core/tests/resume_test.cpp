/*
 * Converts a few minutes of ticks, writes a checkpoint and then checks how a later run may pick
 * the work up again. A resume first locates a checkpoint that agrees with the request, the input
 * and the work files, falling back from the current file to the previous one. For a commit that
 * was interrupted it then brings missing work files back from the published ones, and finally it
 * reopens the writers at their recorded lengths. Most tests share a fixture holding the run, its
 * paths and the context to compare with, and alter one thing at a time. The last test runs the
 * whole production path on a small volume.
 */
#include "mirok/core/resume.h"
#include "production/resume_internal.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/conversion_estimate.h"
#include "mirok/core/platform.h"
#include "mirok/core/production_run.h"
#include "mirok/core/start_dry_run.h"
#include "production/checkpoint_writing_internal.h"
#include "production_fixtures.h"
#include "run_checkpoint_fixtures.h"
#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;
using run_checkpoint_fixtures::file_bytes;
using run_checkpoint_fixtures::file_size_or_zero;
using testing_support::write_file;

// A 20-byte header line and eight rows of 42 bytes, 356 in all. Offsets that a checkpoint may name
// are therefore 20 plus a multiple of 42.
constexpr std::uint64_t kInputBytes = 20 + 8 * 42;

// A run of the fixture's request that converted four minutes and rejected one row, its
// checkpoint on disk, and the context the same request gives now.
class ResumeTest : public run_checkpoint_fixtures::RunOnDisk {
 protected:
  // The context is taken last because it copies the request, the directories and the paths set up
  // before it. Taken earlier, it would disagree with the checkpoints the tests write.
  void SetUp() override {
    RunOnDisk::SetUp();
    auto canonical_out = platform::canonical_path(out_);
    ASSERT_TRUE(canonical_out);
    out_ = *canonical_out;
    request_.output_dir = out_;
    set_work_area("EURUSD-job");
    context_ = current_context();
  }

  // Hashes the input and the profile from disk on each call rather than reusing stored values. The
  // fingerprint is computed from both results, so they have to come first.
  ResumeContext current_context() {
    ResumeContext context;
    auto identity = compute_input_identity(request_.input);
    auto sha = file_sha256_hex(request_.profile);
    EXPECT_TRUE(identity && sha);
    context.input_identity = *identity;
    context.profile_sha256 = *sha;
    auto fingerprint = conversion_request_fingerprint(request_, options_, out_, *identity, *sha);
    EXPECT_TRUE(fingerprint);
    context.request_fingerprint = *fingerprint;
    context.job_id = "EURUSD-job";
    context.data_start_byte = 20;
    auto profile = load_csv_profile(request_.profile);
    EXPECT_TRUE(profile);
    if (profile) context.profile = *profile;
    context.columns = ColumnIndexes{0, 1, 2, 3};
    context.request = request_;
    context.options = options_;
    context.dirs = dirs_;
    context.work_dir = work_dir_;
    context.reject_path = reject_path_;
    return context;
  }

  // Writes whatever state and writers the fixture holds now, under the identity taken in SetUp. A
  // second call moves the earlier checkpoint to the previous path, which the fallback tests depend
  // on.
  Status checkpoint() {
    return write_conversion_checkpoint(paths_, context_.job_id, context_.request_fingerprint,
                                       context_.input_identity, context_.profile_sha256,
                                       JobCheckpointStatus::InProgress, state_, writers_);
  }

  // Four minutes, one rejected row, then the checkpoint; returns it as read back.
  JobCheckpoint converted_run() {
    open_writers();
    feed_minutes(0, 3);
    // The rejected row sits among the valid ones, so the last record taken is a valid tick. Five
    // rows are consumed, which puts the next input byte at 20 + 5 * 42 = 230 and leaves three rows
    // unread.
    feed_rejected_row();
    feed_minutes(3, 1);
    EXPECT_TRUE(checkpoint());
    auto read = read_job_checkpoint_file(paths_.current);
    EXPECT_TRUE(read);
    return read ? *read : JobCheckpoint{};
  }

  // The work files of a checkpoint with their recorded lengths.
  static std::map<fs::path, std::uint64_t> work_lengths(const JobCheckpoint& c) {
    // Keyed by path, with one entry per FXT segment and one for each other output that has a
    // state, so the result can be compared directly with the sizes on disk.
    std::map<fs::path, std::uint64_t> lengths;
    for (const auto& writer : c.fxt) {
      for (const auto& s : writer.segments) lengths[s.work_path] = s.work_len;
    }
    for (const auto& s : c.hst) lengths[s.work_path] = s.work_len;
    if (c.mt5_tick) lengths[c.mt5_tick->work_path] = c.mt5_tick->work_len;
    if (c.mt5_bar) lengths[c.mt5_bar->work_path] = c.mt5_bar->work_len;
    if (c.reject) lengths[c.reject->work_path] = c.reject->work_len;
    return lengths;
  }
  static std::map<fs::path, std::uint64_t> sizes_on_disk(const JobCheckpoint& c) {
    // Starts from the recorded map to get the same keys, then replaces the lengths. The two maps
    // are equal exactly when each file ends where the checkpoint says.
    std::map<fs::path, std::uint64_t> sizes = work_lengths(c);
    for (auto& [path, size] : sizes) size = file_size_or_zero(path);
    return sizes;
  }

  // An empty string means accepted. The error here is already plain text that begins with the
  // checkpoint's path, unlike the error objects elsewhere in these tests, which are asked for
  // their message.
  std::string resume_error(const fs::path& file, const ResumeContext& context) {
    auto accepted = resume_from_checkpoint(file, context);
    return accepted ? std::string() : accepted.error();
  }

  ResumeContext context_;
};

// The prefix that resume errors carry in their message, kept apart so that the case tables hold
// the bare text.
std::string resume_display(const std::string& text) { return "resume/checkpoint error: " + text; }

// Each case alters either the checkpoint or the context and expects the text of one particular
// check. The order of the checks matters: a case whose change is caught earlier than intended
// would show another message.
TEST_F(ResumeTest, EveryComparisonRefusesWithItsOwnMessage) {
  const JobCheckpoint base = converted_run();
  const fs::path w = work_dir_;
  const std::string out = out_.string();
  const std::string r = root_.path().string();
  using Mutation = std::function<void(JobCheckpoint&, ResumeContext&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::string expected;  // the Resume text; empty: accepted
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Offsets 188 and 231 lie inside 20..=356 and so pass the range check; they are refused because
  // the row ending there is not the one recorded last. Timestamps behave alike: moving one copy
  // breaks the agreement between the counters, while moving all the copies together is found out
  // by reading the row before offset 230. Changes to the context's request leave its fingerprint
  // as it was, so these cases get past the fingerprint comparison to the check they are meant for.
  const std::vector<Case> cases = {
      {"unchanged", [](JobCheckpoint&, ResumeContext&) {}, ""},
      {"another job's checkpoint", [](JobCheckpoint& c, ResumeContext&) { c.job_id = "other"; },
       "checkpoint job id mismatch"},
      {"fingerprint",
       [](JobCheckpoint&, ResumeContext& x) { x.request_fingerprint = std::string(64, '0'); },
       "request fingerprint changed; refusing resume"},
      {"input touched",
       [](JobCheckpoint&, ResumeContext& x) { x.input_identity.modifiedUnixNanos += 1; },
       "input file identity changed; refusing resume"},
      {"profile", [](JobCheckpoint&, ResumeContext& x) { x.profile_sha256 = std::string(64, 'd'); },
       "CSV Profile changed; refusing resume"},
      // Values changed in place, the digest made again: what they name is read back.
      {"offset at the input's end, rows left",
       [](JobCheckpoint& c, ResumeContext&) { c.next_input_byte = kInputBytes; },
       "checkpoint input offset 356 does not follow the record it took last; refusing resume"},
      {"offset one row back", [](JobCheckpoint& c, ResumeContext&) { c.next_input_byte -= 42; },
       "checkpoint input offset 188 does not follow the record it took last; refusing resume"},
      {"offset one byte on", [](JobCheckpoint& c, ResumeContext&) { c.next_input_byte += 1; },
       "checkpoint input offset 231 does not follow the record it took last; refusing resume"},
      {"previous timestamp 100 s later",
       [](JobCheckpoint& c, ResumeContext&) { *c.previous_timestamp += 100000; },
       "checkpoint counters do not add up; refusing resume"},
      {"last tick and previous timestamp 100 s later",
       [](JobCheckpoint& c, ResumeContext&) {
         *c.previous_timestamp += 100000;
         *c.last_tick_epoch_millis += 100000;
         *c.fxt[0].segments[0].last_tick_epoch_millis += 100000;
         *c.fxt[1].segments[0].last_tick_epoch_millis += 100000;
         *c.mt5_tick->last_epoch_millis += 100000;
       },
       "checkpoint input offset 230 does not follow the record it took last; refusing resume"},
      {"a valid tick more", [](JobCheckpoint& c, ResumeContext&) { c.valid_ticks += 1; },
       "checkpoint counters do not add up; refusing resume"},
      {"a skipped row fewer", [](JobCheckpoint& c, ResumeContext&) { c.skipped_rows -= 1; },
       "checkpoint counters do not add up; refusing resume"},
      {"FXT open bar high + 1",
       [](JobCheckpoint& c, ResumeContext&) { c.fxt[1].segments[0].high_units += 1; },
       "checkpoint FXT bar in progress does not match its work file: " +
           (w / "fxt-M1-seg-00001.work").string() + "; refusing resume"},
      {"FXT open bar tick volume + 1",
       [](JobCheckpoint& c, ResumeContext&) { c.fxt[0].segments[0].tick_volume += 1; },
       "checkpoint FXT bar in progress does not match its work file: " +
           (w / "fxt-H1-seg-00001.work").string() + "; refusing resume"},
      {"minute in progress closes elsewhere",
       [](JobCheckpoint& c, ResumeContext&) { c.shared_m1->current->close_units += 1; },
       "checkpoint input offset 230 does not follow the record it took last; refusing resume"},
      {"past the input",
       [](JobCheckpoint& c, ResumeContext&) { c.next_input_byte = kInputBytes + 1; },
       "checkpoint input offset 357 is outside 20..=356"},
      {"inside the header", [](JobCheckpoint& c, ResumeContext&) { c.next_input_byte = 19; },
       "checkpoint input offset 19 is outside 20..=356"},
      {"FXT timeframe added",
       [](JobCheckpoint&, ResumeContext& x) { x.request.fxt_timeframes.push_back(Timeframe::D1); },
       "FXT timeframe set changed; refusing resume"},
      {"FXT M1 twice", [](JobCheckpoint& c, ResumeContext&) { c.fxt.push_back(c.fxt[1]); },
       "FXT timeframe set changed; refusing resume"},
      {"FXT timeframes in another order",
       [](JobCheckpoint&, ResumeContext& x) {
         // The checkpoint lists H1 before M1. The timeframes are compared as a set, so the reverse
         // order is accepted, whereas an added or repeated one is not.
         x.request.fxt_timeframes = {Timeframe::M1, Timeframe::H1};
       },
       ""},
      {"HST dropped", [](JobCheckpoint&, ResumeContext& x) { x.request.hst_timeframes.clear(); },
       "HST timeframe set changed; refusing resume"},
      {"MT5 tick CSV switched on", [](JobCheckpoint& c, ResumeContext&) { c.mt5_tick.reset(); },
       "MT5 Tick CSV output selection changed; refusing resume"},
      {"MT5 M1 CSV switched off",
       [](JobCheckpoint&, ResumeContext& x) { x.request.mt5_bar_csv = false; },
       "MT5 M1 CSV output selection changed; refusing resume"},
      {"split segment out of sequence",
       [this](JobCheckpoint& c, ResumeContext& x) {
         // The split policy and the numbered file name are needed to get as far as the sequence
         // check. The segments then carry the indexes 1, 3, 3, and position 2, counted from one,
         // is the first that does not match.
         x.options.fxt_overflow_policy = FxtOverflowPolicy::Split;
         auto& segments = c.fxt[0].segments;
         segments[0].final_path = dirs_.fxt_dir / "EURUSD60_0.seg-00001.fxt";
         segments.push_back(segments[0]);
         segments.push_back(segments[0]);
         segments[1].segment_index = 3;
         segments[2].segment_index = 3;
       },
       "FXT segment sequence mismatch for H1 at position 2"},
      {"non-split writer with two segments",
       [](JobCheckpoint& c, ResumeContext&) {
         // The indexes 1 and 2 are in sequence here, so it is the number of segments that gets
         // refused: without the split policy a writer may have one.
         c.fxt[1].segments.push_back(c.fxt[1].segments[0]);
         c.fxt[1].segments[1].segment_index = 2;
       },
       "non-split FXT checkpoint has 2 segments for M1"},
      {"FXT length against records",
       [](JobCheckpoint& c, ResumeContext&) {
         // Ten records of 56 bytes after a 728-byte header make 1288, so 1287 is one short. The
         // message gives the recorded length first and the computed one second. In the HST case
         // further down, 148 is the header alone, as no hourly bar has been completed.
         c.fxt[0].segments[0].record_count = 10;
         c.fxt[0].segments[0].work_len = 1287;
       },
       "FXT checkpoint length does not match record count: " +
           (w / "fxt-H1-seg-00001.work").string() + " (1287 != 1288)"},
      {"FXT record bytes overflow",
       [max](JobCheckpoint& c, ResumeContext&) {
         // One record more than fits, so the multiplication by 56 itself overflows. In the next
         // case max / 56 records come to 15 bytes below the maximum: the product fits, and it is
         // adding the 728-byte header that overflows.
         c.fxt[0].segments[0].record_count = max / 56 + 1;
       },
       "FXT checkpoint record length overflow"},
      {"FXT length overflow",
       [max](JobCheckpoint& c, ResumeContext&) { c.fxt[0].segments[0].record_count = max / 56; },
       "FXT checkpoint length overflow"},
      {"HST length against records",
       [](JobCheckpoint& c, ResumeContext&) { c.hst[0].work_len = 149; },
       "HST checkpoint length does not match record count: " + (w / "hst-H1.work").string() +
           " (149 != 148)"},
      {"FXT final path elsewhere",
       [this](JobCheckpoint& c, ResumeContext&) {
         // Path mismatches name the checkpoint's path first and the current request's path second.
         c.fxt[0].segments[0].final_path = root_ / "elsewhere" / "EURUSD60_0.fxt";
       },
       "FXT final path does not match the current request: " + r +
           "/elsewhere/EURUSD60_0.fxt != " + out + "/EURUSD60_0.fxt"},
      {"output directory in other letter case",
       [this](JobCheckpoint&, ResumeContext& x) {
         // The context's directories, work directory and reject path are all derived again from
         // the other spelling, while the checkpoint keeps the old one. Acceptance shows that paths
         // are compared without regard to letter case.
         const fs::path upper = root_ / "OUT";
         x.dirs = output_directories(upper, false);
         x.work_dir = job_work_dir_path(upper, "EURUSD-job");
         x.reject_path = resolved_reject_path(x.dirs, request_);
       },
       ""},
      {"MT5 tick work path",
       [this](JobCheckpoint& c, ResumeContext&) {
         c.mt5_tick->work_path = work_dir_ / "mt5-ticks.old";
       },
       "MT5 Tick work path does not match the current request: " + (w / "mt5-ticks.old").string() +
           " != " + (w / "mt5-ticks.work").string()},
      {"reject state under stop",
       [](JobCheckpoint&, ResumeContext& x) { x.request.error_policy = ErrorPolicy::Stop; },
       "unexpected reject writer state for stop-on-error request"},
      {"reject path moved",
       [this](JobCheckpoint&, ResumeContext& x) { x.reject_path = root_ / "rejects.csv"; },
       "reject final path does not match the current request: " + out +
           "/EURUSD-rejects.csv != " + r + "/rejects.csv"},
      {"work file one byte short",
       [](JobCheckpoint& c, ResumeContext&) { c.mt5_tick->work_len += 1; },
       "work file is shorter than checkpoint: " + (w / "mt5-ticks.work").string() + " (" +
           std::to_string(base.mt5_tick->work_len) + " < " +
           std::to_string(base.mt5_tick->work_len + 1) + ")"},
  };

  // The altered checkpoints go to a folder of their own, which leaves the run's own checkpoint in
  // place. The work files they name are still those of the run.
  const CheckpointPaths mutated = checkpoint_paths(root_ / "mutated");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one mutation cannot carry over into the next.
    JobCheckpoint checkpoint = base;
    ResumeContext context = context_;
    c.mutate(checkpoint, context);
    ASSERT_TRUE(write_job_checkpoint(mutated, checkpoint));
    const std::string expected =
        c.expected.empty() ? "" : mutated.current.string() + ": " + resume_display(c.expected);
    EXPECT_EQ(resume_error(mutated.current, context), expected);
  }
  // No check touched the work area.
  EXPECT_EQ(sizes_on_disk(base), work_lengths(base));
}

TEST_F(ResumeTest, WorkFileLengthRules) {
  const fs::path work = root_ / "a.work";
  const fs::path final_path = root_ / "a.csv";
  const std::string w = work.string();
  const std::string f = final_path.string();
  struct Case {
    JobCheckpointStatus status;
    std::optional<std::size_t> work_bytes, final_bytes;
    std::string expected;
  };
  const auto in_progress = JobCheckpointStatus::InProgress;
  const auto finalizing = JobCheckpointStatus::Finalizing;
  // The recorded length is 10. A longer work file is fine, since what follows the checkpoint is
  // cut off on restore, but a shorter one has lost data. A missing work file is acceptable only
  // while finalizing, and then the published file must have exactly 10 bytes: it is complete, so
  // there is no tail to allow for.
  const std::vector<Case> cases = {
      {in_progress, 10, std::nullopt, ""},
      {in_progress, 11, std::nullopt, ""},
      {in_progress, 9, 10, "work file is shorter than checkpoint: " + w + " (9 < 10)"},
      {finalizing, std::nullopt, 10, ""},
      {finalizing, std::nullopt, 9, "finalizing output length mismatch: " + f + " (9 != 10)"},
      {in_progress, std::nullopt, 10, "checkpoint work file is missing: " + w},
      {finalizing, std::nullopt, std::nullopt, "checkpoint work file is missing: " + w},
  };
  for (const Case& c : cases) {
    // Both files may be left from the case before. Removing a file that does not exist is not an
    // error.
    fs::remove(work);
    fs::remove(final_path);
    if (c.work_bytes) write_file(work, std::string(*c.work_bytes, 'w'));
    if (c.final_bytes) write_file(final_path, std::string(*c.final_bytes, 'f'));
    Status checked = check_work_file_length(c.status, final_path, work, 10);
    EXPECT_EQ(checked ? std::string() : checked.error().message(),
              c.expected.empty() ? "" : resume_display(c.expected));
  }
}

TEST_F(ResumeTest, CurrentRefusedFallsBackToThePreviousCheckpoint) {
  const JobCheckpoint first = converted_run();
  feed_minutes(4, 1);
  ASSERT_TRUE(checkpoint());
  JobCheckpoint copied = *read_job_checkpoint_file(paths_.current);
  copied.job_id = "another-job";  // copied from another job's work area
  std::string text;
  ASSERT_TRUE(write_job_checkpoint_body(copied, text));
  // Written directly, because going through the checkpoint writer would rotate the files and push
  // the good checkpoint out of the previous path.
  write_file(paths_.current, text + "\n");

  auto accepted = locate_resume_checkpoint(paths_, context_);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->path, paths_.previous);
  EXPECT_EQ(accepted->record, first);

  // Starts from the request and options alone and has to arrive at the same file. The figures are
  // those of the earlier checkpoint: four valid ticks and offset 230, without the minute fed after
  // it.
  auto summary = validate_conversion_resume(request_, options_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->checkpoint_path, paths_.previous);
  EXPECT_EQ(summary->job_id, "EURUSD-job");
  EXPECT_EQ(summary->status, "in_progress");
  EXPECT_EQ(summary->valid_ticks, 4U);
  EXPECT_EQ(summary->skipped_rows, 1U);
  EXPECT_EQ(summary->next_input_byte, 20U + 5 * 42);
  EXPECT_EQ(summary->input_bytes, kInputBytes);

  // With no fallback left, the error has to give the reason for both files and not just for the
  // one tried last.
  fs::remove(paths_.previous);
  EXPECT_EQ(locate_resume_checkpoint(paths_, context_).error().message(),
            resume_display("no fully valid checkpoint in " + work_dir_.string() +
                           " (current: " + paths_.current.string() + ": " +
                           resume_display("checkpoint job id mismatch") +
                           "; previous: " + paths_.previous.string() + " is missing)"));
}

TEST_F(ResumeTest, ADamagedCurrentFileFallsBackAndAnUndigestedOneIsStillChecked) {
  const JobCheckpoint first = converted_run();
  feed_minutes(4, 1);
  ASSERT_TRUE(checkpoint());
  const std::string current = *file_bytes(paths_.current);
  const JobCheckpoint second = *read_job_checkpoint_file(paths_.current);
  const auto drop_digest = [](std::string text) {
    // The match starts at the comma that ends the line before. Erasing runs from there up to the
    // line feed that closes the digest's own line; the search begins at + 2 to step over the line
    // feed inside the match. The member before then becomes the last one and the JSON stays valid.
    const std::size_t at = text.find(",\n  \"contentSha256\"");
    EXPECT_NE(at, std::string::npos);
    return text.erase(at, text.find('\n', at + 2) - at);
  };
  // "nextInputByte": 272 one row back, as an edit leaves it: 230.
  const auto one_row_back = [](std::string text) {
    // 272 is 20 + 6 * 42, after five valid rows and a rejected one. Both numbers have three
    // digits, so the 20 characters are replaced by as many.
    const std::size_t at = text.find("\"nextInputByte\": 272");
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, 20, "\"nextInputByte\": 230");
  };
  struct Case {
    const char* name;
    std::string text;
    bool current_accepted;
  };
  std::string flipped = current;
  // Flips the lowest bit of the offset's first digit, turning 272 into 372. The text still parses
  // as JSON, unlike the torn case.
  flipped[flipped.find("\"nextInputByte\": ") + 17] ^= 1;
  // A checkpoint without a digest is not refused for that reason alone. It still goes through the
  // comparison with the input, which is what catches the offset that was moved back by one row.
  const std::vector<Case> cases = {
      {"a flipped bit in the offset", flipped, false},
      {"torn", current.substr(0, current.size() / 2), false},
      {"written before checkpoints had a digest", drop_digest(current), true},
      {"undigested, the offset one row back", one_row_back(drop_digest(current)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths_.current, c.text);
    auto accepted = locate_resume_checkpoint(paths_, context_);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->path, c.current_accepted ? paths_.current : paths_.previous);
    EXPECT_EQ(accepted->record, c.current_accepted ? second : first);
  }
}

TEST_F(ResumeTest, ValidationRebuildsTheRequestsContext) {
  converted_run();
  auto summary = validate_conversion_resume(request_, options_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->checkpoint_path, paths_.current);

  ConversionJobOptions fresh = options_;
  // Validation applies to a resume; options for a fresh run are refused as an argument error
  // before any checkpoint is reported on.
  fresh.resume = false;
  EXPECT_EQ(validate_conversion_resume(request_, fresh).error().message(),
            "invalid argument: resume validation requires resume=true and restart=false");

  // The fingerprint holds the input's identity, so a touched input changes it first.
  const auto later = fs::last_write_time(request_.input) + std::chrono::seconds(5);
  // Size and contents stay the same, so it is the modification time alone that makes the identity,
  // and with it the fingerprint, differ.
  fs::last_write_time(request_.input, later);
  EXPECT_EQ(validate_conversion_resume(request_, options_).error().message(),
            resume_display("no fully valid checkpoint in " + work_dir_.string() +
                           " (current: " + paths_.current.string() + ": " +
                           resume_display("request fingerprint changed; refusing resume") +
                           "; previous: " + paths_.previous.string() + " is missing)"));
}

TEST_F(ResumeTest, TheWorkDirectoryMustLieBelowItsJobsRoot) {
  converted_run();
  const fs::path jobs_root = out_ / ".mirok-jobs";
  const fs::path link = jobs_root / "linked";
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", link);
  struct Case {
    fs::path dir;
    std::string expected;
  };
  // The link lies below the jobs root by its text but leads out of it, so the location it resolves
  // to is what counts. The second path resolves to the jobs root itself, which is not below it.
  // The bare name has no parent folder that could be a jobs root.
  const std::vector<Case> cases = {
      {link, "checkpoint work directory escapes the jobs root: " + link.string()},
      {jobs_root / ".",
       "checkpoint work directory escapes the jobs root: " + jobs_root.string() + "/."},
      {"job", "checkpoint work directory has no jobs root: job"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locate_resume_checkpoint(checkpoint_paths(c.dir), context_).error().message(),
              resume_display(c.expected));
  }
}

TEST_F(ResumeTest, RestoredWritersContinueFromTheCheckpointedLengths) {
  const JobCheckpoint c = converted_run();
  feed_minutes(4, 3);
  feed_minutes(61, 2);  // into the next hour, so that the HST file grows too
  feed_rejected_row();
  writers_ = WriterSet{};  // written out and closed, as a crash-free stop leaves them
  // Confirms that each work file really grew past its recorded length; otherwise the comparison of
  // sizes after the restore would prove nothing about the cutting.
  for (const auto& [path, length] : work_lengths(c)) {
    EXPECT_GT(file_size_or_zero(path), length) << path;
  }

  // The old writers were dropped above, so nothing buffered in them can reach the files once these
  // have been cut back.
  auto restored = restore_writers_from_checkpoint(request_, options_, dirs_, work_dir_, c);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(sizes_on_disk(c), work_lengths(c));
  ASSERT_EQ(restored->fxt.size(), 2U);
  EXPECT_EQ(restored->fxt[1].timeframe, Timeframe::M1);
  ASSERT_TRUE(restored->shared_m1);
  EXPECT_EQ(restored->shared_m1->current, c.shared_m1->current);

  // A checkpoint of the restored writers describes exactly the same state.
  writers_ = std::move(restored).value();
  // The fixture's state still counts the rows fed after the checkpoint. It has to go back together
  // with the writers, or the new checkpoint would describe two different moments.
  state_ = conversion_state_of(c);
  ASSERT_TRUE(checkpoint());
  JobCheckpoint again = *read_job_checkpoint_file(paths_.current);
  // The running number of checkpoints is the one field expected to differ. It is set back to allow
  // a comparison of the whole record.
  EXPECT_EQ(again.checkpoints_written, c.checkpoints_written + 1);
  again.checkpoints_written = c.checkpoints_written;
  EXPECT_EQ(again, c);
}

TEST_F(ResumeTest, RefusedRestoresLeaveTheWorkFilesAlone) {
  const JobCheckpoint base = converted_run();
  feed_minutes(4, 2);
  writers_ = WriterSet{};
  // Taken after the writers are closed, when the files have their final size. They are longer than
  // recorded, so a restore that cut anything before refusing would change these figures.
  const auto grown = sizes_on_disk(base);

  using Mutation = std::function<void(JobCheckpoint&, ConversionRequest&)>;
  struct Case {
    Mutation mutate;
    std::string expected;
  };
  // The last two cases ask for a timeframe beyond those in the checkpoint. The others are present
  // and could be restored, yet their files must stay whole, so the complete set has to be checked
  // before the first file is cut.
  const std::vector<Case> cases = {
      {[](JobCheckpoint& c, ConversionRequest&) { c.shared_m1.reset(); },
       "checkpoint predates the shared M1 pipeline; resume it with the legacy engine"},
      {[](JobCheckpoint& c, ConversionRequest& r) {
         // HST files and MT5 bars are both taken out, from the checkpoint and from the request
         // alike, so that their own checks pass. What is left over is a shared M1 state that
         // nothing calls for.
         c.hst.clear();
         c.mt5_bar.reset();
         r.hst_timeframes.clear();
         r.mt5_bar_csv = false;
       },
       "unexpected shared M1 checkpoint state; refusing resume"},
      {[](JobCheckpoint& c, ConversionRequest&) { c.mt5_tick.reset(); },
       "missing MT5 Tick CSV state; refusing resume"},
      {[](JobCheckpoint&, ConversionRequest& r) { r.mt5_tick_csv = false; },
       "unexpected MT5 Tick CSV state; refusing resume"},
      {[](JobCheckpoint& c, ConversionRequest&) { c.mt5_bar.reset(); },
       "missing MT5 M1 CSV state; refusing resume"},
      {[](JobCheckpoint&, ConversionRequest& r) { r.mt5_bar_csv = false; },
       "unexpected MT5 M1 CSV state; refusing resume"},
      {[](JobCheckpoint&, ConversionRequest& r) { r.fxt_timeframes.push_back(Timeframe::D1); },
       "missing FXT state for D1"},
      {[](JobCheckpoint&, ConversionRequest& r) { r.hst_timeframes.push_back(Timeframe::M5); },
       "missing HST state for M5"},
  };
  for (const Case& c : cases) {
    JobCheckpoint checkpoint = base;
    ConversionRequest request = request_;
    c.mutate(checkpoint, request);
    auto restored =
        restore_writers_from_checkpoint(request, options_, dirs_, work_dir_, checkpoint);
    EXPECT_EQ(restored ? std::string() : restored.error().message(), resume_display(c.expected));
    EXPECT_EQ(sizes_on_disk(base), grown);
  }

  // Before the first valid tick there is no minute to lose: a new builder is used.
  JobCheckpoint empty_run = base;
  // The same missing state was refused above, where the checkpoint had four valid ticks. This
  // restore succeeds and cuts the files, so it has to come after the checks that they are
  // untouched.
  empty_run.shared_m1.reset();
  empty_run.valid_ticks = 0;
  auto restored = restore_writers_from_checkpoint(request_, options_, dirs_, work_dir_, empty_run);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_TRUE(restored->shared_m1);
  EXPECT_EQ(restored->shared_m1->current, std::nullopt);
}

TEST_F(ResumeTest, FinalizingWorkFileRestoreCases) {
  const fs::path work = root_ / "job" / "a.work";
  const fs::path final_path = root_ / "published" / "a.csv";
  const std::string w = work.string();
  const std::string f = final_path.string();
  struct Case {
    std::optional<std::string> work_bytes, final_bytes;
    std::string expected;
    std::optional<std::string> work_after;
  };
  // The recorded length is 10. An existing work file takes precedence: at 9 bytes it is refused
  // even though a complete published file lies beside it, and at 12 bytes it is left for the
  // writer restore to shorten. The published file is consulted when there is no work file, and
  // must then match exactly.
  const std::vector<Case> cases = {
      {"0123456789ab", "0123456789", "", "0123456789ab"},  // cut back by the writer restore
      {"012345678", "0123456789",
       "finalizing work file is shorter than checkpoint: " + w + " (9 < 10)", "012345678"},
      {std::nullopt, "0123456789", "", "0123456789"},  // copied back, folder created
      {std::nullopt, "012345678", "finalizing output length mismatch: " + f + " (9 != 10)",
       std::nullopt},
      {std::nullopt, std::nullopt,
       "finalizing output and work file are both missing: " + f + " / " + w, std::nullopt},
  };
  for (const Case& c : cases) {
    // Removes the folders as well as the files, so that copying back also has to create the work
    // folder.
    fs::remove_all(root_ / "job");
    fs::remove_all(root_ / "published");
    if (c.work_bytes) write_file(work, *c.work_bytes);
    if (c.final_bytes) write_file(final_path, *c.final_bytes);
    Status restored = restore_finalizing_work_file(final_path, work, 10);
    EXPECT_EQ(restored ? std::string() : restored.error().message(),
              c.expected.empty() ? "" : resume_display(c.expected));
    // A missing file compares equal to an empty optional, so this also checks that a refused
    // restore creates no work file.
    EXPECT_EQ(file_bytes(work), c.work_after);
    EXPECT_EQ(file_bytes(final_path), c.final_bytes);  // the published file stays
    EXPECT_FALSE(fs::exists(root_ / "job" / "a.work.restore-part"));
  }
}

TEST_F(ResumeTest, AnInterruptedCommitIsResumedFromItsPublishedFiles) {
  JobCheckpoint c = converted_run();
  // Closes the writers, so that the files read and renamed below are complete.
  writers_ = WriterSet{};
  c.status = JobCheckpointStatus::Finalizing;
  ASSERT_TRUE(write_job_checkpoint(paths_, c));
  // What a commit that stopped after two outputs leaves behind.
  const std::string hst_bytes = *file_bytes(c.hst[0].work_path);
  const std::string tick_bytes = *file_bytes(c.mt5_tick->work_path);
  for (const fs::path& from : {c.hst[0].work_path, c.mt5_tick->work_path}) {
    const fs::path to = from == c.hst[0].work_path ? c.hst[0].final_path : c.mt5_tick->final_path;
    fs::create_directories(to.parent_path());
    // A rename leaves no work file behind, which is how the test tells published outputs from
    // those still waiting. The checkpoint is still accepted because the published files have the
    // recorded lengths.
    fs::rename(from, to);
  }

  auto accepted = locate_resume_checkpoint(paths_, context_);
  ASSERT_TRUE(accepted) << accepted.error().message();
  // Has to come before the writers are restored, since those reopen the work files. The published
  // files are copied and not moved, so they remain in place.
  ASSERT_TRUE(restore_finalizing_work_files(accepted->record));
  EXPECT_EQ(file_bytes(c.hst[0].work_path), hst_bytes);
  EXPECT_EQ(file_bytes(c.mt5_tick->work_path), tick_bytes);
  EXPECT_EQ(file_bytes(c.hst[0].final_path), hst_bytes);
  auto restored =
      restore_writers_from_checkpoint(request_, options_, dirs_, work_dir_, accepted->record);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(sizes_on_disk(c), work_lengths(c));

  // A published file shortened since the attempt cannot stand in for its work file.
  restored = Result<WriterSet>(WriterSet{});
  // Puts the restored work file over the published one, leaving no work file to prefer. One byte
  // less is then enough for a refusal.
  fs::rename(c.hst[0].work_path, c.hst[0].final_path);
  fs::resize_file(c.hst[0].final_path, c.hst[0].work_len - 1);
  EXPECT_EQ(restore_finalizing_work_files(c).error().message(),
            resume_display("finalizing output length mismatch: " + c.hst[0].final_path.string() +
                           " (" + std::to_string(c.hst[0].work_len - 1) +
                           " != " + std::to_string(c.hst[0].work_len) + ")"));
}

// A small volume of its own, where this process may mount one (root, or a mount
// namespace). Unmounted when dropped.
class SmallVolume {
 public:
  // Mounting can fail for lack of rights. The outcome is kept so that the caller can skip the test
  // and the destructor unmounts nothing it did not mount.
  explicit SmallVolume(const fs::path& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~SmallVolume() {
    // A detaching unmount takes the volume out of the tree at once, even if some file on it is
    // still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // A remount changes the size limit of the mounted volume and keeps the files on it.
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// One tick a second from 00:00:00 of 2024-01-02.
std::string second_ticks(int count) {
  std::string csv = "Time,Bid,Ask,Volume\n";
  for (int i = 0; i < count; ++i) {
    char line[64];
    // For i = 3661 the row reads 01:01:01.000,1.13661,1.13673,1. The ask stays 12 units of the
    // fifth decimal above the bid, and i % 5000 + 12 is at most 5011, so it keeps to four digits.
    // The date is fixed, so the count must not go beyond the 86400 seconds of one day.
    std::snprintf(line, sizeof line, "2024.01.02 %02d:%02d:%02d.000,1.1%04d,1.1%04d,1\n", i / 3600,
                  i / 60 % 60, i % 60, i % 5000, i % 5000 + 12);
    csv += line;
  }
  return csv;
}

// The cancelled run leaves its work files on the volume. If the resumed run asked for the full
// requirement again on top of them, it would be refused for lack of space, although the same job
// fitted when started fresh.
TEST(ResumeDiskSpace, ACancelledJobResumesOnAVolumeWhereItsFreshRunFits) {
  testing_support::ConversionFixture fx(second_ticks(20000));
  const fs::path volume = fx.dir.path() / "volume";
  fs::create_directories(volume);
  SmallVolume small(volume);
  // Without a mount the arithmetic is still tested with an injected free-space figure
  // (DiskSpaceRequirementTest).
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fx.out = volume / "out";
  fx.request.output_dir = fx.out;
  // A ratio of 1.0 adds no reserve, so the volume can be sized close to the bare requirement.
  fx.request.disk_safety_ratio = 1.0;
  fx.request.progress_every_records = 1000;
  fx.options.checkpoint_interval = 100000;

  // The volume holds the fresh run's requirement and a few pages more.
  auto estimate = estimate_output_sizes(fx.attempt(), false);
  ASSERT_TRUE(estimate) << estimate.error().message();
  ASSERT_TRUE(
      small.resize((estimate->estimated_total_with_safety + 256 * 1024 + 4095) / 4096 * 4096));

  ConversionRequest first = fx.attempt();
  testing_support::RecordingSink sink;
  sink.on_report = [&first](const JobProgress& progress) {
    // Raises the flag at the first report with at least 10000 valid ticks, about half of the
    // input, so that a good part of the output is already on the volume.
    if (progress.valid_ticks >= 10000) first.cancel->store(true);
  };
  auto cancelled = run_production(first, fx.options, VerificationLevel::Standard, sink);
  ASSERT_FALSE(cancelled);
  // The kind of error matters: a run that stopped for lack of space would also fail, but would say
  // nothing about resuming.
  ASSERT_TRUE(cancelled.error().is(ConverterError::Kind::Cancelled)) << cancelled.error().message();

  ConversionJobOptions resume = fx.options;
  resume.resume = true;
  // The start check of the application counts the same way.
  auto prepared = prepare_conversion_job(fx.attempt(), resume);
  ASSERT_TRUE(prepared) << prepared.error().message();
  testing_support::RecordingSink quiet;
  auto report = run_production(fx.attempt(), resume, VerificationLevel::Standard, quiet);
  ASSERT_TRUE(report) << report.error().message();
  // The total covers both runs, so ticks lost or converted twice at the seam would show here.
  EXPECT_EQ(report->valid_ticks, 20000U);
  EXPECT_LT(report->preflight.estimated_total_with_safety, estimate->estimated_total_with_safety);
}

}  // namespace
}  // namespace mirok::core
