// Clocks, processor count and named threads on Linux.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "mirok/core/platform.h"

namespace mirok::core::platform {

namespace {

struct CrashStep {
  std::string step;  // empty: no crash point armed
  std::uint64_t pass = 1;
};

// Reads MIROK_CRASH_AT once, on the first call; later changes to the environment have no effect.
// "work-area-emptied@3" arms that step for its third pass, and without "@" the first pass counts.
const CrashStep& armed_crash_step() noexcept {
  static const CrashStep armed = [] {
    CrashStep parsed;
    const char* value = std::getenv("MIROK_CRASH_AT");
    if (value == nullptr) return parsed;
    std::string_view text(value);
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
      std::uint64_t pass = 0;
      const char* end = text.data() + text.size();
      // A pass that is missing, zero, too large or followed by other characters leaves step empty,
      // so nothing is armed.
      if (std::from_chars(text.data() + at + 1, end, pass).ptr != end || pass == 0) return parsed;
      parsed.pass = pass;
      text = text.substr(0, at);
    }
    parsed.step = std::string(text);
    return parsed;
  }();
  return armed;
}

}  // namespace

void crash_point(std::string_view step) noexcept {
  const CrashStep& armed = armed_crash_step();
  if (armed.step.empty() || armed.step != step) return;
  // Only passes through the armed step get this far, so one counter shared by the threads is
  // enough. SIGKILL ends the process with no destructors or handlers run, as a sudden crash would.
  static std::atomic<std::uint64_t> passes{0};
  if (passes.fetch_add(1) + 1 == armed.pass) ::kill(::getpid(), SIGKILL);
}

bool process_is_running(std::int64_t pid) noexcept {
  // To kill, zero and negative values mean process groups, and a value above INT_MAX would not
  // survive the cast to pid_t.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only probes. An error other than ESRCH, such as EPERM for another user's process,
  // still means that the pid exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::int64_t unix_nanos_now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t unix_millis_now() noexcept {
  const std::int64_t millis = unix_nanos_now() / 1'000'000;
  // A clock set before 1970 gives 0 rather than a negative time.
  return millis < 0 ? 0 : millis;
}

unsigned processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first, so a process confined to 2 of 16 processors gets 2. The online
  // count serves only when the mask can't be read.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

std::string short_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // pthread_setname_np refuses longer names
  if (name.size() <= kMaxBytes) return std::string(name);
  // name[cut] is the first byte dropped. With 14 ASCII bytes and then a two-byte character,
  // name[15] is a continuation byte, so the cut moves to 14 and the whole character goes. The 16
  // bytes of "mirok-checkpoint" become "mirok-checkpoin".
  std::size_t cut = kMaxBytes;
  // Back up over continuation bytes so a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) --cut;
  return std::string(name.substr(0, cut));
}

struct NamedThread::State {
  pthread_t handle{};
  bool joinable = false;
};

namespace {

struct StartArgs {
  std::string os_name;
  std::function<void()> body;
  std::function<void(std::string)> on_panic;
};

// Without a handler the failure text is dropped.
void report_panic(const StartArgs& args, std::string text) noexcept {
  if (!args.on_panic) return;
  try {
    args.on_panic(std::move(text));
  } catch (...) {
    // A failing panic handler has nowhere left to report to.
  }
}

extern "C" void* named_thread_main(void* raw) {
  // Takes ownership first, so the body and what it captured are destroyed on this thread before a
  // join returns.
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  ::pthread_setname_np(::pthread_self(), args->os_name.c_str());
  try {
    // An exception leaving the thread function would end the whole process, so both kinds are
    // caught and passed on as text.
    args->body();
  } catch (const std::exception& e) {
    report_panic(*args, e.what());
  } catch (...) {
    report_panic(*args, "unknown panic");
  }
  return nullptr;
}

}  // namespace

Result<NamedThread> NamedThread::spawn(std::string name, std::size_t stack_bytes,
                                       std::function<void()> body,
                                       std::function<void(std::string)> on_panic) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return ConverterError::io(fs::path(name), IoError::from_errno(rc));
  }
  // Zero keeps the default stack size.
  if (stack_bytes != 0) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: 100,000 bytes with 4096-byte pages become 102,400.
    size = (size + page_size - 1) / page_size * page_size;
    if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
      ::pthread_attr_destroy(&attr);
      return ConverterError::io(fs::path(name), IoError::from_errno(rc));
    }
  }
  auto args = std::make_unique<StartArgs>(
      StartArgs{short_thread_name(name), std::move(body), std::move(on_panic)});
  auto state = std::make_unique<State>();
  // args is still owned here so that a failed start frees it. After a successful start the new
  // thread may already have deleted it, so it must not be read again.
  int rc = ::pthread_create(&state->handle, &attr, &named_thread_main, args.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return ConverterError::io(fs::path(name), IoError::from_errno(rc));
  args.release();  // owned by the thread now
  state->joinable = true;

  NamedThread thread;
  thread.name_ = std::move(name);
  thread.state_ = state.release();
  return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)), state_(std::exchange(other.state_, nullptr)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Joins the thread held so far before replacing it, so an assignment can block until that body
    // returns.
    join();
    delete state_;
    name_ = std::move(other.name_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

// Blocks until the body returns, so what the body uses must outlive this object. A moved-from
// object has no state and returns at once.
NamedThread::~NamedThread() {
  join();
  delete state_;
}

bool NamedThread::joinable() const noexcept { return state_ != nullptr && state_->joinable; }

// Does nothing when there is no thread or it was joined before, which lets the destructor follow
// an explicit join.
void NamedThread::join() {
  if (!joinable()) return;
  ::pthread_join(state_->handle, nullptr);
  state_->joinable = false;
}

namespace {

struct DetachedStart {
  std::string os_name;
  std::function<void()> body;
};

extern "C" void* detached_thread_main(void* raw) {
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(raw));
  ::pthread_setname_np(::pthread_self(), start->os_name.c_str());
  try {
    start->body();
  } catch (...) {
    // Nothing may escape a thread; the body reports its own failures.
  }
  return nullptr;
}

}  // namespace

// Returns 0 or an error number. Nobody can join this thread, so the body must own, or otherwise
// keep alive, all it uses. Here a stack_bytes of 0 means the smallest allowed stack, not the
// default.
int spawn_detached_thread(std::string thread_name, std::size_t stack_bytes,
                          std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    rc = ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  }
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return rc;
  }
  auto start = std::make_unique<DetachedStart>(
      DetachedStart{short_thread_name(thread_name), std::move(body)});
  pthread_t handle{};
  rc = ::pthread_create(&handle, &attr, &detached_thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) start.release();  // owned by the thread now
  return rc;
}

}  // namespace mirok::core::platform
