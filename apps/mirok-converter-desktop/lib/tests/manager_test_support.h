// Shared set-up of the job manager tests: a scratch folder with a job store, jobs in
// it, and a callback that records every notification.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirok/core/job_settings.h"
#include "mirok/desktop/job_notifications.h"
#include "mirok/jobs/job_store.h"
#include "test_support.h"

namespace mirok::desktop::testing_support {

namespace fs = std::filesystem;

using core::testing_support::ScratchDir;

inline jobs::JobStore open_test_store(const fs::path& dir) {
  auto store = jobs::open_job_store(dir / "jobs.sqlite3");
  if (!store) throw std::runtime_error(store.error().message());
  return *store;
}

// Runs SQL on the store's database behind its back: a trigger that makes one of the
// store's own writes fail, for example.
inline void run_sql_on_store(const jobs::JobStore& store, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(store.path().c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + store.path().string());
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
}

// Makes every insert of a job event of `kind` fail with "events refused".
inline std::string refuse_events_sql(const std::string& kind) {
  return "CREATE TRIGGER refuse_" + kind + " BEFORE INSERT ON job_events WHEN NEW.kind = '" + kind +
         "' BEGIN SELECT RAISE(ABORT, 'events refused'); END;";
}

// A queued job converting `input` to FXT M1 below `output_dir`.
inline jobs::JobRecord create_test_job(const jobs::JobStore& store, const std::string& id,
                                       const fs::path& output_dir,
                                       const std::string& symbol = "EURUSD",
                                       core::JobExecutionSettings settings = {},
                                       const fs::path& input = "/nonexistent/EURUSD.csv",
                                       const fs::path& profile = "/nonexistent/ticks.json") {
  jobs::NewJobRecord job;
  job.id = id;
  job.input = input;
  job.profile = profile;
  job.output_dir = output_dir;
  job.symbol = symbol;
  job.currency = "USD";
  job.digits = 5;
  job.fxt_timeframes = {core::Timeframe::M1};
  auto request = core::job_execution_settings_to_value(settings);
  if (!request) throw std::runtime_error(request.error().message());
  job.request = *request;
  auto created = jobs::create_job_record(store, job);
  if (!created) throw std::runtime_error(created.error().message());
  return *created;
}

// Records every notification as its JSON text and keeps the notifications.
class NotificationRecorder {
 public:
  JobNotificationCallback callback() {
    return [state = state_](const JobNotification& n) {
      std::lock_guard lock(state->mutex);
      state->all.push_back(n);
    };
  }
  std::vector<JobNotification> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->all;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& n : all()) out.emplace_back(job_notification_type(n));
    return out;
  }
  // The messages of every persistence_warning, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& n : all()) {
      if (const auto* w = std::get_if<JobNotification::PersistenceWarning>(&n.kind)) {
        out.push_back(w->message);
      }
    }
    return out;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<JobNotification> all;
  };
  // Shared with the callbacks, which a detached worker may hold a moment longer.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirok::desktop::testing_support
