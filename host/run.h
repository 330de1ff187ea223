// The scenario run and its outcome.
#ifndef VEXAL_HOST_RUN_H_
#define VEXAL_HOST_RUN_H_

#include <string>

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

#endif  // VEXAL_HOST_RUN_H_
