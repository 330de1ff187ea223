// The scenario run and its outcome.
#ifndef VEXAL_HOST_RUN_H_
#define VEXAL_HOST_RUN_H_

#include <v8.h>

#include <string>

#include "host/exit_status.h"

// What happened in a run, for the entry to choose the exit status from.
struct RunOutcome {
  bool timedOut = false;  // --timeout stopped it ("Scenario stopped after ..." logged)
  int failures = 0;       // error reports, unhandled rejections, files that could not be read
};

// Runs one scenario in one fresh context: the global scope (Include, _Log, _ReadKey, the
// plug-in functions), "g_debug = false;", the dependency start when scanning, the --eval
// snippets, the scenario through IncludeFile, the .dep file when scanning and the scenario
// completed, and the logged result. With --timeout a watchdog stops the run at the limit: the
// rest of the run is skipped, the .dep is not written, "Scenario stopped after <seconds> s" is
// logged at error, then "Script result: " as always.
RunOutcome RunScenario(const std::u16string& scenarioPath);

// The time-out watchdog: one clock from the start of the scenario's pre-read to the end of the
// run's last script work (the .dep's text, the result's text). At the limit it stops the target's
// running script (TerminateExecution) and, when the main thread has not come back a second later
// (a native call that blocks), or when there is no target (the pre-read, the engine's start, the
// wait for a debugger), ends the process: "Scenario stopped after <seconds> s" and "Script
// result: " go to the log file, their console copy is given a moment, and the status is
// EXIT_TIMED_OUT whatever the console does.
void ArmWatchdog(double seconds);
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

#endif  // VEXAL_HOST_RUN_H_
