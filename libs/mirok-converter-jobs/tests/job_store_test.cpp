/*
 * Runs the job store against a real SQLite file in a scratch directory and checks what it returns
 * and what it leaves on disk. Each test gets a freshly opened store from the fixture, creates jobs
 * through it, moves them through their statuses and reads back records and events. A second, raw
 * connection to the same file inspects the schema, overwrites times or values the store would not
 * write, and holds locks. Many expectations compare full error messages or whole serialized
 * records, so wording and unrelated columns are covered as well.
 */
#include "mirok/jobs/job_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirok/core/json.h"
#include "test_support.h"

namespace mirok::jobs {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using core::Timeframe;
using core::testing_support::ScratchDir;

// A raw connection for what the store itself never does: look at the schema, plant
// bad rows, hold a lock.
class RawDb {
 public:
  // Fatal assertions cannot be used in a constructor, hence EXPECT. The connection keeps SQLite's
  // defaults, so foreign keys have to be switched on by the test that needs them.
  explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  // sqlite3_close refuses while statements are open; column() finalizes its own before returning,
  // so none is left here.
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    // Freed only after the expectation has had the chance to print it. On success the pointer is
    // null, which sqlite3_free accepts.
    sqlite3_free(message);
  }
  // The first column of each row, as text.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::vector<std::string> out;
    // Stops at the first result other than a row, so an error ends the loop as well. After a
    // failed prepare the statement is null, stepping it reports misuse and the result is empty.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // SQL NULL becomes the word NULL, which keeps it apart from an empty text.
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Gives the first row's value, or an empty string when there is no row at all.
  std::string scalar(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? "" : rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Shared setup and shortcuts for the tests below. The helpers that return values use EXPECT and
// fall back to an empty result, because a fatal assertion can only leave a function returning
// void.
class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // Neither directory is created beforehand, so each test also relies on the store making them;
    // the blank in "app data" exercises a path that needs no escaping.
    db_path_ = root_ / "app data" / "nested" / "jobs.sqlite3";
    auto opened = open_job_store(db_path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = *opened;
  }

  // A job that passes validation thanks to its two FXT timeframes alone: HST is empty and
  // mt5TickCsv is false. The request keys are out of order at every depth ("zeta" first, "b"
  // before "a", "y" before "x") so that sorting becomes visible.
  static NewJobRecord new_job(const std::string& id) {
    NewJobRecord job;
    job.id = id;
    job.input = "/data/EURUSD ticks.csv";
    job.profile = "/profiles/ticks.json";
    job.output_dir = "/out";
    job.symbol = "EURUSD";
    job.currency = "USD";
    job.digits = 5;
    job.fxt_timeframes = {Timeframe::M1, Timeframe::H1};
    job.hst_timeframes = {};
    auto request =
        core::parse_json(R"({"zeta":1,"mt5TickCsv":false,"alpha":{"b":2,"a":[{"y":1,"x":2}]}})");
    EXPECT_TRUE(request.ok());
    job.request = *request;
    return job;
  }

  JobRecord create(const std::string& id) {
    auto created = create_job_record(store_, new_job(id));
    EXPECT_TRUE(created.ok()) << created.error().message();
    // A failed creation yields a blank record, so the test goes on and reports its further
    // mismatches instead of reading a missing value.
    return created.ok() ? *created : JobRecord{};
  }

  JobRecord get(const std::string& id) {
    auto job = get_job_record(store_, id);
    EXPECT_TRUE(job.ok()) << job.error().message();
    return job.ok() ? *job : JobRecord{};
  }

  // "kind payload" of each event, newest first.
  std::vector<std::string> events(const std::string& id) {
    // The limit of 1000 lies far above the few events a test produces, so nothing is cut off.
    auto rows = list_job_events_rows(store_, id, 1000);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const JobEventRecord& e : *rows) {
      EXPECT_EQ(e.job_id, id);
      out.push_back(e.kind + " " + core::write_json(e.payload, {core::JsonStyle::Compact, false}));
    }
    return out;
  }

  ScratchDir dir_{"mirok-jobstore"};
  fs::path root_;
  fs::path db_path_;
  // Holds an empty path only until SetUp assigns the opened store.
  JobStore store_{""};
};

// Fixes the on-disk format: object names, column order, journal mode, schema number and the
// cascade. A change to any of these affects database files that already exist.
TEST_F(JobStoreTest, OpenCreatesParentDirectoriesAndSchemaAndReopensKeepingJobs) {
  ASSERT_TRUE(fs::is_regular_file(db_path_));
  {
    // The inner block closes this connection before the file is opened a second time.
    RawDb raw(db_path_);
    // The name filter hides SQLite's internal objects, such as the indexes it makes by itself for
    // key constraints.
    EXPECT_EQ(
        raw.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"job_events", "job_events_job_sequence_idx", "jobs",
                                  "jobs_status_updated_idx"}));
    // WAL mode is recorded in the database file, so a connection that never asked for it still
    // reports it. The lock tests further down depend on this mode. user_version is likewise stored
    // in the file.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
    // Ordering by cid gives the columns in the order of the table definition, so inserting one in
    // the middle fails here.
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('jobs') ORDER BY cid"),
              (std::vector<std::string>{"id",           "status",        "created_ms",
                                        "updated_ms",   "started_ms",    "finished_ms",
                                        "input_path",   "profile_path",  "output_dir",
                                        "symbol",       "currency",      "digits",
                                        "fxt_json",     "hst_json",      "valid_ticks",
                                        "skipped_rows", "bytes_read",    "input_bytes",
                                        "last_error",   "report_path",   "checkpoint_path",
                                        "resumable",    "attempt_count", "request_json"}));
    EXPECT_EQ(
        raw.scalar(
            "SELECT \"table\" || ' ' || on_delete FROM pragma_foreign_key_list('job_events')"),
        "jobs CASCADE");
  }
  create("kept");
  // Opening an existing database must leave its contents alone: the job is still there and its
  // single creation event has not been repeated.
  auto reopened = open_job_store(db_path_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(get_job_record(*reopened, "kept")->id, "kept");
  EXPECT_EQ(events("kept"), (std::vector<std::string>{R"(created {"status":"queued"})"}));
}

TEST_F(JobStoreTest, OpenFailsWithIoErrorNamingTheParentThatCannotBeCreated) {
  // A regular file takes the place of a directory, so creating "sub" beneath it fails with
  // ENOTDIR, which is 20 on Linux. The message names the directory that could not be made, not the
  // database file.
  dir_.write("plain-file", "x");
  auto opened = open_job_store(root_ / "plain-file" / "sub" / "jobs.sqlite3");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), JobStoreError::Kind::Io);
  EXPECT_EQ(opened.error().message(), "I/O error at " + (root_ / "plain-file" / "sub").string() +
                                          ": Not a directory (os error 20)");
}

// Each case changes one thing in a valid job, unless its name says otherwise, so a refusal points
// at one rule. The pairs on either side of a limit show that the limit itself is accepted.
TEST_F(JobStoreTest, ValidationRefusesWithTheFirstBrokenRule) {
  const std::string id_message =
      "invalid job: job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or '.'";
  const std::string symbol_message = "invalid job: symbol must be 1..=11 ASCII bytes";
  const std::string digits_message = "invalid job: digits must be 0..=10";
  const std::string output_message =
      "invalid job: at least one FXT, HST, MT5 Tick CSV or MT5 M1 CSV output is required";
  // Removes the FXT timeframes as well; with HST already empty, only a flag inside the request can
  // still supply the required output.
  auto only_request = [](const char* json) {
    NewJobRecord job = new_job("x");
    job.fxt_timeframes.clear();
    job.request = *core::parse_json(json);
    return job;
  };
  struct Case {
    const char* name;
    NewJobRecord job;
    std::string expected;  // empty: accepted
  };
  std::vector<Case> cases;
  // Builds a case from a fresh valid job, so changes do not carry over from one case to the next.
  auto with = [&](const char* name, auto change, std::string expected) {
    NewJobRecord job = new_job("job-1");
    change(job);
    cases.push_back({name, std::move(job), std::move(expected)});
  };
  // 75 letters plus the five characters "Z9-_." make exactly 80 bytes and use each permitted kind
  // of character except lower-case variety beyond 'a'.
  with(
      "id of 80 bytes", [](NewJobRecord& j) { j.id = std::string(75, 'a') + "Z9-_."; }, "");
  with(
      "id of 81 bytes", [](NewJobRecord& j) { j.id = std::string(81, 'a'); }, id_message);
  with(
      "empty id", [](NewJobRecord& j) { j.id.clear(); }, id_message);
  with(
      "id with blank", [](NewJobRecord& j) { j.id = "job 1"; }, id_message);
  with(
      "id with slash", [](NewJobRecord& j) { j.id = "../job"; }, id_message);
  // They pass the character rule but name no folder of their own.
  with(
      "id .", [](NewJobRecord& j) { j.id = "."; }, id_message);
  with(
      "id ..", [](NewJobRecord& j) { j.id = ".."; }, id_message);
  // Three dots are an ordinary file name, unlike "." and "..", so this one is accepted.
  with(
      "id ...", [](NewJobRecord& j) { j.id = "..."; }, "");
  // Two rules are broken at once; the id message wins because the id is checked before the symbol.
  with(
      "bad id and symbol",
      [](NewJobRecord& j) {
        j.id = "a/b";
        j.symbol.clear();
      },
      id_message);
  // "EURUSD.prom" is 6 + 1 + 4 = 11 bytes, the longest symbol accepted; one more letter below tips
  // it over.
  with(
      "symbol of 11", [](NewJobRecord& j) { j.symbol = "EURUSD.prom"; }, "");
  with(
      "symbol of 12", [](NewJobRecord& j) { j.symbol = "EURUSD.promo"; }, symbol_message);
  with(
      "empty symbol", [](NewJobRecord& j) { j.symbol.clear(); }, symbol_message);
  // Six letters and a two-byte character give 8 bytes, well within the length limit, so it is the
  // ASCII part of the rule that refuses this symbol.
  with(
      "non-ASCII symbol", [](NewJobRecord& j) { j.symbol = "EURUSD\xc3\xa9"; }, symbol_message);
  with(
      "digits 10", [](NewJobRecord& j) { j.digits = 10; }, "");
  with(
      "digits 11", [](NewJobRecord& j) { j.digits = 11; }, digits_message);
  with(
      "HST only",
      [](NewJobRecord& j) {
        j.fxt_timeframes.clear();
        j.hst_timeframes = {Timeframe::D1};
      },
      "");
  cases.push_back({"mt5BarCsv true", only_request(R"({"mt5BarCsv":true})"), ""});
  // One true flag is enough, even beside a false one.
  cases.push_back(
      {"mt5TickCsv true", only_request(R"({"mt5TickCsv":true,"mt5BarCsv":false})"), ""});
  // The flag has to be the JSON value true; the text "true" does not count as an output.
  cases.push_back({"mt5TickCsv as text", only_request(R"({"mt5TickCsv":"true"})"), output_message});
  // An array has no members to look up, so it offers no output and gets the ordinary refusal.
  cases.push_back({"request not an object", only_request("[true]"), output_message});

  for (const Case& c : cases) {
    auto checked = validate_new_job(c.job);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message();
    } else {
      // Fatal, because the lines after it read an error that exists only on a refusal. c.name
      // tells which case broke.
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().kind(), JobStoreError::Kind::Validation) << c.name;
      EXPECT_EQ(checked.error().message(), c.expected) << c.name;
    }
  }

  // A refused job writes nothing.
  auto refused = create_job_record(store_, only_request(R"({"mt5TickCsv":"true"})"));
  ASSERT_FALSE(refused.ok());
  // The list is empty because no earlier case reached the store: validate_new_job only checks, and
  // create_job_record refused before inserting.
  EXPECT_EQ(list_job_records(store_, 10, 0)->size(), 0U);
}

TEST_F(JobStoreTest, CreatedJobReadsBackQueuedWithSortedRequest) {
  JobRecord job = create("job-1");
  EXPECT_EQ(job.status, JobStatus::Queued);
  // The bound separates milliseconds from seconds: a clock value in seconds is around 1.7e9 and
  // would fail.
  EXPECT_GT(job.created_ms, 1'600'000'000'000);
  EXPECT_EQ(job.updated_ms, job.created_ms);
  EXPECT_FALSE(job.started_ms || job.finished_ms || job.last_error || job.report_path ||
               job.checkpoint_path);
  // Adding the four unsigned counters checks in one go that they all start at zero.
  EXPECT_EQ(job.valid_ticks + job.skipped_rows + job.bytes_read + job.input_bytes, 0U);
  EXPECT_FALSE(job.resumable);
  EXPECT_EQ(job.attempt_count, 0U);
  EXPECT_EQ(job.input, fs::path("/data/EURUSD ticks.csv"));
  EXPECT_EQ(job.fxt_timeframes, (std::vector<Timeframe>{Timeframe::M1, Timeframe::H1}));
  EXPECT_TRUE(job.hst_timeframes.empty());
  EXPECT_EQ(core::write_json(job.request, {core::JsonStyle::Compact, false}),
            R"({"alpha":{"a":[{"x":2,"y":1}],"b":2},"mt5TickCsv":false,"zeta":1})");

  RawDb raw(db_path_);
  // Looks at the stored text itself, since reading through the store could not show whether
  // sorting happened on the way in or on the way out.
  EXPECT_EQ(raw.scalar("SELECT fxt_json || ' ' || hst_json || ' ' || request_json FROM jobs"),
            R"(["M1","H1"] [] {"alpha":{"a":[{"x":2,"y":1}],"b":2},"mt5TickCsv":false,"zeta":1})");
  EXPECT_EQ(events("job-1"), (std::vector<std::string>{R"(created {"status":"queued"})"}));
}

TEST_F(JobStoreTest, TextsWithQuotesAndUnicodeAreStoredVerbatim) {
  NewJobRecord job = new_job("job-q");
  // The single quote would end an SQL literal and the rest would run as a statement if text were
  // pasted into the SQL. The escapes are UTF-8 sequences of three and four bytes.
  const std::string tricky =
      "it's \"quoted\"; DROP TABLE jobs;-- \xe5\xbc\xa5\xe7\xbd\x97 \xf0\x9f\x93\x88";
  job.currency = tricky;
  job.input = "/data/" + tricky + ".csv";
  job.request.add("note", tricky);
  ASSERT_TRUE(create_job_record(store_, job).ok());
  // Sends the same text through an update too, as last_error, so both inserting and updating are
  // covered.
  ASSERT_TRUE(mark_job_finished(store_, "job-q", JobStatus::Failed, tricky, false).ok());

  JobRecord back = get("job-q");
  EXPECT_EQ(back.currency, tricky);
  EXPECT_EQ(back.input.string(), "/data/" + tricky + ".csv");
  EXPECT_EQ(back.last_error, tricky);
  EXPECT_EQ(back.request.find("note")->as_string(), tricky);
  RawDb raw(db_path_);
  EXPECT_EQ(raw.scalar("SELECT currency FROM jobs"), tricky);
  // The table still exists and holds one row, so the DROP inside the text was stored and not run.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM jobs"), "1");
}

// The refusal comes from the table's unique key, not from validation. Comparing whole serialized
// records shows that no column took a value from the second attempt, such as GBPUSD, and the event
// count shows that it left no creation event.
TEST_F(JobStoreTest, DuplicateIdFailsAndLeavesTheFirstJobAlone) {
  JobRecord first = create("job-1");
  NewJobRecord again = new_job("job-1");
  again.symbol = "GBPUSD";
  auto duplicate = create_job_record(store_, again);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message(), "SQLite error: UNIQUE constraint failed: jobs.id");
  EXPECT_EQ(serialize_job_record(get("job-1")), serialize_job_record(first));
  EXPECT_EQ(events("job-1").size(), 1U);
}

TEST_F(JobStoreTest, ListPagesNewestFirst) {
  // Jobs created in quick succession can share a millisecond, so their natural times would not
  // give a dependable order; the update below sets them explicitly.
  for (const char* id : {"a", "b", "c", "d"}) create(id);
  // Distinct creation times, older to newer in the order a, c, b; d shares b's time
  // and was inserted after it.
  RawDb raw(db_path_);
  raw.exec(
      "UPDATE jobs SET created_ms = CASE id WHEN 'a' THEN 100 WHEN 'b' THEN 300 "
      "WHEN 'c' THEN 200 ELSE 300 END");
  // Joins the ids of one page into a string, so order and length are checked together.
  auto ids = [&](std::uint32_t limit, std::uint32_t offset) {
    auto page = list_job_records(store_, limit, offset);
    EXPECT_TRUE(page.ok()) << page.error().message();
    std::string out;
    for (const JobRecord& j : *page) out += j.id;
    return out;
  };
  // d and b share 300 and the later insertion comes first, then c with 200 and a with 100, which
  // gives "dbca".
  EXPECT_EQ(ids(ALL_JOB_RECORDS, 0), "dbca");
  EXPECT_EQ(ids(2, 0), "db");
  EXPECT_EQ(ids(2, 2), "ca");
  EXPECT_EQ(ids(10, 3), "a");
  // An offset equal to the number of jobs is an empty page, not an error, and so is a limit of
  // zero.
  EXPECT_EQ(ids(10, 4), "");
  EXPECT_EQ(ids(0, 0), "");
}

// Takes one job through three starts and four endings. The order matters: each step checks both
// what it writes and what it must keep or clear from the step before, and the event list at the
// end depends on the full sequence.
TEST_F(JobStoreTest, StatusTransitionsWriteTheirColumnsAndEvents) {
  create("job-1");
  ASSERT_TRUE(
      mark_job_running(store_, "job-1", fs::path("/out/.mirok-jobs/job-1/checkpoint.json")).ok());
  JobRecord running = get("job-1");
  EXPECT_EQ(running.status, JobStatus::Running);
  EXPECT_EQ(running.attempt_count, 1U);
  ASSERT_TRUE(running.started_ms);
  EXPECT_FALSE(running.finished_ms);
  EXPECT_EQ(running.checkpoint_path, fs::path("/out/.mirok-jobs/job-1/checkpoint.json"));
  // Passing a checkpoint path to the start is what makes the job resumable; the second start,
  // without a path, turns this off again.
  EXPECT_TRUE(running.resumable);

  ASSERT_TRUE(mark_job_finished(store_, "job-1", JobStatus::Failed, "disk full", true).ok());
  JobRecord failed = get("job-1");
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_EQ(failed.last_error, "disk full");
  EXPECT_TRUE(failed.resumable);
  EXPECT_TRUE(failed.finished_ms);
  EXPECT_EQ(failed.checkpoint_path, running.checkpoint_path);  // kept for a resume
  EXPECT_EQ(failed.started_ms, running.started_ms);

  // A second start keeps the first start time and clears the end and the error.
  RawDb raw(db_path_);
  // A planted value of 7 cannot come from the clock, so seeing it again proves that the start time
  // was kept and not rewritten.
  raw.exec("UPDATE jobs SET started_ms = 7");
  ASSERT_TRUE(mark_job_running(store_, "job-1", std::nullopt).ok());
  JobRecord again = get("job-1");
  EXPECT_EQ(again.attempt_count, 2U);
  EXPECT_EQ(again.started_ms, 7);
  EXPECT_FALSE(again.finished_ms || again.last_error || again.checkpoint_path);
  EXPECT_FALSE(again.resumable);

  // Any status other than Cancelled is stored as failed.
  ASSERT_TRUE(mark_job_finished(store_, "job-1", JobStatus::Interrupted, std::nullopt, false).ok());
  EXPECT_EQ(get("job-1").status, JobStatus::Failed);
  ASSERT_TRUE(mark_job_finished(store_, "job-1", JobStatus::Cancelled, std::nullopt, true).ok());
  JobRecord cancelled = get("job-1");
  EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
  EXPECT_FALSE(cancelled.last_error);
  EXPECT_EQ(cancelled.started_ms, 7);

  // The third start comes after a cancellation, so a terminal status does not prevent another run.
  // It also supplies a checkpoint for the success below to clear.
  ASSERT_TRUE(mark_job_running(store_, "job-1", fs::path("/ck.json")).ok());
  ASSERT_TRUE(mark_job_succeeded(store_, "job-1", "/out/EURUSD-conversion-report.json",
                                 JobCounters{10, 2, 300, 400})
                  .ok());
  JobRecord done = get("job-1");
  EXPECT_EQ(done.status, JobStatus::Succeeded);
  EXPECT_EQ(done.report_path, fs::path("/out/EURUSD-conversion-report.json"));
  // Success drops the checkpoint and the resumable flag, since nothing is left to continue, while
  // the attempt count stays at the three starts.
  EXPECT_FALSE(done.checkpoint_path || done.last_error);
  EXPECT_FALSE(done.resumable);
  EXPECT_EQ(done.valid_ticks, 10U);
  EXPECT_EQ(done.skipped_rows, 2U);
  EXPECT_EQ(done.bytes_read, 300U);
  EXPECT_EQ(done.input_bytes, 400U);
  EXPECT_EQ(done.attempt_count, 3U);
  EXPECT_TRUE(done.finished_ms);

  // Newest first, one event per status call and one for the creation. The "error" key is present
  // even without an error, as null, and the Interrupted call appears as "failed", just like the
  // stored status.
  EXPECT_EQ(events("job-1"), (std::vector<std::string>{
                                 R"(succeeded {"reportPath":"/out/EURUSD-conversion-report.json"})",
                                 "running {}",
                                 R"(cancelled {"error":null,"resumable":true})",
                                 R"(failed {"error":null,"resumable":false})",
                                 "running {}",
                                 R"(failed {"error":"disk full","resumable":true})",
                                 "running {}",
                                 R"(created {"status":"queued"})",
                             }));
  // The limit keeps the newest end of the list.
  auto newest = list_job_events_rows(store_, "job-1", 1);
  ASSERT_EQ(newest->size(), 1U);
  EXPECT_EQ(newest->front().kind, "succeeded");
  EXPECT_EQ(list_job_events_rows(store_, "job-1", 0)->size(), 0U);
}

// These writes can happen often during a run, so they must not fill the event list; the creation
// event stays the only one.
TEST_F(JobStoreTest, ProgressAndCheckpointWritesChangeNoStatusAndAppendNoEvent) {
  create("job-1");
  // 2^63 - 1, the largest value an SQLite integer column can hold. The next test covers the value
  // one above it.
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  ASSERT_TRUE(update_job_progress(store_, "job-1", JobCounters{kMax, 1, 2, kMax}).ok());
  JobRecord job = get("job-1");
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.valid_ticks, kMax);
  EXPECT_EQ(job.skipped_rows, 1U);
  EXPECT_EQ(job.bytes_read, 2U);
  EXPECT_EQ(job.input_bytes, kMax);

  ASSERT_TRUE(
      update_job_checkpoint(store_, "job-1", fs::path("/out/.mirok-jobs/job-1/checkpoint.json"))
          .ok());
  EXPECT_EQ(get("job-1").checkpoint_path, fs::path("/out/.mirok-jobs/job-1/checkpoint.json"));
  // The flag follows the path: storing a checkpoint sets it and clearing the checkpoint unsets it,
  // without a separate call.
  EXPECT_TRUE(get("job-1").resumable);
  ASSERT_TRUE(update_job_checkpoint(store_, "job-1", std::nullopt).ok());
  EXPECT_FALSE(get("job-1").checkpoint_path);
  EXPECT_FALSE(get("job-1").resumable);
  EXPECT_EQ(events("job-1").size(), 1U);
}

TEST_F(JobStoreTest, CounterOf2To63IsRefusedBeforeAnyWrite) {
  create("job-1");
  ASSERT_TRUE(update_job_progress(store_, "job-1", JobCounters{1, 1, 1, 1}).ok());
  // 2^63, one more than a signed 64-bit column can hold; converted without a check it would turn
  // into a negative number.
  constexpr std::uint64_t kTooBig = 9223372036854775808ULL;
  struct Case {
    JobCounters counters;
    const char* expected;
  } cases[] = {
      {{kTooBig, kTooBig, 0, 0}, "invalid job: valid ticks exceeds i64"},
      {{0, kTooBig, kTooBig, 0}, "invalid job: skipped rows exceeds i64"},
      {{0, 0, ~0ULL, 0}, "invalid job: bytes read exceeds i64"},
      {{0, 0, 0, kTooBig}, "invalid job: input bytes exceeds i64"},
  };
  // Both functions that store counters are tried with each case, so they have to refuse alike.
  for (const Case& c : cases) {
    auto progress = update_job_progress(store_, "job-1", c.counters);
    ASSERT_FALSE(progress.ok());
    EXPECT_EQ(progress.error().message(), c.expected);
    auto success = mark_job_succeeded(store_, "job-1", "/r.json", c.counters);
    ASSERT_FALSE(success.ok());
    EXPECT_EQ(success.error().message(), c.expected);
  }
  JobRecord job = get("job-1");
  EXPECT_EQ(job.status, JobStatus::Queued);
  // The four ones written at the start still add up to 4, so none of the refused calls stored even
  // its acceptable counters.
  EXPECT_EQ(job.valid_ticks + job.skipped_rows + job.bytes_read + job.input_bytes, 4U);
  EXPECT_EQ(events("job-1").size(), 1U);
}

// Each call that addresses a single job answers NotFound, while listing events for an unknown id
// gives an empty list.
TEST_F(JobStoreTest, UnknownJobIsNotFoundAndGetsNoEvent) {
  create("job-1");
  const std::string expected = "job not found: ghost";
  EXPECT_EQ(mark_job_running(store_, "ghost", std::nullopt).error().message(), expected);
  EXPECT_EQ(mark_job_finished(store_, "ghost", JobStatus::Failed, "x", false).error().message(),
            expected);
  EXPECT_EQ(mark_job_succeeded(store_, "ghost", "/r.json", {}).error().message(), expected);
  EXPECT_EQ(update_job_progress(store_, "ghost", {}).error().message(), expected);
  EXPECT_EQ(update_job_checkpoint(store_, "ghost", fs::path("/c")).error().message(), expected);
  EXPECT_EQ(get_job_record(store_, "ghost").error().message(), expected);
  EXPECT_EQ(delete_terminal_job(store_, "ghost").error().message(), expected);
  EXPECT_EQ(get_job_record(store_, "ghost").error().kind(), JobStoreError::Kind::NotFound);
  EXPECT_TRUE(list_job_events_rows(store_, "ghost", 100)->empty());
  RawDb raw(db_path_);
  // The one event belongs to the creation of job-1, so the failed status calls did not leave an
  // event behind for "ghost".
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM job_events"), "1");

  // An event for a job without a row breaks the foreign key.
  auto orphan =
      append_job_event(store_, "ghost", JOB_EVENT_CANCELLATION_REQUESTED, JsonValue::object());
  // The message is SQLite's own, so the refusal comes from the constraint. SQLite enforces it only
  // on connections where foreign keys are enabled.
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "SQLite error: FOREIGN KEY constraint failed");
}

TEST_F(JobStoreTest, InterruptTurnsOnlyRunningJobsIntoInterrupted) {
  // With no running job the call succeeds and reports zero.
  auto none = interrupt_running_jobs(store_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0U);

  for (const char* id : {"queued", "with-ckpt", "without", "done"}) create(id);
  ASSERT_TRUE(mark_job_running(store_, "with-ckpt", fs::path("/c.json")).ok());
  ASSERT_TRUE(mark_job_running(store_, "without", std::nullopt).ok());
  ASSERT_TRUE(mark_job_running(store_, "done", std::nullopt).ok());
  ASSERT_TRUE(mark_job_succeeded(store_, "done", "/r.json", {}).ok());
  // Whole records are captured, including their update times, so even a write that changed nothing
  // visible but the time would show.
  std::string queued_before = serialize_job_record(get("queued"));
  std::string done_before = serialize_job_record(get("done"));
  auto events_before = events("with-ckpt");

  auto changed = interrupt_running_jobs(store_);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  // Only the two jobs still running count; the queued and the succeeded one do not.
  EXPECT_EQ(*changed, 2U);
  for (const char* id : {"with-ckpt", "without"}) {
    JobRecord job = get(id);
    EXPECT_EQ(job.status, JobStatus::Interrupted) << id;
    EXPECT_EQ(job.last_error, "application stopped before conversion completed") << id;
    EXPECT_TRUE(job.finished_ms) << id;
  }
  // Whether an interrupted job can resume depends on the checkpoint given at its start: one of the
  // two had a path, the other had none.
  EXPECT_TRUE(get("with-ckpt").resumable);
  EXPECT_FALSE(get("without").resumable);
  EXPECT_EQ(serialize_job_record(get("queued")), queued_before);
  EXPECT_EQ(serialize_job_record(get("done")), done_before);
  // Interruption changes the row but appends no event, unlike the other status changes.
  EXPECT_EQ(events("with-ckpt"), events_before);
}

// Two jobs in the same state differ only in the list passed in, so that list alone decides which
// one is interrupted.
TEST_F(JobStoreTest, InterruptLeavesTheJobsThisProcessRuns) {
  for (const char* id : {"mine", "orphan"}) {
    create(id);
    ASSERT_TRUE(mark_job_running(store_, id, std::nullopt).ok());
  }
  const std::vector<std::string> active = {"mine"};
  auto changed = interrupt_running_jobs_except(store_, active);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, 1U);
  EXPECT_EQ(get("mine").status, JobStatus::Running);
  EXPECT_EQ(get("orphan").status, JobStatus::Interrupted);
}

TEST_F(JobStoreTest, ConditionalCheckpointUpdateSkipsAChangedRow) {
  create("job-1");
  ASSERT_TRUE(mark_job_running(store_, "job-1", std::nullopt).ok());
  ASSERT_TRUE(mark_job_finished(store_, "job-1", JobStatus::Failed, "x", false).ok());
  // Status and update time of this copy act as the row's version: the conditional update writes
  // only while both still match.
  const JobRecord listed = get("job-1");
  const fs::path checkpoint = "/out/.mirok-jobs/job-1/checkpoint.json";

  auto stored = update_job_checkpoint_if_unchanged(store_, "job-1", checkpoint, std::nullopt,
                                                   listed.status, listed.updated_ms);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_TRUE(*stored);
  EXPECT_TRUE(get("job-1").resumable);

  // The row changed since it was read (here: another status): nothing is written.
  ASSERT_TRUE(mark_job_running(store_, "job-1", std::nullopt).ok());
  auto stale = update_job_checkpoint_if_unchanged(store_, "job-1", std::nullopt, std::nullopt,
                                                  listed.status, listed.updated_ms);
  ASSERT_TRUE(stale.ok());
  // A stale copy is an ordinary outcome, reported as false without an error.
  EXPECT_FALSE(*stale);
  EXPECT_EQ(get("job-1").status, JobStatus::Running);
  // A missing row counts as changed too: the answer is false and not NotFound, unlike the
  // unconditional checkpoint update.
  auto gone = update_job_checkpoint_if_unchanged(store_, "ghost", std::nullopt, std::nullopt,
                                                 listed.status, 0);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

// Start-up recovery writes every failed job at every start; only a write that changes
// whether the job resumes, or from where, may move its time, or an old failure reads as
// new.
TEST_F(JobStoreTest, ConditionalCheckpointUpdateMovesTheTimeOnlyWhenTheJobChanges) {
  create("job-1");
  ASSERT_TRUE(mark_job_running(store_, "job-1", std::nullopt).ok());
  // The counters stand in the order valid ticks, skipped rows, bytes read, input bytes, as in the
  // steps below.
  ASSERT_TRUE(update_job_progress(store_, "job-1", {500, 2, 9000, 20000}).ok());
  ASSERT_TRUE(mark_job_finished(store_, "job-1", JobStatus::Failed, "x", false).ok());
  // The temporary connection closes at the end of this statement, so it holds nothing open during
  // the steps. The old time of 1000 is one the clock cannot produce again.
  RawDb(db_path_).exec("UPDATE jobs SET updated_ms = 1000 WHERE id = 'job-1'");
  const fs::path checkpoint = "/out/.mirok-jobs/job-1/checkpoint.json";
  const fs::path previous = "/out/.mirok-jobs/job-1/checkpoint.previous.json";

  // One conditional update and its expected effect: the path and counters passed in, whether the
  // update time moves, and the valid ticks stored afterwards.
  struct Step {
    const char* what;
    std::optional<fs::path> path;
    std::optional<JobCounters> counters;
    bool time_moves;
    std::uint64_t valid_ticks;
  };
  // The steps build on each other, so their order is part of the test. Omitted counters leave the
  // stored ones alone: after 400 was written, the step without counters still expects 400, and
  // clearing the checkpoint keeps 300.
  const Step steps[] = {
      {"no checkpoint, as stored", std::nullopt, std::nullopt, false, 500},
      {"a checkpoint found", checkpoint, JobCounters{400, 1, 7000, 20000}, true, 400},
      {"the same checkpoint again", checkpoint, JobCounters{400, 1, 7000, 20000}, false, 400},
      {"the same path, without counters", checkpoint, std::nullopt, false, 400},
      // Which file a resume reads is recovery's bookkeeping, not news of the job.
      {"another file at the same position", previous, JobCounters{400, 1, 7000, 20000}, false, 400},
      {"the same file, other counters", previous, JobCounters{300, 1, 6000, 20000}, true, 300},
      {"the checkpoint cleared", std::nullopt, std::nullopt, true, 300},
      {"cleared again", std::nullopt, std::nullopt, false, 300},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Read anew for each step, because an earlier step may have moved the time that the condition
    // compares.
    const JobRecord before = get("job-1");
    // Lets the clock pass the stored time, so a rewritten time is sure to differ and cannot hide
    // within the same millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto stored = update_job_checkpoint_if_unchanged(store_, "job-1", step.path, step.counters,
                                                     before.status, before.updated_ms);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // The row matched and the call reports success even in the steps where the time stays put.
    EXPECT_TRUE(*stored);
    const JobRecord after = get("job-1");
    EXPECT_EQ(after.updated_ms != before.updated_ms, step.time_moves);
    EXPECT_EQ(after.checkpoint_path, step.path);
    EXPECT_EQ(after.resumable, step.path.has_value());
    EXPECT_EQ(after.valid_ticks, step.valid_ticks);
    EXPECT_EQ(after.status, JobStatus::Failed);
  }
  // 6000 comes from the last step that carried counters, so bytes read is stored along with valid
  // ticks and also survives the clearing.
  EXPECT_EQ(get("job-1").bytes_read, 6000u);
}

TEST_F(JobStoreTest, DeleteRemovesOnlyTerminalJobsWithAllTheirEvents) {
  // Covers a job that never started, one in progress, one that is finished and one that must not
  // be touched by the others' deletion.
  for (const char* id : {"queued", "running", "done", "other"}) create(id);
  ASSERT_TRUE(mark_job_running(store_, "running", std::nullopt).ok());
  ASSERT_TRUE(mark_job_running(store_, "done", std::nullopt).ok());
  ASSERT_TRUE(mark_job_succeeded(store_, "done", "/r.json", {}).ok());

  auto queued = delete_terminal_job(store_, "queued");
  ASSERT_FALSE(queued.ok());
  // The message ends with the id and the capitalised display name of the status, here an id that
  // happens to be "queued".
  EXPECT_EQ(queued.error().message(),
            "invalid job: only terminal job records can be deleted: queued is Queued");
  EXPECT_EQ(delete_terminal_job(store_, "running").error().message(),
            "invalid job: only terminal job records can be deleted: running is Running");

  ASSERT_TRUE(delete_terminal_job(store_, "done").ok());
  EXPECT_EQ(get_job_record(store_, "done").error().kind(), JobStoreError::Kind::NotFound);
  // Looks for leftover events separately, since a deleted job's events would no longer be
  // reachable through its record.
  EXPECT_TRUE(list_job_events_rows(store_, "done", 100)->empty());
  // The neighbour and the refused job still have their creation events, so neither the deletion
  // nor the refusal reached beyond its own job.
  EXPECT_EQ(events("other").size(), 1U);
  EXPECT_EQ(events("queued").size(), 1U);

  // A job that never started goes with its events; other statuses are refused.
  ASSERT_TRUE(delete_queued_job(store_, "queued").ok());
  EXPECT_EQ(get_job_record(store_, "queued").error().kind(), JobStoreError::Kind::NotFound);
  EXPECT_EQ(delete_queued_job(store_, "running").error().message(),
            "invalid job: only queued job records can be deleted here: running is Running");

  // The foreign key alone also removes the events of a deleted job.
  ASSERT_TRUE(mark_job_finished(store_, "other", JobStatus::Cancelled, std::nullopt, false).ok());
  RawDb raw(db_path_);
  raw.exec("PRAGMA foreign_keys=ON; DELETE FROM jobs WHERE id = 'other'");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM job_events WHERE job_id = 'other'"), "0");
}

// Each case damages one column of job-1 with a value the store would not write itself, then
// expects both ways of reading to fail with the same message. Healthy job-2 sits beside it to show
// how far the damage reaches.
TEST_F(JobStoreTest, UndecodableRowsFailTheReadWithConversionError) {
  create("job-1");
  create("job-2");
  RawDb raw(db_path_);
  struct Case {
    const char* sql;
    const char* expected;  // whole text, or prefix when it ends with the JSON reader's text
    bool prefix;
  } cases[] = {
      {"UPDATE jobs SET bytes_read = -1 WHERE id = 'job-1'",
       "SQLite error: Conversion error from type Text at index: 0, invalid job: stored bytes read "
       "is negative",
       false},
      {"UPDATE jobs SET status = 'paused' WHERE id = 'job-1'",
       "SQLite error: Conversion error from type Text at index: 0, invalid job: unknown stored job "
       "status paused",
       false},
      {"UPDATE jobs SET hst_json = '[\"M2\"]' WHERE id = 'job-1'",
       "SQLite error: Conversion error from type Text at index: 0, unknown variant `M2`, expected "
       "one of ",
       true},
      {"UPDATE jobs SET request_json = '{' WHERE id = 'job-1'",
       "SQLite error: Conversion error from type Text at index: 0, ", true},
      {"UPDATE jobs SET digits = 4294967296 WHERE id = 'job-1'", "SQLite error: ", true},
  };
  for (const Case& c : cases) {
    raw.exec("BEGIN");
    raw.exec(c.sql);
    raw.exec("COMMIT");
    auto one = get_job_record(store_, "job-1");
    auto all = list_job_records(store_, 10, 0);
    ASSERT_FALSE(one.ok()) << c.sql;
    // A single bad row fails the whole list, although job-2 could be decoded; rows are not skipped
    // silently.
    ASSERT_FALSE(all.ok()) << c.sql;
    EXPECT_EQ(one.error().kind(), JobStoreError::Kind::Sqlite);
    EXPECT_EQ(all.error().message(), one.error().message());
    if (c.prefix) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(one.error().message().rfind(c.expected, 0), 0U) << one.error().message();
    } else {
      EXPECT_EQ(one.error().message(), c.expected);
    }
    // The events are deleted explicitly because this connection does not cascade. A new job-1 then
    // starts the next case without the previous damage.
    raw.exec("DELETE FROM job_events WHERE job_id = 'job-1'; DELETE FROM jobs WHERE id = 'job-1'");
    create("job-1");
  }
  // Read by its own id, the intact job is unaffected by its neighbour.
  EXPECT_TRUE(get_job_record(store_, "job-2").ok());

  // A damaged event payload is reported as kind Json, while a damaged job row above is reported as
  // kind Sqlite.
  raw.exec("UPDATE job_events SET payload_json = 'not json' WHERE job_id = 'job-2'");
  auto rows = list_job_events_rows(store_, "job-2", 10);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), JobStoreError::Kind::Json);
  EXPECT_EQ(rows.error().message().rfind("JSON error: ", 0), 0U);
}

TEST_F(JobStoreTest, StoredPayloadAndRequestComeBackWithSortedKeys) {
  create("job-1");
  RawDb raw(db_path_);
  // Writing past the store puts unsorted keys in the column, so the sorted result below shows that
  // reading sorts as well.
  raw.exec(R"(UPDATE jobs SET request_json = '{"b":1,"a":{"d":1,"c":2},"mt5BarCsv":true}')");
  ASSERT_TRUE(
      append_job_event(store_, "job-1", "note", *core::parse_json(R"({"z":1,"a":[{"k":1,"b":2}]})"))
          .ok());
  EXPECT_EQ(core::write_json(get("job-1").request, {core::JsonStyle::Compact, false}),
            R"({"a":{"c":2,"d":1},"b":1,"mt5BarCsv":true})");
  // Read raw, to show that the payload was already sorted when it was stored, including the object
  // inside the array.
  EXPECT_EQ(raw.scalar("SELECT payload_json FROM job_events WHERE kind = 'note'"),
            R"({"a":[{"b":2,"k":1}],"z":1})");
}

TEST_F(JobStoreTest, WritersWaitForAnotherConnectionsLock) {
  create("job-1");
  RawDb holder(db_path_);
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write and
  // leave the store unhindered.
  holder.exec("BEGIN IMMEDIATE");
  // Frees the lock after 300 ms while the main thread is waiting in the update. The holder
  // connection is used by this thread alone until the join.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("COMMIT");
  });
  auto waited = update_job_progress(store_, "job-1", JobCounters{5, 0, 0, 0});
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(get("job-1").valid_ticks, 5U);
}

TEST_F(JobStoreTest, LockHeldPastTheBusyTimeoutFailsWithSqliteBusy) {
  create("job-1");
  RawDb holder(db_path_);
  holder.exec("BEGIN IMMEDIATE");
  // Readers are not blocked by a writer in WAL mode.
  EXPECT_TRUE(get_job_record(store_, "job-1").ok());
  // Uses the same file but waits only 50 ms for a lock. Nobody releases the lock during the call,
  // so the outcome does not depend on timing.
  const JobStore impatient(store_.path(), std::chrono::milliseconds(50));
  auto busy = mark_job_running(impatient, "job-1", std::nullopt);
  // Rolled back before the assertions, so the lock is gone on every way out of the test.
  holder.exec("ROLLBACK");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "SQLite error: database is locked");
  // The numeric code travels with the message, so callers can recognise a busy database without
  // comparing text.
  EXPECT_EQ(busy.error().get_if<JobStoreError::Sqlite>()->code, SQLITE_BUSY);
  // The start that failed has left no trace: the job is still waiting in its first status.
  EXPECT_EQ(get("job-1").status, JobStatus::Queued);
}

}  // namespace
}  // namespace mirok::jobs
