/*
 * Sends creation requests through create_job_from_request and checks what ends up in the store: a
 * queued job with its settings, or nothing at all after a refusal. Every test starts from one
 * valid request and changes only what it is about, so the expected message can be tied to that
 * change. Accepted jobs are judged by the FXT header read back from the stored request, which is
 * what a later start has to work with. The last test calls the numeric preflight gate directly,
 * without a store, to cover how the error policy and the sample size decide its verdict.
 */
#include "commands/job_creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job_command_fixtures.h"
#include "manager_test_support.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/output_plan.h"
#include "mirok/core/platform.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using job_fixtures::read_file;
using job_fixtures::write_file;

// 20 bytes with the line end, a number the sample sizes used below depend on.
constexpr std::string_view kHeader = "Time,Bid,Ask,Volume\n";

// Adds a manager to the shared store fixture. As a member of the derived class it is destroyed
// before the store and the scratch folder of the base.
class JobCreationTest : public job_fixtures::JobStoreFixture {
 protected:
  void SetUp() override {
    // Has to run first: the base fills store_, which the manager is built on.
    JobStoreFixture::SetUp();
    manager_.emplace(*store_);
  }

  // Valid as it stands. No id is set, so a test that needs a known one, or creates several jobs,
  // sets it itself.
  core::CreateJobRequest request() const {
    core::CreateJobRequest r;
    r.input = input_;
    r.profile = profile_;
    r.output_dir = root_ / "out";
    r.symbol = "EURUSD";
    r.currency = "USD";
    r.digits = 5;
    r.fxt_timeframes = {core::Timeframe::H1};
    r.settings = job_fixtures::small_job_settings();
    return r;
  }

  // The fixture's symbol specification with one text replaced, written below "specs".
  fs::path spec_file(const std::string& name, const std::string& from, const std::string& to) {
    std::string text = read_file(fs::path(MIROK_TEST_FIXTURES) / "eurusd-spec.json");
    // Replaces the first occurrence only; an empty `from` copies the specification unchanged. If
    // the text is not found, replace throws, so a fixture that no longer contains it cannot pass
    // unnoticed as an unmodified copy.
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    const fs::path path = root_ / "specs" / name;
    write_file(path, text);
    return path;
  }

  // Reads the header from the stored request and not from the request that was sent, so defaults
  // filled in during creation are seen. When there is none, an empty header comes back and the
  // comparisons in the test fail.
  core::FxtHeaderProperties stored_header(const jobs::JobRecord& job) {
    auto settings = core::job_execution_settings_from_stored_request(job.request);
    EXPECT_TRUE(settings.ok());
    if (!settings.ok() || !settings->fxt_header) return {};
    return *settings->fxt_header;
  }

  std::size_t stored_jobs() {
    auto all = jobs::list_job_records(*store_, jobs::ALL_JOB_RECORDS, 0);
    EXPECT_TRUE(all.ok());
    // A failed listing also gives 0, but the expectation above has then already failed the test,
    // so it cannot pass for an empty store.
    return all.ok() ? all->size() : 0;
  }

  std::optional<JobManager> manager_;
};

struct RefusedCase {
  const char* name;
  // Applied to a fresh valid request, so each case has one thing wrong.
  std::function<void(core::CreateJobRequest&)> change;
  std::string message;
};

TEST_F(JobCreationTest, RefusedRequestsStoreNothing) {
  const fs::path gbpusd = root_ / "src" / "GBPUSD-ticks.csv";
  // The same prices under another name: the file name alone can cause the refusal.
  write_file(gbpusd, read_file(input_));
  // Differs from the request in letter case only. The symbol in a specification is compared
  // exactly, while the one in a file name is not, as a later test shows.
  const fs::path lower_spec =
      spec_file("lower.json", "\"symbol\": \"EURUSD\"", "\"symbol\": \"eurusd\"");
  const RefusedCase cases[] = {
      {"file name of another symbol", [&](auto& r) { r.input = gbpusd; },
       "invalid argument: input filename resolves to symbol GBPUSD, but requested symbol is "
       "EURUSD"},
      {"file name of another currency", [](auto& r) { r.currency = "EUR"; },
       "invalid argument: input filename resolves to currency USD, but requested currency is "
       "EUR"},
      {"fewer digits than the prices use", [](auto& r) { r.digits = 4; },
       "invalid argument: sampled CSV prices use 5 decimal places, but requested digits is 4"},
      {"specification differing in letter case", [&](auto& r) { r.symbol_spec = lower_spec; },
       "invalid argument: symbol spec " + lower_spec.string() +
           " does not match requested symbol/currency/digits"},
      {"settings out of range", [](auto& r) { r.settings.disk_safety_ratio = 0.5; },
       "invalid argument: disk safety ratio must be between 1.0 and 4.0"},
      {"no output at all", [](auto& r) { r.fxt_timeframes.clear(); },
       "invalid job: at least one FXT, HST, MT5 Tick CSV or MT5 M1 CSV output is required"},
      {"job id breaking the rule", [](auto& r) { r.id = "a b"; },
       "invalid job: job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or '.'"},
      // Every start would refuse these with the same text.
      {"repeated FXT timeframe",
       [](auto& r) {
         // The two H1 entries are not next to each other, so comparing neighbours alone would not
         // find the repetition.
         r.fxt_timeframes = {core::Timeframe::H1, core::Timeframe::M1, core::Timeframe::H1};
       },
       "invalid argument: fxtTimeframes contains H1 more than once"},
      {"repeated HST timeframe",
       [](auto& r) {
         r.hst_timeframes = {core::Timeframe::D1, core::Timeframe::D1};
       },
       "invalid argument: hstTimeframes contains D1 more than once"},
  };
  for (const RefusedCase& c : cases) {
    core::CreateJobRequest r = request();
    c.change(r);
    auto created = create_job_from_request(*manager_, r);
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error().message(), c.message) << c.name;
  }
  // Counted once after all cases: a single refused request that left a row would show here.
  EXPECT_EQ(stored_jobs(), 0u);
}

TEST_F(JobCreationTest, AFailedCreatedEventStoresNoJob) {
  // The trigger makes the store reject the "created" event. The job row and its event have to
  // succeed or fail together, or a job without a history would remain.
  testing_support::run_sql_on_store(*store_, testing_support::refuse_events_sql("created"));
  core::CreateJobRequest r = request();
  auto created = create_job_from_request(*manager_, r);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "SQLite error: events refused");
  EXPECT_EQ(stored_jobs(), 0u);

  // A retry stores exactly one job.
  testing_support::run_sql_on_store(*store_, "DROP TRIGGER refuse_created;");
  auto retried = create_job_from_request(*manager_, r);
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  // One and not two, which shows that the failed attempt left no row behind.
  EXPECT_EQ(stored_jobs(), 1u);
}

TEST_F(JobCreationTest, ACleanInputPassesTheStopGateWhereverTheSampleCapFalls) {
  // Records of 42 bytes after a 20-byte header: the caps end the sample right after the
  // timestamp's comma and right after the ask's comma of row 102.
  for (const std::uint64_t cap : {4244u, 4260u}) {
    core::CreateJobRequest r = request();
    r.id = "cap-" + std::to_string(cap);
    r.settings.preflight_sample_bytes = cap;
    // Under this policy one bad row in the sample refuses the job, so a cut row wrongly counted as
    // bad would show at once.
    r.settings.error_policy = core::ErrorPolicy::Stop;
    auto created = create_job_from_request(*manager_, r);
    EXPECT_TRUE(created.ok()) << cap << ": " << created.error().message();
  }
}

TEST_F(JobCreationTest, AFileNameThatIsNoCurrencyPairChecksNoSymbol) {
  // "prices", "market" and "export" each have six letters, just as a currency pair has, so the
  // length alone must not make a symbol of them.
  for (const char* name : {"prices.csv", "market-data.csv", "export_2024.csv"}) {
    core::CreateJobRequest r = request();
    r.id = std::string("named-") + name;
    // Drops the extension, so "named-prices.csv" becomes "named-prices" and each job has its own
    // id.
    r.id->erase(r.id->find('.'));
    r.input = root_ / "src" / name;
    write_file(r.input, read_file(input_));
    auto created = create_job_from_request(*manager_, r);
    EXPECT_TRUE(created.ok()) << name << ": " << created.error().message();
  }
}

TEST_F(JobCreationTest, CreatesAQueuedJobWithAGeneratedIdAndTheDefaultHeader) {
  // The file name's symbol in another letter case passes.
  core::CreateJobRequest r = request();
  r.input = root_ / "src" / "eurusd-ticks.csv";
  write_file(r.input, read_file(input_));
  // Taken just before and after the creation, these times enclose the number in the generated id
  // without the test having to know it.
  const std::int64_t before = core::platform::unix_millis_now();
  auto created = create_job_from_request(*manager_, r);
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::int64_t after = core::platform::unix_millis_now();

  ASSERT_TRUE(created->id.starts_with("EURUSD-")) << created->id;
  // The 7 characters skipped are "EURUSD-"; the rest is the creation time in milliseconds.
  const std::int64_t millis = std::stoll(created->id.substr(7));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  EXPECT_EQ(created->status, jobs::JobStatus::Queued);
  EXPECT_EQ(created->output_dir, root_ / "out");

  const core::FxtHeaderProperties header = stored_header(*created);
  // Neither the settings nor a specification gave a header, so it is derived from the request: 5
  // digits make a tick size of 0.00001, and the margin currency is the requested one.
  EXPECT_EQ(header.tickSize, 0.00001);
  EXPECT_EQ(header.contractSize, 100000.0);
  EXPECT_EQ(header.leverage, 100);
  EXPECT_EQ(header.marginCurrency, "USD");
}

TEST_F(JobCreationTest, HeaderComesFromTheSettingsElseTheSpecification) {
  // 500 differs from the default leverage of 100, so the value shows which source the header came
  // from.
  const fs::path spec = spec_file("spec.json", "\"leverage\": 100", "\"leverage\": 500");
  core::CreateJobRequest from_spec = request();
  from_spec.id = "from-spec";
  from_spec.symbol_spec = spec;
  auto a = create_job_from_request(*manager_, from_spec);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(stored_header(*a).leverage, 500);

  // The specification stays in this request, so both sources are present: it says 500, the
  // settings say 33, and the settings win.
  core::CreateJobRequest explicit_header = from_spec;
  explicit_header.id = "explicit";
  core::FxtHeaderProperties own = stored_header(*a);
  own.leverage = 33;
  explicit_header.settings.fxt_header = own;
  auto b = create_job_from_request(*manager_, explicit_header);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(stored_header(*b).leverage, 33);

  // The symbol specification is still compared when the settings bring a header.
  explicit_header.id = "explicit-2";
  explicit_header.digits = 4;
  auto c = create_job_from_request(*manager_, explicit_header);
  ASSERT_FALSE(c.ok());
}

struct GateCase {
  const char* name;
  std::string rows;
  core::ErrorPolicy policy;
  std::uint64_t sample_bytes;
  // The complete expected message, or no value when the gate must let the input pass.
  std::optional<std::string> failure;
};

TEST(NumericPreflightGate, JudgesNumericIssuesByThePolicy) {
  job_fixtures::ScratchDir tmp{"mirok-jobcmd"};
  auto profile = core::load_csv_profile(job_fixtures::fixture_path("ticks-profile.json"));
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  const std::string good = "2024.01.02 10:00:00.000,1.10000,1.10010,1\n";
  // The bid is not a number, which the gate counts as bad_price; this row is 36 bytes long.
  const std::string bad = "2024.01.02 10:00:01.000,x,1.10010,1\n";
  std::string long_bad;
  for (int i = 0; i < 20; ++i) long_bad += bad;
  // Under Skip the gate refuses only when the whole input was sampled and held no valid row. The
  // cut case has 20 bad rows but a sample of 128 bytes, which is the header and three of them (20
  // + 3 * 36), so valid rows might still follow. Under Stop any numeric issue refuses, but rows
  // out of time order are not numeric and pass.
  const GateCase cases[] = {
      {"skip, some rows valid", good + bad + bad, core::ErrorPolicy::Skip, 65536, std::nullopt},
      {"stop, some rows bad", good + bad + bad, core::ErrorPolicy::Stop, 65536,
       "invalid argument: CSV numeric preflight failed (the task is configured to stop on the "
       "first invalid row): bad_price=2. Fractional Volume is not representable by integer "
       "MT4/HST volume fields; prices may only exceed configured digits with trailing zeroes"},
      {"skip, whole short input bad", bad + bad, core::ErrorPolicy::Skip, 65536,
       "invalid argument: CSV numeric preflight failed (the complete input contains no valid "
       "rows): bad_price=2. Fractional Volume is not representable by integer MT4/HST volume "
       "fields; prices may only exceed configured digits with trailing zeroes"},
      {"skip, bad rows in a cut sample", long_bad, core::ErrorPolicy::Skip, 128, std::nullopt},
      {"stop, only a time-order issue",
       "2024.01.02 10:00:01.000,1.10000,1.10010,1\n2024.01.02 10:00:00.000,1.10000,1.10010,1\n",
       core::ErrorPolicy::Stop, 65536, std::nullopt},
  };
  for (const GateCase& c : cases) {
    const fs::path input = tmp.path() / "EURUSD.csv";
    write_file(input, std::string(kHeader) + c.rows);
    auto gate = core::check_numeric_preflight(*profile, input, 5, c.sample_bytes, c.policy);
    if (c.failure) {
      ASSERT_FALSE(gate.ok()) << c.name;
      EXPECT_EQ(gate.error().message(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(gate.ok()) << c.name << ": " << gate.error().message();
    }
  }
}

}  // namespace
}  // namespace mirok::desktop
