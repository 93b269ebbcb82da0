// mirok-merge: runs one CSV merge from a merge request file, the way the desktop's
// merge worker runs it. For development, crash tests and benchmarks.
//
//   mirok-merge [--resume | --restart] [--checkpoint-every N] REQUEST.json RUN-ID
//
// The report goes to standard output, each stage's start to standard error. Exit codes: 0 success,
// 1 failure or cancellation (the message on standard error), 2 usage error. SIGINT and SIGTERM
// cancel the run, which --resume then continues from its last checkpoint.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirok/core/csv_merge.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"

namespace {

using namespace mirok::core;

constexpr std::string_view kUsage =
    "usage: mirok-merge [--resume | --restart] [--checkpoint-every N] REQUEST.json RUN-ID\n";

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_cancel(int) { g_cancel.store(true); }

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int fail(const ConverterError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CsvMergeRunOptions options;
  std::string request_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--resume") {
      options.mode = StartMode::Resume;
    } else if (arg == "--restart") {
      options.mode = StartMode::Restart;
    } else if (arg == "--checkpoint-every" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      if (std::from_chars(n.data(), n.data() + n.size(), options.checkpointEveryRecords).ec !=
          std::errc()) {
        return usage();
      }
    } else if (request_path.empty()) {
      request_path = arg;
    } else if (options.runId.empty()) {
      options.runId = arg;
    } else {
      return usage();
    }
  }
  if (request_path.empty() || options.runId.empty()) return usage();

  struct sigaction action {};
  action.sa_handler = request_cancel;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // A pipe or a folder is refused at once instead of read from for ever.
  auto text =
      platform::read_regular_text_file_bounded(request_path, platform::kSettingsFileMaxBytes);
  if (!text) return fail(text.error());
  auto value = parse_json(*text);
  if (!value) return fail(ConverterError(value.error()));
  auto spec = csv_merge_spec_from_json(*value);
  if (!spec) return fail(ConverterError(spec.error()));
  // Each stage's first report on standard error, with the seconds since the start.
  const auto started = std::chrono::steady_clock::now();
  int last_stage = -1;
  CsvMergeProgressFn progress = [&](CsvMergeStage stage, const MergeCounters&,
                                    const std::filesystem::path*,
                                    std::chrono::steady_clock::time_point) {
    if (static_cast<int>(stage) == last_stage) return;
    last_stage = static_cast<int>(stage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%.3f s %s\n", seconds, std::string(csv_merge_stage_name(stage)).c_str());
  };
  auto report = run_csv_merge(*spec, options, g_cancel, progress);
  if (!report) return fail(report.error());
  auto json = csv_merge_report_to_json(*report);
  if (!json) return fail(json.error());
  const std::string out = write_json(*json) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
