#include "commands/job_commands.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manager_test_support.h"
#include "mirok/core/platform.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::create_test_job;
using testing_support::ScratchDir;

// The answer as the dispatcher sends it: compact JSON, or the error text.
std::string answer_text(const CommandAnswer& answer) {
  // The prefix lets one string comparison tell a refusal from a value. A command that succeeds
  // without a value comes out as JSON null, which is why a good deletion or cancellation is
  // compared with "null" below.
  if (!answer) return "error: " + answer.error();
  return core::write_json(*answer, {core::JsonStyle::Compact, false});
}

// A missing limit takes the command's own default; a given one is forced into 1 to 1000. Zero
// counts as given, so 0 with a default of 200 becomes 1 and not 200.
TEST(ListLimit, ClampsToOneThroughAThousand) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::uint32_t default_limit, expected;
  };
  // The edges are covered from both sides: 1000 passes unchanged, while 1001 and 5000 both come
  // down to 1000, whatever the default is.
  const Case cases[] = {
      {std::nullopt, 200, 200}, {std::nullopt, 100, 100}, {0, 200, 1},
      {1000, 200, 1000},        {1001, 100, 1000},        {5000, 200, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_list_limit(c.limit, c.default_limit), c.expected);
  }
}

// Members are destroyed in reverse order of declaration, so the manager goes before the store it
// was built on, and the store before the folder that holds it. Keep that order when adding
// members.
class JobCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<jobs::JobStore>(testing_support::open_test_store(dir_.path()));
    JobManagerOptions options;
    // A run that lasts until it is cancelled.
    options.run = [](const core::ConversionRequest& request, const core::ConversionJobOptions&,
                     core::VerificationLevel,
                     core::JobProgressSink&) -> core::Result<core::ConversionReport> {
      // Bounded at 2000 waits of 5 ms, about ten seconds, so a test that forgets to cancel is slow
      // instead of hanging. The answer is "cancelled" in both cases.
      for (int i = 0; i < 2000 && !request.cancel->load(); ++i) std::this_thread::sleep_for(5ms);
      return core::ConverterError::cancelled();
    };
    manager_ = std::make_unique<JobManager>(*store_, std::move(options));
  }
  // A worker still running would go on using the store while the fixture is taken down, so all
  // runs are told to stop first and then waited for. The wait answers false when the time is up,
  // which fails the test.
  void TearDown() override {
    manager_->cancel_all_jobs();
    EXPECT_TRUE(manager_->wait_until_idle(10s));
  }
  // Each job gets an output folder of its own, because two active jobs with the same symbol and
  // output directory refuse each other.
  void add_job(const std::string& id) { create_test_job(*store_, id, dir_.path() / ("out-" + id)); }

  ScratchDir dir_;
  std::unique_ptr<jobs::JobStore> store_;
  std::unique_ptr<JobManager> manager_;
};

TEST_F(JobCommandsTest, QueriesOfJobsAndEvents) {
  EXPECT_EQ(answer_text(get_job(*manager_, "nope")), "error: job not found: nope");
  EXPECT_EQ(answer_text(list_jobs(*manager_, std::nullopt, std::nullopt)), "[]");
  add_job("a");
  add_job("b");
  // Limit 0 is raised to 1, so one of the two jobs comes back rather than an empty page or an
  // error.
  auto page = list_jobs(*manager_, 0, std::nullopt);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->as_array().size(), 1u);
  EXPECT_EQ(list_jobs(*manager_, std::nullopt, std::nullopt)->as_array().size(), 2u);
  // The second argument is the offset: skipping 2 of 2 jobs gives an empty list, not an error.
  EXPECT_EQ(answer_text(list_jobs(*manager_, std::nullopt, 2)), "[]");

  auto job = get_job(*manager_, "a");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->find("status")->as_string(), "queued");

  // Unlike get_job, the event query does not check that the job exists; an unknown id just has no
  // events.
  EXPECT_EQ(answer_text(list_job_events(*manager_, "nope", std::nullopt)), "[]");
  ASSERT_TRUE(
      jobs::append_job_event(*store_, "a", "cancellation_requested", core::JsonValue::object()));
  // Limit 1 shows the order: the event appended last is the one returned. Without a limit there
  // are two, the other being written when the job was created.
  auto newest = list_job_events(*manager_, "a", 1);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->as_array().size(), 1u);
  EXPECT_EQ(newest->as_array()[0].find("kind")->as_string(), "cancellation_requested");
  EXPECT_EQ(list_job_events(*manager_, "a", std::nullopt)->as_array().size(), 2u);
}

TEST_F(JobCommandsTest, QueuedJobThatIsNotActiveCanBeDeleted) {
  // Created and never started, e.g. because its input is gone for good.
  add_job("q");
  // A queued job counts as deletable as long as no worker holds it. Its events go with the record,
  // as the last check shows.
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "q")), "null");
  EXPECT_EQ(answer_text(get_job(*manager_, "q")), "error: job not found: q");
  EXPECT_EQ(answer_text(list_job_events(*manager_, "q", std::nullopt)), "[]");
}

// Covers the separate grounds for refusal: an entry in the registry of active jobs, a stored
// status of Running, and no such record. A finished job then shows the way through.
TEST_F(JobCommandsTest, DeleteRefusesActiveAndRunningJobs) {
  add_job("active");
  ASSERT_TRUE(manager_->start_job_run("active", StartMode::Fresh, {}).ok());
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "active")),
            "error: job is already active: active");

  // Left running in the store by an earlier process, not active here.
  add_job("stale");
  // Marking the row directly leaves the registry without an entry, so just the stored status can
  // cause the refusal.
  ASSERT_TRUE(jobs::mark_job_running(*store_, "stale", std::nullopt));
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "stale")),
            "error: invalid job: only terminal job records can be deleted: stale is Running");
  // A refused deletion must leave the row as it was, so that start-up recovery still finds the job
  // as Running.
  EXPECT_EQ(jobs::get_job_record(*store_, "stale")->status, jobs::JobStatus::Running);

  EXPECT_EQ(answer_text(delete_job_record(*manager_, "nope")), "error: job not found: nope");

  add_job("done");
  ASSERT_TRUE(jobs::mark_job_succeeded(*store_, "done", "/r.json", {}));
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "done")), "null");
  EXPECT_EQ(answer_text(get_job(*manager_, "done")), "error: job not found: done");
}

// The work area of a job, as a run leaves it: checkpoint and work files.
fs::path plant_work_area(const fs::path& output_dir, const std::string& id) {
  // The area is `<output>/.mirok-jobs/<id>`. Jobs sharing an output folder therefore have
  // neighbouring areas below one jobs root, which is what the deletion tests rely on.
  const fs::path area = output_dir / ".mirok-jobs" / id;
  fs::create_directories(area);
  // The text is not valid JSON on purpose: removing an area must not depend on being able to read
  // its checkpoint.
  core::testing_support::write_file(area / "checkpoint.json", "{ not a finished checkpoint");
  core::testing_support::write_file(area / "hst-H1.work", "work bytes");
  return area;
}

TEST_F(JobCommandsTest, DeletingARecordRemovesItsOwnWorkAreaAndNothingElse) {
  add_job("q");
  const fs::path out = dir_.path() / "out-q";
  const fs::path area = plant_work_area(out, "q");
  // A second area under the same jobs root, and below it a published file, stand for what the
  // deletion has to leave alone. While the second area exists, the root has to stay too.
  const fs::path other = plant_work_area(out, "other");
  core::testing_support::write_file(out / "HST" / "EURUSD60.hst", "published");
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "q")), "null");
  EXPECT_FALSE(fs::exists(area));
  EXPECT_TRUE(fs::exists(other / "checkpoint.json"));
  EXPECT_EQ(core::testing_support::read_file(out / "HST" / "EURUSD60.hst"), "published");

  // The last work area takes the emptied jobs root with it.
  add_job("done");
  ASSERT_TRUE(jobs::mark_job_succeeded(*store_, "done", "/r.json", {}));
  const fs::path done_out = dir_.path() / "out-done";
  plant_work_area(done_out, "done");
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "done")), "null");
  // With no other area left the jobs root is removed as well, but the output folder above it stays
  // even though it is now empty.
  EXPECT_FALSE(fs::exists(done_out / ".mirok-jobs"));
  EXPECT_TRUE(fs::exists(done_out));

  // An output folder that is gone (an unplugged drive) holds nothing to remove.
  add_job("gone");
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "gone")), "null");
  EXPECT_EQ(answer_text(get_job(*manager_, "gone")), "error: job not found: gone");
}

// Every name below `dir` with its bytes (a folder with none).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Names and contents go into one map, so a single comparison finds a file that was removed,
  // added or changed. Folders are entered with empty text, so the loss of an empty folder is
  // noticed too.
  std::map<std::string, std::string> files;
  for (const std::string& name : core::testing_support::tree_of(dir)) {
    files[name] =
        fs::is_directory(dir / name) ? std::string() : core::testing_support::read_file(dir / name);
  }
  return files;
}

// Ids a record may hold (written by an older version, or by hand) that name no single folder:
// with "..", say, the work area would be the output folder itself.
TEST_F(JobCommandsTest, ARecordWhoseIdNamesNoWorkAreaGoesWithoutTouchingAFile) {
  const fs::path out = dir_.path() / "out-shared";
  const fs::path sibling = dir_.path() / "sibling";
  plant_work_area(out, "other");
  core::testing_support::write_file(out / "HST" / "EURUSD60.hst", "published");
  plant_work_area(sibling, "other");
  const auto out_before = files_below(out);
  const auto sibling_before = files_below(sibling);
  // Joined to the jobs root, "." and "" give the root itself, while ".." and "a/../.." both lead
  // to the output folder. The 300 letters are longer than common file systems allow for one name.
  const std::string ids[] = {".", "..", "a/../..", "", std::string(300, 'a')};
  int n = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE("id \"" + id + "\"");
    // The job is created under an ordinary id and then renamed by SQL, so the odd id need not pass
    // the checks made on creation.
    const std::string placeholder = "p" + std::to_string(++n);
    create_test_job(*store_, placeholder, out);
    testing_support::run_sql_on_store(
        *store_, "UPDATE jobs SET id = '" + id + "' WHERE id = '" + placeholder + "';");
    // Proves that the rename worked and the record can be found under the odd id; otherwise the
    // "job not found" expected after the deletion would prove nothing.
    ASSERT_TRUE(get_job(*manager_, id).ok());
    EXPECT_EQ(answer_text(delete_job_record(*manager_, id)), "null");
    EXPECT_EQ(answer_text(get_job(*manager_, id)), "error: job not found: " + id);
    EXPECT_EQ(files_below(out), out_before);
    EXPECT_EQ(files_below(sibling), sibling_before);
  }
}

// Each case spoils an ordinary work area in one way. The deletion must name the reason, follow no
// link, and keep the record, so the job does not vanish while its files stay behind.
TEST_F(JobCommandsTest, AWorkAreaThatIsNotSafelyTheJobsOwnKeepsTheRecord) {
  const fs::path victim = dir_.path() / "victim";
  struct Case {
    const char* name;
    // Called after plant_work_area, so it starts from a normal area. It may replace the area or
    // the whole jobs root.
    std::function<void(const fs::path& out, const fs::path& area)> plant;
    std::string refusal;  // what the answer names, after the output folder
  };
  const Case cases[] = {
      {"area is a link",
       [&](const fs::path&, const fs::path& area) {
         // The name has to be free first, because creating a link fails where something already
         // exists.
         fs::remove_all(area);
         fs::create_directory_symlink(victim, area);
       },
       "/.mirok-jobs/{} is a symbolic link"},
      {"jobs root is a link",
       [&](const fs::path& out, const fs::path&) {
         fs::remove_all(out / ".mirok-jobs");
         fs::create_directory_symlink(victim, out / ".mirok-jobs");
       },
       "/.mirok-jobs is a symbolic link"},
      {"area holds a link",
       [&](const fs::path&, const fs::path& area) {
         fs::create_symlink(victim / "keep.txt", area / "checkpoint.previous.json");
       },
       "/.mirok-jobs/{} holds checkpoint.previous.json, which no run writes"},
      {"area holds a folder",
       [&](const fs::path&, const fs::path& area) { fs::create_directory(area / "FXT"); },
       "/.mirok-jobs/{} holds FXT, which no run writes"},
      {"area holds moved-aside copies without a journal",
       [&](const fs::path&, const fs::path& area) {
         // A moved-aside copy may be the last one of an older output, and with no journal nothing
         // tells where it belongs. Removing it with the area would lose it.
         core::testing_support::write_file(area / "set-aside" / "0.1.EURUSD60.hst", "older");
       },
       "/.mirok-jobs/{}/set-aside holds what an interrupted commit moved aside, without its "
       "journal; use --resume"},
      {"area is a file",
       [&](const fs::path&, const fs::path& area) {
         fs::remove_all(area);
         core::testing_support::write_file(area, "not a folder");
       },
       "/.mirok-jobs/{} is not a folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link target is built afresh for each case, so what one case does to it cannot show up in
    // the next.
    fs::remove_all(victim);
    fs::create_directories(victim / ".mirok-jobs" / "q");  // what a linked jobs root leads to
    core::testing_support::write_file(victim / "keep.txt", "keep");
    const std::string id = "q" + std::to_string(++n);
    add_job(id);
    const fs::path out = dir_.path() / ("out-" + id);
    const fs::path area = plant_work_area(out, id);
    c.plant(out, area);
    // The job id fills the {} of the refusal text. fmt::runtime is needed because the text is
    // chosen at run time; the case without a placeholder works too, since fmt ignores surplus
    // arguments.
    EXPECT_EQ(answer_text(delete_job_record(*manager_, id)),
              "error: invalid argument: job work area not removed: " + out.string() +
                  fmt::format(fmt::runtime(c.refusal), id));
    // Following a link during removal would have taken this file away, as it is what the links
    // lead to.
    EXPECT_EQ(core::testing_support::read_file(victim / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(victim / ".mirok-jobs" / "q"));
    EXPECT_TRUE(get_job(*manager_, id).ok());
  }
}

// A job killed inside its commit, as its journal tells: deleting the record puts the older
// output back at its name and takes away what the commit published where nothing stood.
TEST_F(JobCommandsTest, DeletingARecordUndoesTheCommitItsJobWasKilledIn) {
  add_job("killed");
  const fs::path out = dir_.path() / "out-killed";
  const fs::path area = plant_work_area(out, "killed");
  const fs::path hst = out / "HST" / "EURUSD60.hst";
  const fs::path fxt = out / "FXT" / "EURUSD1_0.fxt";
  // Both new files are 7 bytes long, the same number the journal gives for them below. A changed
  // text here needs the matching number there.
  core::testing_support::write_file(hst, "new hst");
  core::testing_support::write_file(fxt, "new fxt");
  core::testing_support::write_file(area / "set-aside" / "0.7.EURUSD60.hst", "older hst");
  // The journal describes a commit stopped while publishing. The HST item names the copy
  // "0.7.EURUSD60.hst" as its older output, so that copy goes back; the FXT item names none, so
  // the published file is simply removed.
  core::testing_support::write_file(
      area / "commit-journal.json",
      R"({"journal": "mirok-commit-journal", "version": 1, "state": "publishing", "items": [)"
      R"({"final": ")" +
          hst.string() +
          R"(", "stagedEntry": "hst-H1.published", "bytes": 7, "olderOutput": "0.7.EURUSD60.hst", )"
          R"("replacesOwn": false}, {"final": ")" +
          fxt.string() +
          R"(", "stagedEntry": "fxt-M1.published", "bytes": 7, "replacesOwn": false}], )"
          R"("unexplainedCopies": false})");

  EXPECT_EQ(answer_text(delete_job_record(*manager_, "killed")), "null");
  EXPECT_EQ(core::testing_support::read_file(hst), "older hst");
  EXPECT_FALSE(fs::exists(fxt));
  // The undo comes before the removal of the area: the older copy lay inside it and would
  // otherwise have been deleted along with it.
  EXPECT_FALSE(fs::exists(out / ".mirok-jobs"));
  EXPECT_EQ(answer_text(get_job(*manager_, "killed")), "error: job not found: killed");
}

TEST_F(JobCommandsTest, AWorkAreaInUseByARunIsNeverRemoved) {
  // Running here: the registry refuses before anything on disk is looked at.
  add_job("active");
  const fs::path active_area = plant_work_area(dir_.path() / "out-active", "active");
  ASSERT_TRUE(manager_->start_job_run("active", StartMode::Fresh, {}).ok());
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "active")),
            "error: job is already active: active");
  EXPECT_TRUE(fs::exists(active_area / "checkpoint.json"));

  // Left running by a process that is gone, not yet recovered.
  add_job("stale");
  const fs::path stale_area = plant_work_area(dir_.path() / "out-stale", "stale");
  ASSERT_TRUE(jobs::mark_job_running(*store_, "stale", std::nullopt));
  // Any refusal will do here, as the exact text is compared in DeleteRefusesActiveAndRunningJobs;
  // the point is that the files survive.
  EXPECT_NE(answer_text(delete_job_record(*manager_, "stale")), "null");
  EXPECT_TRUE(fs::exists(stale_area / "checkpoint.json"));

  // Running in another process, which holds the area's lock.
  add_job("elsewhere");
  const fs::path area = plant_work_area(dir_.path() / "out-elsewhere", "elsewhere");
  {
    // The test takes the area's lock itself, in the role of the other process. The stored status
    // is still Queued and the registry is empty, so the lock alone causes the refusal.
    auto lock = core::platform::DirectoryLock::try_acquire(area);
    ASSERT_TRUE(lock.ok() && lock->has_value());
    EXPECT_EQ(answer_text(delete_job_record(*manager_, "elsewhere")),
              "error: invalid argument: job work area not removed: job elsewhere is running in "
              "another process (its work area " +
                  area.string() + " is locked)");
    EXPECT_TRUE(fs::exists(area / "checkpoint.json"));
  }
  // The lock ended with the block above, and the same deletion now succeeds: the refusal left
  // nothing behind that would block a second try.
  EXPECT_EQ(answer_text(delete_job_record(*manager_, "elsewhere")), "null");
  EXPECT_FALSE(fs::exists(area));
}

TEST_F(JobCommandsTest, CancelAndActiveIds) {
  add_job("b");
  add_job("a");
  // The job exists in the store but was never started, so the answer is "not active" and not "not
  // found".
  EXPECT_EQ(answer_text(cancel_job(*manager_, "a")), "error: job is not active: a");
  EXPECT_EQ(answer_text(active_job_ids(*manager_)), "[]");
  ASSERT_TRUE(manager_->start_job_run("b", StartMode::Fresh, {}).ok());
  ASSERT_TRUE(manager_->start_job_run("a", StartMode::Fresh, {}).ok());
  // The jobs were started as b, then a, but the answer is sorted by id.
  EXPECT_EQ(answer_text(active_job_ids(*manager_)), R"(["a","b"])");
  EXPECT_EQ(answer_text(cancel_job(*manager_, "b")), "null");
  ASSERT_TRUE(manager_->cancel_active_job("a").ok());
  ASSERT_TRUE(manager_->wait_until_idle(10s));
  EXPECT_EQ(jobs::get_job_record(*store_, "b")->status, jobs::JobStatus::Cancelled);
}

class ReadJsonReportTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// Members are sorted at every depth, while arrays keep their order: in "d" the 2 stays first and
// just the object after it is reordered. A bare array at the top is accepted as well.
TEST_F(ReadJsonReportTest, AnswersAnyJsonValueWithSortedMembers) {
  EXPECT_EQ(answer_text(read_json_report(
                dir_.write("a.json", R"({"b":1,"a":{"d":[2,{"y":1,"x":0}],"c":3}})"))),
            R"({"a":{"c":3,"d":[2,{"x":0,"y":1}]},"b":1})");
  EXPECT_EQ(answer_text(read_json_report(dir_.write("arr.json", " [1, \"x\", null] \n"))),
            R"([1,"x",null])");
  // The answer carries the operating system's text alone, without the path.
  EXPECT_EQ(answer_text(read_json_report(dir_.path() / "missing.json")),
            "error: No such file or directory (os error 2)");
}

TEST_F(ReadJsonReportTest, SixteenMebibytesIsTheLimit) {
  // The limit counts the bytes of the file, quotes included: 16777214 letters and 2 quotes make
  // exactly 16777216 and pass. One more letter gives 16777217 and is refused.
  const std::string body(16777216 - 2, 'a');
  auto exact = read_json_report(dir_.write("exact.json", "\"" + body + "\""));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->as_string().size(), body.size());
  EXPECT_EQ(answer_text(read_json_report(dir_.write("over.json", "\"" + body + "a\""))),
            "error: JSON report exceeds the 16 MiB desktop display limit");
  // Something that is not a regular file is never read: a pipe would block, a device
  // would never end.
  const auto fifo = dir_.path() / "pipe.json";
  // Nobody opens the other end of this pipe, so a plain blocking open for reading would hang the
  // test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(answer_text(read_json_report(fifo)), "error: Invalid argument (os error 22)");
  EXPECT_EQ(answer_text(read_json_report("/dev/zero")), "error: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace mirok::desktop
