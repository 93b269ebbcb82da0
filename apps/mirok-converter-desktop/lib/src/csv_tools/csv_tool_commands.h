// What the commands of the CSV split and the CSV merge share: the event sink of a run,
// the install of a run and the start of its worker thread, the end of a worker, the
// start's claim hand-over, and the cancel and current commands. Each tool gives its
// texts, its start rules and the body of its worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_tool_runs.h"
#include "mirok/desktop/csv_tool_runtimes.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/resource_claims.h"
#include "mirok/desktop/task_runner.h"

namespace mirok::desktop {

// The answer of a command about a run, or the error text.
using CsvToolAnswer = core::Expected<core::JsonValue, std::string>;

// The event callback of one run: sends each message on the start call's channel and
// gives back the run's claim after "terminal" (or, without one, when the last reference
// goes away). Shared by the start, the worker and the progress sink.
template <class Run>
class CsvToolEventSink {
 public:
  CsvToolEventSink(std::optional<CommandChannel> channel, std::shared_ptr<ClaimSlot> claim,
                   const CsvToolRunForm<Run>& form)
      : channel_(std::move(channel)), claim_(std::move(claim)), form_(form) {}

  // Delivery failures are dropped: the run goes on and the state file still records it.
  void send(const CsvToolEvent<Run>& event) const {
    if (channel_) {
      if (auto text = csv_tool_event_json(event, form_)) (void)channel_->send(*text);
    }
    // The paths are free once the pages were told the run ended, delivered or not.
    if (std::holds_alternative<CsvToolTerminalEvent<Run>>(event) && claim_) {
      release_claim_slot(*claim_);
    }
  }

 private:
  std::optional<CommandChannel> channel_;
  std::shared_ptr<ClaimSlot> claim_;
  const CsvToolRunForm<Run>& form_;
};

// The texts of a tool's commands; each "{}" is the run id, or the reason where said.
struct CsvToolCommandTexts {
  std::string_view thread_name;
  std::size_t thread_stack_bytes = 0;
  std::string_view already_running;
  std::string_view shutting_down;
  std::string_view thread_failed;  // the reason
  std::string_view unknown_panic;
  std::string_view not_running;
};

// The start mode of the application as the tool's core names it (Fresh, Resume, Restart).
template <class CoreMode>
CoreMode csv_tool_core_start_mode(StartMode mode) {
  switch (mode) {
    case StartMode::Resume:
      return CoreMode::Resume;
    case StartMode::Restart:
      return CoreMode::Restart;
    case StartMode::Fresh:
      break;
  }
  return CoreMode::Fresh;
}

// A run about to be installed: a resume of `resumed` keeps its progress and start time;
// any other start counts from now over `input_bytes`.
template <class Run>
Run new_csv_tool_run(std::string_view run_id, const typename Run::SpecType& spec,
                     const std::optional<Run>& resumed, std::uint64_t input_bytes) {
  Run run;
  run.id = std::string(run_id);
  run.status = CsvToolRunStatus::Running;
  run.spec = spec;
  if (resumed) {
    run.progress = resumed->progress;
    run.startedUnixMillis = resumed->startedUnixMillis;
  } else {
    run.progress.totalBytes = input_bytes;
    run.startedUnixMillis = core::platform::unix_millis_now();
  }
  return run;
}

// What the worker thread of one run owns.
template <class Runtime>
struct CsvToolWorkerContext {
  using Run = typename Runtime::RunType;
  typename Run::SpecType spec;
  std::string run_id;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<const CsvToolEventSink<Run>> events;
  StartMode mode = StartMode::Fresh;
  std::shared_ptr<typename Runtime::PreparedStart> prepared;
};

// The end of a worker: runs `body` (the tool's run, giving its report or its error),
// records the outcome and sends "terminal". A thrown exception fails the run with its
// text; a cancellation can be resumed; a failure only where a resume can succeed (a
// changed source, a failed verification or a limit fails again on every resume).
template <class Runtime, class Body>
void end_csv_tool_worker(const CsvToolWorkerContext<Runtime>& ctx, const CsvToolCommandTexts& texts,
                         Body&& body) {
  // Settled only once the outcome is saved and "terminal" is sent, whatever happens.
  struct Settle {
    Runtime& runtime;
    ~Settle() { runtime.worker_settled(); }
  } settle{*ctx.runtime};
  auto outcome = run_catching_panic(std::forward<Body>(body), texts.unknown_panic);

  Runtime& runtime = *ctx.runtime;
  std::optional<typename Runtime::RunType> finished;
  if (auto* panic = std::get_if<TaskPanic>(&outcome)) {
    finished = finish_csv_tool_run(runtime, ctx.run_id, CsvToolRunStatus::Failed, std::nullopt,
                                   std::move(panic->text), false);
  } else if (auto& result = std::get<0>(outcome); result) {
    finished = finish_csv_tool_run(runtime, ctx.run_id, CsvToolRunStatus::Succeeded,
                                   std::move(result).value(), std::nullopt, false);
  } else {
    using Kind = core::ConverterError::Kind;
    const core::ConverterError& error = result.error();
    if (error.is(Kind::Cancelled)) {
      finished = finish_csv_tool_run(runtime, ctx.run_id, CsvToolRunStatus::Cancelled, std::nullopt,
                                     std::nullopt, true);
    } else {
      const bool resumable =
          error.is(Kind::Io) || error.is(Kind::Commit) || error.is(Kind::InjectedFault);
      finished = finish_csv_tool_run(runtime, ctx.run_id, CsvToolRunStatus::Failed, std::nullopt,
                                     error.message(), resumable);
    }
  }
  if (finished && ctx.events)
    ctx.events->send(CsvToolTerminalEvent<typename Runtime::RunType>{std::move(*finished)});
}

// Installs `run` as running, saves it, sends "state" and starts the worker thread, which
// gets the start's check `prepared` for the tool's run; the installed run, or an error
// text. In the same hold of the lock as the install, so that
// of two racing starts only one installs: a running run refuses, a raised
// `shutting_down` refuses, then `check` (given the saved entry) may refuse. A run that
// sent "state" always ends with "terminal", a failed thread start included.
template <class Runtime, class Check>
core::Expected<typename Runtime::RunType, std::string> install_csv_tool_run(
    const std::shared_ptr<Runtime>& runtime, typename Runtime::RunType run, StartMode mode,
    std::shared_ptr<typename Runtime::PreparedStart> prepared,
    std::shared_ptr<const CsvToolEventSink<typename Runtime::RunType>> events,
    const std::atomic<bool>* shutting_down, const CsvToolCommandTexts& texts,
    void (*worker)(const CsvToolWorkerContext<Runtime>&), Check&& check) {
  using Run = typename Runtime::RunType;
  using Entry = typename Runtime::Entry;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> refused =
      runtime->update([&](std::optional<Entry>& entry) -> std::optional<std::string> {
        if (entry && entry->run.status == CsvToolRunStatus::Running) {
          return std::string(texts.already_running);
        }
        if (shutting_down != nullptr && shutting_down->load()) {
          return fill_text(texts.shutting_down, run.id);
        }
        if (auto changed = check(entry)) return changed;
        entry = Entry{run, cancel};
        return std::nullopt;
      });
  if (refused) return *refused;
  runtime->worker_installed();

  if (auto saved_now = runtime->save(); !saved_now) {
    (void)finish_csv_tool_run(*runtime, run.id, CsvToolRunStatus::Failed, std::nullopt,
                              saved_now.error(), false);
    runtime->worker_settled();
    return std::move(saved_now).error();
  }
  if (events) events->send(CsvToolStateEvent<Run>{run});

  CsvToolWorkerContext<Runtime> context{run.spec,           run.id, runtime, cancel, events, mode,
                                        std::move(prepared)};
  auto body = [context = std::move(context), worker] { worker(context); };
  const int spawn_error =
      spawn_task_worker(runtime->hooks().spawn, fill_text(texts.thread_name, run.id),
                        texts.thread_stack_bytes, std::move(body));
  if (spawn_error != 0) {
    std::string text = fill_text(texts.thread_failed, core::platform::os_error_text(spawn_error));
    auto finished =
        finish_csv_tool_run(*runtime, run.id, CsvToolRunStatus::Failed, std::nullopt, text, false);
    // The pages saw "state": they must see the end of that run too.
    if (finished && events) events->send(CsvToolTerminalEvent<Run>{std::move(*finished)});
    runtime->worker_settled();
    return text;
  }
  return run;
}

// The run a start is about, into `id`: a new id (from `new_id`, which may fail with a
// text) for a fresh start, else the one asked for or the saved run's; `nothing_text`
// when there is none.
template <class Runtime, class NewId>
core::Expected<void, std::string> csv_tool_start_id(const Runtime& runtime, StartMode mode,
                                                    std::optional<std::string> run_id,
                                                    NewId&& new_id, std::string_view nothing_text,
                                                    std::string& id) {
  if (mode == StartMode::Fresh) return std::forward<NewId>(new_id)(id);
  if (run_id) {
    id = std::move(*run_id);
  } else if (auto saved = runtime.saved_run()) {
    id = saved->id;
  } else {
    return std::string(nothing_text);
  }
  return {};
}

template <class Run>
CsvToolAnswer csv_tool_run_answer(const Run& run, const CsvToolRunForm<Run>& form) {
  auto value = csv_tool_run_to_value(run, form);
  if (!value) return value.error().message();
  return std::move(value).value();
}

// The claimed paths go to the run's event sink, which gives them back after "terminal";
// `start` (given the sink) starts the worker, and a failed start gives them back at once.
template <class Run, class Start>
CsvToolAnswer start_claimed_csv_tool_run(ClaimGuard claim, std::optional<CommandChannel> on_event,
                                         const CsvToolRunForm<Run>& form, Start&& start) {
  auto slot = std::make_shared<ClaimSlot>(std::move(claim));
  auto events = std::make_shared<const CsvToolEventSink<Run>>(std::move(on_event), slot, form);
  core::Expected<Run, std::string> started = std::forward<Start>(start)(std::move(events));
  if (!started) {
    release_claim_slot(*slot);
    return std::move(started).error();
  }
  return csv_tool_run_answer(*started, form);
}

// Raises the cancel flag of run `run_id` while it runs; `not_running` ("{}" the run id)
// otherwise.
template <class Runtime>
CsvToolAnswer cancel_csv_tool_run(const Runtime& runtime, std::string_view run_id,
                                  std::string_view not_running) {
  const bool cancelled = runtime.inspect([&](const auto& entry) {
    if (!entry || entry->run.id != run_id || entry->run.status != CsvToolRunStatus::Running) {
      return false;
    }
    entry->cancel->store(true);
    return true;
  });
  if (!cancelled) return fill_text(not_running, run_id);
  return core::JsonValue();
}

// The saved run, or null.
template <class Runtime>
CsvToolAnswer current_csv_tool_run(const Runtime& runtime) {
  const auto saved = runtime.saved_run();
  if (!saved) return core::JsonValue();
  return csv_tool_run_answer(*saved, runtime.form());
}

}  // namespace mirok::desktop
