// The time-out of a run: a thread of its own that waits for the limit and then stops the
// script, or, when there is no script to stop or it cannot be stopped, the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "host/exit_status.h"
#include "host/watchdog.h"
#include "log/log.h"
#include "platform/platform.h"
#include "script/stop.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped script may take to give the main thread back (a native call that blocks
// cannot be interrupted by the engine).
constexpr std::chrono::seconds STOP_GRACE(1);
// How long the last words of a hard stop may take to reach the console: a console that nobody
// reads must not keep the process alive.
constexpr std::chrono::milliseconds CONSOLE_GRACE(200);

struct Watchdog {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::atomic<bool> fired{false};
  double seconds = 0;
  std::u16string secondsText;  // as the command line wrote it
  Clock::time_point deadline;
  bool paused = false;
  Clock::duration left{};         // of the limit, while paused
  bool waiting = false;           // in the wait for a debugger, which has a limit of its own
  Clock::duration runLeft{};      // of the run's limit, while waiting
  v8::Isolate* target = nullptr;  // the isolate whose script the limit stops; none: the process
};

Watchdog g_watchdog;

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits, with the lock held, until the watchdog is disarmed or the deadline passes while it
// is not paused. Returns true when the deadline passed.
bool WaitForDeadline(std::unique_lock<std::mutex>& lock) {
  Watchdog& w = g_watchdog;
  for (;;) {
    if (w.done) return false;
    if (w.paused) {
      w.changed.wait(lock);
      continue;
    }
    if (w.changed.wait_until(lock, w.deadline) == std::cv_status::timeout && !w.done && !w.paused &&
        Clock::now() >= w.deadline) {
      return true;
    }
  }
}

// Ends the process at the limit: the statements go to the log file first, whole; their console
// copy and the streams' buffers are written from a thread of their own, given a moment, since a
// console that nobody reads (a full pipe) would block this thread for ever.
[[noreturn]] void StopProcess() {
  std::string copy = LogTimedOutForExit();
  LogStatementForExit(SEV_DEBUG, LOG_LOCATION(LOG_SOURCE_MAIN), {u"Script result: "});
  struct LastWords {
    std::mutex mutex;
    std::condition_variable written;
    bool done = false;
    std::string copy;
  };
  auto words = std::make_shared<LastWords>();
  words->copy = std::move(copy);
  std::thread([words] {
    WriteFileBytes(STDERR_FILENO, words->copy.data(), words->copy.size());
    fflush(stdout);
    std::lock_guard<std::mutex> guard(words->mutex);
    words->done = true;
    words->written.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> lock(words->mutex);
    words->written.wait_for(lock, CONSOLE_GRACE, [&] { return words->done; });
  }
  std::_Exit(EXIT_TIMED_OUT);
}

void Watch() {
  Watchdog& w = g_watchdog;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (!WaitForDeadline(lock)) return;
  w.fired = true;
  if (v8::Isolate* isolate = w.target) {
    StopScript(isolate, StopReason::kTimeOut);
    if (w.changed.wait_for(lock, STOP_GRACE, [&] { return w.done; })) return;
  }
  // Nothing to stop (the pre-read, the wait for a debugger), or the script does not give the
  // main thread back.
  StopProcess();
}

std::u16string TimedOutText() {
  return u"Scenario stopped after " + g_watchdog.secondsText + u" s";
}

}  // namespace

void LogTimedOut() { LOG_MAIN(SEV_ERROR, TimedOutText()); }

std::string LogTimedOutForExit() {
  return LogStatementForExit(SEV_ERROR, LOG_LOCATION(LOG_SOURCE_MAIN), {TimedOutText()});
}

void ArmWatchdog(double seconds, const std::u16string& secondsText) {
  Watchdog& w = g_watchdog;
  w.done = false;
  w.fired = false;
  w.paused = false;
  w.waiting = false;
  w.target = nullptr;
  w.seconds = seconds;
  w.secondsText = secondsText;  // before the thread starts, which reads it
  w.deadline = Clock::now() + Seconds(seconds);
  w.thread = std::thread(Watch);
}

void SetWatchdogTarget(v8::Isolate* isolate) {
  Watchdog& w = g_watchdog;
  if (!w.thread.joinable()) return;
  std::lock_guard<std::mutex> guard(w.mutex);
  w.target = isolate;
}

void BeginWatchdogWait() {
  Watchdog& w = g_watchdog;
  if (!w.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    if (w.waiting || w.done) return;
    const Clock::time_point now = Clock::now();
    w.runLeft = w.deadline - now;
    w.deadline = now + Seconds(w.seconds);
    w.waiting = true;
  }
  w.changed.notify_all();
}

void EndWatchdogWait() {
  Watchdog& w = g_watchdog;
  if (!w.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    if (!w.waiting || w.done) return;
    w.deadline = Clock::now() + w.runLeft;
    w.waiting = false;
  }
  w.changed.notify_all();
}

bool WatchdogFired() { return g_watchdog.fired.load(); }

bool DisarmWatchdog() {
  Watchdog& w = g_watchdog;
  if (!w.thread.joinable()) return false;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    w.done = true;
  }
  w.changed.notify_all();
  w.thread.join();
  return w.fired;
}

void PauseWatchdog(bool paused) {
  Watchdog& w = g_watchdog;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    if (paused == w.paused || w.done) return;
    const Clock::time_point now = Clock::now();
    if (paused) {
      w.left = w.deadline - now;
    } else {
      w.deadline = now + w.left;
    }
    w.paused = paused;
  }
  w.changed.notify_all();
}
