// The time-out of a run: a thread of its own that waits for the limit and then stops the
// script, or, when the script cannot be stopped, the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/options.h"
#include "host/run.h"
#include "log/log.h"

namespace {

// How long a stopped script may take to give the main thread back (a native call that blocks
// cannot be interrupted by the engine).
constexpr std::chrono::seconds STOP_GRACE(1);

struct Watchdog {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable disarmed;
  bool done = false;
  std::atomic<bool> fired{false};
  std::chrono::steady_clock::duration left{};  // of the limit, while paused
  bool paused = false;
  std::chrono::steady_clock::time_point deadline;
};

Watchdog g_watchdog;

// Waits, with the lock held, until the watchdog is disarmed or the deadline passes while it
// is not paused. Returns true when the deadline passed.
bool WaitForDeadline(std::unique_lock<std::mutex>& lock) {
  Watchdog& w = g_watchdog;
  for (;;) {
    if (w.done) return false;
    if (w.paused) {
      w.disarmed.wait(lock);
      continue;
    }
    if (w.disarmed.wait_until(lock, w.deadline) == std::cv_status::timeout && !w.done &&
        !w.paused && std::chrono::steady_clock::now() >= w.deadline) {
      return true;
    }
  }
}

void Watch(v8::Isolate* isolate, WatchdogStage stage) {
  Watchdog& w = g_watchdog;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (!WaitForDeadline(lock)) return;
  w.fired = true;
  if (stage == WatchdogStage::kRun) {
    isolate->TerminateExecution();
    if (w.disarmed.wait_for(lock, STOP_GRACE, [&] { return w.done; })) return;
  }
  // Nothing to stop (the wait for a debugger), or the script does not give the main thread
  // back: the process ends here, after the statement, which the log writes whole.
  LogTimedOut();
  fflush(stdout);
  fflush(stderr);
  std::_Exit(EXIT_TIMED_OUT);
}

std::chrono::steady_clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

void LogTimedOut() {
  LOG_MAIN(SEV_ERROR, u"Scenario stopped after ", g_options.timeoutText, u" s");
}

void ArmWatchdog(v8::Isolate* isolate, double seconds, WatchdogStage stage) {
  Watchdog& w = g_watchdog;
  w.done = false;
  w.fired = false;
  w.paused = false;
  w.deadline = std::chrono::steady_clock::now() + Seconds(seconds);
  w.thread = std::thread(Watch, isolate, stage);
}

bool WatchdogFired() { return g_watchdog.fired.load(); }

bool DisarmWatchdog() {
  Watchdog& w = g_watchdog;
  if (!w.thread.joinable()) return false;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    w.done = true;
  }
  w.disarmed.notify_all();
  w.thread.join();
  return w.fired;
}

void PauseWatchdog(bool paused) {
  Watchdog& w = g_watchdog;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    if (paused == w.paused || w.done) return;
    const auto now = std::chrono::steady_clock::now();
    if (paused) {
      w.left = w.deadline - now;
    } else {
      w.deadline = now + w.left;
    }
    w.paused = paused;
  }
  w.disarmed.notify_all();
}
