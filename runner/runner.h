// vexal-test, the suite runner: finds scenario files, runs each in a vexal process of its own,
// several at a time, and reports the results in the formats CI systems read.
//
// The pieces, each in its own file:
// - discover.cc: the sorted list of scenarios from the paths and patterns, and its shards.
// - children.cc: the runs. Each scenario is one `vexal --fail-on-error --timeout S --log-file
//   <artefacts>/<rel>.log [options] -- <scenario>` started from the runner's working folder,
//   with empty standard input and its output captured up to a bound per stream. It emits one
//   stream of events: suite started, scenario started, scenario finished, suite finished (and
//   ticks, for a live progress line).
// - fork_client.cc: the fork server's runner end. Unless --no-fork-server, the runs are forked
//   from one vexal started once per suite, as the same processes that a spawn would start; when
//   no server can be had, or it ends, the runs are spawned, and the runner says so once.
// - report.cc and report_<name>.cc: the reporters. Each is one table entry that turns events
//   into text on its own stream; none of them knows about processes.
// - main.cc: the command line and the exit status.
// No script engine is linked here: vexal is the only program that runs script.
#ifndef VEXAL_RUNNER_RUNNER_H_
#define VEXAL_RUNNER_RUNNER_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/fork_protocol.h"
#include "platform/process.h"

// ---------------------------------------------------------------------------------------------
// Discovery.

// The file-name patterns that a folder is searched for when no --pattern is given.
extern const std::vector<std::string> DEFAULT_PATTERNS;

// Finds the scenarios named by `paths` (none: the working folder "."): a file is taken as
// given, whatever its name; a folder is searched recursively for files whose name matches one
// of `patterns` (fnmatch globs; a pattern holding "/" is matched against the path below the
// searched folder, "*" then crossing folders). Folders whose name begins with "." and folders
// named node_modules are not entered. The list is sorted by the bytes of the paths, without
// duplicates. A folder's finds are named "<folder>/<below>" ("." adds no prefix). Returns true
// and stores the list in *scenarios; returns false with the reason in *error when a path does
// not exist or a folder cannot be read.
bool FindScenarios(const std::vector<std::string>& paths, const std::vector<std::string>& patterns,
                   std::vector<std::string>* scenarios, std::string* error);

// The part of `scenarios` that shard `index` (1-based) of `count` runs: the entries whose
// position i (0-based) in the sorted list has i mod count == index - 1. Dealt round, rather
// than cut in blocks, so that a slow folder is spread over the shards.
std::vector<std::string> ShardOf(const std::vector<std::string>& scenarios, int index, int count);

// The relative path under the artefacts folder for a scenario path: "." and empty parts left
// out (a leading "/" too) and each ".." written "__", so that every scenario lands inside the
// folder.
std::string ArtefactName(const std::string& scenario);

// ---------------------------------------------------------------------------------------------
// Results.

enum class Outcome {
  kPass,         // exit status 0
  kFail,         // 3: something in the run failed; the error reports are the message
  kTimeout,      // 124, or stopped by the runner past the time-out
  kOutOfMemory,  // 4
  kUnreadable,   // 1: the scenario could not be read
  kRefused,      // 2: the command line was refused (options after --)
  kCrash,        // ended by a signal
  kError,        // any other exit status (127: vexal could not be executed)
  kNotRun,       // never started, or stopped by Ctrl-C before it ended
};
// "pass", "fail", "timeout", "out-of-memory", "unreadable", "refused", "crash", "error",
// "not-run": the names every reporter uses.
const char* OutcomeName(Outcome outcome);
// "PASS", "FAIL", "TIMEOUT", "OOM", "UNREADABLE", "REFUSED", "CRASH", "ERROR", "NOT RUN": the
// labels for people.
const char* OutcomeLabel(Outcome outcome);

struct ScenarioResult {
  std::string path;  // as found (see FindScenarios)
  Outcome outcome = Outcome::kNotRun;
  int exitStatus = -1;   // when the process exited
  int signal = 0;        // when a signal ended it
  double seconds = 0;    // from start to exit, of the attempt reported
  std::string out, err;  // the captured streams, cuts marked in the text
  std::string message;   // why it did not pass: the error reports, or what ended it
  std::string stdoutFile, stderrFile, logFile;  // artefacts; empty when never started
  int attempts = 0;
  bool flaky = false;                        // passed after failing attempts
  std::vector<std::string> earlierMessages;  // of the failed attempts before the last
};

struct Counts {
  size_t total = 0, passed = 0, failed = 0, timedOut = 0, crashed = 0, notRun = 0, flaky = 0;
};

// The suite as the events see it; the runner fills it in as the run goes.
struct Suite {
  std::vector<ScenarioResult> results;  // in the sorted order
  std::string artefacts;                // the artefacts folder
  int jobs = 1;
  double timeoutSeconds = 300;
  int stopSignal = 0;     // SIGINT or SIGTERM when the suite was stopped
  std::string startedAt;  // UTC, ISO 8601
  double seconds = 0;     // so far, then in all
  size_t running = 0, finished = 0, failedSoFar = 0;
};

// Counts by kind: failed holds fail, out-of-memory, unreadable, refused and error; flaky
// scenarios are among the passed.
Counts CountResults(const Suite& suite);
// "12 scenarios: 10 passed (1 flaky), 1 failed, 1 timed out, 0 crashed in 3.4 s; artefacts
// in DIR", with ", N not run" when any were not run and "stopped by SIGINT" when stopped.
std::string SummaryLine(const Suite& suite);

// ---------------------------------------------------------------------------------------------
// Events and reporters.

enum class EventKind { kSuiteStarted, kScenarioStarted, kScenarioFinished, kTick, kSuiteFinished };
struct Event {
  EventKind kind;
  const Suite* suite;
  size_t index = 0;  // the scenario, for kScenarioStarted and kScenarioFinished
};

struct ReporterKind;
// One reporter's output: its stream and the little state a reporter keeps between events.
struct ReportStream {
  const ReporterKind* kind = nullptr;
  std::string path;  // empty for standard output
  FILE* file = nullptr;
  bool terminal = false;  // the stream is a terminal (live progress only then)
  size_t numbered = 0;    // results written so far
  bool progressShown = false;
};
struct ReporterKind {
  const char* name;
  void (*handle)(ReportStream* stream, const Event& event);
};

extern const ReporterKind TAP_REPORTER, SPEC_REPORTER, JUNIT_REPORTER, JSON_REPORTER;
// The reporter of that name, or null.
const ReporterKind* FindReporter(const std::string& name);
// Hands the event to every stream, in order, and flushes each.
void Emit(std::vector<ReportStream>& streams, const Event& event);

// Text helpers for the reporters. Each first makes the bytes valid UTF-8 (a bad byte becomes
// U+FFFD).
// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// Text for XML character data and attribute values: & < > " ' escaped, characters XML 1.0
// cannot hold (controls other than tab, LF and CR; U+FFFE, U+FFFF) replaced by U+FFFD.
std::string XmlText(const std::string& text);
// Valid UTF-8 without controls other than tab and LF (CR dropped): for YAML and terminals.
std::string PlainText(const std::string& text);
// Splits text into lines, without their LF; no empty last line for a final LF.
std::vector<std::string> Lines(const std::string& text);

// ---------------------------------------------------------------------------------------------
// The fork server (fork_client.cc): one vexal started once per suite that forks a process per
// run, so that the runs skip the dynamic linker's binding of the engine library. A run started
// through it is the same process as a spawned one (host/fork_server.cc says what is reset in
// the child, and how); its exit status comes over the socket.

struct ForkServer {
  pid_t pid = -1;                   // -1 once collected
  int fd = -1;                      // the runner's end of the socket; -1: no server
  int outFd = -1;                   // the server's standard output, never read
  int errFd = -1;                   // the server's standard error, for its last words
  std::string loadTimeEnvironment;  // the variables its libraries read at load
  std::string endedHow;             // how it ended, when the runner collected it
};

// How long the server has to answer: to be ready, to take a request, to answer one. Far beyond
// a fork's milliseconds; a server past it is taken as gone.
constexpr int FORK_SERVER_ANSWER_SECONDS = 30;
// How long it has to end once its socket is closed, before it is killed.
constexpr int FORK_SERVER_END_SECONDS = 3;

// Starts `vexal` as a fork server and waits until it is ready. False, with the reason in *why
// (for a message), when it cannot be used: it cannot be started, it ends before it is ready,
// or it is not the program `vexal` names (a wrapper, whose own work every run must do).
bool StartForkServer(const std::string& vexal, ForkServer* server, std::string* why);

enum class ServerStart {
  kSent,    // asked: *child holds the read ends of the run's output; its pid comes in the news
  kFailed,  // no run; *code as StartChild's failures (no pipes)
  kDirect,  // not asked: this run must be spawned (its texts do not fit in a packet, or its
            // environment differs in what the libraries read at load)
  kGone,    // not asked, and the server is gone (*why): stop it and spawn from now on
};
// Asks the server for a run of the vexal command `argv`, numbered `job`, with what StartChild
// gives a child: this process's environment, working folder, umask and limits, /dev/null as
// input, two new pipes as output and error, the signals StartChild leaves ignored, none
// blocked. Returns without waiting for the answer.
ServerStart SendToServer(ForkServer* server, const std::vector<std::string>& argv, uint32_t job,
                         ChildProcess* child, int* code, std::string* why);
// Appends what the server has said since the last call, without waiting: kForkStarted (job,
// pid), kForkFailed (job, errno value), kForkEnded (pid, wait status). False, with the reason
// in *why, once the server is gone (everything it said before is appended first).
bool TakeServerNews(ForkServer* server, std::vector<ForkReply>* news, std::string* why);
// Lets the server reap an ended run, once its status is taken.
void ReleaseChild(ForkServer* server, pid_t pid);
// Closes the socket, collects the server (killing one that does not end) and its last words;
// returns how it ended ("exit status 1: ..."), empty when unknown.
std::string StopForkServer(ForkServer* server);

// ---------------------------------------------------------------------------------------------
// Running.

struct RunSettings {
  std::string vexal;                      // the program each scenario runs in
  std::vector<std::string> vexalOptions;  // the options after --
  std::string timeoutText = "300";        // vexal's --timeout, as the user wrote it
  int jobs = 1;
  int retries = 0;
  int tickMilliseconds = -1;  // how often kTick comes; negative: never
  bool forkServer = true;     // start the runs through a fork server when one can be had
};

// Per stream, a run's output is kept whole up to HEAD + TAIL bytes; past that the first HEAD
// and the last TAIL bytes are kept, with a line in between that says how much was cut.
constexpr size_t CAPTURE_HEAD_BYTES = 512 * 1024;
constexpr size_t CAPTURE_TAIL_BYTES = 512 * 1024;
// After a run's process has ended, its pipes are read for at most this long: a process it
// started may hold them open for ever.
constexpr int DRAIN_MILLISECONDS = 1000;
// After SIGTERM at a stop, how long a run has before SIGKILL.
constexpr int KILL_GRACE_MILLISECONDS = 3000;
// How long past the time-out a run that vexal did not stop itself is given before SIGKILL.
constexpr int TIMEOUT_GRACE_MILLISECONDS = 10000;

// Runs every scenario of `suite` (whose results name the paths, in order) under `settings`,
// emitting the events to `streams`, and fills in the results, counts and time. SIGINT and
// SIGTERM stop the suite: every running process group gets SIGTERM, SIGKILL after the grace,
// the unfinished runs are marked not run, and suite->stopSignal is set. Returns false with the
// reason in *error only when the runs could not start at all (the signal watch failed).
bool RunSuite(const RunSettings& settings, Suite* suite, std::vector<ReportStream>& streams,
              std::string* error);

#endif  // VEXAL_RUNNER_RUNNER_H_
