// The command line: the options record, its parser and the usage text.
#ifndef VEXAL_HOST_OPTIONS_H_
#define VEXAL_HOST_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

// The parsed command line. Written once by ParseOptions, read by everyone afterwards.
struct RunOptions {
  std::vector<std::u16string> evalSnippets;  // the --eval codes, in command-line order
  int debuggerAgent = 0;                     // non-zero: start the debug agent before any script
  int scanDeps = 0;                          // non-zero: keep the dependency graph, write the .dep
  int evalCount = 0;                         // evalSnippets.size()
  bool wait = false;                         // wait for a key after the run
  int debuggerPort = 5858;                   // TCP port of the debug agent
  std::optional<std::u16string> logFile;     // --log-file: the log file's path; none: the default
  bool failOnError = false;                  // --fail-on-error: exit status 3 when anything failed
  double timeoutSeconds = 0;                 // --timeout: the run's limit in seconds; 0: none
  std::u16string timeoutText;                // --timeout's argument as given, for the statement
  bool backtrace = false;                    // --backtrace: stack traces after error reports
  bool codeCache = true;                     // --no-code-cache turns the compiled-code cache off
};
extern RunOptions g_options;

inline constexpr int DEFAULT_DEBUGGER_PORT = 5858;

enum class ParseOutcome {
  kRun,         // *scenarioPath holds the scenario to run
  kUsage,       // help asked for, or no operand: the usage text, exit status 0
  kUsageError,  // a diagnostic was printed (getopt_long's, or a bad --timeout): the usage text,
                // exit status 2
  kVersion,     // --version: the version line, exit status 0
};

// Parses argv with glibc's getopt_long (permutation, "--", abbreviations, POSIXLY_CORRECT and
// its diagnostics are glibc's own), fills g_options, prints the port notice for each port
// option, logs the operands, and stores the last operand in *scenarioPath. Call once.
ParseOutcome ParseOptions(int argc, char** argv, std::u16string* scenarioPath);

// Prints the usage text to standard output and flushes it.
void PrintUsage();

// Prints "Vexal <version> (V8 <engine version>)" and a line feed to standard output, flushed.
void PrintVersion();

#endif  // VEXAL_HOST_OPTIONS_H_
