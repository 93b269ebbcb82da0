// Shared by the job command and start-up recovery tests: a scratch folder holding a job
// store, copies of the tick fixture and its Profile, and helpers to put jobs into the
// store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_files.h"
#include "mirok/core/job_settings.h"
#include "mirok/jobs/job_store.h"
#include "test_support.h"

namespace mirok::desktop::job_fixtures {

namespace fs = std::filesystem;

using core::testing_support::fixture_path;
using core::testing_support::read_file;
using core::testing_support::ScratchDir;
using core::testing_support::write_file;

// Settings of a small job: checkpoints and progress often enough for the 1200-tick
// fixture.
inline core::JobExecutionSettings small_job_settings() {
  core::JobExecutionSettings settings;
  settings.checkpoint_every_records = 200;
  settings.progress_every_records = 100;
  settings.preflight_sample_bytes = 65536;
  return settings;
}

// A scratch folder with "db/jobs.sqlite3", "src/EURUSD-ticks.csv" and
// "src/ticks-profile.json"; outputs go below "out".
class JobStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    input_ = root_ / "src" / "EURUSD-ticks.csv";
    profile_ = root_ / "src" / "ticks-profile.json";
    write_file(input_, read_file(fixture_path("EURUSD-ticks.csv")));
    write_file(profile_, read_file(fixture_path("ticks-profile.json")));
    auto store = jobs::open_job_store(root_ / "db" / "jobs.sqlite3");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_.emplace(std::move(store).value());
  }

  // A queued EURUSD job writing H1 FXT and M1 and H1 HST into `out/<out_name>`.
  jobs::JobRecord add_job(const std::string& id, const std::string& out_name,
                          const core::JobExecutionSettings& settings = small_job_settings()) {
    jobs::NewJobRecord job;
    job.id = id;
    job.input = input_;
    job.profile = profile_;
    job.output_dir = root_ / "out" / out_name;
    job.symbol = "EURUSD";
    job.currency = "USD";
    job.digits = 5;
    job.fxt_timeframes = {core::Timeframe::H1};
    job.hst_timeframes = {core::Timeframe::M1, core::Timeframe::H1};
    auto value = core::job_execution_settings_to_value(settings);
    if (!value.ok()) {
      ADD_FAILURE() << value.error().message();
      return {};
    }
    job.request = std::move(value).value();
    auto created = jobs::create_job_record(*store_, job);
    if (!created.ok()) {
      ADD_FAILURE() << created.error().message();
      return {};
    }
    return std::move(created).value();
  }

  jobs::JobRecord reload(const std::string& id) {
    auto job = jobs::get_job_record(*store_, id);
    if (!job.ok()) {
      ADD_FAILURE() << job.error().message();
      return {};
    }
    return std::move(job).value();
  }

  ScratchDir tmp_{"mirok-jobcmd"};
  fs::path root_;
  fs::path input_;
  fs::path profile_;
  std::optional<jobs::JobStore> store_;
};

}  // namespace mirok::desktop::job_fixtures
