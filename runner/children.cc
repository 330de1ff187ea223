// The runs: up to `jobs` vexal processes at a time, one loop that polls their pipes, the
// wake-up pipe and the fork server's socket, collects the ended ones, and stops everything at
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

// vexal's exit statuses, which the runner reads back.
#include "host/exit_status.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runner/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// So that one flooding run cannot keep the loop from the others.
constexpr size_t READ_SLICE_BYTES = 256 * 1024;

// One stream of a run: its head whole, then a tail that is trimmed as it grows.
struct Capture {
  std::string head, tail;
  uint64_t total = 0;
  bool open = true;
};

void Keep(Capture* capture, const std::string& bytes) {
  capture->total += bytes.size();
  size_t toHead = std::min(bytes.size(), CAPTURE_HEAD_BYTES - capture->head.size());
  capture->head.append(bytes, 0, toHead);
  capture->tail.append(bytes, toHead, std::string::npos);
  // Trimmed only once it has doubled, so each byte is moved a bounded number of times.
  if (capture->tail.size() > 2 * CAPTURE_TAIL_BYTES) {
    capture->tail.erase(0, capture->tail.size() - CAPTURE_TAIL_BYTES);
  }
}

std::string CapturedText(const Capture& capture) {
  uint64_t kept = capture.head.size() + std::min(capture.tail.size(), CAPTURE_TAIL_BYTES);
  if (capture.total == kept) return capture.head + capture.tail;
  std::string cut = "\n[vexal-test: " + std::to_string(capture.total - kept) + " of " +
                    std::to_string(capture.total) + " bytes cut here]\n";
  return capture.head + cut + capture.tail.substr(capture.tail.size() - CAPTURE_TAIL_BYTES);
}

struct Running {
  size_t index;
  int attempt;  // 1 for the first run
  ChildProcess child;
  Capture out, err;
  Clock::time_point started, ended;
  bool exited = false;
  int waitStatus = 0;
  bool killedForTime = false;
  bool outputLeftOpen = false;
  uint32_t job = 0;          // its number for the fork server
  bool awaitingPid = false;  // asked of the fork server, not yet answered
};

struct Loop {
  const RunSettings* settings;
  Suite* suite;
  std::vector<ReportStream>* streams;
  std::deque<size_t> pending;
  std::vector<Running> running;
  std::vector<int> attempts;  // per scenario
  int wakeFd = -1;
  ForkServer server;  // server.fd < 0: every run is spawned
  uint32_t jobs = 0;  // the runs asked of the server so far
  int stopSignal = 0;
  Clock::time_point stopped, suiteStarted, lastTick;
};

void CloseStreams(Running* run) {
  if (run->child.outFd >= 0) CloseFile(run->child.outFd);
  if (run->child.errFd >= 0) CloseFile(run->child.errFd);
  run->child.outFd = run->child.errFd = -1;
}

// Artefact base for an attempt: "<rel>" for the first, "<rel>.retry<k>" for the k-th retry.
std::string ArtefactBase(const Loop& loop, size_t index, int attempt) {
  std::string base = loop.suite->artefacts + "/" + ArtefactName(loop.suite->results[index].path);
  return attempt == 1 ? base : base + ".retry" + std::to_string(attempt - 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> VexalCommand(const Loop& loop, size_t index, const std::string& log) {
  std::vector<std::string> argv = {loop.settings->vexal,       "--fail-on-error", "--timeout",
                                   loop.settings->timeoutText, "--log-file",      log};
  argv.insert(argv.end(), loop.settings->vexalOptions.begin(), loop.settings->vexalOptions.end());
  argv.push_back("--");
  argv.push_back(loop.suite->results[index].path);
  return argv;
}

// A run whose process could not be started, reported as the shell reports a program it
// cannot execute.
void FailStart(Loop* loop, Running* run, int code) {
  CloseStreams(run);
  run->awaitingPid = false;
  run->exited = true;
  run->ended = run->started;
  run->waitStatus = 127 << 8;
  run->err.head = loop->settings->vexal + ": " + strerror(code) + "\n";
  run->err.total = run->err.head.size();
  run->out.open = run->err.open = false;
}

void Spawn(Loop* loop, Running* run) {
  const std::string& log = loop->suite->results[run->index].logFile;
  if (int code = StartChild(VexalCommand(*loop, run->index, log), &run->child); code != 0) {
    FailStart(loop, run, code);
  }
}

bool ApplyNews(Loop* loop, std::string* why);

// Once, when a server that was in use is gone: the runs from now on are spawned. The runs it
// started go on; they are this process's children now (it is their subreaper), collected as
// the spawned ones are. A run it was asked for and never answered has no process (every child
// answers before the socket can end): it is spawned now.
void LoseServer(Loop* loop, const std::string& why) {
  std::string after;
  ApplyNews(loop, &after);  // what it said before its end
  std::string how = StopForkServer(&loop->server);
  fprintf(stderr,
          "vexal-test: the fork server ended (%s%s); the scenarios still to start start "
          "vexal directly\n",
          why.c_str(), how.empty() ? "" : (", " + how).c_str());
  for (Running& run : loop->running) {
    if (!run.awaitingPid) continue;
    run.awaitingPid = false;
    CloseStreams(&run);
    Spawn(loop, &run);
  }
}

// Starts the run's process: asked of the server when there is one, else spawned.
void Launch(Loop* loop, size_t at) {
  if (loop->server.fd >= 0) {
    Running& run = loop->running[at];
    run.job = ++loop->jobs;
    const std::string& log = loop->suite->results[run.index].logFile;
    int code = 0;
    std::string why;
    switch (SendToServer(&loop->server, VexalCommand(*loop, run.index, log), run.job, &run.child,
                         &code, &why)) {
      case ServerStart::kSent:
        run.awaitingPid = true;
        return;
      case ServerStart::kFailed:
        FailStart(loop, &run, code);
        return;
      case ServerStart::kDirect:
        break;
      case ServerStart::kGone:
        LoseServer(loop, why);
        break;
    }
  }
  Spawn(loop, &loop->running[at]);
}

void Start(Loop* loop, size_t index) {
  int attempt = ++loop->attempts[index];
  ScenarioResult& result = loop->suite->results[index];
  std::string base = ArtefactBase(*loop, index, attempt);
  MakeFolders(FolderOf(base));  // a failure shows as vexal's own complaint about the log
  result.stdoutFile = base + ".stdout";
  result.stderrFile = base + ".stderr";
  result.logFile = base + ".log";
  Running run;
  run.index = index;
  run.attempt = attempt;
  run.started = Clock::now();
  loop->running.push_back(std::move(run));
  Launch(loop, loop->running.size() - 1);
  if (attempt == 1) {
    ++loop->suite->running;
    Emit(*loop->streams, Event{EventKind::kScenarioStarted, loop->suite, index});
  }
}

// The lines of standard error that are error reports, leaving out the log's console copies.
std::string ReportLines(const std::string& err) {
  std::string reports;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("[vexal]: ", 0) != 0) reports += line + "\n";
  }
  return reports.empty() ? err : reports;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void Judge(const Loop& loop, const Running& run, ScenarioResult* result) {
  result->seconds = std::chrono::duration<double>(run.ended - run.started).count();
  result->out = CapturedText(run.out);
  result->err = CapturedText(run.err);
  result->exitStatus = WIFEXITED(run.waitStatus) ? WEXITSTATUS(run.waitStatus) : -1;
  result->signal = WIFSIGNALED(run.waitStatus) ? WTERMSIG(run.waitStatus) : 0;
  std::string limit = "timed out after " + loop.settings->timeoutText + " s";
  if (run.killedForTime) {
    result->outcome = Outcome::kTimeout;
    result->message = limit + " (killed by the runner)";
  } else if (result->signal != 0) {
    result->outcome = Outcome::kCrash;
    result->message = "killed by " + SignalName(result->signal);
    if (!result->err.empty()) result->message += "\n" + result->err;
  } else {
    switch (result->exitStatus) {
      case EXIT_RUN:
        result->outcome = Outcome::kPass;
        result->message.clear();
        break;
      case EXIT_UNREADABLE:
        result->outcome = Outcome::kUnreadable;
        result->message = result->err;
        break;
      case EXIT_USAGE_ERROR:
        result->outcome = Outcome::kRefused;
        result->message = FirstLine(result->err);
        break;
      case EXIT_RUN_FAILED:
        result->outcome = Outcome::kFail;
        result->message = ReportLines(result->err);
        break;
      case EXIT_ENGINE_FAILURE:
        result->outcome = Outcome::kOutOfMemory;
        result->message = result->err;
        break;
      case EXIT_TIMED_OUT:
        result->outcome = Outcome::kTimeout;
        result->message = limit;
        break;
      default:
        result->outcome = Outcome::kError;
        result->message = "exit status " + std::to_string(result->exitStatus);
        if (!result->err.empty()) result->message += "\n" + result->err;
    }
  }
  if (run.outputLeftOpen) {
    result->message += (result->message.empty() ? "" : "\n") +
                       std::string(
                           "(its output was still held open by a process it started; "
                           "reading stopped after the run ended)");
  }
}

void SaveArtefacts(const ScenarioResult& result) {
  WriteWholeFile(result.stdoutFile, result.out);
  WriteWholeFile(result.stderrFile, result.err);
}

// A run ended: either its scenario is finished, or it goes round again as a retry.
void Finish(Loop* loop, Running& run) {
  CloseStreams(&run);
  ScenarioResult& result = loop->suite->results[run.index];
  bool interrupted = loop->stopSignal != 0 && run.ended >= loop->stopped;
  Judge(*loop, run, &result);
  result.attempts = run.attempt;
  SaveArtefacts(result);
  if (interrupted) {
    result.outcome = Outcome::kNotRun;
    result.message = "not run: stopped by " + SignalName(loop->stopSignal);
  } else if (result.outcome != Outcome::kPass && run.attempt <= loop->settings->retries &&
             loop->stopSignal == 0) {
    result.earlierMessages.push_back(std::string(OutcomeName(result.outcome)) + ": " +
                                     result.message);
    loop->pending.push_front(run.index);
    return;
  }
  result.flaky = result.outcome == Outcome::kPass && run.attempt > 1;
  --loop->suite->running;
  ++loop->suite->finished;
  if (result.outcome != Outcome::kPass) ++loop->suite->failedSoFar;
  loop->suite->seconds = std::chrono::duration<double>(Clock::now() - loop->suiteStarted).count();
  Emit(*loop->streams, Event{EventKind::kScenarioFinished, loop->suite, run.index});
}

void Stop(Loop* loop, int signal) {
  loop->stopSignal = signal;
  loop->stopped = Clock::now();
  for (size_t index : loop->pending) {
    ScenarioResult& result = loop->suite->results[index];
    if (loop->attempts[index] == 0) {
      result.message = "not run: stopped by " + SignalName(signal);
      continue;
    }
    // A retry that had not started yet: the failed attempt before it is the result.
    result.earlierMessages.pop_back();
    --loop->suite->running;
    ++loop->suite->finished;
    ++loop->suite->failedSoFar;
    Emit(*loop->streams, Event{EventKind::kScenarioFinished, loop->suite, index});
  }
  loop->pending.clear();
  for (Running& run : loop->running) {
    if (!run.exited) SignalChildGroup(run.child.pid, SIGTERM);
  }
}

void ReadOutput(int fd, Capture* capture) {
  std::string bytes;
  ReadPipe(fd, READ_SLICE_BYTES, &bytes, &capture->open);
  Keep(capture, bytes);
}

int Milliseconds(Clock::duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
}

// The longest the loop may sleep: until the next drain end, time limit, kill or tick.
int WaitLimit(const Loop& loop, Clock::time_point now) {
  int limit = -1;
  auto consider = [&](Clock::time_point when) {
    int ms = Milliseconds(when - now);
    limit = limit < 0 ? ms : std::min(limit, ms);
  };
  auto timeLimit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(loop.suite->timeoutSeconds) +
      std::chrono::milliseconds(TIMEOUT_GRACE_MILLISECONDS));
  for (const Running& run : loop.running) {
    if (run.exited) {
      consider(run.ended + std::chrono::milliseconds(DRAIN_MILLISECONDS));
    } else if (run.awaitingPid) {
      consider(run.started + std::chrono::seconds(FORK_SERVER_ANSWER_SECONDS));
    } else if (!run.killedForTime) {
      consider(run.started + timeLimit);
    }
  }
  if (loop.stopSignal != 0)
    consider(loop.stopped + std::chrono::milliseconds(KILL_GRACE_MILLISECONDS));
  if (loop.settings->tickMilliseconds >= 0 && !loop.running.empty()) {
    consider(loop.lastTick + std::chrono::milliseconds(loop.settings->tickMilliseconds));
  }
  return limit;
}

// A run that has ended, by the server's word or collected here; the first word counts.
void Ended(Loop* loop, pid_t pid, int status, Clock::time_point now) {
  for (Running& run : loop->running) {
    if (run.child.pid != pid || run.exited) continue;
    run.exited = true;
    run.waitStatus = status;
    run.ended = now;
    return;
  }
}

// Applies what the server has said: the pids of the runs it started (a suite being stopped
// stops each at once), the runs it could not start, the runs that ended (each released, so
// that it is reaped). Returns false, with the reason in *why, when it is gone.
bool ApplyNews(Loop* loop, std::string* why) {
  if (loop->server.fd < 0) return false;
  std::vector<ForkReply> news;
  bool alive = TakeServerNews(&loop->server, &news, why);
  Clock::time_point now = Clock::now();
  for (const ForkReply& reply : news) {
    if (reply.kind == kForkEnded) {
      Ended(loop, reply.pid, reply.value, now);
      if (alive) ReleaseChild(&loop->server, reply.pid);
      continue;
    }
    for (Running& run : loop->running) {
      if (!run.awaitingPid || run.job != reply.job) continue;
      if (reply.kind == kForkFailed) {
        FailStart(loop, &run, reply.value);
        break;
      }
      run.awaitingPid = false;
      run.child.pid = reply.pid;
      if (loop->stopSignal != 0) SignalChildGroup(run.child.pid, SIGTERM);
      break;
    }
  }
  return alive;
}

void WaitAndRead(Loop* loop) {
  std::vector<int> fds = {loop->wakeFd, loop->server.fd};
  for (const Running& run : loop->running) {
    fds.push_back(run.out.open ? run.child.outFd : -1);
    fds.push_back(run.err.open ? run.child.errFd : -1);
  }
  std::vector<bool> ready;
  if (WaitReadable(fds, WaitLimit(*loop, Clock::now()), &ready) != 0) return;
  int signal = TakeWakeUps(loop->wakeFd);
  if (signal != 0 && loop->stopSignal == 0) Stop(loop, signal);
  std::string why;
  if (loop->server.fd >= 0 && ready[1] && !ApplyNews(loop, &why)) LoseServer(loop, why);
  for (size_t i = 0; i < loop->running.size(); ++i) {
    Running& run = loop->running[i];
    if (ready[2 + 2 * i]) ReadOutput(run.child.outFd, &run.out);
    if (ready[3 + 2 * i]) ReadOutput(run.child.errFd, &run.err);
  }
}

// Collects ended processes and enforces the limits; a run whose process has ended and whose
// pipes are closed (or drained for long enough) is finished.
void Advance(Loop* loop) {
  Clock::time_point now = Clock::now();
  auto timeLimit = std::chrono::duration<double>(loop->suite->timeoutSeconds) +
                   std::chrono::milliseconds(TIMEOUT_GRACE_MILLISECONDS);
  // Every ended child at once: the spawned runs, the server, and (as their subreaper while
  // a server is in use) the server's runs once it is gone and processes the runs left behind,
  // which are only reaped.
  std::vector<std::pair<pid_t, int>> collected;
  CollectEndedChildren(&collected);
  for (const auto& [pid, status] : collected) {
    if (pid == loop->server.pid) {
      loop->server.pid = -1;
      loop->server.endedHow = WIFSIGNALED(status)
                                  ? "killed by " + SignalName(WTERMSIG(status))
                                  : "exit status " + std::to_string(WEXITSTATUS(status));
    }
    Ended(loop, pid, status, now);
  }
  std::vector<Running> still;
  for (Running& run : loop->running) {
    if (run.awaitingPid && now - run.started >= std::chrono::seconds(FORK_SERVER_ANSWER_SECONDS)) {
      LoseServer(loop,
                 "it did not answer within " + std::to_string(FORK_SERVER_ANSWER_SECONDS) + " s");
    }
  }
  for (Running& run : loop->running) {
    if (!run.exited && run.child.pid > 0) {
      if (!run.killedForTime && now - run.started > timeLimit) {
        run.killedForTime = true;
        SignalChildGroup(run.child.pid, SIGKILL);
      } else if (loop->stopSignal != 0 &&
                 now - loop->stopped >= std::chrono::milliseconds(KILL_GRACE_MILLISECONDS)) {
        SignalChildGroup(run.child.pid, SIGKILL);
      }
    }
    bool drained = !run.out.open && !run.err.open;
    bool drainOver = run.exited && now - run.ended >= std::chrono::milliseconds(DRAIN_MILLISECONDS);
    if (run.exited && (drained || drainOver)) {
      run.outputLeftOpen = !drained;
      Finish(loop, run);
    } else {
      still.push_back(std::move(run));
    }
  }
  loop->running = std::move(still);
}

void Tick(Loop* loop) {
  if (loop->settings->tickMilliseconds < 0) return;
  Clock::time_point now = Clock::now();
  if (now - loop->lastTick < std::chrono::milliseconds(loop->settings->tickMilliseconds)) return;
  loop->lastTick = now;
  loop->suite->seconds = std::chrono::duration<double>(now - loop->suiteStarted).count();
  Emit(*loop->streams, Event{EventKind::kTick, loop->suite});
}

std::string UtcNow() {
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

}  // namespace

bool RunSuite(const RunSettings& settings, Suite* suite, std::vector<ReportStream>& streams,
              std::string* error) {
  Loop loop;
  loop.settings = &settings;
  loop.suite = suite;
  loop.streams = &streams;
  if (int code = WatchSignals({SIGCHLD, SIGINT, SIGTERM}, &loop.wakeFd); code != 0) {
    *error = std::string("cannot watch signals: ") + strerror(code);
    return false;
  }
  // A reader of our output that goes away must not end the runner with its children running.
  signal(SIGPIPE, SIG_IGN);
  if (settings.forkServer) {
    // Before the server starts: the runs it forks are then adopted here, should it die.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string why;
    if (!StartForkServer(settings.vexal, &loop.server, &why)) {
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      fprintf(stderr, "vexal-test: no fork server (%s); each scenario starts vexal directly\n",
              why.c_str());
    }
  }
  loop.attempts.assign(suite->results.size(), 0);
  for (size_t i = 0; i < suite->results.size(); ++i) loop.pending.push_back(i);
  loop.suiteStarted = loop.lastTick = Clock::now();
  suite->startedAt = UtcNow();
  suite->jobs = settings.jobs;
  Emit(streams, Event{EventKind::kSuiteStarted, suite});
  while (!loop.pending.empty() || !loop.running.empty()) {
    while (loop.stopSignal == 0 && !loop.pending.empty() &&
           loop.running.size() < static_cast<size_t>(settings.jobs)) {
      size_t index = loop.pending.front();
      loop.pending.pop_front();
      Start(&loop, index);
    }
    if (loop.running.empty()) continue;
    WaitAndRead(&loop);
    Advance(&loop);
    Tick(&loop);
  }
  if (loop.server.fd >= 0) StopForkServer(&loop.server);
  suite->stopSignal = loop.stopSignal;
  suite->seconds = std::chrono::duration<double>(Clock::now() - loop.suiteStarted).count();
  Emit(streams, Event{EventKind::kSuiteFinished, suite});
  return true;
}
