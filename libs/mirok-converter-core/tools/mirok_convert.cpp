// mirok-convert: runs one conversion job from a create-job request file on the command
// line, the way the desktop's conversion worker runs it. For development and benchmarks.
//
//   mirok-convert [--resume | --restart] REQUEST.json
//
// Progress goes to standard error, the published conversion report's path to standard
// output. Exit codes: 0 success, 1 failure or cancellation (the message on standard
// error) or a report path that could not be printed (the outputs stay published), 2
// usage error. Progress lines that cannot be written are dropped; the run goes on. SIGINT and
// SIGTERM cancel the run, which stops at a checkpoint that --resume continues from; --restart
// discards the job's work area and starts over.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/job_progress.h"
#include "mirok/core/job_request.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/json.h"
#include "mirok/core/output_plan.h"
#include "mirok/core/platform.h"
#include "mirok/core/production_run.h"

namespace {

namespace fs = std::filesystem;
using namespace mirok::core;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::string_view kUsage = "usage: mirok-convert [--resume | --restart] REQUEST.json\n";

// The running request's cancel flag, as the signal handler sees it. Both atomics are
// lock-free, so loading and storing them is safe inside a handler.
std::atomic<std::atomic<bool>*> g_cancel_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Writes `text` whole and flushes it; false when the stream refused it (a full disk, a
// closed or failing descriptor). Never throws: a lost line must not end the run.
bool write_text(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

extern "C" void request_cancel(int) {
  if (std::atomic<bool>* flag = g_cancel_flag.load()) flag->store(true);
}

// The first signal asks the run to stop at a checkpoint; SA_RESETHAND lets a second one
// end the process at once.
void install_cancel_handlers(std::atomic<bool>* flag) {
  g_cancel_flag.store(flag);
  struct sigaction action {};
  action.sa_handler = request_cancel;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// One line per report, at most about four a second; a new stage and a stage's last
// report always get their line.
class StderrProgress final : public JobProgressSink {
 public:
  void report_job_progress(const JobProgress& p) override {
    const auto now = platform::MonotonicClock::now();
    const bool stage_changed = !last_stage_ || *last_stage_ != p.stage;
    if (stage_changed) stage_done_shown_ = false;
    const bool stage_done = !stage_done_shown_ && p.stage_total_bytes > 0 &&
                            p.stage_completed_bytes >= p.stage_total_bytes;
    if (!stage_changed && !stage_done && last_line_ && now - *last_line_ < kInterval) return;
    last_stage_ = p.stage;
    last_line_ = now;
    stage_done_shown_ = stage_done_shown_ || stage_done;
    const double percent = p.stage_total_bytes == 0
                               ? 0.0
                               : 100.0 * static_cast<double>(p.stage_completed_bytes) /
                                     static_cast<double>(p.stage_total_bytes);
    (void)write_text(stderr,
                     fmt::format("{} {:.1f}% ({}/{} bytes, {}/{} items) ticks {} skipped {} "
                                 "elapsed {} ms\n",
                                 conversion_stage_name(p.stage), percent, p.stage_completed_bytes,
                                 p.stage_total_bytes, p.stage_completed_items, p.stage_total_items,
                                 p.valid_ticks, p.skipped_rows, p.elapsed_millis()));
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  std::optional<ConversionStage> last_stage_;
  std::optional<platform::MonotonicClock::time_point> last_line_;
  bool stage_done_shown_ = false;
};

Result<CreateJobRequest> read_job_request(const fs::path& path) {
  MIROK_TRY_ASSIGN(const std::string text,
                   platform::read_regular_text_file_bounded(path, platform::kSettingsFileMaxBytes));
  MIROK_TRY_ASSIGN(auto value, parse_json(text));
  MIROK_TRY_ASSIGN(auto job, create_job_request_from_value(value));
  MIROK_TRY(validate_job_execution_settings(job.settings));
  return job;
}

// Where the run published its report: the reports folder of the canonical output
// directory.
fs::path report_path(const ConversionRequest& request, const ConversionJobOptions& options) {
  auto canonical = platform::canonical_path(request.output_dir);
  const fs::path output_dir = canonical ? *canonical : request.output_dir;
  return output_directories(output_dir, options.categorized_output).reports_dir /
         conversion_report_final_name(request.symbol);
}

int run(int argc, char** argv) {
  bool resume = false;
  bool restart = false;
  std::optional<fs::path> request_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--resume" && !resume && !restart) {
      resume = true;
    } else if (arg == "--restart" && !resume && !restart) {
      restart = true;
    } else if (!arg.starts_with("-") && !request_file) {
      request_file = fs::path(arg);
    } else {
      (void)write_text(stderr, kUsage);
      return kExitUsage;
    }
  }
  if (!request_file) {
    (void)write_text(stderr, kUsage);
    return kExitUsage;
  }

  auto job = read_job_request(*request_file);
  if (!job) {
    (void)write_text(stderr, job.error().message() + "\n");
    return kExitFailed;
  }
  JobConversion conversion = conversion_for_job(job->id.value_or(""), *job, resume, restart);
  // Without an id in the request the run derives one from the symbol and fingerprint.
  conversion.options.job_id = job->id;

  install_cancel_handlers(conversion.request.cancel.get());
  StderrProgress progress;
  auto report = run_production(conversion.request, conversion.options, conversion.level, progress);
  install_cancel_handlers(nullptr);
  if (!report) {
    (void)write_text(stderr, report.error().message() + "\n");
    return kExitFailed;
  }
  for (const std::string& warning : report->warnings) {
    (void)write_text(stderr, "warning: " + warning + "\n");
  }
  // The outputs are committed; a caller that cannot learn where the report is must still
  // not take the run for a success.
  const std::string path = path_display(report_path(conversion.request, conversion.options));
  if (!write_text(stdout, path + "\n")) {
    const int error = errno;
    (void)write_text(stderr, fmt::format("cannot print the report path {}: {}\n", path,
                                         platform::os_error_text(error)));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    (void)write_text(stderr, std::string("mirok-convert panicked: ") + e.what() + "\n");
  } catch (...) {
    (void)write_text(stderr, "mirok-convert panicked: unknown panic payload\n");
  }
  return kExitFailed;
}
