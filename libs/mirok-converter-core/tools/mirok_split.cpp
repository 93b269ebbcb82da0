// mirok-split: runs one CSV split from a split request file, the way the desktop's split
// worker runs it. For development, the crash tests and benchmarks.
//
//   mirok-split [--preview | --resume | --restart] [--run-id ID] [--checkpoint-every N]
//               [--progress] SPEC.json
//
// --preview prints the preview as JSON and writes nothing; --progress writes every
// progress report to standard error. A run prints the report's
// path on standard output. Exit codes: 0 success, 1 failure or cancellation (the message
// on standard error), 2 usage error. SIGINT and SIGTERM cancel the run at its next record.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "mirok/core/csv_split.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"

namespace {

using namespace mirok::core;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::string_view kUsage =
    "usage: mirok-split [--preview | --resume | --restart] [--run-id ID] [--checkpoint-every N] "
    "[--progress] "
    "SPEC.json\n";

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_cancel(int) { g_cancel.store(true); }

void install_cancel_handlers() {
  struct sigaction action {};
  action.sa_handler = request_cancel;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int fail(const ConverterError& error) {
  std::fputs((error.message() + "\n").c_str(), stderr);
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  bool preview = false;
  bool show_progress = false;
  CsvSplitRunOptions options;
  options.runId = "mirok-split";
  std::string spec_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--preview") {
      preview = true;
    } else if (arg == "--progress") {
      show_progress = true;
    } else if (arg == "--resume") {
      options.mode = CsvSplitStartMode::Resume;
    } else if (arg == "--restart") {
      options.mode = CsvSplitStartMode::Restart;
    } else if (arg == "--run-id" && i + 1 < argc) {
      options.runId = argv[++i];
    } else if (arg == "--checkpoint-every" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      if (std::from_chars(n.data(), n.data() + n.size(), options.checkpointEveryRecords).ec !=
          std::errc()) {
        std::fputs(kUsage.data(), stderr);
        return kExitUsage;
      }
    } else if (spec_path.empty() && !arg.starts_with("--")) {
      spec_path = arg;
    } else {
      std::fputs(kUsage.data(), stderr);
      return kExitUsage;
    }
  }
  if (spec_path.empty()) {
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
  }

  // A pipe or a folder is refused at once instead of read from for ever.
  auto text = platform::read_regular_text_file_bounded(spec_path, platform::kSettingsFileMaxBytes);
  if (!text) return fail(text.error());
  auto value = parse_json(*text);
  if (!value) return fail(ConverterError(value.error()));
  auto spec = csv_split_spec_from_value(*value);
  if (!spec) return fail(spec.error());

  if (preview) {
    auto checked = preflight_csv_split(*spec, true);
    if (!checked) return fail(checked.error());
    auto json = csv_split_preview_to_json(*checked);
    if (!json) return fail(json.error());
    std::fputs((write_json(*json) + "\n").c_str(), stdout);
    return kExitOk;
  }

  install_cancel_handlers();
  CsvSplitProgressSink sink;
  if (show_progress) {
    sink = [](const CsvSplitProgress& p) {
      std::fputs(fmt::format("{} {} ms: {} read, {} written, {}/{} bytes, {}/{} partitions\n",
                             CSV_SPLIT_STAGE_NAMES[static_cast<std::size_t>(p.stage)],
                             p.elapsedMillis, p.recordsRead, p.recordsWritten, p.bytesRead,
                             p.totalBytes, p.completedPartitions, p.totalPartitions)
                     .c_str(),
                 stderr);
    };
  }
  auto report = run_csv_split(*spec, options, g_cancel, sink);
  if (!report) return fail(report.error());
  std::fputs((report->reportPath.string() + "\n").c_str(), stdout);
  return kExitOk;
}
