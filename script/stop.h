// Stopping the run's script. Two parties stop it for reasons of their own: the time-out
// (host/watchdog.cc) and the debug agent, for the command of a client that has left. The engine
// has one termination for the isolate, so a party that lets the script go on again must not
// cancel what another still wants: each party's reason is held here, a withdrawal takes back
// only its caller's reason, and the engine's termination is cancelled only once no reason is
// left (as a reference count is released). Every call may come from any thread.
#ifndef VEXAL_SCRIPT_STOP_H_
#define VEXAL_SCRIPT_STOP_H_

#include <v8.h>

// Who wants the script stopped; each party holds at most one reason.
enum class StopReason {
  kTimeOut,        // --timeout reached the limit: nothing more of the run runs
  kLeavingClient,  // a debugger's client has left while its command runs
};

// Notes the reason and terminates the isolate's running script (TerminateExecution). Asking
// again with a reason that stands terminates again: a termination that lands inside the
// engine's own calls can be swallowed.
void StopScript(v8::Isolate* isolate, StopReason reason);

// Takes back the reason; once none is left, the script may run again
// (CancelTerminateExecution). A reason that does not stand changes nothing.
void WithdrawStop(v8::Isolate* isolate, StopReason reason);

// Whether the reason stands.
bool ScriptStopStands(StopReason reason);

#endif  // VEXAL_SCRIPT_STOP_H_
