// Shared by the merge tests of the application: a base and an incremental tick CSV with
// one repeated record beside the tool fixture, and a request over them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "csv_merge/csv_merge_commands.h"
#include "csv_tool_app_support.h"
#include "mirok/desktop/app_state.h"
#include "test_support.h"

namespace mirok::desktop::testing_support {

inline constexpr std::string_view kMergeBaseCsv =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 00:00:01.000,1.10001,1.10004,1\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\n";
inline constexpr std::string_view kMergeIncrementCsv =
    "Time,Bid,Ask,Volume\n"
    "2024.01.02 00:00:02.000,1.10002,1.10005,2\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\n"
    "2024.01.02 00:00:04.000,1.10004,1.10007,3\n";
// The two joined in time order, the repeat of 00:00:03 dropped, as the merge writes
// records: CRLF-terminated.
inline constexpr std::string_view kMergedCsv =
    "Time,Bid,Ask,Volume\r\n"
    "2024.01.02 00:00:01.000,1.10001,1.10004,1\r\n"
    "2024.01.02 00:00:02.000,1.10002,1.10005,2\r\n"
    "2024.01.02 00:00:03.000,1.10003,1.10006,1\r\n"
    "2024.01.02 00:00:04.000,1.10004,1.10007,3\r\n";

// The object with `key` set to `value`, in place of an earlier member of that name.
inline core::JsonValue with_member(core::JsonValue object, const std::string& key,
                                   core::JsonValue value) {
  for (auto& member : object.as_object()) {
    if (member.key == key) {
      member.value = std::move(value);
      return object;
    }
  }
  object.add(key, std::move(value));
  return object;
}

class MergeAppFixture : public CsvToolAppFixture<CsvMergeRuntime, &AppState::csv_merge_runtime> {
 protected:
  MergeAppFixture() : CsvToolAppFixture("csv_merge", kCsvMergeRuntimeFile) {}

  void SetUp() override {
    CsvToolAppFixture::SetUp();
    base_ = scratch_ / "merge" / "base.csv";
    increment_ = scratch_ / "merge" / "increment.csv";
    merge_profile_ = scratch_ / "merge" / "ticks.json";
    job_fixtures::write_file(base_, kMergeBaseCsv);
    job_fixtures::write_file(increment_, kMergeIncrementCsv);
    job_fixtures::write_file(merge_profile_, core::testing_support::kTickProfileJson);
  }
  fs::path merged_path(const std::string& out = "merge-out") const {
    return scratch_ / out / "merged.csv";
  }
  fs::path work_dir(const std::string& run_id, const std::string& out = "merge-out") const {
    return scratch_ / out / ".mirok-merge" / run_id;
  }

  // The request as the page sends it, all seven keys.
  core::JsonValue merge_spec(const std::string& out = "merge-out") const {
    core::JsonValue spec = core::JsonValue::object();
    core::JsonValue inputs = core::JsonValue::array();
    inputs.push(base_.native());
    inputs.push(increment_.native());
    spec.add("inputs", std::move(inputs));
    spec.add("profile", merge_profile_.native());
    spec.add("output", merged_path(out).native());
    spec.add("overwrite", false);
    spec.add("hashOutput", true);
    spec.add("progressEveryRecords", 1);
    spec.add("diskSafetyRatio", 1.0);
    return spec;
  }

  fs::path base_;
  fs::path increment_;
  fs::path merge_profile_;
};

}  // namespace mirok::desktop::testing_support
