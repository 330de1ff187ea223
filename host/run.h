// The scenario run and the engine it runs on.
#ifndef VEXAL_HOST_RUN_H_
#define VEXAL_HOST_RUN_H_

#include <string>

// The exit status after the engine ran out of memory or hit a fatal error: an emergency
// statement ("Out of memory: ..." or "Fatal error in the script engine: ...") has been logged
// and copied to the console, and the process ends at once, without a core.
inline constexpr int EXIT_ENGINE_FAILURE = 4;

// Starts V8: ICU from the system, the platform, and the process's one isolate, entered, with
// handlers for its out-of-memory and fatal errors. Returns false, after logging why, when the
// engine cannot start.
bool StartEngine(const char* executablePath);
// Leaves and disposes of the isolate and shuts V8 down.
void StopEngine();

// Runs one scenario in one fresh context: the global scope (Include, _Log, _ReadKey, the
// plug-in functions), "g_debug = false;", the dependency start when scanning, the --eval
// snippets, the scenario through IncludeFile, the .dep file when scanning and the scenario
// completed, and the logged result. Nothing inside changes the exit status; returns 0.
int RunScenario(const std::u16string& scenarioPath);

#endif  // VEXAL_HOST_RUN_H_
