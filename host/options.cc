#include "host/options.h"

#include <getopt.h>
#include <v8-initialization.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "platform/platform.h"

RunOptions g_options;

namespace {

const char SHORT_OPTIONS[] = "hdsp:we:";

// Long options beyond the original ones have no short form; their values lie outside the
// characters, and their names share no prefix with an original name, so every abbreviation of
// an original option still means what it meant.
constexpr int OPTION_VERSION = 0x100;
constexpr int OPTION_LOG_FILE = 0x101;
constexpr int OPTION_FAIL_ON_ERROR = 0x102;
constexpr int OPTION_TIMEOUT = 0x103;
constexpr int OPTION_BACKTRACE = 0x104;
constexpr int OPTION_NO_CODE_CACHE = 0x105;

// The longest time-out taken: beyond it the clocks' arithmetic would overflow.
constexpr double MAX_TIMEOUT_SECONDS = 1e9;

const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"debugger_agent", no_argument, nullptr, 'd'},
    {"debugger_port", required_argument, nullptr, 'p'},
    {"debug-brk", no_argument, nullptr, 'b'},
    {"scandeps", no_argument, nullptr, 's'},
    {"eval", required_argument, nullptr, 'e'},
    {"wait", no_argument, nullptr, 'w'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"log-file", required_argument, nullptr, OPTION_LOG_FILE},
    {"fail-on-error", no_argument, nullptr, OPTION_FAIL_ON_ERROR},
    {"timeout", required_argument, nullptr, OPTION_TIMEOUT},
    {"backtrace", no_argument, nullptr, OPTION_BACKTRACE},
    {"no-code-cache", no_argument, nullptr, OPTION_NO_CODE_CACHE},
    {nullptr, 0, nullptr, 0},
};

// Reads the port the way "%d" does: leading blanks skipped, optional sign, text after the
// digits ignored; an argument without a number keeps the previous port.
void ParsePort(const char* argument) {
  int port = g_options.debuggerPort;
  if (sscanf(argument, "%d", &port) == 1) g_options.debuggerPort = port;
  if (g_options.debuggerPort <= 0) g_options.debuggerPort = DEFAULT_DEBUGGER_PORT;
  printf("Using debugger on port: %d\n", g_options.debuggerPort);
  fflush(stdout);
}

// A time-out is a positive decimal number of seconds: digits, optionally a point and more
// digits. Anything else (a sign, an exponent, "inf", a unit) is refused.
bool ParseTimeout(const char* argument) {
  const char* p = argument;
  bool digits = false;
  while (*p >= '0' && *p <= '9') ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, digits = true;
  }
  if (!digits || *p != '\0') return false;
  // from_chars reads "." as the point whatever LC_NUMERIC says (strtod would stop at it in a
  // locale that writes "0,5").
  double seconds = 0;
  std::from_chars(argument, p, seconds);
  if (!(seconds > 0) || seconds > MAX_TIMEOUT_SECONDS) return false;
  g_options.timeoutSeconds = seconds;
  g_options.timeoutText = BytesToWide(CharSet::kLocale, argument);
  return true;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, std::u16string* scenarioPath) {
  opterr = 1;
  for (;;) {
    int option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'd':
      case 'b':
        g_options.debuggerAgent = 1;
        break;
      case 's':
        g_options.scanDeps = 1;
        break;
      case 'w':
        g_options.wait = true;
        break;
      case 'e':
        if (optarg != nullptr) {
          g_options.evalSnippets.push_back(BytesToWide(CharSet::kLocale, optarg));
          g_options.evalCount = static_cast<int>(g_options.evalSnippets.size());
        }
        break;
      case 'p':
        if (optarg != nullptr) ParsePort(optarg);
        break;
      case OPTION_LOG_FILE:
        if (optarg != nullptr) g_options.logFile = BytesToWide(CharSet::kLocale, optarg);
        break;
      case OPTION_FAIL_ON_ERROR:
        g_options.failOnError = true;
        break;
      case OPTION_TIMEOUT:
        if (optarg == nullptr || !ParseTimeout(optarg)) {
          // In the manner of getopt_long's own diagnostics: the program's name first.
          fprintf(stderr,
                  "%s: invalid time-out '%s' for '--timeout' (a positive number of seconds)\n",
                  argv[0], optarg == nullptr ? "" : optarg);
          fflush(stderr);
          return ParseOutcome::kUsageError;
        }
        break;
      case OPTION_BACKTRACE:
        g_options.backtrace = true;
        break;
      case OPTION_NO_CODE_CACHE:
        g_options.codeCache = false;
        break;
      case 'h':
        return ParseOutcome::kUsage;
      case OPTION_VERSION:
        return ParseOutcome::kVersion;
      default:
        return ParseOutcome::kUsageError;
    }
  }
  // A CI that asks for a failing status must never get a passing one for what did not run: no
  // scenario, or all but the last of several.
  if (g_options.failOnError && argc - optind != 1) {
    if (optind >= argc) {
      fprintf(stderr, "%s: '--fail-on-error' needs a scenario to run\n", argv[0]);
    } else {
      fprintf(stderr,
              "%s: '--fail-on-error' runs one scenario, and %d were given (vexal-test runs "
              "a suite, each scenario in a vexal of its own)\n",
              argv[0], argc - optind);
    }
    fflush(stderr);
    return ParseOutcome::kUsageError;
  }
  if (optind >= argc) return ParseOutcome::kUsage;

  LOG_MAIN(SEV_DEBUG, u"Script File: ");
  for (; optind < argc; ++optind) {
    *scenarioPath = BytesToWide(CharSet::kLocale, argv[optind]);
    LOG_MAIN(SEV_DEBUG, *scenarioPath, u" ");
  }
  return ParseOutcome::kRun;
}

void PrintUsage() {
  std::string text = "Vexal " VEXAL_VERSION " - JavaScript scenario runner (V8 ";
  text.append(v8::V8::GetVersion()).append(")\n");
  text.append(
      "Usage:"
      "\tvexal.exe [options] <scenario.js>\n"
      "\tOptions:\n"
      "\t\t-d, --debugger_agent       Starts in Debug mode and wait for debugger connection.\n"
      "\t\t-p, --debugger_port <port> Sets debugger port.\n"
      "\t\t-b, --debug-brk            Same as --debugger_agent\n"
      "\t\t-s, --scandeps             Outputs scenario dependencies to a file <scenario.js.dep>.\n"
      "\t\t-e, --eval <code>          Evaluates <code> before scenario execution.\n"
      "\t\t-w, --wait                 Pauses at end of script execution.\n"
      "\t\t-h, --help                 Prints this information.\n"
      "\t\t    --version              Prints the versions of vexal and of its engine.\n"
      "\t\t    --log-file <path>      Writes the diagnostics log to <path>, not ../vexal.log.\n"
      "\t\t    --fail-on-error        Exits with status 3 when anything failed in the run.\n"
      "\t\t    --timeout <seconds>    Stops the run after <seconds>; exit status 124.\n"
      "\t\t    --backtrace            Adds the stack trace to each error report.\n"
      "\t\t    --no-code-cache        Compiles every script file afresh, without the code "
      "cache.\n");
  // The text is ASCII, the same bytes in every set the locale can have here.
  ConsoleWriteBytes(stdout, text);
  fflush(stdout);
}

void PrintVersion() {
  std::string text = "Vexal " VEXAL_VERSION " (V8 ";
  text.append(v8::V8::GetVersion()).append(")\n");
  ConsoleWriteBytes(stdout, text);
  fflush(stdout);
}
