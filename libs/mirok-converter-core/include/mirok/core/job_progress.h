// The progress record of a running conversion job and the sink that takes it. The
// converter library fills the record at its reporting points; the job manager owns the
// sink, which throttles by itself, stores the counters and notifies the page.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirok::core {

// The stages of a conversion run, in declaration order.
enum class ConversionStage : std::uint8_t { Converting, Verifying, Finalizing };

inline constexpr std::array<std::string_view, 3> CONVERSION_STAGE_NAMES = {
    "converting", "verifying", "finalizing"};

constexpr std::string_view conversion_stage_name(ConversionStage stage) noexcept {
  return CONVERSION_STAGE_NAMES[static_cast<std::size_t>(stage)];
}

struct JobProgress {
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t input_bytes = 0;
  ConversionStage stage = ConversionStage::Converting;
  std::uint64_t stage_completed_bytes = 0;
  std::uint64_t stage_total_bytes = 0;
  std::uint64_t stage_completed_items = 0;
  std::uint64_t stage_total_items = 0;
  // The final path of the output being worked on, as text.
  std::optional<std::string> current_output;
  // Since the conversion started; the sink shows it in whole milliseconds and derives
  // the rate from it.
  std::chrono::nanoseconds elapsed{0};
  // The valid ticks this attempt started from: the checkpoint's count on a resume, 0 on
  // a fresh run. `elapsed` covers only the ticks converted since.
  std::uint64_t resumed_from_valid_ticks = 0;
  // Filled by the sink: this attempt's valid ticks per elapsed second while converting,
  // else 0.
  double records_per_second = 0.0;
  friend bool operator==(const JobProgress&, const JobProgress&) = default;

  // Whole milliseconds of `elapsed`, 0 for a negative duration.
  std::uint64_t elapsed_millis() const noexcept {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
  }
};

// Where a running job's progress goes. The caller reports at every point it reaches;
// the sink decides what to store and notify. It never fails towards the caller: a sink
// that cannot store progress raises the run's cancel flag instead, so the work ends
// with Cancelled at its next check.
class JobProgressSink {
 public:
  virtual ~JobProgressSink() = default;
  virtual void report_job_progress(const JobProgress& progress) = 0;
};

}  // namespace mirok::core
