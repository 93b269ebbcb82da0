// A scratch merge: a folder with the tick Profile, inputs written from text, a request
// over them and a progress callback that records every call.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_merge.h"
#include "test_support.h"

namespace mirok::core::testing_support {

// Keeps its own string for the path, so a recorded call can be inspected after the run, when the
// pointer handed to the callback may no longer be usable.
struct MergeProgressCall {
  CsvMergeStage stage;
  MergeCounters counters;
  std::string current;  // empty for none
};

class MergeScratch {
 public:
  // Writes through dir_, which works because dir_ is declared before profile_ and so is
  // constructed first; swapping the two members would break this.
  MergeScratch() : profile_(dir_.write("ticks.profile.json", kTickProfileJson)) {}

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& profile() const { return profile_; }
  fs::path write(const fs::path& name, std::string_view bytes) const {
    return dir_.write(name, bytes);
  }
  fs::path output() const { return dir_ / "out" / "merged.csv"; }
  fs::path report_path() const { return dir_ / "out" / "merged-merge-report.json"; }
  // The default id matches that of run(), so a test that names its own run must pass the same id
  // here.
  fs::path work_dir(std::string_view run_id = "run-1") const {
    return dir_ / "out" / ".mirok-merge" / std::string(run_id);
  }

  // A request over the given input texts, written as in0.csv, in1.csv, ...
  CsvMergeSpec spec(const std::vector<std::string>& inputs) const {
    CsvMergeSpec s;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      s.inputs.push_back(write("in" + std::to_string(i) + ".csv", inputs[i]));
    }
    s.profile = profile_;
    s.output = output();
    return s;
  }

  Result<CsvMergeReport> run(const CsvMergeSpec& s, StartMode mode = StartMode::Fresh,
                             std::uint64_t checkpoint_every = 1000000,
                             std::string run_id = "run-1") {
    CsvMergeRunOptions options{std::move(run_id), checkpoint_every, mode};
    return run_csv_merge(s, options, cancel, recorder());
  }

  // The callback holds this object's address, so it must not be kept after the MergeScratch is
  // gone.
  CsvMergeProgressFn recorder() {
    return [this](CsvMergeStage stage, const MergeCounters& c, const fs::path* current,
                  std::chrono::steady_clock::time_point) {
      // A null path is stored as an empty string. The call is recorded before the hook runs, so
      // on_progress already finds it at the end of calls.
      calls.push_back({stage, c, current ? current->string() : std::string()});
      if (on_progress) on_progress(calls.back());
    };
  }

  std::atomic<bool> cancel{false};
  // Adds up over all runs of this object, since run() doesn't clear it.
  std::vector<MergeProgressCall> calls;
  std::function<void(const MergeProgressCall&)> on_progress;

 private:
  ScratchDir dir_{"mirok-merge"};
  fs::path profile_;
};

inline constexpr std::string_view kHeader = "Time,Bid,Ask,Volume\n";

// "2024.01.02 00:00:0S.000,bid,ask,1" lines from (second, bid) pairs.
inline std::string tick_lines(std::initializer_list<std::pair<int, std::string_view>> ticks) {
  std::string out(kHeader);
  for (const auto& [second, bid] : ticks) {
    out += "2024.01.02 00:00:";
    // Pads to two digits, so (5, "1.1") gives "2024.01.02 00:00:05.000,1.1,1.5,1". Seconds must
    // stay within 0..59 because nothing carries into the minutes.
    if (second < 10) out += '0';
    out += std::to_string(second);
    out += ".000,";
    out += bid;
    out += ",1.5,1\n";
  }
  return out;
}

}  // namespace mirok::core::testing_support
