// Stress and load, bounded and self-stopping: many processes on one log, a long run, many
// snippets, deep and cyclic includes, the largest scenario, hostile bytes in every input,
// closed and broken standard streams, a plug-in that throws, and the memory and descriptors of
// repeated work. Every child has a deadline, is killed when it passes, and is always reaped.
//
// Run these alone with `ctest -L stress`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The folder where the build puts the test plug-ins.
const char PLUGIN_DIR[] = TEST_PLUGIN_DIR;

// Generous: sanitizer builds on two cores are many times slower than a plain build.
constexpr int CHILD_TIMEOUT_SECONDS = 240;

const char MARK[] = "\xEF\xBB\xBF";
const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---------------------------------------------------------------------------------------------
// Children of the tests' own, for what RunVexal does not offer: many at once, descriptors of the
// test's choosing, SIGPIPE left at its default, and the peak memory that wait4 reports.

constexpr int CLOSED = -1;       // the descriptor stays closed in the child
constexpr int NULL_DEVICE = -2;  // the child gets /dev/null there

struct ChildPlan {
  std::vector<std::string> args;  // after argv[0]
  std::string cwd;
  std::string locale = "C.UTF-8";
  int in = NULL_DEVICE, out = NULL_DEVICE, err = NULL_DEVICE;  // become descriptors 0, 1, 2
  bool ignoreSigpipe = false;    // as a parent that ignores SIGPIPE leaves it to its children
  std::vector<std::string> env;  // further NAME=value entries
  rlim_t addressSpace = RLIM_INFINITY;  // RLIMIT_AS of the child, in bytes
};

struct ChildEnd {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  long maxRssKb = 0;
};

// A running child, killed and reaped on every way out of the test.
class Child {
 public:
  explicit Child(const ChildPlan& plan) { Start(plan); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ~Child() {
    if (pid_ > 0) {
      Kill();
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the child's end; past the deadline it is killed.
  ChildEnd Finish(int timeoutSeconds = CHILD_TIMEOUT_SECONDS) {
    ChildEnd end;
    int status = 0;
    struct rusage usage {};
    const int polls = timeoutSeconds * 100;
    pid_t got = 0;
    for (int i = 0; i < polls && got == 0; ++i) {
      got = wait4(pid_, &status, WNOHANG, &usage);
      if (got < 0 && errno == EINTR) got = 0;
      if (got == 0) usleep(10000);
    }
    if (got == 0) {
      end.timedOut = true;
      Kill();
      got = wait4(pid_, &status, 0, &usage);
    }
    pid_ = -1;
    if (got < 0) return end;
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.maxRssKb = usage.ru_maxrss;
    return end;
  }

 private:
  // The group reaches anything the child started; the pid itself, a child that has not yet
  // made its group.
  void Kill() {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }

  void Start(const ChildPlan& plan) {
    ChildExec exec(VexalBinary(), plan.args, ChildEnvironment(plan.locale, plan.env));

    pid_ = fork();
    if (pid_ != 0) return;
    // The test's descriptors are all 3 or above, so these moves cannot clobber one another.
    const int wanted[3] = {plan.in, plan.out, plan.err};
    for (int fd = 0; fd < 3; ++fd) {
      int from = wanted[fd] == NULL_DEVICE ? open("/dev/null", O_RDWR | O_CLOEXEC) : wanted[fd];
      if (from < 0) {
        close(fd);
      } else {
        dup2(from, fd);
      }
    }
    signal(SIGPIPE, plan.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    if (plan.addressSpace != RLIM_INFINITY) {
      struct rlimit limit = {plan.addressSpace, plan.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // a crash must show as its signal, not fill the disk
    setsid();  // its own group, so a kill reaches everything it started; and no terminal
    exec.Exec(plan.cwd);
  }

  pid_t pid_ = -1;
};

// A pipe whose ends are closed when it goes.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// A file for a child's output, opened for writing; closed when it goes.
struct OutputFile {
  std::string path;
  int fd = -1;
  explicit OutputFile(std::string p) : path(std::move(p)) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~OutputFile() {
    if (fd >= 0) close(fd);
  }
};

// Reads `fd` into *got until it holds `marker` or the deadline passes or the stream ends.
bool ReadUntil(int fd, const std::string& marker, std::string* got,
               int timeoutSeconds = CHILD_TIMEOUT_SECONDS) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  while (got->find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

// ---------------------------------------------------------------------------------------------
// The log, read in pieces: a million statements do not fit comfortably in memory twice over.

struct LogRecord {
  std::string tid;       // the thread id of the prefix: the process's own for its main thread
  std::string severity;  // "?" when the record does not have the statement form
  std::string text;      // the statement text without its location prefix
};

// The thread id from the UTF-16LE bytes of "[vexal.<digits>, ".
std::string RecordTid(const std::string& bytes) {
  std::string tid;
  for (size_t at = 14; at + 1 < bytes.size() && bytes[at + 1] == '\0' &&
                       isdigit(static_cast<unsigned char>(bytes[at]));
       at += 2) {
    tid.push_back(bytes[at]);
  }
  return tid;
}

// Calls `each` with every record of the log at `path`, in order. Returns false when the file
// does not end with a whole record (CR LF) or has an odd number of bytes.
bool ForEachLogRecord(const std::string& path, const std::function<void(const LogRecord&)>& each) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  static const std::string END("\r\0\n\0", 4);
  std::string pending;
  std::vector<char> chunk(1 << 22);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    pending.append(chunk.data(), static_cast<size_t>(in.gcount()));
    size_t start = 0;
    for (size_t end = pending.find(END); end != std::string::npos;
         end = pending.find(END, end + 1)) {
      if ((end - start) % 2 != 0) continue;  // not on a unit boundary
      std::string bytes = pending.substr(start, end - start);
      std::vector<LogLine> parsed = ParseLog(bytes);
      LogRecord record;
      record.tid = RecordTid(bytes);
      if (parsed.size() == 1) {
        record.severity = parsed[0].severity;
        record.text = record.severity == "?" ? parsed[0].text : WithoutLocation(parsed[0].text);
      } else {
        record.severity = "?";
      }
      each(record);
      start = end + 4;
      end = start - 1;
    }
    pending.erase(0, start);
  }
  return pending.empty();
}

// Every record of a small log as "Severity|text"; records without the statement form as "?|...".
std::vector<std::string> LogStatements(const TempTree& tree, bool* wellFormed) {
  std::vector<std::string> statements;
  bool whole = ForEachLogRecord(
      tree.LogPath(), [&](const LogRecord& r) { statements.push_back(r.severity + "|" + r.text); });
  *wellFormed = whole && std::none_of(statements.begin(), statements.end(),
                                      [](const std::string& s) { return s.rfind("?|", 0) == 0; });
  return statements;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// 32 processes append to one log at once, each 10,000 _Log lines: every statement is whole,
// none is lost, each keeps its bytes, and each process's statements keep their order.

constexpr int PROCESSES = 32;
constexpr int LINES_PER_PROCESS = 10000;

// Line i of process p: the tag, the number, and a payload whose length and characters vary
// (two-, three- and four-byte UTF-8, a surrogate pair in the log), so a torn, shifted or
// interleaved write cannot pass for a statement.
std::string ConcurrentLine(int process, int i) {
  return "p" + std::to_string(process) + " " + std::to_string(i) + " " +
         std::string(static_cast<size_t>(i % 61), static_cast<char>('a' + i % 26)) +
         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
}

const char CONCURRENT_SCENARIO[] =
    "_ReadKey();  // the start signal: the end of standard input, for every process at once\n"
    "for (var i = 0; i < 10000; i++) {\n"
    "  _Log(g_tag + ' ' + i + ' ' + String.fromCharCode(97 + i % 26).repeat(i % 61) +\n"
    "       '\\u00e9\\u4e2d\\ud83d\\ude00');\n"
    "}\n";

TEST(ConcurrentRuns, ThirtyTwoProcessesShareOneLogWithoutLosingOrTearingAStatement) {
  TempTree tree;
  tree.Write("p.js", CONCURRENT_SCENARIO);
  Pipe start;
  ASSERT_GE(start.read, 0);
  std::vector<std::unique_ptr<OutputFile>> outputs, errors;
  std::vector<Child> children;
  for (int p = 0; p < PROCESSES; ++p) {
    outputs.push_back(std::make_unique<OutputFile>(tree.root + "/out" + std::to_string(p)));
    errors.push_back(std::make_unique<OutputFile>(tree.root + "/err" + std::to_string(p)));
    ChildPlan plan;
    plan.args = {"--eval", "var g_tag = 'p" + std::to_string(p) + "';", "p.js"};
    plan.cwd = tree.work;
    plan.in = start.read;
    plan.out = outputs.back()->fd;
    plan.err = errors.back()->fd;
    children.emplace_back(plan);
  }
  start.CloseWrite();  // every process starts logging now
  for (int p = 0; p < PROCESSES; ++p) {
    ChildEnd end = children[p].Finish();
    EXPECT_FALSE(end.timedOut) << "process " << p;
    EXPECT_EQ(end.status, 0) << "process " << p;
  }

  for (int p = 0; p < PROCESSES; ++p) {
    std::string expected;
    for (int i = 0; i < LINES_PER_PROCESS; ++i) expected += ConcurrentLine(p, i) + "\n";
    EXPECT_TRUE(ReadWhole(outputs[p]->path) == expected) << "standard output of process " << p;
    EXPECT_EQ(ReadWhole(errors[p]->path), "") << "process " << p;
  }

  std::vector<int> next(PROCESSES, 0);
  std::vector<std::string> tids(PROCESSES);
  size_t records = 0, loaded = 0, results = 0, bad = 0;
  std::string firstBad;
  auto fault = [&](const std::string& what) {
    if (bad++ == 0) firstBad = what;
  };
  bool whole = ForEachLogRecord(tree.LogPath(), [&](const LogRecord& r) {
    ++records;
    if (r.severity == "?") return fault("not a statement: " + r.text.substr(0, 120));
    if (r.text == "Vexal loaded") ++loaded;
    if (r.text == "Script result: true") ++results;
    int p = -1, i = -1;
    if (r.text.empty() || r.text[0] != 'p' || sscanf(r.text.c_str(), "p%d %d ", &p, &i) != 2) {
      return;
    }
    if (p < 0 || p >= PROCESSES) return fault("no such process: " + r.text.substr(0, 120));
    if (r.text != ConcurrentLine(p, i)) return fault("changed bytes: " + r.text.substr(0, 120));
    if (i != next[p]) return fault("out of order: " + r.text.substr(0, 40));
    ++next[p];
    if (tids[p].empty()) tids[p] = r.tid;
    if (r.tid != tids[p]) fault("another process's prefix: " + r.text.substr(0, 40));
  });
  EXPECT_TRUE(whole) << "the log does not end with a whole statement";
  EXPECT_EQ(bad, 0u) << firstBad;
  for (int p = 0; p < PROCESSES; ++p) EXPECT_EQ(next[p], LINES_PER_PROCESS) << "process " << p;
  EXPECT_EQ(loaded, static_cast<size_t>(PROCESSES));
  EXPECT_EQ(results, static_cast<size_t>(PROCESSES));
  EXPECT_GE(records, static_cast<size_t>(PROCESSES * LINES_PER_PROCESS));
  RecordProperty("statements", static_cast<int>(records));
}

// ---------------------------------------------------------------------------------------------
// One scenario logs 1,000,000 lines: standard output and the log hold every one, in order.

// A run ended by a signal while it writes a large statement finishes that statement first: a
// killed run never leaves half a record behind for the next statement to run into. The
// signal still ends it as it would have.
TEST(EndingSignals, NeverTearTheStatementBeingWritten) {
  TempTree tree;
  // Each statement is a megabyte of UTF-16: long enough to be caught in the middle.
  tree.Write("big.js", "var big = 'x'.repeat(1 << 19); for (;;) _Log(big);");
  int records = 0;
  for (int round = 0; round < 24; ++round) {
    const int signal = round % 2 == 0 ? SIGTERM : SIGINT;
    ChildPlan plan;
    plan.args = {"big.js"};
    plan.cwd = tree.work;
    struct stat info;
    const off_t before = stat(tree.LogPath().c_str(), &info) == 0 ? info.st_size : 0;
    Child child(plan);
    // Wait until this run has written a few statements, then strike at a different moment
    // each round.
    for (int i = 0; i < 2000; ++i) {
      if (stat(tree.LogPath().c_str(), &info) == 0 && info.st_size > before + (4 << 20)) break;
      usleep(1000);
    }
    usleep(static_cast<useconds_t>(round * 150));
    kill(child.pid(), signal);
    ChildEnd end = child.Finish();
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.status, 128 + signal);
  }
  size_t torn = 0;
  bool whole = ForEachLogRecord(tree.LogPath(), [&](const LogRecord& r) {
    ++records;
    if (r.severity == "?") ++torn;
  });
  EXPECT_TRUE(whole) << "the log ends inside a record";
  EXPECT_EQ(torn, 0u) << "of " << records << " records";
}

// Memory that runs out. The program's own allocations in a host function become a RangeError
// the script can catch; the engine's own end the run with one clear statement and status 4,
// never with the engine's abort and a core.
struct MemoryCase {
  const char* name;
  const char* scenario;
  int status;
  const char* out;  // exact standard output
  bool emergency;   // one "Out of memory: " statement, on the console and in the log
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(OutOfMemory, EndsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const MemoryCase& c = GetParam();
  TempTree tree;
  tree.Write("m.js", c.scenario);
  OutputFile out(tree.root + "/out"), err(tree.root + "/err");
  ChildPlan plan;
  plan.args = {"m.js"};
  plan.cwd = tree.work;
  plan.out = out.fd;
  plan.err = err.fd;
  plan.addressSpace = rlim_t{1200} << 20;
  ChildEnd end = Child(plan).Finish();
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, c.status);
  EXPECT_EQ(ReadWhole(out.path), c.out);
  const std::string console = ReadWhole(err.path);
  size_t emergencies = 0;
  for (const std::string& s : Statements(ReadLog(tree))) {
    if (s.rfind("Emergency|Out of memory: ", 0) == 0) ++emergencies;
  }
  if (c.emergency) {
    EXPECT_EQ(WithoutLineNumbers(console).rfind("[vexal]: [Main:#]: Out of memory: ", 0), 0u)
        << console;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_EQ(emergencies, 1u);
  } else {
    EXPECT_EQ(console, "");
    EXPECT_EQ(emergencies, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Memory, OutOfMemory,
    testing::Values(
        MemoryCase{"HostFunctionGivesARangeError",
                   "try { Include('x'.repeat(2 ** 28)); } catch (e) { _Log('caught ' + e); }"
                   " _Log('goes on');",
                   0, "caught RangeError: Out of memory\ngoes on\n", false},
        MemoryCase{"EndlessAllocationEndsTheRun",
                   "var a = []; for (;;) a.push('x'.repeat(1e5) + Math.random());", 4, "", true}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

TEST(LongRun, AMillionLinesReachStandardOutputAndTheLog) {
  constexpr int LINES = 1000000;
  TempTree tree;
  tree.Write("m.js", "for (var i = 0; i < 1000000; i++) _Log('line ' + i);");
  OutputFile out(tree.root + "/out");
  OutputFile err(tree.root + "/err");
  ChildPlan plan;
  plan.args = {"m.js"};
  plan.cwd = tree.work;
  plan.out = out.fd;
  plan.err = err.fd;
  Child child(plan);
  ChildEnd end = child.Finish();
  ASSERT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(ReadWhole(err.path), "");

  std::string expected;
  expected.reserve(static_cast<size_t>(LINES) * 12);
  for (int i = 0; i < LINES; ++i) expected.append("line ").append(std::to_string(i)).append("\n");
  std::string printed = ReadWhole(out.path);
  EXPECT_EQ(printed.size(), expected.size());
  EXPECT_TRUE(printed == expected) << "standard output differs";

  int next = 0;
  size_t bad = 0;
  std::string last;
  bool whole = ForEachLogRecord(tree.LogPath(), [&](const LogRecord& r) {
    if (r.severity == "?") ++bad;
    if (r.text.rfind("line ", 0) == 0) {
      if (r.severity != "Debug" || r.text != "line " + std::to_string(next)) ++bad;
      ++next;
    }
    last = r.severity + "|" + r.text;
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next, LINES);
  EXPECT_EQ(last, "Debug|Script result: true");
}

// ---------------------------------------------------------------------------------------------
// 10,000 --eval snippets all run, in command-line order, before the scenario; the scan's
// startup record lists every one of them in that order.

TEST(Snippets, TenThousandRunInOrderAndAreRecorded) {
  constexpr int SNIPPETS = 10000;
  TempTree tree;
  tree.Write("e.js", "_Log('scenario after ' + n);");
  std::vector<std::string> args{"-s", "--eval", "var n = 0;"};
  std::vector<std::string> snippets{"var n = 0;"};
  std::string expected;
  for (int i = 1; i <= SNIPPETS; ++i) {
    std::string snippet = "if (n++ !== " + std::to_string(i - 1) +
                          ") throw 'out of order'; _Log('e" + std::to_string(i) + "');";
    args.insert(args.end(), {"-e", snippet});
    snippets.push_back(snippet);
    expected += "e" + std::to_string(i) + "\n";
  }
  args.push_back("e.js");
  RunOptionsForTest options;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, args, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == expected + "scenario after 10000\n") << r.out.substr(0, 200);

  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  std::vector<std::string> logged;
  for (const std::string& s : statements) {
    if (s.rfind("Debug|e", 0) == 0 && s.size() > 7 &&
        s.find_first_not_of("0123456789", 7) == std::string::npos) {
      logged.push_back(s.substr(6) + "\n");
    }
  }
  EXPECT_EQ(logged.size(), static_cast<size_t>(SNIPPETS));
  std::string joined;
  for (const std::string& s : logged) joined += s;
  EXPECT_TRUE(joined == expected);

  // The .dep's "arguments": one element per snippet, each on a line of its own.
  std::vector<std::string> dep = Lines(tree.Read(tree.work + "/e.js.dep"));
  auto at = std::find(dep.begin(), dep.end(), "\t\t\"arguments\": [");
  ASSERT_NE(at, dep.end());
  ++at;
  for (size_t i = 0; i < snippets.size(); ++i, ++at) {
    ASSERT_NE(at, dep.end());
    std::string wanted = "\t\t\t\"" + snippets[i] + "\"" + (i + 1 < snippets.size() ? "," : "");
    ASSERT_EQ(*at, wanted) << "element " << i;
  }
  ASSERT_NE(at, dep.end());
  EXPECT_EQ(*at, "\t\t]");
}

// ---------------------------------------------------------------------------------------------
// Include recursion: a chain 1,000 files deep and a cycle. Only the engine's stack limit ends
// them: one reported RangeError, every outer level goes on, and nothing crashes.

// "enter 0" ... "enter <m>": the levels the chain reached, or -1 when the lines do not run
// from 0 without a gap.
int DeepestEntered(const std::vector<std::string>& lines, size_t* at) {
  int m = -1;
  for (*at = 0; *at < lines.size() && lines[*at] == "enter " + std::to_string(m + 1); ++*at) ++m;
  return m;
}

TEST(IncludeRecursion, AChainAThousandFilesDeepEndsAtTheBottomOrInOneRangeError) {
  constexpr int FILES = 1000;
  TempTree tree;
  for (int k = 0; k < FILES - 1; ++k) {
    std::string n = std::to_string(k);
    tree.Write("c" + n + ".js", "_Log('enter " + n + "'); Include('c" + std::to_string(k + 1) +
                                    ".js'); _Log('leave " + n + "');\n");
  }
  tree.Write("c" + std::to_string(FILES - 1) + ".js", "_Log('bottom');\n");
  tree.Write("s.js", "Include('c0.js'); _Log('top done');\n");
  RunOptionsForTest options;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, {"s.js"}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> lines = Lines(r.out);
  size_t at = 0;
  int deepest = DeepestEntered(lines, &at);
  ASSERT_GE(deepest, 0) << r.out.substr(0, 200);
  RecordProperty("deepest", deepest);
  if (at < lines.size() && lines[at] == "bottom") {
    // A stack deep enough for the whole chain: no report at all.
    EXPECT_EQ(deepest, FILES - 2);
    EXPECT_EQ(r.err, "");
    ++at;
  } else {
    // The RangeError, reported once, names the file whose code was running when the stack ran
    // out: the deepest one entered, or the one it was including.
    bool named = false;
    for (int k : {deepest, deepest + 1}) {
      named |= r.err == tree.work + "/c" + std::to_string(k) +
                            ".js(1): RangeError: Maximum call stack size exceeded\n";
    }
    EXPECT_TRUE(named) << r.err;
  }
  // Then the levels unwind: "leave <j>" from some level down to 0, each once, and the top goes on.
  ASSERT_LT(at, lines.size());
  int j = -1;
  ASSERT_EQ(sscanf(lines[at].c_str(), "leave %d", &j), 1) << lines[at];
  EXPECT_LE(j, deepest);
  EXPECT_GE(j, deepest - 1);
  for (; j >= 0; --j, ++at) {
    ASSERT_LT(at, lines.size());
    ASSERT_EQ(lines[at], "leave " + std::to_string(j));
  }
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at], "top done");
  EXPECT_EQ(at + 1, lines.size());

  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(Count(statements, "Debug|Script result: true"), 1u);
}

// a.js includes b.js, b.js includes c.js, c.js includes a.js again, under a dependency scan.
TEST(IncludeRecursion, ACycleEndsInOneRangeErrorAndTheScanStillWritesItsThreeFiles) {
  TempTree tree;
  tree.Write("a.js", "_Log('a'); Include('b.js'); _Log('a goes on');\n");
  tree.Write("b.js", "Include('c.js');\n");
  tree.Write("c.js", "Include('a.js');\n");
  RunOptionsForTest options;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, {"-s", "a.js"}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  bool named = false;
  for (const char* file : {"a", "b", "c"}) {
    named |=
        r.err == tree.work + "/" + file + ".js(1): RangeError: Maximum call stack size exceeded\n";
  }
  EXPECT_TRUE(named) << r.err;

  // k levels said "a"; all but perhaps the innermost, which the error stopped, went on.
  std::vector<std::string> lines = Lines(r.out);
  size_t entered = Count(lines, "a"), resumed = Count(lines, "a goes on");
  EXPECT_GT(entered, 1u);
  EXPECT_EQ(entered + resumed, lines.size());
  EXPECT_TRUE(resumed == entered || resumed + 1 == entered) << entered << " " << resumed;
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));  // every "a" before any "a goes on"

  // The scenario completed, so its graph was written: one record a file, however often it ran.
  std::vector<std::string> dep = Lines(tree.Read(tree.work + "/a.js.dep"));
  for (const char* file : {"a", "b", "c"}) {
    EXPECT_EQ(Count(dep, "\t\t\"path\": \"" + tree.work + "/" + file + ".js\""), 1u) << file;
  }
  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(Count(statements, "Debug|Script result: true"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The largest scenario that is read, 1,048,575 bytes, runs to its last byte; one byte more is
// refused before the run, with exit status 1.

struct SizeCase {
  const char* name;
  bool mark;
  size_t size;
  bool runs;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ScenarioSize : public testing::TestWithParam<SizeCase> {};

// A scenario of exactly `size` bytes: a string literal of three-byte characters (and a few
// letters to reach the size), then the statement that reports its length at the very end.
std::string SizedScenario(bool mark, size_t size, size_t* units) {
  const std::string head = std::string(mark ? MARK : "") + "var s = '";
  const std::string tail = "';\n_Log(s.length + ' ' + s.charCodeAt(0).toString(16));";
  size_t fill = size - head.size() - tail.size();
  std::string text = head;
  for (size_t i = 0; i < fill / 3; ++i) text += "\xE4\xB8\xAD";  // U+4E2D
  text += std::string(fill % 3, 'x');
  text += tail;
  *units = fill / 3 + fill % 3;
  return text;
}

TEST_P(ScenarioSize, RunsOrIsRefused) {
  const SizeCase& c = GetParam();
  TempTree tree;
  size_t units = 0;
  std::string text = SizedScenario(c.mark, c.size, &units);
  ASSERT_EQ(text.size(), c.size);
  tree.Write("big.js", text);
  RunOptionsForTest options;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, {"big.js"}, options);
  ASSERT_FALSE(r.timedOut);
  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  if (c.runs) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(units) + " 4e2d\n");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The reader of the mark refuses the size after the mark; the other refuses it at once.
    std::string tooBig = "[vexal]: [File:#]: File is too big\n";
    EXPECT_EQ(WithoutLineNumbers(r.err),
              (c.mark ? tooBig + tooBig : tooBig) + "[vexal]: [Main:#]: Failed to read big.js\n");
    EXPECT_EQ(Count(statements, "Error|Failed to read big.js"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stress, ScenarioSize,
                         testing::Values(SizeCase{"LargestWithoutMark", false, 1048575, true},
                                         SizeCase{"LargestWithMark", true, 1048575, true},
                                         SizeCase{"OneByteMoreWithoutMark", false, 1048576, false},
                                         SizeCase{"OneByteMoreWithMark", true, 1048576, false}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Random bytes as a scenario, from fixed seeds: raw (the text ends at the first zero byte),
// without zero bytes (the whole file reaches the engine), and the same behind the UTF-8 mark
// (malformed sequences become U+FFFD). Each runs, exit status 0, with at most its one report.

enum class RandomForm { kRaw, kNoZero, kMarkNoZero };

using RandomCase = std::tuple<unsigned, RandomForm, const char*>;  // seed, form, locale

std::string RandomScenario(unsigned seed, RandomForm form, size_t size) {
  std::mt19937 random(seed);  // the same sequence on every platform
  std::string bytes = form == RandomForm::kMarkNoZero ? MARK : "";
  while (bytes.size() < size) {
    char byte = static_cast<char>(random() & 0xFF);
    if (byte == '\0' && form != RandomForm::kRaw) continue;
    bytes.push_back(byte);
  }
  return bytes;
}

class RandomBytes : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomBytes, RunWithAtMostOneReport) {
  constexpr size_t SIZE = 64 * 1024;
  const auto& [seed, form, locale] = GetParam();
  TempTree tree;
  std::string bytes = RandomScenario(seed, form, SIZE);
  tree.Write("r.js", bytes);
  RunOptionsForTest options;
  options.locale = locale;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, {"r.js"}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  if (form == RandomForm::kRaw && bytes[0] == '\0') {
    EXPECT_EQ(r.err, "");  // an empty text runs as an empty script
  } else {
    // "<path>(<line>): <Name>Error: ..." and a line end; the exception text may hold any of
    // the scenario's characters.
    const std::string prefix = tree.work + "/r.js(";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find("Error"), std::string::npos) << r.err.substr(0, 200);
    EXPECT_EQ(r.err.back(), '\n');
  }
  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(
      std::count_if(statements.begin(), statements.end(),
                    [](const std::string& s) { return s.rfind("Debug|Script result: ", 0) == 0; }),
      1);
}

std::string RandomCaseName(const testing::TestParamInfo<RandomCase>& info) {
  const auto& [seed, form, locale] = info.param;
  const char* forms[] = {"Raw", "NoZero", "MarkNoZero"};
  std::string name = "Seed" + std::to_string(seed) + forms[static_cast<int>(form)];
  return name + (strcmp(locale, "C") == 0 ? "C" : "CUtf8");
}

INSTANTIATE_TEST_SUITE_P(Stress, RandomBytes,
                         testing::Combine(testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u),
                                          testing::Values(RandomForm::kRaw, RandomForm::kNoZero,
                                                          RandomForm::kMarkNoZero),
                                          testing::Values("C.UTF-8", "C")),
                         RandomCaseName);

// The largest random scenario that is read, behind the mark so nothing cuts it short.
TEST(RandomBytesLargest, AMegabyteOfRandomBytesRunsWithOneReport) {
  TempTree tree;
  tree.Write("r.js", RandomScenario(55, RandomForm::kMarkNoZero, 1048575));
  RunOptionsForTest options;
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(tree, {"r.js"}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(tree.work + "/r.js(", 0), 0u) << r.err.substr(0, 200);
  bool wellFormed = false;
  LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
}

// ---------------------------------------------------------------------------------------------
// Invalid UTF-8 in arguments, file names and standard input: U+FFFD wherever a sequence is
// malformed, in the C.UTF-8 locale and in the C locale (whose set is UTF-8 here).

const char* const LOCALES[] = {"C.UTF-8", "C"};

// A byte sequence and the UTF-16 units it decodes to, in hexadecimal.
struct Malformed {
  const char* bytes;
  const char* units;
};

const Malformed MALFORMED[] = {
    {"\xFF", "fffd"},                             // never a UTF-8 byte
    {"\xC3", "fffd"},                             // a two-byte lead without its trail
    {"\xE2\x82", "fffd"},                         // a three-byte sequence cut short: one U+FFFD
    {"\xED\xA0\x80", "fffd fffd fffd"},           // an encoded surrogate
    {"\xC0\xAF", "fffd fffd"},                    // an overlong "/"
    {"\xF4\x90\x80\x80", "fffd fffd fffd fffd"},  // beyond U+10FFFF
    {"\x80\x80", "fffd fffd"},                    // trail bytes alone
    {"\xF0\x9F\x98\x80", "d83d de00"},            // well-formed, for contrast: a surrogate pair
};

std::string UnitsSnippet(const std::string& bytes) {
  return "_Log(Array.prototype.map.call('" + bytes +
         "', function (c) { return c.charCodeAt(0).toString(16); }).join(' '));";
}

TEST(InvalidUtf8, InSnippetArgumentsBecomesReplacementCharacters) {
  for (const char* locale : LOCALES) {
    SCOPED_TRACE(locale);
    TempTree tree;
    tree.Write("ok.js", "_Log('scenario');");
    std::vector<std::string> args;
    std::string expected;
    for (const Malformed& m : MALFORMED) {
      args.insert(args.end(), {"-e", UnitsSnippet(m.bytes)});
      expected += std::string(m.units) + "\n";
    }
    // Outside a string literal the replacement character is a token the engine refuses.
    args.insert(args.end(), {"-e", "\xFF", "ok.js"});
    RunOptionsForTest options;
    options.locale = locale;
    RunResult r = RunVexal(tree, args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected + "scenario\n");
    EXPECT_EQ(r.err, "(1): SyntaxError: Invalid or unexpected token\n");
    bool wellFormed = false;
    std::vector<std::string> statements = LogStatements(tree, &wellFormed);
    EXPECT_TRUE(wellFormed);
    for (const Malformed& m : MALFORMED) {
      size_t same =
          std::count_if(std::begin(MALFORMED), std::end(MALFORMED),
                        [&](const Malformed& o) { return strcmp(o.units, m.units) == 0; });
      EXPECT_EQ(Count(statements, std::string("Debug|") + m.units), same) << m.units;
    }
  }
}

// A name's malformed bytes become U+FFFD on the way in, and U+FFFD goes out again as its own
// three bytes: the program then looks for another name than the one that exists. A scenario
// is refused as unreadable; an Include yields false.
TEST(InvalidUtf8, InFileNamesTheFileThatExistsIsNotFound) {
  for (const char* locale : LOCALES) {
    SCOPED_TRACE(locale);
    TempTree tree;
    tree.Write("s\xFF.js", "_Log('scenario ran');");
    tree.Write("i\xFE.js", "_Log('include ran'); true");
    tree.Write("inc.js", "_Log('r=' + Include('i\xFE.js'));");  // the raw byte, no mark
    RunOptionsForTest options;
    options.locale = locale;

    RunResult scenario = RunVexal(tree, {"s\xFF.js"}, options);
    EXPECT_EQ(scenario.status, 1);
    EXPECT_EQ(scenario.out, "");
    EXPECT_NE(scenario.err.find(std::string("Failed to read s") + REPLACEMENT + ".js\n"),
              std::string::npos)
        << scenario.err;

    RunResult include = RunVexal(tree, {"inc.js"}, options);
    EXPECT_EQ(include.status, 0);
    EXPECT_EQ(include.out, "r=false\n");
    bool wellFormed = false;
    std::vector<std::string> statements = LogStatements(tree, &wellFormed);
    EXPECT_TRUE(wellFormed);
    EXPECT_EQ(Count(statements, std::string("Error|Failed to read s") + REPLACEMENT + ".js"), 1u);
    EXPECT_EQ(Count(statements, "Error|Failed to read " + tree.work + "/i" + REPLACEMENT + ".js"),
              1u);
  }
}

// The same files under well-formed names outside ASCII are found in both locales.
TEST(InvalidUtf8, WellFormedNamesOutsideAsciiAreFound) {
  for (const char* locale : LOCALES) {
    SCOPED_TRACE(locale);
    TempTree tree;
    tree.Write("\xC3\xA9.js", "_Log('r=' + Include('\xE4\xB8\xAD.js'));");
    tree.Write("\xE4\xB8\xAD.js", "_Log('include ran'); true");
    RunOptionsForTest options;
    options.locale = locale;
    RunResult r = RunVexal(tree, {"\xC3\xA9.js"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "include ran\nr=true\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(InvalidUtf8, OnStandardInputReadKeyGivesReplacementCharacters) {
  // Every malformed sequence of the table, a CR LF, a zero byte, and one cut short by the end.
  std::string input, expected;
  for (const Malformed& m : MALFORMED) {
    input += m.bytes;
    expected += std::string(m.units) + " ";
  }
  input += std::string("\r\n\0\xE2\x82", 5);
  expected += "a empty fffd ffff ffff";
  const size_t keys = Lines(Replace(expected, " ", "\n")).size();
  const std::string script =
      "var keys = [];\n"
      "for (var i = 0; i < " +
      std::to_string(keys) +
      "; i++) {\n"
      "  var k = _ReadKey(); keys.push(k.length ? k.charCodeAt(0).toString(16) : 'empty');\n"
      "}\n"
      "_Log(keys.join(' '));\n";
  for (const char* locale : LOCALES) {
    SCOPED_TRACE(locale);
    TempTree tree;
    tree.Write("k.js", script);
    RunOptionsForTest options;
    options.locale = locale;
    options.input = input;
    RunResult r = RunVexal(tree, {"k.js"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Standard streams closed, and standard output a pipe whose reader goes away.

TEST(ClosedStreams, ClosedInputGivesTheEndOnEveryRead) {
  TempTree tree;
  tree.Write("k.js",
             "var ends = 0;\n"
             "for (var i = 0; i < 10000; i++) if (_ReadKey() === '\\uffff') ends++;\n"
             "_Log(ends);\n");
  RunOptionsForTest options;
  options.closeInput = true;
  RunResult r = RunVexal(tree, {"k.js"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "10000\n");
  EXPECT_EQ(r.err, "");
  bool wellFormed = false;
  LogStatements(tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
}

constexpr int PIPE_LINES = 100000;  // far more than a pipe holds

// What becomes of a run of PIPE_LINES _Log lines when standard output goes away.
struct LostOutputCase {
  const char* name;
  bool closed;  // standard output closed from the start; otherwise a pipe whose reader
                // closes it after the first line
  bool ignoreSigpipe;
  int status;     // the exit status
  bool complete;  // every line and the result reach the log; otherwise a prefix of them
};

void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class LostOutput : public testing::TestWithParam<LostOutputCase> {};

TEST_P(LostOutput, NeverHangsAndKeepsTheLogWhole) {
  const LostOutputCase& c = GetParam();
  TempTree tree;
  tree.Write("many.js", "for (var i = 0; i < 100000; i++) _Log('line ' + i);");
  Pipe out;
  OutputFile err(tree.root + "/err");
  ChildPlan plan;
  plan.args = {"many.js"};
  plan.cwd = tree.work;
  plan.out = c.closed ? CLOSED : out.write;
  plan.err = err.fd;
  plan.ignoreSigpipe = c.ignoreSigpipe;
  Child child(plan);
  out.CloseWrite();
  if (!c.closed) {
    std::string first;
    EXPECT_TRUE(ReadUntil(out.read, "\n", &first));
    EXPECT_EQ(first.substr(0, 7), "line 0\n");
    out.CloseRead();  // the reader goes away
  }
  ChildEnd end = child.Finish();
  ASSERT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, c.status);
  EXPECT_EQ(ReadWhole(err.path), "");

  int next = 0;
  size_t bad = 0;
  bool result = false;
  bool whole = ForEachLogRecord(tree.LogPath(), [&](const LogRecord& r) {
    if (r.severity == "?") ++bad;
    if (r.text.rfind("line ", 0) == 0 && r.text != "line " + std::to_string(next++)) ++bad;
    result |= r.text == "Script result: true";
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ(bad, 0u);
  if (c.complete) {
    EXPECT_EQ(next, PIPE_LINES);
    EXPECT_TRUE(result);
  } else {
    EXPECT_LT(next, PIPE_LINES);
    EXPECT_FALSE(result);
  }
  RecordProperty("logged", next);
}

INSTANTIATE_TEST_SUITE_P(
    ClosedStreams, LostOutput,
    testing::Values(
        // Nothing to print to: the lines still reach the log, and the run ends as usual.
        LostOutputCase{"OutputClosed", true, false, 0, true},
        // The platform's usual outcome, as for any program: SIGPIPE ends the run at the next
        // line printed, and the log holds whole statements up to there.
        LostOutputCase{"BrokenPipe", false, false, 128 + SIGPIPE, false},
        // With SIGPIPE ignored the failed writes are dropped and the run goes to its end.
        LostOutputCase{"BrokenPipeSigpipeIgnored", false, true, 0, true}),
    [](const testing::TestParamInfo<LostOutputCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The time-out bounds the whole run, also where the console takes nothing more (a pipe that is
// full and never read) and where the scenario never finishes arriving (a FIFO whose writer stays
// open): the process ends with 124, and the log says why, whole.

std::vector<std::string> LastStatements(const TempTree& tree, size_t count) {
  std::vector<std::string> statements = Statements(ReadLog(tree));
  if (statements.size() > count) statements.erase(statements.begin(), statements.end() - count);
  return statements;
}

const std::vector<std::string> STOPPED_STATEMENTS = {"Error|Scenario stopped after 0.5 s",
                                                     "Debug|Script result: "};

TEST(TimeoutEverywhere, EndsTheProcessWhenNobodyReadsTheConsole) {
  TempTree tree;
  tree.Write("t.js", "for (;;) _Log('x'.repeat(1000));");
  Pipe console;  // standard output and error both; full after some lines and never read
  ChildPlan plan;
  plan.args = {"--timeout", "0.5", "t.js"};
  plan.cwd = tree.work;
  plan.out = console.write;
  plan.err = console.write;
  Child child(plan);
  console.CloseWrite();
  ChildEnd end = child.Finish();
  ASSERT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 124);
  EXPECT_EQ(LastStatements(tree, 2), STOPPED_STATEMENTS);
}

TEST(TimeoutEverywhere, BoundsTheReadOfAScenarioThatNeverFinishesArriving) {
  TempTree tree;
  const std::string fifo = tree.work + "/t.js";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The test holds the writing end open and writes only a part: the child's read waits.
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const char part[] = "_Log('part of it')\n";
  ASSERT_EQ(write(writer, part, sizeof part - 1), static_cast<ssize_t>(sizeof part - 1));
  OutputFile out(tree.root + "/out"), err(tree.root + "/err");
  ChildPlan plan;
  plan.args = {"--timeout", "0.5", "t.js"};
  plan.cwd = tree.work;
  plan.out = out.fd;
  plan.err = err.fd;
  Child child(plan);
  ChildEnd end = child.Finish();
  close(writer);
  ASSERT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 124);
  EXPECT_EQ(ReadWhole(out.path), "");
  EXPECT_EQ(WithoutLineNumbers(ReadWhole(err.path)),
            "[vexal]: [Main:#]: Scenario stopped after 0.5 s\n");
  EXPECT_EQ(LastStatements(tree, 2), STOPPED_STATEMENTS);
}

// ---------------------------------------------------------------------------------------------
// A plug-in whose functions throw script exceptions: a try in the scenario catches them, and
// an uncaught one is reported like any other, with the run going on.

// A copy of vexal in root/bin with the throwing plug-in beside it.
struct ThrowingPluginTree {
  TempTree tree;
  std::string bin = tree.root + "/bin";
  ThrowingPluginTree() {
    fs::create_directory(bin);
    fs::copy_file(VexalBinary(), bin + "/vexal");
    fs::copy_file(fs::path(PLUGIN_DIR) / "throws.dll", fs::path(bin) / "throws.dll");
  }
};

struct ThrowCase {
  const char* name;
  std::vector<std::string> args;  // before the scenario t.js
  const char* script;             // t.js
  const char* out;
  const char* err;  // "{cwd}" stands for the working directory
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowingPlugin : public testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingPlugin, ExceptionsAreCaughtOrReported) {
  const ThrowCase& c = GetParam();
  ThrowingPluginTree t;
  t.tree.Write("t.js", c.script);
  t.tree.Write("inc.js", "Throw('in an included file'); _Log('not reached');");
  std::vector<std::string> args = c.args;
  args.push_back("t.js");
  RunOptionsForTest options;
  options.binary = t.bin + "/vexal";
  options.timeoutSeconds = CHILD_TIMEOUT_SECONDS;
  RunResult r = RunVexal(t.tree, args, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, Replace(c.err, "{cwd}", t.tree.work));
  bool wellFormed = false;
  std::vector<std::string> statements = LogStatements(t.tree, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(
      std::count_if(statements.begin(), statements.end(),
                    [](const std::string& s) { return s.rfind("Debug|Script result: ", 0) == 0; }),
      1);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, ThrowingPlugin,
    testing::Values(
        ThrowCase{"CaughtByTheScenario",
                  {},
                  "try { Throw('boom'); } catch (e) { _Log('caught ' + e); }",
                  "caught Error: boom\n",
                  ""},
        ThrowCase{"UncaughtIsReported",
                  {},
                  "_Log('before');\nThrow('boom');\n_Log('after');",
                  "before\n",
                  "{cwd}/t.js(2): Error: boom\n"},
        ThrowCase{"AnyValueUncaught", {}, "ThrowValue(42);", "", "{cwd}/t.js(1): 42\n"},
        ThrowCase{"UndefinedUncaught", {}, "ThrowValue();", "", "{cwd}/t.js(1): undefined\n"},
        ThrowCase{"ThroughAScriptCallback",
                  {},
                  "try { CallBack(function () { throw new TypeError('inner'); }); }\n"
                  "catch (e) { _Log('caught ' + e); }",
                  "caught TypeError: inner\n",
                  ""},
        ThrowCase{"InAnIncludedFile",
                  {},
                  "_Log('r=' + Include('inc.js'));",
                  "r=undefined\n",
                  "{cwd}/inc.js(1): Error: in an included file\n"},
        ThrowCase{"InASnippet",
                  {"-e", "Throw('in a snippet')"},
                  "_Log('scenario runs');",
                  "scenario runs\n",
                  "(1): Error: in a snippet\n"},
        ThrowCase{"InTheMessageHook",
                  {},
                  "OnMessageLogged = function (m) { Throw('hook ' + m); };\n"
                  "try { _Log('x'); } catch (e) { OnMessageLogged = null; _Log('caught ' + e); }",
                  "x\ncaught Error: hook x\n",
                  ""},
        ThrowCase{"TenThousandCaught",
                  {},
                  "var n = 0;\n"
                  "for (var i = 0; i < 10000; i++) { try { Throw('' + i); } catch (e) {\n"
                  "  if (e.message === '' + i) n++; } }\n"
                  "_Log(n);",
                  "10000\n",
                  ""}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Memory and descriptors over repeated work: the peak memory of 20 runs in one tree (whose log
// grows meanwhile), and the descriptors open in one process after each of 20 rounds of the
// same work, stay where the first left them.

// Work that touches every reader path: a half-megabyte file read and run, a missing file, a
// folder, a file that throws, and a thousand _Log lines.
const char WORK[] =
    "function Work(round) {\n"
    "  Include('half.js'); Include('missing.js'); Include('.'); Include('throws.js');\n"
    "  for (var i = 0; i < 1000; i++) _Log('round ' + round + ' line ' + i);\n"
    "}\n";

void WriteWorkFiles(const TempTree& tree) {
  tree.Write("half.js", "var half = '" + std::string(512 * 1024, 'h') + "'; half.length");
  tree.Write("throws.js", "throw new Error('thrown on purpose');");
}

// The peak resident size of a running process, from /proc/<pid>/status, or -1.
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// The number of entries in /proc/<pid>/fd, or -1.
int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

TEST(Resources, PeakMemoryStaysFlatOverTwentyRuns) {
  constexpr int RUNS = 20;
  TempTree tree;
  WriteWorkFiles(tree);
  tree.Write("w.js", std::string(WORK) + "for (var r = 0; r < 3; r++) Work(r);\n");
  std::vector<long> peaks;
  for (int run = 0; run < RUNS; ++run) {
    ChildPlan plan;
    plan.args = {"w.js"};
    plan.cwd = tree.work;
    Child child(plan);
    ChildEnd end = child.Finish();
    ASSERT_FALSE(end.timedOut);
    ASSERT_EQ(end.status, 0);
    peaks.push_back(end.maxRssKb);
  }
  // A leak that grows with the runs, or with the log they share, would show as a climb.
  for (int run = 1; run < RUNS; ++run) {
    EXPECT_LE(peaks[run], peaks[0] + peaks[0] / 10) << "run " << run << " of " << RUNS;
  }
  RecordProperty("firstPeakKb", static_cast<int>(peaks.front()));
  RecordProperty("lastPeakKb", static_cast<int>(peaks.back()));
}

TEST(Resources, DescriptorsAndPeakMemoryStayFlatOverTwentyRoundsInOneRun) {
  constexpr int ROUNDS = 20;
  constexpr long MARGIN_KB = 4096;  // well below what one round's files and lines would leak
  TempTree tree;
  WriteWorkFiles(tree);
  // Each round ends by telling its number and waiting for a key, so the test can look at the
  // process while nothing of the work is in progress.
  tree.Write("w.js",
             std::string(WORK) +
                 "for (var r = 0; r < 20; r++) { Work(r); _Log('done ' + r); _ReadKey(); }\n");
  Pipe in, out;
  ChildPlan plan;
  plan.args = {"w.js"};
  plan.cwd = tree.work;
  plan.in = in.read;
  plan.out = out.write;
  // AddressSanitizer holds freed memory back for a while (its quarantine), which would look like
  // growth here; without it the sanitizer build's peak is as flat as the plain build's.
  const char* asan = getenv("ASAN_OPTIONS");
  plan.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  Child child(plan);
  in.CloseRead();
  out.CloseWrite();

  std::vector<int> counts;
  std::vector<long> peaks;
  std::string printed;
  for (int round = 0; round < ROUNDS; ++round) {
    ASSERT_TRUE(ReadUntil(out.read, "done " + std::to_string(round) + "\n", &printed))
        << "round " << round;
    printed.clear();
    counts.push_back(OpenDescriptors(child.pid()));
    peaks.push_back(PeakResidentKb(child.pid()));
    ASSERT_EQ(write(in.write, "k", 1), 1);
  }
  in.CloseWrite();
  std::string rest;
  ReadUntil(out.read, "\x01", &rest);  // drains until the run closes its output
  ChildEnd end = child.Finish();
  ASSERT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
  ASSERT_GT(counts[0], 0);
  for (int round = 1; round < ROUNDS; ++round) {
    EXPECT_EQ(counts[round], counts[0]) << "round " << round;
  }
  // The engine's heap grows to its working size over the first rounds; from the middle on,
  // the peak no longer moves.
  ASSERT_GT(peaks[ROUNDS / 2], 0);
  EXPECT_LE(peaks[ROUNDS - 1], peaks[ROUNDS / 2] + MARGIN_KB)
      << "after round " << ROUNDS / 2 << ": " << peaks[ROUNDS / 2] << " KB";
  RecordProperty("descriptors", counts[0]);
  RecordProperty("midPeakKb", static_cast<int>(peaks[ROUNDS / 2]));
  RecordProperty("lastPeakKb", static_cast<int>(peaks[ROUNDS - 1]));
}

}  // namespace
