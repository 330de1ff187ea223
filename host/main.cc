// The process entry: a forked run's arguments, locale, log, command line, pre-read, run, key
// wait, exit status.
#include <clocale>
#include <cstdio>
#include <string>

#include "host/engine.h"
#include "host/exit_status.h"
#include "host/fork_server.h"
#include "host/options.h"
#include "host/run.h"
#include "host/watchdog.h"
#include "log/log.h"
#include "platform/platform.h"
#include "plugins/plugins.h"
#include "script/script.h"
#include "text/file.h"

namespace {

// Shows that the scenario can be read, with the run's own resolution, readers, fallback and
// capacity, so that no scenario the run can read is refused before it. The run reads it again
// itself (a pipe's text and a file's bytes are kept for it by the readers), so the text is not
// decoded here, unless a debugger will list it from the shared buffer before the run. Its
// statements name the scenario as the command line gave it.
bool PreReadScenario(const std::u16string& path) {
  std::u16string joined, full;
  using Reader = int (*)(std::u16string_view, std::u16string_view, char16_t*, size_t);
  const bool listed = g_options.debuggerAgent;
  Reader utf8 = listed ? static_cast<Reader>(ReadFileUTF8) : CheckFileUTF8;
  Reader cp = listed ? static_cast<Reader>(ReadFileCP) : CheckFileCP;
  if (int code = ResolveScriptPath(path, &joined, &full)) {
    LogSystemError(path, LOG_SOURCE_MAIN, __LINE__, code);
  } else if (utf8(full, path, g_scriptBuffer, SCRIPT_BUFFER_CAPACITY) == 0 ||
             cp(full, path, g_scriptBuffer, SCRIPT_BUFFER_CAPACITY) == 0) {
    return true;
  }
  LOG_MAIN(SEV_ERROR, u"Failed to read ", path);
  return false;
}

// The second step of the log set-up, once the command line has said where the file goes. An
// unusable default file leaves the console statements alone, as it always has; a file the user
// named and that cannot be opened is reported.
void OpenLogFile() {
  if (!g_options.logFile) {
    LogSetFile(LOG_DEFAULT_PATH);
    return;
  }
  int code = LogSetFile(*g_options.logFile);
  if (code != 0) LogSystemError(*g_options.logFile, LOG_SOURCE_MAIN, __LINE__, code);
}

void WaitForKey() {
  fputs("Press any key to continue . . .\n", stdout);
  fflush(stdout);
  ReadTerminalKey();  // without a terminal there is nothing to wait for
}

}  // namespace

int main(int argc, char** argv) {
  // A run forked by vexal-test's fork server has its job's environment and streams by now, and
  // takes the job's arguments here (host/fork_server.cc).
  TakeForkedArguments(&argc, &argv);
  // Before any file is opened: the log would otherwise take a closed stream's number, and what
  // is printed there would land in the log.
  OpenClosedStandardStreams();
  // Ctrl-C and kill end the run as they always do, but never inside a log statement or with
  // the terminal left without echo.
  InstallEndingSignalHandlers();
  setlocale(LC_ALL, "");
  LogSetup();
  LOG_MAIN(SEV_DEBUG, u"Vexal loaded");

  std::u16string scenario;
  ParseOutcome outcome = ParseOptions(argc, argv, &scenario);
  OpenLogFile();
  if (outcome == ParseOutcome::kVersion) {
    PrintVersion();
    UnloadPluginModules();  // nothing has been loaded yet
    return EXIT_RUN;
  }
  if (outcome != ParseOutcome::kRun) {
    PrintUsage();
    UnloadPluginModules();  // nothing has been loaded yet
    return outcome == ParseOutcome::kUsageError ? EXIT_USAGE_ERROR : EXIT_RUN;
  }
  // The limit counts from here: a scenario that is a pipe may take as long as its writer likes.
  if (g_options.timeoutSeconds > 0) ArmWatchdog(g_options.timeoutSeconds, g_options.timeoutText);
  if (!PreReadScenario(scenario)) {
    DisarmWatchdog();
    return EXIT_UNREADABLE;
  }

  RunOutcome run;
  if (StartEngine(argv[0])) {
    run = RunScenario(scenario);
  } else {
    run.failures = 1;
  }
  DisarmWatchdog();  // the run has disarmed it, unless the engine did not start
  // A run stopped by its time-out ends at once: a key wait could hold CI as long as a hang.
  if (g_options.wait && !run.timedOut) WaitForKey();
  StopEngine();
  UnloadPluginModules();  // after the engine, so nothing can call into a module any more
  if (run.timedOut) return EXIT_TIMED_OUT;
  if (g_options.failOnError && run.failures > 0) return EXIT_RUN_FAILED;
  return EXIT_RUN;
}
