// The reasons the run's script is being stopped, under one lock, so that a termination asked
// for on one thread and a withdrawal on another are seen in one order.
#include "script/stop.h"

#include <mutex>

namespace {

struct StopReasons {
  std::mutex mutex;
  unsigned standing = 0;  // one bit for each StopReason
};

StopReasons g_stop;

unsigned Bit(StopReason reason) { return 1u << static_cast<unsigned>(reason); }

}  // namespace

void StopScript(v8::Isolate* isolate, StopReason reason) {
  std::lock_guard<std::mutex> lock(g_stop.mutex);
  g_stop.standing |= Bit(reason);
  isolate->TerminateExecution();
}

void WithdrawStop(v8::Isolate* isolate, StopReason reason) {
  std::lock_guard<std::mutex> lock(g_stop.mutex);
  if ((g_stop.standing & Bit(reason)) == 0) return;
  g_stop.standing &= ~Bit(reason);
  // Under the lock: a stop asked for meanwhile is never cancelled with this one.
  if (g_stop.standing == 0) isolate->CancelTerminateExecution();
}

bool ScriptStopStands(StopReason reason) {
  std::lock_guard<std::mutex> lock(g_stop.mutex);
  return (g_stop.standing & Bit(reason)) != 0;
}
