// vexal-test's entry: the command line, the checks that must pass before anything runs, the
// run, and the exit status.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fork_protocol.h"
#include "platform/process.h"
#include "runner/runner.h"

namespace {

// The three ordinary outcomes. --help, --version and --list also end with EXIT_PASSED, and
// everything refused before or at the start of the run with EXIT_REFUSED. A run stopped by a
// signal uses none of them: RunAll returns 128 plus the signal's number.
const int EXIT_PASSED = 0;
const int EXIT_NOT_ALL_PASSED = 1;
const int EXIT_REFUSED = 2;

// Printed on standard output for --help and on standard error after a refused option. The default
// patterns and the timeout of 300 are written out here by hand, so a change to DEFAULT_PATTERNS or
// Options has to be repeated in this text.
const char USAGE[] =
    "Usage: vexal-test [options] [path...] [-- vexal options]\n"
    "Runs each scenario file in a vexal process of its own and reports the results.\n"
    "A folder is searched for *.test.js, *_test.js, *-test.js, test-*.js and test_*.js;\n"
    "no path means the current folder.\n"
    "Options:\n"
    "  -j, --jobs <n>             Runs <n> scenarios at a time (default: the processors).\n"
    "      --timeout <seconds>    Stops a scenario after <seconds> (default 300).\n"
    "      --pattern <glob>       Searches folders for <glob> instead (repeatable).\n"
    "      --list                 Prints the scenarios that would run, and exits.\n"
    "      --reporter <name>[:<file>]\n"
    "                             tap, spec, junit or json, to <file> or standard output\n"
    "                             (repeatable; default spec on a terminal, else tap).\n"
    "      --artifacts <folder>   Keeps each run's output and log there (default: a new\n"
    "                             folder in the temporary folder).\n"
    "      --shard <k>/<n>        Runs the k-th of n parts of the sorted list.\n"
    "      --retries <n>          Runs a scenario that did not pass up to <n> more times.\n"
    "      --vexal <path>         The vexal to run (default: the one beside vexal-test).\n"
    "  -h, --help                 Prints this information.\n"
    "      --version              Prints the version.\n"
    "      --no-fork-server       Starts vexal afresh for each scenario instead of forking\n"
    "                             the runs from one vexal started for the suite.\n"
    "Exit status: 0 all passed, 1 some did not, 2 a refused command line or nothing to\n"
    "run, 128+n stopped by signal n.\n";

struct Options {
  std::vector<std::string> paths, patterns, reporters, vexalOptions;
  // 0 means not given, and RunAll then takes the number of processors. The command line cannot
  // produce it, as --jobs accepts nothing below 1.
  int jobs = 0;
  double timeout = 300;
  // The timeout as it was typed, handed to the run settings beside the parsed number in the suite.
  // The two defaults must stay the same value.
  std::string timeoutText = "300";
  bool list = false;
  bool forkServer = true;
  // Empty means not given: PrepareArtefacts and FindVexal fill these in, so they hold usable paths
  // only after those have succeeded.
  std::string artefacts, vexal;
  // 1/1 is the whole list: ShardOf then starts at index 0 and steps by 1.
  int shardIndex = 1, shardCount = 1;
  int retries = 0;
};

// Numbered from 256, above every character, because getopt_long returns these through the same int
// as 'j', 'h' and '?'.
enum OptionId {
  kTimeout = 256,
  kPattern,
  kList,
  kReporter,
  kArtefacts,
  kShard,
  kRetries,
  kVexal,
  kVersion,
  kNoForkServer
};

// An option whose case in ParseOption reads its argument must be required_argument here, since
// optarg is null otherwise. The entry of zeros ends the table for getopt_long.
const struct option LONG_OPTIONS[] = {{"jobs", required_argument, nullptr, 'j'},
                                      {"timeout", required_argument, nullptr, kTimeout},
                                      {"pattern", required_argument, nullptr, kPattern},
                                      {"list", no_argument, nullptr, kList},
                                      {"reporter", required_argument, nullptr, kReporter},
                                      {"artifacts", required_argument, nullptr, kArtefacts},
                                      {"shard", required_argument, nullptr, kShard},
                                      {"retries", required_argument, nullptr, kRetries},
                                      {"vexal", required_argument, nullptr, kVexal},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, kVersion},
                                      {"no-fork-server", no_argument, nullptr, kNoForkServer},
                                      {nullptr, 0, nullptr, 0}};

// Returns false every time, so that a check can be written as "passed || Refuse(reason)" and the
// reason is printed only on failure.
bool Refuse(const std::string& why) {
  fprintf(stderr, "vexal-test: %s\n", why.c_str());
  return false;
}

// Takes a whole decimal number from `smallest` to 100000 and leaves *value alone when it refuses.
// "" fails because strtol consumes nothing, "12x" because text is left over. The upper bound also
// keeps the cast to int from losing anything.
bool ParseCount(const char* text, int smallest, int* value) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse a
  // good number.
  errno = 0;
  long number = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < smallest || number > 100000) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// Splits at the first slash: "2/3" gives index 2 of 3. "1/2/3" is refused because "2/3" is not a
// number, and "3/2" passes both counts but fails the final comparison. The index may already be
// stored when the rest is refused, which does not matter because the program then ends.
bool ParseShard(const char* text, Options* options) {
  std::string shard = text;
  size_t slash = shard.find('/');
  if (slash == std::string::npos) return false;
  return ParseCount(shard.substr(0, slash).c_str(), 1, &options->shardIndex) &&
         ParseCount(shard.substr(slash + 1).c_str(), 1, &options->shardCount) &&
         options->shardIndex <= options->shardCount;
}

// The C locale's strtod: the runner never sets a locale, so "2.5" is two and a half.
bool ParseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  double value = strtod(text, &end);
  // Written as !(value > 0) so that "nan", which strtod accepts, is refused too. The upper bound
  // catches "inf" and overflow, so errno need not be looked at.
  if (end == text || *end != '\0' || !(value > 0) || value > 1e9) return false;
  *seconds = value;
  return true;
}

// Takes one option; false, with the reason printed, when its value is refused.
bool ParseOption(int id, const char* arg, Options* options) {
  switch (id) {
    case 'j':
      return ParseCount(arg, 1, &options->jobs) || Refuse("--jobs wants a positive number");
    case kTimeout:
      options->timeoutText = arg;
      return ParseSeconds(arg, &options->timeout) ||
             Refuse("--timeout wants a positive number of seconds");
    case kPattern:
      options->patterns.push_back(arg);
      return true;
    case kList:
      options->list = true;
      return true;
    case kReporter:
      options->reporters.push_back(arg);
      return true;
    case kArtefacts:
      options->artefacts = arg;
      return true;
    case kShard:
      return ParseShard(arg, options) || Refuse("--shard wants K/N with 1 <= K <= N");
    case kRetries:
      return ParseCount(arg, 0, &options->retries) || Refuse("--retries wants a number >= 0");
    case kVexal:
      options->vexal = arg;
      return true;
    case kNoForkServer:
      options->forkServer = false;
      return true;
  }
  return false;
}

// Everything after the first "--" is for vexal; getopt sees only what comes before it.
// Returns the exit status when the program is done (help, version, a refusal), else -1.
int ParseCommandLine(int argc, char** argv, Options* options) {
  std::vector<char*> ours;
  int at = 0;
  // Starts at argv[0], because getopt_long expects the program's name there and begins reading at
  // index 1.
  for (; at < argc && strcmp(argv[at], "--") != 0; ++at) ours.push_back(argv[at]);
  // The ++at steps over the "--" itself. Without one, `at` is already argc and the loop does not
  // run. A second "--" is passed on to vexal like any other word.
  for (++at; at < argc; ++at) options->vexalOptions.push_back(argv[at]);
  ours.push_back(nullptr);
  // The closing null is not counted, matching argc and argv.
  int count = static_cast<int>(ours.size()) - 1;
  int id;
  while ((id = getopt_long(count, ours.data(), "j:h", LONG_OPTIONS, nullptr)) != -1) {
    if (id == 'h') {
      fputs(USAGE, stdout);
      return EXIT_PASSED;
    }
    if (id == kVersion) {
      printf("vexal-test %s\n", VEXAL_VERSION);
      return EXIT_PASSED;
    }
    // For '?' getopt_long has already printed its own message, so only the usage follows;
    // ParseOption prints the reason for a refused value.
    if (id == '?' || !ParseOption(id, optarg, options)) {
      fputs(USAGE, stderr);
      return EXIT_REFUSED;
    }
  }
  // GNU getopt_long by default moves the words that are not options to the end of `ours`, so "a.js
  // -j 2" works like "-j 2 a.js". The paths must therefore be read from `ours` after the loop, not
  // from argv.
  for (int i = optind; i < count; ++i) options->paths.push_back(ours[i]);
  return -1;
}

// "out/r.xml" gives "out", "r.xml" gives "." and "/r.xml" gives "/", so the result is never empty
// for these forms.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The artefacts folder, made (or a fresh one), and proved writable before anything runs.
bool PrepareArtefacts(Options* options) {
  if (options->artefacts.empty()) {
    int code = MakeFreshFolder(TemporaryFolder(), "vexal-test-", &options->artefacts);
    return code == 0 || Refuse("cannot make an artefacts folder in " + TemporaryFolder() + ": " +
                               strerror(code));
  }
  int code = MakeFolders(options->artefacts);
  if (code == 0) code = ProbeWritableFolder(options->artefacts);
  return code == 0 || Refuse("artefacts folder " + options->artefacts + ": " + strerror(code));
}

// Turns each name[:file] into an open stream. Only the first colon separates, so "tap:a:b" writes
// to "a:b". The name is looked up before the file is opened, so an unknown reporter creates no
// file of its own.
bool OpenReporters(const Options& options, std::vector<ReportStream>* streams) {
  std::vector<std::string> wanted = options.reporters;
  if (wanted.empty()) wanted.push_back(IsTerminal(1) ? "spec" : "tap");
  for (const std::string& spec : wanted) {
    size_t colon = spec.find(':');
    ReportStream stream;
    stream.kind = FindReporter(spec.substr(0, colon));
    if (stream.kind == nullptr)
      return Refuse("no reporter " + spec.substr(0, colon) + " (tap, spec, junit or json)");
    stream.file = stdout;
    stream.terminal = IsTerminal(1);
    if (colon != std::string::npos) {
      stream.path = spec.substr(colon + 1);
      // The result is not checked here: a folder that could not be made shows up as the failure to
      // open the file in it.
      MakeFolders(FolderOf(stream.path));
      if (int code = OpenOutputStream(stream.path, &stream.file); code != 0) {
        return Refuse("reporter file " + stream.path + ": " + strerror(code));
      }
      stream.terminal = false;
    }
    streams->push_back(stream);
  }
  return true;
}

bool FindVexal(Options* options) {
  if (options->vexal.empty()) options->vexal = FolderOf(ExecutableFile()) + "/vexal";
  return KindOfPath(options->vexal) == PathKind::kFile ||
         Refuse("no vexal program at " + options->vexal + " (--vexal PATH names one)");
}

// Emptiness is judged on the full list, before sharding. With two scenarios, --shard 3/3 starts at
// index 2 and yields an empty part, yet is not refused. With five, --shard 2/3 takes indexes 1 and
// 4.
bool FindSuite(const Options& options, std::vector<std::string>* scenarios) {
  std::string error;
  const std::vector<std::string>& patterns =
      options.patterns.empty() ? DEFAULT_PATTERNS : options.patterns;
  if (!FindScenarios(options.paths, patterns, scenarios, &error)) return Refuse(error);
  if (scenarios->empty()) {
    std::string where;
    for (const std::string& path : options.paths) where += " " + path;
    std::string names;
    for (const std::string& pattern : patterns) names += " " + pattern;
    return Refuse("no scenario found in" + (where.empty() ? std::string(" .") : where) +
                  " (file names searched for:" + names + ")");
  }
  *scenarios = ShardOf(*scenarios, options.shardIndex, options.shardCount);
  return true;
}

int RunAll(const Options& options, const std::vector<std::string>& scenarios,
           std::vector<ReportStream>& streams) {
  Suite suite;
  suite.results.resize(scenarios.size());
  for (size_t i = 0; i < scenarios.size(); ++i) suite.results[i].path = scenarios[i];
  suite.artefacts = options.artefacts;
  suite.timeoutSeconds = options.timeout;
  RunSettings settings;
  settings.vexal = options.vexal;
  settings.vexalOptions = options.vexalOptions;
  settings.timeoutText = options.timeoutText;
  settings.jobs = options.jobs > 0 ? options.jobs : OnlineProcessors();
  settings.retries = options.retries;
  settings.forkServer = options.forkServer;
  bool onStdout = false, live = false;
  for (const ReportStream& stream : streams) {
    onStdout = onStdout || stream.path.empty();
    live = live || (stream.terminal && stream.kind == &SPEC_REPORTER);
  }
  // Ticks every 250 ms only when the spec reporter writes to a terminal; -1 otherwise.
  settings.tickMilliseconds = live ? 250 : -1;
  std::string error;
  if (!RunSuite(settings, &suite, streams, &error)) {
    Refuse(error);
    return EXIT_REFUSED;
  }
  // With every report in a file, the summary still reaches the person or log watching.
  if (!onStdout) fprintf(stderr, "%s\n", PlainText(SummaryLine(suite)).c_str());
  // Tested before the counts, so an interrupted run never reports an ordinary status: SIGINT,
  // signal 2, gives 130.
  if (suite.stopSignal != 0) return 128 + suite.stopSignal;
  Counts counts = CountResults(suite);
  return counts.passed == counts.total ? EXIT_PASSED : EXIT_NOT_ALL_PASSED;
}

}  // namespace

int main(int argc, char** argv) {
  // The fork server's variable is for the vexal this runner starts as its server alone: a run
  // must never take it from the runner's own environment.
  unsetenv(FORK_SERVER_VARIABLE);
  Options options;
  // -1 means carry on; 0 must end the program too, as help and version return it.
  if (int status = ParseCommandLine(argc, argv, &options); status >= 0) return status;
  std::vector<std::string> scenarios;
  if (!FindSuite(options, &scenarios)) return EXIT_REFUSED;
  // Listing comes before the checks below, so it needs no vexal program and creates no artefacts
  // folder.
  if (options.list) {
    for (const std::string& path : scenarios) printf("%s\n", path.c_str());
    return EXIT_PASSED;
  }
  std::vector<ReportStream> streams;
  // The order matters, as each check runs only if the one before passed: a wrong --vexal leaves no
  // artefacts folder behind, and an unusable artefacts folder leaves no report files.
  if (!FindVexal(&options) || !PrepareArtefacts(&options) || !OpenReporters(options, &streams)) {
    return EXIT_REFUSED;
  }
  int status = RunAll(options, scenarios, streams);
  for (ReportStream& stream : streams) {
    // Only streams with a path were opened here; the others share stdout, which must stay open.
    if (!stream.path.empty()) fclose(stream.file);
  }
  return status;
}
