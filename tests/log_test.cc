// The diagnostics log: the form of a statement in the file and on the console, which
// severities reach the console, LogSystemError, the file's opening, several processes logging
// into one file, the record's prefix as its head moves, and _Log's console line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/record.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/syscall_faults.h"

// Logs a statement and gives the line it names, from one expansion, so that no layout of a test
// can part the statement from its line.
#define LOG_MAIN_AT(severity, ...) (LOG_MAIN(severity, __VA_ARGS__), __LINE__)
#define LOG_FILE_AT(severity, ...) (LOG_FILE(severity, __VA_ARGS__), __LINE__)

namespace {

std::u16string Wide(const std::string& utf8) { return BytesToWide(CharSet::kUtf8, utf8); }

// In-process: a log file of the test's own, the console ceiling of a run, and standard error
// captured into a file.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    logPath_ = tree_.root + "/test.log";
    ASSERT_EQ(LogSetFile(Wide(logPath_)), 0);
    LogSetConsoleCeiling(SEV_NOTICE);
    fflush(stderr);
    savedStderr_ = dup(2);
    int capture = open((tree_.root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, 2);
    close(capture);
  }

  void TearDown() override {
    fflush(stderr);
    dup2(savedStderr_, 2);
    close(savedStderr_);
    LogSetConsoleCeiling(SEV_NOTICE);
  }

  std::string FileBytes() const { return tree_.Read(logPath_); }
  std::vector<LogLine> FileLines() const { return ParseLog(FileBytes()); }
  std::string Console() const {
    fflush(stderr);
    return tree_.Read(tree_.root + "/stderr.txt");
  }

  TempTree tree_;
  std::string logPath_;
  int savedStderr_ = -1;
};

// The location prefix of a statement made on `line` of this file.
std::string At(int line) { return "[Main:" + std::to_string(line) + "]: "; }

TEST_F(LogTest, FileStatementHasTheFullPrefixAndEndsWithCrLf) {
  const int line = LOG_MAIN_AT(SEV_DEBUG, u"hello ", u"world");

  std::string bytes = FileBytes();
  // UTF-16LE without a mark: the first unit is the prefix's "[".
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("[\0", 2));
  EXPECT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));

  static const std::regex form(
      R"(\[vexal\.[0-9]+, [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}; )"
      R"(Debug\]: \[Main:([0-9]+)\]: hello world\r\n)");
  std::smatch match;
  std::string text = FromUtf16le(bytes);
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(match[1].str(), std::to_string(line));
}

TEST_F(LogTest, PiecesAreJoinedWithNothingBetweenThem) {
  const int none = LOG_MAIN_AT(SEV_DEBUG);
  const int several = LOG_MAIN_AT(SEV_DEBUG, u"", u"a", u"", u"bc", u" ", u"");
  std::u16string_view missing;  // a null text is an empty piece
  const int file = LOG_FILE_AT(SEV_DEBUG, u"x", missing, u"y");
  // Text is never taken as a format string.
  const int braces = LOG_MAIN_AT(SEV_DEBUG, u"{} {0} %s %d %n");

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, At(none));
  EXPECT_EQ(lines[1].text, At(several) + "abc ");
  EXPECT_EQ(lines[2].text, "[File:" + std::to_string(file) + "]: xy");
  EXPECT_EQ(lines[3].text, At(braces) + "{} {0} %s %d %n");
}

TEST_F(LogTest, TextOutsideAsciiIsKeptInTheFileAndConvertedOnTheConsole) {
  // The test process runs in the C locale, whose set is UTF-8.
  const int line = LOG_MAIN_AT(SEV_ERROR, u"caf\u00E9 \u20AC \U0001F600");
  const int lone = LOG_MAIN_AT(SEV_ERROR, u"lone \xD800!");

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, At(line) + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  // The file has the unit itself, unpaired as it came.
  EXPECT_NE(FileBytes().find(std::string("e\0 \0\x00\xD8!\0", 8)), std::string::npos);
  EXPECT_EQ(Console(), "[vexal]: " + At(line) + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n" +
                           "[vexal]: " + At(lone) + "lone \xEF\xBF\xBD!\n");
}

// A piece ends at its first U+0000 wherever that falls: in each position of the units read
// together and of the tail after them, among units whose low or high byte is zero, and a cut
// piece leaves the pieces after it whole.
TEST_F(LogTest, EachPieceEndsAtItsFirstZero) {
  const char16_t units[] = {u'a', u'\u0100', u'\u8000', u'\uFFFD', u'\u0001', u'\u00FF', u'z'};
  std::vector<std::pair<int, std::u16string>> expected;
  for (size_t length = 0; length <= 11; ++length) {
    for (size_t zero = 0; zero <= length; ++zero) {  // zero == length: a piece without one
      std::u16string piece;
      for (size_t i = 0; i < length; ++i) piece.push_back(units[(i + zero) % 7]);
      if (zero < length) piece[zero] = u'\0';
      const int line = LOG_MAIN_AT(SEV_DEBUG, piece, u"|", piece);
      std::u16string kept = piece.substr(0, zero);
      expected.emplace_back(line, kept + u"|" + kept);
    }
  }

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text,
              At(expected[i].first) + WideToBytes(CharSet::kUtf8, expected[i].second))
        << "statement " << i;
  }
}

// A statement far longer than any line of the program's own goes out whole in its one record,
// with its units as they came (a pair, a lone surrogate) and nothing after its line end.
TEST_F(LogTest, ALongStatementIsOneWholeRecord) {
  std::u16string text;
  while (text.size() < 70000) text += u"long \u00E9\u4E2D \U0001F600 \xDC00 ";
  const int line = LOG_MAIN_AT(SEV_DEBUG, text);

  std::string bytes = FileBytes();
  std::u16string tail = Wide(At(line)) + text + u"\r\n";
  std::string tailBytes(reinterpret_cast<const char*>(tail.data()), tail.size() * 2);
  ASSERT_GT(bytes.size(), tailBytes.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tailBytes.size()), tailBytes);
  EXPECT_EQ(FileLines().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Severities: their names in the file, and which reach the console under the run's ceiling.

struct SeverityCase {
  int severity;
  const char* name;  // in the file prefix; null for the levels the program does not use
  bool console;
};

void PrintTo(const SeverityCase& c, std::ostream* os) { *os << c.severity; }

class SeverityTest : public LogTest, public testing::WithParamInterface<SeverityCase> {};

TEST_P(SeverityTest, ReachesTheFileAlwaysAndTheConsoleUpToNotice) {
  const SeverityCase& c = GetParam();
  const int line = LOG_MAIN_AT(c.severity, u"statement");

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  if (c.name != nullptr) {
    EXPECT_EQ(lines[0].severity, c.name);
  }
  EXPECT_NE(lines[0].severity, "?");
  EXPECT_EQ(lines[0].text, At(line) + "statement");
  EXPECT_EQ(Console(), c.console ? "[vexal]: " + At(line) + "statement\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Log, SeverityTest,
                         testing::Values(SeverityCase{SEV_EMERGENCY, "Emergency", true},
                                         SeverityCase{SEV_ALERT, nullptr, true},
                                         SeverityCase{SEV_CRITICAL, nullptr, true},
                                         SeverityCase{SEV_ERROR, "Error", true},
                                         SeverityCase{SEV_WARNING, "Warning", true},
                                         SeverityCase{SEV_NOTICE, nullptr, true},
                                         SeverityCase{SEV_INFORMATIONAL, "Informational", false},
                                         SeverityCase{SEV_DEBUG, "Debug", false}),
                         [](const testing::TestParamInfo<SeverityCase>& info) {
                           return "Severity" + std::to_string(info.param.severity);
                         });

TEST_F(LogTest, TheConsoleCeilingMovesWhileTheFileKeepsEverything) {
  struct {
    int ceiling;
    int severity;
    bool console;
  } cases[] = {
      {SEV_ERROR, SEV_ERROR, true},
      {SEV_ERROR, SEV_WARNING, false},
      {SEV_INFORMATIONAL, SEV_INFORMATIONAL, true},
      {SEV_INFORMATIONAL, SEV_DEBUG, false},
      {SEV_DEBUG, SEV_DEBUG, true},
  };
  std::string expectedConsole;
  for (const auto& c : cases) {
    LogSetConsoleCeiling(c.ceiling);
    std::string text =
        "ceiling " + std::to_string(c.ceiling) + " severity " + std::to_string(c.severity);
    const int line = LOG_MAIN_AT(c.severity, Wide(text));
    if (c.console) expectedConsole += "[vexal]: " + At(line) + text + "\n";
  }
  EXPECT_EQ(Console(), expectedConsole);
  EXPECT_EQ(FileLines().size(), std::size(cases));
}

// ---------------------------------------------------------------------------------------------
// LogSystemError.

struct SystemErrorCase {
  const char* name;
  const char* context;
  const char16_t* source;
  int line;
  int code;
  const char* text;  // the whole statement text
};

void PrintTo(const SystemErrorCase& c, std::ostream* os) { *os << c.name; }

class SystemErrorTest : public LogTest, public testing::WithParamInterface<SystemErrorCase> {};

TEST_P(SystemErrorTest, LogsAWarningWithTheCallersLocation) {
  const SystemErrorCase& c = GetParam();
  LogSystemError(Wide(c.context), c.source, c.line, c.code);

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, "Warning");
  EXPECT_EQ(lines[0].text, c.text);
  EXPECT_EQ(Console(), std::string("[vexal]: ") + c.text + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Log, SystemErrorTest,
    testing::Values(SystemErrorCase{"EmptyContext", "", u"File", 12, ENOENT,
                                    "[File:12]: :No such file or directory"},
                    SystemErrorCase{"PathContext", "/tmp/a.js", u"Main", 7, EISDIR,
                                    "[Main:7]: /tmp/a.js:Is a directory"},
                    SystemErrorCase{"ContextOutsideAscii", "caf\xC3\xA9.js", u"File", 1, EACCES,
                                    "[File:1]: caf\xC3\xA9.js:Permission denied"},
                    SystemErrorCase{"InvalidFileAttributes", "x.js", u"File", 30, -1,
                                    "[File:30]: x.js:Invalid file attributes"},
                    SystemErrorCase{"InvalidFileAttributesEmptyContext", "", u"Main", 4, -1,
                                    "[Main:4]: :Invalid file attributes"},
                    SystemErrorCase{"UnknownCode", "x.js", u"File", 9, 99999,
                                    "[File:9]: x.js:Failed to get error description"},
                    SystemErrorCase{"NegativeUnknownCode", "", u"File", 9, -2,
                                    "[File:9]: :Failed to get error description"}),
    [](const testing::TestParamInfo<SystemErrorCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Setting the file.

TEST_F(LogTest, AnExistingFileIsAppendedTo) {
  std::string old = Utf16le("[vexal.1, 2000-01-01 00:00:00.000; Debug]: [Main:1]: old\r\n");
  std::string path = tree_.root + "/existing.log";
  tree_.Write("../existing.log", old);
  ASSERT_EQ(LogSetFile(Wide(path)), 0);
  const int line = LOG_MAIN_AT(SEV_DEBUG, u"new");

  std::string bytes = tree_.Read(path);
  ASSERT_GT(bytes.size(), old.size());
  EXPECT_EQ(bytes.substr(0, old.size()), old);
  std::vector<LogLine> lines = ParseLog(bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[Main:1]: old");
  EXPECT_EQ(lines[1].text, At(line) + "new");
}

TEST_F(LogTest, AMissingFileIsCreatedForEveryoneLessTheUmask) {
  std::string path = tree_.root + "/created.log";
  mode_t savedMask = umask(0);
  int result = LogSetFile(Wide(path));
  umask(savedMask);
  ASSERT_EQ(result, 0);
  LOG_MAIN(SEV_DEBUG, u"first");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(ParseLog(tree_.Read(path)).size(), 1u);
}

// The flags of this process's first descriptor open on `path`, from /proc; -1 for none.
long OpenFlagsOn(const TempTree& tree, const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::string info = tree.Read("/proc/self/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    if (at != std::string::npos) return std::stol(info.substr(at + 6), nullptr, 8);
  }
  return -1;
}

// The open file's flags: every write goes to the end, and no program started by this one
// inherits the descriptor.
TEST_F(LogTest, TheFileIsOpenedForAppendingAndClosedOnExec) {
  long value = OpenFlagsOn(tree_, logPath_);
  ASSERT_NE(value, -1) << "no descriptor open on " << logPath_;
  EXPECT_EQ(value & O_ACCMODE, O_WRONLY);
  EXPECT_NE(value & O_APPEND, 0);
  EXPECT_NE(value & O_CLOEXEC, 0);
}

TEST_F(LogTest, AFileThatCannotBeOpenedLeavesTheConsoleStatementsAlone) {
  std::string directory = tree_.root + "/taken.log";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  EXPECT_EQ(LogSetFile(Wide(directory)), EISDIR);
  EXPECT_EQ(LogSetFile(Wide(tree_.root + "/no/such/dir/x.log")), ENOENT);
  const int line = LOG_MAIN_AT(SEV_ERROR, u"still on the console");
  LOG_MAIN(SEV_DEBUG, u"nowhere");

  EXPECT_EQ(Console(), "[vexal]: " + At(line) + "still on the console\n");
  EXPECT_EQ(FileLines().size(), 0u) << "the earlier file must no longer be written";
  struct stat info;
  EXPECT_NE(stat((tree_.root + "/no").c_str(), &info), 0);
}

// Tests of the log file's write errors follow: a statement that cannot be written is lost, the
// program does not stop or spin on it, and the console copy is unaffected.
TEST_F(LogTest, WriteFailuresLoseTheStatementOnlyAndAreToldOnce) {
  int full, nothing, pieces;
  {
    ScopedSyscallFault fault(NthCallFails(SyscallKind::kWrite, 0, ENOSPC));
    full = LOG_MAIN_AT(SEV_ERROR, u"disk full");
  }
  {
    ScopedSyscallFault fault(NthCallFails(SyscallKind::kWrite, 0, SYSCALL_NOTHING));
    nothing = LOG_MAIN_AT(SEV_ERROR, u"wrote nothing");
  }
  {
    ScopedSyscallFault fault(NthCallFails(SyscallKind::kWrite, 0, SYSCALL_TRICKLE));
    pieces = LOG_MAIN_AT(SEV_DEBUG, u"in pieces");
  }
  const int after = LOG_MAIN_AT(SEV_DEBUG, u"after");

  std::vector<LogLine> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, At(pieces) + "in pieces");
  EXPECT_EQ(lines[1].text, At(after) + "after");
  // The file's warning comes first, once for the whole run, before the statement's own copy.
  EXPECT_EQ(Console(), "[vexal]: Failed to write the log file " + logPath_ +
                           ": No space left on device, statements are lost\n[vexal]: " + At(full) +
                           "disk full\n[vexal]: " + At(nothing) + "wrote nothing\n");
}

// A disk that fills up in the middle of a record: the fragment gets its line end as soon as
// the disk takes one, so the next statement stands on a line of its own.
TEST_F(LogTest, ARecordCutShortByAFullDiskNeverSwallowsTheNext) {
  // An odd and an even cut, in a file that ends with a whole line and in one that ends with an
  // odd fragment of an earlier record, whose owed unit and line end go out in front of the
  // record and so shift the cut by one byte.
  for (const std::string& before : {std::string(), std::string("[\0v", 3)}) {
    for (int left : {41, 40}) {
      SCOPED_TRACE(std::to_string(before.size()) + " " + std::to_string(left));
      tree_.Write("../test.log", before);
      ASSERT_EQ(LogSetFile(Wide(logPath_)), 0);
      {
        SyscallFault fillingDisk;
        fillingDisk.room = left;
        ScopedSyscallFault fault(fillingDisk);
        LOG_MAIN(SEV_DEBUG, u"a statement longer than what the disk has room for");
        LOG_MAIN(SEV_DEBUG, u"lost while the disk is full");
      }
      const int after = LOG_MAIN_AT(SEV_DEBUG, u"after");

      std::string bytes = FileBytes();
      EXPECT_EQ(bytes.size() % 2, 0u);
      std::vector<LogLine> lines = ParseLog(bytes);
      const size_t fragments = before.empty() ? 1 : 2;
      ASSERT_EQ(lines.size(), fragments + 1);
      for (size_t i = 0; i < fragments; ++i) {
        EXPECT_EQ(lines[i].severity, "?") << "a fragment is a line of its own";
      }
      EXPECT_EQ(lines[fragments].severity, "Debug");
      EXPECT_EQ(lines[fragments].text, At(after) + "after");
    }
  }
}

TEST_F(LogTest, AFileLeftWithAFragmentGetsItsLineEndBeforeTheFirstStatement) {
  for (std::string fragment : {std::string("[\0v\0e\0", 6), std::string("[\0v\0e", 5)}) {
    std::string path = tree_.root + "/torn.log";
    {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(fragment.data(), 1, fragment.size(), f);
      fclose(f);
    }
    ASSERT_EQ(LogSetFile(Wide(path)), 0);
    const int first = LOG_MAIN_AT(SEV_DEBUG, u"first");
    std::vector<LogLine> lines = ParseLog(tree_.Read(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, At(first) + "first");
  }
}

// Standard error on another file for as long as it lives (a pipe, a terminal), put back after.
struct StderrOn {
  explicit StderrOn(int fd) : saved(dup(2)) { dup2(fd, 2); }
  ~StderrOn() {
    dup2(saved, 2);
    close(saved);
  }
  int saved;
};

// The log is written to a regular file or a character device, never through a link planted to
// another file or device, never into a FIFO or socket, and nothing is created on the way.
TEST_F(LogTest, WhatIsNeitherARegularFileNorACharacterDeviceIsRefused) {
  const std::string target = tree_.root + "/target.txt";
  const std::string link = tree_.root + "/link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(LogSetFile(Wide(link)), ELOOP) << "a dangling link";
  struct stat info;
  EXPECT_NE(lstat(target.c_str(), &info), 0) << "the link's target must not be created";
  tree_.Write("../target.txt", "kept");
  EXPECT_EQ(LogSetFile(Wide(link)), ELOOP) << "a link to a file";
  const std::string deviceLink = tree_.root + "/zero.log";
  ASSERT_EQ(symlink("/dev/zero", deviceLink.c_str()), 0);
  EXPECT_EQ(LogSetFile(Wide(deviceLink)), ELOOP) << "a link to a device other than a sink";
  // /dev/stderr is a link, followed only to a device: here standard error is a file.
  EXPECT_EQ(LogSetFile(u"/dev/stderr"), ELOOP) << "standard error on a file";
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  {
    StderrOn onPipe(pipeEnds[1]);
    EXPECT_EQ(LogSetFile(u"/dev/stderr"), ELOOP) << "standard error on a pipe";
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  const std::string fifo = tree_.root + "/fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LogSetFile(Wide(fifo)), ENXIO) << "a FIFO without a reader, without waiting";
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(LogSetFile(Wide(fifo)), EPERM) << "a FIFO with a reader";
  close(reader);

  const std::string socketPath = tree_.root + "/socket.log";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(LogSetFile(Wide(socketPath)), ENXIO) << "a socket";
  close(listener);

  LOG_MAIN(SEV_DEBUG, u"nowhere");
  EXPECT_EQ(tree_.Read(target), "kept");
}

// A character device takes the log as a file would: /dev/null by name or behind a link the
// user made, and a terminal behind /dev/stderr, whose writes wait rather than fail.
TEST_F(LogTest, ACharacterDeviceIsALogFile) {
  EXPECT_EQ(LogSetFile(u"/dev/null"), 0);
  const int line = LOG_MAIN_AT(SEV_ERROR, u"to the null device");
  const std::string nullLink = tree_.root + "/discarded.log";
  ASSERT_EQ(symlink("/dev/null", nullLink.c_str()), 0);
  EXPECT_EQ(LogSetFile(Wide(nullLink)), 0);
  LOG_MAIN(SEV_DEBUG, u"to the null device behind a link");
  EXPECT_EQ(Console(), "[vexal]: " + At(line) + "to the null device\n") << "no write failure";

  int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string terminalName = ptsname(terminal);
  int side = open(terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(side, 0);
  struct termios raw;
  ASSERT_EQ(tcgetattr(side, &raw), 0);
  cfmakeraw(&raw);  // the bytes as written, without LF becoming CR LF
  ASSERT_EQ(tcsetattr(side, TCSANOW, &raw), 0);
  {
    StderrOn onTerminal(side);
    EXPECT_EQ(LogSetFile(u"/dev/stderr"), 0);
  }
  close(side);  // the log's descriptor is now the only one on the terminal
  long flags = OpenFlagsOn(tree_, terminalName);
  ASSERT_NE(flags, -1);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  LOG_MAIN(SEV_DEBUG, u"on the terminal");

  const std::string wanted = Utf16le("on the terminal\r\n");
  std::string got;
  for (int look = 0; look < 50 && got.find(wanted) == std::string::npos; ++look) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(wanted), std::string::npos) << FromUtf16le(got);
  ASSERT_EQ(LogSetFile(Wide(logPath_)), 0);
  close(terminal);
}

// ---------------------------------------------------------------------------------------------
// Fresh processes: statements held until the file is set, and several writers at once.

// Starts the helper with `args`; its standard input is `input`, its standard error `error`
// unless that is -1.
pid_t StartWriter(const std::vector<std::string>& args, int input, int error = -1) {
  pid_t child = fork();
  if (child == 0) {
    dup2(input, 0);
    if (error >= 0) dup2(error, 2);
    std::vector<char*> argv{const_cast<char*>(LOG_WRITER_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(LOG_WRITER_PATH, argv.data());
    _exit(127);
  }
  return child;
}

int WaitFor(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogProcess, StatementsBeforeTheFileIsSetAreHeldAndWritten) {
  TempTree tree;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  std::string errorPath = tree.root + "/stderr.txt";
  int error = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(error, 0);
  pid_t child = StartWriter({"held", tree.LogPath()}, devNull, error);
  close(devNull);
  close(error);
  ASSERT_EQ(WaitFor(child), 0);

  std::vector<LogLine> lines = ReadLog(tree);
  EXPECT_EQ(Statements(lines), (std::vector<std::string>{"Debug|held debug", "Warning|held warning",
                                                         "Debug|after the file was set"}));
  // The console is not held: its copy went out as the statement was made.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(tree.Read(errorPath), "[vexal]: " + lines[1].text + "\n");
}

// Splits "[Main:N]: <tag> <i> " + `width` letters x into the tag and the number. (No
// std::regex here: it recurses once per character and these lines are long.)
bool SplitBurstStatement(const std::string& text, std::string* tag, std::string* number,
                         size_t width) {
  size_t at = text.find("]: ");
  if (text.rfind("[Main:", 0) != 0 || at == std::string::npos) return false;
  at += 3;
  size_t blank = text.find(' ', at);
  if (blank == std::string::npos) return false;
  *tag = text.substr(at, blank - at);
  size_t second = text.find(' ', blank + 1);
  if (second == std::string::npos) return false;
  *number = text.substr(blank + 1, second - blank - 1);
  return text.size() - second - 1 == width &&
         text.find_first_not_of('x', second + 1) == std::string::npos &&
         number->find_first_not_of("0123456789") == std::string::npos;
}

TEST(LogProcess, ConcurrentWritersNeverTearAStatement) {
  constexpr int WRITERS = 4;
  constexpr int COUNT = 300;
  constexpr int WIDTH = 2000;  // about 4 KB a statement
  TempTree tree;
  int start[2];
  ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    children.push_back(StartWriter({"burst", tree.LogPath(), "w" + std::to_string(w),
                                    std::to_string(COUNT), std::to_string(WIDTH)},
                                   start[0]));
  }
  close(start[0]);
  close(start[1]);  // every writer starts now
  for (pid_t child : children) EXPECT_EQ(WaitFor(child), 0);

  std::map<std::string, int> next;
  std::vector<LogLine> lines = ReadLog(tree);
  EXPECT_EQ(lines.size(), static_cast<size_t>(WRITERS * COUNT));
  for (const LogLine& line : lines) {
    // "[Main:N]: <tag> <i> xxx...": whole, with its own prefix, and nothing else in the line.
    std::string writer, number;
    ASSERT_TRUE(line.severity == "Debug" && SplitBurstStatement(line.text, &writer, &number, WIDTH))
        << "torn statement: " << line.severity << " " << line.text.substr(0, 120);
    // Each writer's statements come in its own order.
    EXPECT_EQ(number, std::to_string(next[writer]++));
  }
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(next["w" + std::to_string(w)], COUNT);
}

// ---------------------------------------------------------------------------------------------
// The log of the real program.

// The console copy of a run is exactly the file's statements of severity 0 to 5, in order.
TEST(LogRun, ConsoleCopiesSeriousStatementsOnly) {
  TempTree tree;
  RunResult r = RunVexal(tree, {"missing.js"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  std::string expected;
  int debug = 0, informational = 0;
  for (const LogLine& line : ReadLog(tree)) {
    if (line.severity == "Emergency" || line.severity == "Error" || line.severity == "Warning") {
      expected += "[vexal]: " + line.text + "\n";
    }
    debug += line.severity == "Debug";
    informational += line.severity == "Informational";
  }
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(debug, 3);          // loaded, "Script File: ", the operand
  EXPECT_EQ(informational, 2);  // the two readers
  EXPECT_NE(expected.find("Failed to read missing.js"), std::string::npos);
}

TEST(LogRun, AppendsToAnExistingLogAndCreatesAMissingOne) {
  TempTree tree;
  RunVexal(tree, {});
  std::string first = tree.Read(tree.LogPath());
  ASSERT_FALSE(first.empty()) << "the log was not created";
  EXPECT_EQ(first.substr(0, 2), std::string("[\0", 2)) << "no mark in front";
  EXPECT_EQ(Statements(ParseLog(first)), std::vector<std::string>{"Debug|Vexal loaded"});

  RunVexal(tree, {"-h"});
  std::string second = tree.Read(tree.LogPath());
  ASSERT_GT(second.size(), first.size());
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_EQ(Statements(ParseLog(second)),
            (std::vector<std::string>{"Debug|Vexal loaded", "Debug|Vexal loaded"}));
}

// What stands where the log would be and is not a plain regular file: the run goes on, with
// console statements only, and never waits or writes through it.
TEST(LogRun, AnUnopenableLogLeavesTheRunGoing) {
  enum class Planted { kDirectory, kFifo, kLinkToAFile, kDanglingLink };
  for (Planted planted :
       {Planted::kDirectory, Planted::kFifo, Planted::kLinkToAFile, Planted::kDanglingLink}) {
    SCOPED_TRACE(static_cast<int>(planted));
    TempTree tree;
    const std::string target = tree.root + "/target.txt";
    switch (planted) {
      case Planted::kDirectory:
        ASSERT_EQ(mkdir(tree.LogPath().c_str(), 0755), 0);
        break;
      case Planted::kFifo:
        ASSERT_EQ(mkfifo(tree.LogPath().c_str(), 0600), 0);
        break;
      case Planted::kLinkToAFile:
        tree.Write("../target.txt", "kept");
        ASSERT_EQ(symlink(target.c_str(), tree.LogPath().c_str()), 0);
        break;
      case Planted::kDanglingLink:
        ASSERT_EQ(symlink(target.c_str(), tree.LogPath().c_str()), 0);
        break;
    }
    tree.Write("ok.js",
               "\xEF\xBB\xBF"
               "1");

    RunResult missing = RunVexal(tree, {"missing.js"});
    EXPECT_EQ(missing.status, 1);
    static const std::regex console(
        R"(\[vexal\]: \[File:[0-9]+\]: missing\.js:No such file or directory\n)"
        R"(\[vexal\]: \[File:[0-9]+\]: missing\.js:No such file or directory\n)"
        R"(\[vexal\]: \[Main:[0-9]+\]: Failed to read missing\.js\n)");
    EXPECT_TRUE(std::regex_match(missing.err, console)) << missing.err;

    RunResult ok = RunVexal(tree, {"ok.js"});
    EXPECT_FALSE(ok.timedOut);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");

    struct stat info;
    ASSERT_EQ(lstat(tree.LogPath().c_str(), &info), 0);
    switch (planted) {
      case Planted::kDirectory:
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        break;
      case Planted::kFifo:
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        break;
      case Planted::kLinkToAFile:
        EXPECT_EQ(tree.Read(target), "kept");
        break;
      case Planted::kDanglingLink:
        EXPECT_NE(stat(target.c_str(), &info), 0);
        break;
    }
  }
}

// The date and time of the prefix are local. TZ=UTC-5 is five hours east of UTC.
TEST(LogRun, PrefixTimeIsLocalTime) {
  TempTree tree;
  auto local = [](time_t t) {
    t += 5 * 3600;
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text);
  };
  RunOptionsForTest options;
  options.env.push_back("TZ=UTC-5");
  std::string earliest = local(time(nullptr));
  RunVexal(tree, {}, options);
  std::string latest = local(time(nullptr) + 1);

  std::string text = FromUtf16le(tree.Read(tree.LogPath()));
  static const std::regex stamp(R"(^\[vexal\.[0-9]+, ([0-9-]{10} [0-9:]{8})\.[0-9]{3}; )");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, stamp)) << text;
  EXPECT_LE(earliest, match[1].str());
  EXPECT_LE(match[1].str(), latest);
}

// A run started with a standard stream closed: the log must not take that stream's number,
// or what the run prints there (8-bit text) lands in the UTF-16 log and misaligns every later
// statement. The other streams work as usual.
struct ClosedStreamCase {
  const char* name;
  bool closeInput, closeOutput, closeError;
  std::string out;  // standard output; "{cwd}" stands for the working directory
  std::string err;  // standard error, line numbers of location prefixes as "#"
};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }

class ClosedStreamTest : public testing::TestWithParam<ClosedStreamCase> {};

std::string WithCwd(std::string text, const std::string& cwd) {
  for (size_t at; (at = text.find("{cwd}")) != std::string::npos;) text.replace(at, 5, cwd);
  return text;
}

TEST_P(ClosedStreamTest, NothingButStatementsReachTheLog) {
  const ClosedStreamCase& c = GetParam();
  TempTree tree;
  tree.Write("t.js",
             "_Log('key ' + _ReadKey().charCodeAt(0).toString(16));\n"
             "Include('missing.js');\n"
             "throw new Error('boom');\n");
  RunOptionsForTest options;
  options.input = "k";
  options.closeInput = c.closeInput;
  options.closeOutput = c.closeOutput;
  options.closeError = c.closeError;
  RunResult r = RunVexal(tree, {"t.js"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, WithCwd(c.out, tree.work));
  EXPECT_EQ(WithoutLineNumbers(r.err), WithCwd(c.err, tree.work));

  std::string bytes = tree.Read(tree.LogPath());
  ASSERT_EQ(bytes.size() % 2, 0u) << "an odd byte count: 8-bit text in the log";
  std::vector<LogLine> lines = ParseLog(bytes);
  for (const LogLine& line : lines) EXPECT_NE(line.severity, "?") << line.text;
  std::vector<std::string> statements = Statements(lines);
  for (std::string wanted : {"Debug|key {key}", "Error|Failed to read {cwd}/missing.js",
                             "Debug|{cwd}/t.js(3): Error: boom", "Debug|Script result: "}) {
    wanted = WithCwd(wanted, tree.work);
    size_t key = wanted.find("{key}");
    if (key != std::string::npos) wanted.replace(key, 5, c.closeInput ? "ffff" : "6b");
    EXPECT_NE(std::find(statements.begin(), statements.end(), wanted), statements.end()) << wanted;
  }
}

// Standard error of the run: the console copies of the failed Include, then the report.
const std::string RUN_ERRORS =
    "[vexal]: [File:#]: {cwd}/missing.js:No such file or directory\n"
    "[vexal]: [File:#]: {cwd}/missing.js:No such file or directory\n"
    "[vexal]: [Main:#]: Failed to read {cwd}/missing.js\n"
    "{cwd}/t.js(3): Error: boom\n";

INSTANTIATE_TEST_SUITE_P(
    LogRun, ClosedStreamTest,
    testing::Values(ClosedStreamCase{"Input", true, false, false, "key ffff\n", RUN_ERRORS},
                    ClosedStreamCase{"Output", false, true, false, "", RUN_ERRORS},
                    ClosedStreamCase{"Error", false, false, true, "key 6b\n", ""},
                    ClosedStreamCase{"All", true, true, true, "", ""}),
    [](const testing::TestParamInfo<ClosedStreamCase>& info) { return info.param.name; });

// --log-file with a device: a character device is a sink that the run writes to without a
// word; /dev/stderr while standard error is a pipe (as here) is refused, as a FIFO is.
TEST(LogRun, LogFileMayBeACharacterDevice) {
  struct {
    const char* path;
    const char* err;  // line numbers of location prefixes as "#"
  } cases[] = {
      {"/dev/null", ""},
      {"/dev/stderr", "[vexal]: [Main:#]: /dev/stderr:Too many levels of symbolic links\n"},
      {"fifo", "[vexal]: [Main:#]: fifo:No such device or address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempTree tree;
    ASSERT_EQ(mkfifo((tree.work + "/fifo").c_str(), 0600), 0);
    tree.Write("t.js", "\xEF\xBB\xBF_Log('ran');");
    RunResult r = RunVexal(tree, {"--log-file", c.path, "t.js"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(WithoutLineNumbers(r.err), c.err);
    struct stat info;
    EXPECT_NE(stat(tree.LogPath().c_str(), &info), 0) << "../vexal.log was created";
  }
}

// A record of an earlier run that takes `bytes` bytes in the file (an even number).
std::string OldRecordOfSize(size_t bytes) {
  const std::string head = "[vexal.1, 2000-01-01 00:00:00.000; Debug]: [Main:1]: ";
  return Utf16le(head + std::string(bytes / 2 - head.size() - 2, 'o') + "\r\n");
}

// A file-size limit (ulimit -f) that the log reaches: the run goes on to its normal end, the
// console says once that statements are lost, and the log stays a file of whole lines: the
// record that crosses the limit is cut and ended within it.
TEST(LogRun, AFileSizeLimitEndsTheLogNotTheRun) {
  constexpr size_t LIMIT = 2048;  // `ulimit -f 2`, in bash's blocks of 1024 bytes
  const std::string LINE_END = std::string("\r\0\n\0", 4);
  struct {
    const char* name;
    std::string log;   // the log before the run
    std::string owed;  // what the run first adds to end a record that the log ends with
    size_t cut;        // the size of the record that the run cuts at the limit; 0 for none
  } cases[] = {
      // Less room than the run's first record needs.
      {"RoomForPartOfARecord", OldRecordOfSize(LIMIT - 100), "", 100},
      // No room at all: nothing of the run reaches the file.
      {"NoRoom", OldRecordOfSize(LIMIT), "", 0},
      // An earlier record cut short at an odd byte: its unit is completed and ended first.
      {"AfterATornRecord", OldRecordOfSize(LIMIT - 104) + std::string("[\0v\0e", 5),
       std::string("\0\r\0\n\0", 5), 90 + LINE_END.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.Write("../vexal.log", c.log);
    tree.Write("t.js",
               "\xEF\xBB\xBF"
               "for (var i = 0; i < 20; i++) _Log('line ' + i);");
    RunOptionsForTest options;
    options.binary = "/bin/bash";
    RunResult r =
        RunVexal(tree, {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", VexalBinary(), "t.js"}, options);
    EXPECT_EQ(r.status, 0) << "153: ended by SIGXFSZ";
    std::string expectedOut;
    for (int i = 0; i < 20; ++i) expectedOut += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, expectedOut);
    EXPECT_EQ(r.err,
              "[vexal]: Failed to write the log file ../vexal.log: File too large, "
              "statements are lost\n");

    std::string bytes = tree.Read(tree.LogPath());
    ASSERT_GE(bytes.size(), c.log.size());
    EXPECT_EQ(bytes.substr(0, c.log.size()), c.log) << "what was there stays";
    std::string added = bytes.substr(c.log.size());
    EXPECT_EQ(added.substr(0, c.owed.size()), c.owed);
    std::string record = added.substr(std::min(c.owed.size(), added.size()));
    EXPECT_EQ(record.size(), c.cut);
    if (c.cut == 0) continue;
    EXPECT_EQ(bytes.size(), LIMIT);
    EXPECT_EQ(record.substr(0, 14), Utf16le("[vexal.")) << "the run's first record, cut";
    std::string text = FromUtf16le(record);
    EXPECT_EQ(text.find("\r\n"), text.size() - 2) << "one line, ended: " << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The record's prefix, from heads given in turn as a clock would give them: what a thread keeps
// of the last one must follow every field, and a head seen before must come back as it was.

std::string ExpectedPrefix(const LogRecordHead& h) {
  const std::tm& t = h.localTime;
  char text[128];
  snprintf(text, sizeof text, "[vexal.%llu, %04d-%02d-%02d %02d:%02d:%02d.%03d; %s]: ",
           static_cast<unsigned long long>(h.threadId), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, h.milliseconds,
           std::string(LogSeverityName(h.severity)).c_str());
  return text;
}

TEST(LogRecordPrefix, FollowsEveryFieldOfEachHead) {
  LogRecordHead first;
  first.threadId = 4242;
  first.localTime.tm_year = 126, first.localTime.tm_mon = 11, first.localTime.tm_mday = 31;
  first.localTime.tm_hour = 23, first.localTime.tm_min = 59, first.localTime.tm_sec = 59;
  first.milliseconds = 999;
  first.severity = SEV_DEBUG;
  // Each head changes one field of the one before it, the way a clock moves or another
  // process's id would; the last ones come back to heads already seen.
  std::vector<LogRecordHead> heads{first};
  auto next = [&](auto change) {
    LogRecordHead h = heads.back();
    change(h);
    heads.push_back(h);
  };
  next([](LogRecordHead& h) { h.milliseconds = 0; });
  next([](LogRecordHead& h) { h.localTime.tm_sec = 0; });
  next([](LogRecordHead& h) { h.localTime.tm_min = 0; });
  next([](LogRecordHead& h) { h.localTime.tm_hour = 0; });
  next([](LogRecordHead& h) { h.localTime.tm_mday = 1; });
  next([](LogRecordHead& h) { h.localTime.tm_mon = 0; });
  next([](LogRecordHead& h) { h.localTime.tm_year = 127; });
  next([](LogRecordHead& h) { h.threadId = 7; });
  next([](LogRecordHead& h) { h.severity = SEV_EMERGENCY; });
  next([](LogRecordHead& h) { h.milliseconds = 5; });
  heads.push_back(first);
  heads.push_back(heads[1]);

  for (size_t i = 0; i < heads.size(); ++i) {
    const std::string prefix = ExpectedPrefix(heads[i]);
    std::string ascii = "kept ";
    AppendLogRecordPrefix(heads[i], &ascii);
    EXPECT_EQ(ascii, "kept " + prefix) << "head " << i;
    std::string record = "kept";
    AppendLogRecord(heads[i], u"t\u00E9xt", &record);
    EXPECT_EQ(record, "kept" + Utf16le(prefix + "t\xC3\xA9xt\r\n")) << "head " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// _Log's console line: one write of the stream's descriptor, behind what the stream still holds.

struct ConsoleLineCase {
  const char* name;
  const char* held;  // in the stream's buffer, not yet flushed
  SyscallFault fault;
  std::string file;  // what the file holds afterwards
};

void PrintTo(const ConsoleLineCase& c, std::ostream* os) { *os << c.name; }

SyscallFault Watching() {
  SyscallFault watch;  // counts the writes, fails none
  watch.call = SyscallKind::kWrite;
  watch.pass = 1000;
  return watch;
}

SyscallFault Trickling() {
  SyscallFault trickle = NthCallFails(SyscallKind::kWrite, 0, SYSCALL_TRICKLE);
  trickle.fail = 0;
  return trickle;
}

class ConsoleLineTest : public testing::TestWithParam<ConsoleLineCase> {};

TEST_P(ConsoleLineTest, Writes) {
  const ConsoleLineCase& c = GetParam();
  TempTree tree;
  const std::string path = tree.root + "/out.txt";
  FILE* stream = fopen(path.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  fputs(c.held, stream);
  int writes = 0;
  {
    ScopedSyscallFault fault(c.fault);
    ConsoleWriteLine(stream, "a line\n");
    writes = g_syscallFault.calls;
  }
  ConsoleWriteLine(stream, "next\n");  // a failed line leaves the stream as it was
  EXPECT_EQ(tree.Read(path), c.file) << "out before the stream is closed";
  fclose(stream);
  EXPECT_EQ(tree.Read(path), c.file) << "and nothing left behind in it";
  if (c.fault.pass == 1000) {
    EXPECT_EQ(writes, 1) << "one write of the descriptor";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Log, ConsoleLineTest,
    testing::Values(ConsoleLineCase{"NothingHeld", "", Watching(), "a line\nnext\n"},
                    ConsoleLineCase{"BehindWhatTheStreamHolds", "held ", Watching(),
                                    "held a line\nnext\n"},
                    ConsoleLineCase{"TakenAByteAtATime", "", Trickling(), "a line\nnext\n"},
                    ConsoleLineCase{"LostWhenTheWriteFails", "held ",
                                    NthCallFails(SyscallKind::kWrite, 0, EPIPE), "held next\n"}),
    [](const testing::TestParamInfo<ConsoleLineCase>& info) { return info.param.name; });

}  // namespace
