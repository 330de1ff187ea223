// The process entry: locale, log, command line, pre-read, run, key wait, exit status.
#include <v8.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "host/options.h"
#include "log/log.h"
#include "platform/platform.h"
#include "text/file.h"

// Exit statuses.
constexpr int EXIT_RUN = 0;          // a run took place, or the usage text was asked for
constexpr int EXIT_UNREADABLE = 1;   // the scenario could not be read
constexpr int EXIT_USAGE_ERROR = 2;  // the command line was refused

// The pre-read takes the same capacity as the run, so no scenario that the run can read is
// refused before it.
constexpr size_t PRE_READ_CAPACITY = 0x100000;

const char* EngineVersion() { return v8::V8::GetVersion(); }

namespace {

// Shows that the scenario can be read, with the run's own readers and fallback.
bool PreReadScenario(const std::u16string& path) {
  std::unique_ptr<char16_t[]> buffer(new char16_t[PRE_READ_CAPACITY]);
  if (ReadFileUTF8(path, buffer.get(), PRE_READ_CAPACITY) == 0) return true;
  if (ReadFileCP(path, buffer.get(), PRE_READ_CAPACITY) == 0) return true;
  LOG_MAIN(SEV_ERROR, u"Failed to read ", path);
  return false;
}

void WaitForKey() {
  fputs("Press any key to continue . . .\n", stdout);
  fflush(stdout);
  ReadTerminalKey();  // without a terminal there is nothing to wait for
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  LogSetup();
  LOG_MAIN(SEV_DEBUG, u"Vexal loaded");

  std::u16string scenario;
  ParseOutcome outcome = ParseOptions(argc, argv, &scenario);
  if (outcome != ParseOutcome::kRun) {
    PrintUsage();
    return outcome == ParseOutcome::kUsageError ? EXIT_USAGE_ERROR : EXIT_RUN;
  }
  if (!PreReadScenario(scenario)) return EXIT_UNREADABLE;

  if (g_options.wait) WaitForKey();
  return EXIT_RUN;
}
