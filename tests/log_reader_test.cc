// vexal-log end to end: a log written with the writer's own record code, read back through the
// filters; the real program's log read back whole; and -f following a log as it grows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/record.h"
#include "support/harness.h"

namespace {

std::string Record(uint64_t thread, int severity, std::u16string_view text) {
  LogRecordHead head;
  head.threadId = thread;
  head.severity = severity;
  head.localTime.tm_year = 126;
  head.localTime.tm_mon = 11;
  head.localTime.tm_mday = 18;
  head.localTime.tm_hour = 9;
  head.localTime.tm_min = 5;
  head.localTime.tm_sec = 7;
  head.milliseconds = 42;
  std::string out;
  AppendLogRecord(head, text, &out);
  return out;
}

std::string Line(uint64_t thread, const std::string& severity, const std::string& text) {
  return "[vexal." + std::to_string(thread) + ", 2026-12-18 09:05:07.042; " + severity +
         "]: " + text + "\n";
}

// A log of two processes (threads 100 and 200), statements whose text holds CR LF (a _Log
// message of several lines), one torn record, a broken surrogate pair, and a last record not
// yet ended.
const std::string LOG = Record(100, 7, u"[Main:1]: Vexal loaded") +
                        Record(200, 4, u"[File:2]: /w/x.js:No such file or directory") +
                        Record(200, 7, u"[Main:6]: two\r\nlines") +
                        Record(100, 3, u"[Main:3]: Failed to read caf\u00e9 \U0001F600") +
                        Record(100, 4, u"[Main:7]: three\r\n\r\n  lines") +
                        Utf16le("[vexal.100, 2026-1") + Utf16le("\r\n") +
                        Record(100, 0, u"[Main:4]: broken \xD800 pair") +
                        Record(300, 6, u"[File:5]: ReadFileUTF8").substr(0, 36 * 2);

const std::string A = Line(100, "Debug", "[Main:1]: Vexal loaded");
const std::string B = Line(200, "Warning", "[File:2]: /w/x.js:No such file or directory");
const std::string M = Line(200, "Debug", "[Main:6]: two\nlines");
const std::string C = Line(100, "Error", "[Main:3]: Failed to read caf\xC3\xA9 \xF0\x9F\x98\x80");
const std::string N = Line(100, "Warning", "[Main:7]: three\n\n  lines");
const std::string TORN = "[vexal.100, 2026-1\n";
const std::string D = Line(100, "Emergency", "[Main:4]: broken \xEF\xBF\xBD pair");
const std::string E = "[vexal.300, 2026-12-18 09:05:07.042;\n";  // the unended last record

struct ReaderCase {
  const char* name;
  std::vector<std::string> args;  // the log file is appended
  std::string out;
  int status;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class LogReaderTest : public testing::TestWithParam<ReaderCase> {};

RunResult RunReader(const TempTree& tree, const std::vector<std::string>& args) {
  RunOptionsForTest options;
  options.binary = LOG_READER_PATH;
  return RunVexal(tree, args, options);
}

TEST_P(LogReaderTest, Prints) {
  const ReaderCase& c = GetParam();
  TempTree tree;
  std::vector<std::string> args = c.args;
  args.push_back(tree.Write("vexal.log", LOG));
  RunResult r = RunReader(tree, args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, LogReaderTest,
    testing::Values(
        // Everything, as UTF-8 with LF: lines without a prefix too.
        ReaderCase{"Everything", {}, A + B + M + C + N + TORN + D + E, 0},
        // A filter keeps or drops a record whole, with the lines of its text after a CR LF;
        // torn and unended records carry nothing to filter by.
        ReaderCase{"OneProcess", {"--pid", "100"}, A + C + N + D, 0},
        ReaderCase{"OtherProcess", {"-p", "200"}, B + M, 0},
        ReaderCase{"NoSuchProcess", {"--pid=999"}, "", 0},
        ReaderCase{"WarningAndWorse", {"--severity", "warning"}, B + C + N + D, 0},
        ReaderCase{"LevelNumber", {"-s", "3"}, C + D, 0},
        ReaderCase{"NameInAnyCase", {"-s", "EMERGENCY"}, D, 0},
        ReaderCase{"DebugKeepsEveryRecord", {"-s", "debug", "-p", "100"}, A + C + N + D, 0},
        ReaderCase{"BothFilters", {"-p", "200", "-s", "warning"}, B, 0},
        // Refusals.
        ReaderCase{"UnknownSeverity", {"-s", "loud"}, "", 2},
        ReaderCase{"SeverityOutOfScale", {"-s", "8"}, "", 2},
        ReaderCase{"NotAnId", {"--pid", "12a"}, "", 2},
        ReaderCase{"NegativeId", {"--pid", "-1"}, "", 2},
        ReaderCase{"TwoFiles", {"other.log"}, "", 2}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(LogReader, MissingFileIsAnError) {
  TempTree tree;
  RunResult r = RunReader(tree, {"missing.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vexal-log: missing.log: No such file or directory\n");
}

// The real program's log, read from where the program puts it (../vexal.log, the default):
// every line is a record the reader recognises, and the whole reads back as the file's text.
TEST(LogReader, ReadsTheProgramsOwnLog) {
  TempTree tree;
  tree.Write("test.js",
             "\xEF\xBB\xBF_Log('gr\xC3\xBC\xC3\x9F "
             "\xF0\x9F\x98\x80'); Include('nope.js');");
  RunResult run = RunVexal(tree, {"test.js"});
  ASSERT_EQ(run.status, 0);
  std::string text = FromUtf16le(tree.Read(tree.LogPath()));
  std::string expected;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    expected.append(text, at, end - at).push_back('\n');
  }
  ASSERT_NE(expected.find("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), std::string::npos);

  RunResult all = RunReader(tree, {});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, expected);
  // The run logs from its main thread, whose id is the first record's.
  std::string thread = all.out.substr(7, all.out.find(',') - 7);
  EXPECT_EQ(RunReader(tree, {"--pid", thread}).out, expected);
  RunResult serious = RunReader(tree, {"-s", "warning"});
  EXPECT_NE(serious.out.find("; Error]: [Main:"), std::string::npos) << serious.out;
  EXPECT_EQ(serious.out.find("; Debug]"), std::string::npos) << serious.out;
}

// -f: a running reader prints records as they are appended, a record cut in two when its
// second half comes, and a log that was emptied from its new start.
class Follower {
 public:
  explicit Follower(const std::string& path, std::vector<std::string> filter = {})
      : exec_(LOG_READER_PATH, WithFollow(std::move(filter), path), ChildEnvironment("C.UTF-8")) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      exec_.Exec("/");
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Follower() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until `expected` has come in full, or 20 seconds have passed; returns what came.
  std::string ReadFor(const std::string& expected) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  static std::vector<std::string> WithFollow(std::vector<std::string> args,
                                             const std::string& path) {
    args.insert(args.begin(), "-f");
    args.push_back(path);
    return args;
  }

  ChildExec exec_;
  pid_t pid_ = -1;
  int out_ = -1;
};

void Append(const std::string& path, const std::string& bytes, int flags = O_APPEND) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(LogReader, FollowsAGrowingLog) {
  TempTree tree;
  std::string path = tree.Write("vexal.log", Record(100, 7, u"[Main:1]: Vexal loaded"));
  Follower follower(path);
  EXPECT_EQ(follower.ReadFor(A), A);

  std::string record = Record(200, 4, u"[File:2]: /w/x.js:No such file or directory");
  Append(path, record.substr(0, 40));
  Append(path, record.substr(40));
  EXPECT_EQ(follower.ReadFor(B), B);

  Append(path, Record(100, 0, u"[Main:4]: broken \xD800 pair"), O_TRUNC);
  EXPECT_EQ(follower.ReadFor(D), D);
}

// -f with a filter: the lines that continue a record follow its fate also when they come later
// than its first line; what a dropped record continues with never shows up in front of the
// next record that is kept.
TEST(LogReader, FollowsWithAFilterRecordByRecord) {
  TempTree tree;
  std::string path = tree.Write("vexal.log", Record(100, 7, u"[Main:1]: Vexal loaded"));
  Follower follower(path, {"--pid", "200"});

  std::string kept = Record(200, 7, u"[Main:6]: two\r\nlines");
  const size_t firstLine = kept.find(Utf16le("\r\n")) + 4;
  Append(path, kept.substr(0, firstLine));
  Append(path, kept.substr(firstLine));
  Append(path, Record(100, 4, u"[Main:7]: three\r\n\r\n  lines"));
  Append(path, Record(200, 4, u"[File:2]: /w/x.js:No such file or directory"));
  EXPECT_EQ(follower.ReadFor(M + B), M + B);
}

}  // namespace
