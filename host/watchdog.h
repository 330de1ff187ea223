// The time-out watchdog: one clock from the start of the scenario's pre-read to the end of the
// run's last script work (the .dep's text, the result's text). At the limit it stops the target's
// running script (StopScript, script/stop.h, for StopReason::kTimeOut) and, when the main thread
// has not come back a second later (a native call that blocks), or when there is no target (the
// pre-read, the engine's start, the wait for a debugger), ends the process: "Scenario stopped
// after <seconds> s" and "Script result: " go to the log file, their console copy is given a
// moment, and the status is EXIT_TIMED_OUT (host/exit_status.h) whatever the console does.
// A stop that the debugger withdraws meanwhile leaves the time-out's standing.
#ifndef VEXAL_HOST_WATCHDOG_H_
#define VEXAL_HOST_WATCHDOG_H_

#include <v8.h>

#include <string>

// Starts the clock: `seconds` is the limit, `secondsText` the limit as the command line wrote
// it, for the statements.
void ArmWatchdog(double seconds, const std::u16string& secondsText);
// The isolate whose script the limit stops from now on; null for none.
void SetWatchdogTarget(v8::Isolate* isolate);
// The wait for a debugger has a limit of its own, of the same number of seconds; the run's clock
// stands still until it ends.
void BeginWatchdogWait();
void EndWatchdogWait();
// Stops the watchdog; returns true when the limit was reached.
bool DisarmWatchdog();
// True once the limit has been reached (any thread).
bool WatchdogFired();
// Stops the clock while a debugger holds the run paused, and starts it again (any thread).
void PauseWatchdog(bool paused);
// "Scenario stopped after <seconds> s", at error.
void LogTimedOut();
// The same statement for a process about to end (LogStatementForExit): the console copy's bytes.
std::string LogTimedOutForExit();

#endif  // VEXAL_HOST_WATCHDOG_H_
