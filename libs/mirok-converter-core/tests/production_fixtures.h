// A small conversion set-up for the tests of whole runs: a temporary folder with a tick
// CSV, its CSV Profile and an output directory, a request over them and a progress sink
// that records what it receives and can raise the cancel flag on cue.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/job_progress.h"

namespace mirok::core::testing_support {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "mirok-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr std::string_view kTickProfileJson = R"({
  "profileVersion": 1,
  "id": "ticks",
  "encoding": "UTF-8",
  "bom": false,
  "delimiter": ",",
  "header": ["Time", "Bid", "Ask", "Volume"],
  "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
  "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS",
  "sourceTimezone": "UTC",
  "daylightSavingTime": false,
  "ordering": "ascending",
  "decimalSeparator": "."
})";

// Every file name below `dir`, relative, sorted; hidden work areas included.
inline std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Input "src/EURUSD.csv" with `csv` as its whole text, Profile "src/ticks.json",
// outputs below "out"; FXT and HST M1, MT5 tick and M1 CSV.
struct ConversionFixture {
  explicit ConversionFixture(std::string_view csv) {
    input = dir.path() / "src" / "EURUSD.csv";
    profile = dir.path() / "src" / "ticks.json";
    out = dir.path() / "out";
    write_file(input, csv);
    write_file(profile, kTickProfileJson);
    request.input = input;
    request.profile = profile;
    request.output_dir = out;
    request.symbol = "EURUSD";
    request.currency = "USD";
    request.digits = 5;
    request.fxt_header.marginCurrency = "USD";
    request.fxt_timeframes = {Timeframe::M1};
    request.hst_timeframes = {Timeframe::M1};
    request.mt5_tick_csv = true;
    request.mt5_bar_csv = true;
    options.job_id = "job-1";
    options.checkpoint_interval = 1;
  }

  // A request of its own with a fresh cancel flag, as every attempt of a job gets.
  ConversionRequest attempt() const {
    ConversionRequest copy = request;
    copy.cancel = std::make_shared<std::atomic<bool>>(false);
    return copy;
  }

  fs::path work_dir() const { return out / ".mirok-jobs" / *options.job_id; }

  ScratchDir dir;
  fs::path input;
  fs::path profile;
  fs::path out;
  ConversionRequest request;
  ConversionJobOptions options;
};

// Records every report; `on_report` may act on it (for instance raise a cancel flag).
class RecordingSink final : public JobProgressSink {
 public:
  void report_job_progress(const JobProgress& progress) override {
    reports.push_back(progress);
    if (on_report) on_report(progress);
  }
  std::vector<JobProgress> reports;
  std::function<void(const JobProgress&)> on_report;
};

}  // namespace mirok::core::testing_support
