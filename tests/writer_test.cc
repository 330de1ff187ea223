// The text writer: the bytes a text becomes, the openings it refuses with what it logs, and the
// failures of the system calls underneath.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/inprocess.h"
#include "support/syscall_faults.h"
#include "text/file.h"

namespace {

const char ENTRY[] = "Informational|WriteFileCP";

// Bytes as hexadecimal, for failures that show what a file holds.
std::string Hex(const std::string& bytes) {
  if (bytes.size() > 64) return "<" + std::to_string(bytes.size()) + " bytes>";
  std::string out;
  for (unsigned char b : bytes) {
    char pair[4];
    snprintf(pair, sizeof pair, "%02X ", b);
    out.append(pair);
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class WriterTest : public TextModuleTest {
 protected:
  void SetUp() override {
    UseLog("writer.log");
    path_ = tree_.work + "/test.js.dep";
  }

  // The statements of a refused open or a failed write: the entry, then the path's warning.
  std::vector<std::string> Refused(const std::string& systemText) {
    return {ENTRY, "Warning|" + path_ + ":" + systemText};
  }

  void WriteExisting(const std::string& content) { tree_.Write("test.js.dep", content); }
  std::string Content() { return tree_.Read(path_); }
  // The names in the file's folder, sorted: a temporary file left behind shows here.
  std::vector<std::string> FilesOfTheFolder() {
    std::vector<std::string> names;
    DIR* dir = opendir(tree_.work.c_str());
    while (struct dirent* entry = dir ? readdir(dir) : nullptr) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        names.push_back(entry->d_name);
      }
    }
    if (dir) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the writer and checks that no descriptor is left open, whatever the outcome.
  int RunWriter(const char16_t* text) {
    int before = CountOpenDescriptors();
    int result = WriteFileCP(BytesToWide(CharSet::kLocale, path_), text);
    EXPECT_EQ(CountOpenDescriptors(), before) << "a descriptor was left open";
    return result;
  }

  TempTree tree_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// What a text becomes. The file holds exactly the converted bytes: no mark, no terminator, no
// line-end translation, nothing left of an older and longer content.

struct ContentCase {
  const char* name;
  const char* existing;  // the file's content before the write; no file for null
  std::u16string text;
  bool nullText;
  std::string bytes;
  const char* locale = nullptr;  // the C locale unless named
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class WriterContentTest : public WriterTest, public testing::WithParamInterface<ContentCase> {};

TEST_P(WriterContentTest, Writes) {
  const ContentCase& c = GetParam();
  ScopedLocale locale(c.locale);
  ASSERT_TRUE(locale.ok()) << "locale " << c.locale << " is not installed (scripts/setup.sh)";
  if (c.existing != nullptr) WriteExisting(c.existing);

  EXPECT_EQ(RunWriter(c.nullText ? nullptr : c.text.c_str()), 0);
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(Hex(Content()), Hex(c.bytes));
  EXPECT_TRUE(Content() == c.bytes) << "the content differs";
  EXPECT_EQ(Logged(), std::vector<std::string>{ENTRY});
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterContentTest,
    testing::Values(
        // A text that starts with a letter gives a file that starts with it: no mark.
        ContentCase{"NewFile", nullptr, u"{x}", false, "{x}"},
        ContentCase{"ReplacesALongerFile", "0123456789abcdefghij", u"xyz", false, "xyz"},
        ContentCase{"ReplacesAShorterFile", "ab", u"xyz", false, "xyz"},
        ContentCase{"EmptyTextEmptiesTheFile", "old content", u"", false, ""},
        ContentCase{"NullTextEmptiesTheFile", "old content", u"", true, ""},
        ContentCase{"NullTextCreatesAnEmptyFile", nullptr, u"", true, ""},
        ContentCase{"StopsAtTheFirstZero", "old content", std::u16string(u"ab\0cd", 5), false,
                    "ab"},
        ContentCase{"ZeroFirstWritesNothing", "old", std::u16string(u"\0cd", 3), false, ""},
        ContentCase{"LineEndsStayAsTheyAre", nullptr, u"{\n\t\"a\": 1\r\n}\n", false,
                    "{\n\t\"a\": 1\r\n}\n"},
        // Content far larger than one pipe or page: every byte arrives.
        ContentCase{"LargeText", nullptr, std::u16string(300000, u'x'), false,
                    std::string(300000, 'x')},
        // In the C locale the set is UTF-8: everything can be written.
        ContentCase{"Utf8InTheCLocale", nullptr, u"caf\u00E9 \u20AC \U0001F600", false,
                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // UTF-8 cannot hold an unpaired surrogate: it becomes U+FFFD, and the write succeeds.
        ContentCase{"LoneSurrogateInTheCLocale", nullptr, u"a\xD800z", false, "a\xEF\xBF\xBDz"},
        ContentCase{"Latin1Text", nullptr, u"caf\u00E9 \u00FF", false, "caf\xE9 \xFF", LATIN1}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

// Characters that ISO-8859-1 cannot hold. It has no look-alikes in ICU's tables, so each one
// becomes "?", as in Windows code pages (ICU's own SUB byte, 0x1A, would break the JSON of a
// .dep file); a character outside the BMP is one character, not two.
TEST_F(WriterTest, ReplacesWhatTheSetCannotHold) {
  ScopedLocale locale(LATIN1);
  ASSERT_TRUE(locale.ok()) << "locale " << LATIN1 << " is not installed (scripts/setup.sh)";
  EXPECT_EQ(RunWriter(u"a\u20ACb\u4E2Dc\U0001F600d\u00E9"), 0);
  std::string bytes = Content();
  ASSERT_EQ(bytes.size(), 8u) << Hex(bytes);
  std::string expected = "a?b?c?d\xE9";
  EXPECT_EQ(Hex(bytes), Hex(expected));
  EXPECT_EQ(Logged(), std::vector<std::string>{ENTRY});
}

// A relative path is relative to the working directory.
TEST_F(WriterTest, RelativePathIsBelowTheWorkingDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(tree_.work.c_str()), 0);
  int result = WriteFileCP(u"relative.dep", u"abc");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tree_.Read(tree_.work + "/relative.dep"), "abc");
}

// ---------------------------------------------------------------------------------------------
// Openings that are refused. The path is logged as the warning's context, the system's code
// comes back, and an existing file keeps its content: the writer takes the exclusive lock
// before it truncates.

// A link or a FIFO planted where the .dep goes: the writer never writes through a link (the
// scenario itself, or another user's file) and writes only regular files.
enum class Obstacle {
  kMissingDirectory,
  kDirectory,
  kWriter,
  kReader,
  kLinkToAFile,
  kDanglingLink,
  kFifoWithoutReader,
  kFifoWithReader
};

struct RefusalCase {
  const char* name;
  Obstacle obstacle;
  int result;
  const char* systemText;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public WriterTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, IsRefused) {
  const RefusalCase& c = GetParam();
  const std::string kept = "{\"old\": \"content that must stay\"}";
  int held = -1;
  switch (c.obstacle) {
    case Obstacle::kMissingDirectory:
      path_ = tree_.work + "/missing/test.js.dep";
      break;
    case Obstacle::kDirectory:
      ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
      break;
    case Obstacle::kWriter:
    case Obstacle::kReader:
      // flock belongs to the open file description, so a second open of our own is another
      // holder, as another process would be.
      WriteExisting(kept);
      held = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, (c.obstacle == Obstacle::kWriter ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);
      break;
    case Obstacle::kLinkToAFile:
      tree_.Write("scenario.js", kept);
      ASSERT_EQ(symlink((tree_.work + "/scenario.js").c_str(), path_.c_str()), 0);
      break;
    case Obstacle::kDanglingLink:
      ASSERT_EQ(symlink((tree_.work + "/created.js").c_str(), path_.c_str()), 0);
      break;
    case Obstacle::kFifoWithoutReader:
    case Obstacle::kFifoWithReader:
      ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
      if (c.obstacle == Obstacle::kFifoWithReader)
        held = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
      break;
  }

  int result = RunWriter(u"new");
  if (held >= 0) close(held);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Logged(), Refused(c.systemText));
  switch (c.obstacle) {
    case Obstacle::kMissingDirectory:
      EXPECT_FALSE(Exists(tree_.work + "/missing"));
      break;
    case Obstacle::kDirectory:
      break;
    case Obstacle::kWriter:
    case Obstacle::kReader:
      EXPECT_EQ(Content(), kept);
      break;
    case Obstacle::kLinkToAFile:
      EXPECT_EQ(tree_.Read(tree_.work + "/scenario.js"), kept);
      break;
    case Obstacle::kDanglingLink:
      EXPECT_FALSE(Exists(tree_.work + "/created.js"));
      break;
    case Obstacle::kFifoWithoutReader:
    case Obstacle::kFifoWithReader:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writer, RefusalTest,
    testing::Values(RefusalCase{"MissingDirectory", Obstacle::kMissingDirectory, ENOENT,
                                "No such file or directory"},
                    RefusalCase{"PathIsADirectory", Obstacle::kDirectory, EISDIR, "Is a directory"},
                    RefusalCase{"LockedByAnotherWriter", Obstacle::kWriter, EWOULDBLOCK,
                                "Resource temporarily unavailable"},
                    RefusalCase{"OpenByAReader", Obstacle::kReader, EWOULDBLOCK,
                                "Resource temporarily unavailable"},
                    RefusalCase{"LinkToAFile", Obstacle::kLinkToAFile, ELOOP,
                                "Too many levels of symbolic links"},
                    RefusalCase{"DanglingLink", Obstacle::kDanglingLink, ELOOP,
                                "Too many levels of symbolic links"},
                    RefusalCase{"FifoWithoutReader", Obstacle::kFifoWithoutReader, ENXIO,
                                "No such device or address"},
                    RefusalCase{"FifoWithReader", Obstacle::kFifoWithReader, EPERM,
                                "Operation not permitted"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(WriterTest, ReadOnlyFileIsRefusedAndKept) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  WriteExisting("kept");
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(RunWriter(u"new"), EACCES);
  EXPECT_EQ(Logged(), Refused("Permission denied"));
  EXPECT_EQ(Content(), "kept");
}

// ---------------------------------------------------------------------------------------------
// Tests of the error paths of the system calls follow. The calls go through g_syscalls; a fault
// acts only on the writer's own files, the one it replaces and its temporary file beside it, so
// the log file, written through the same table, stays whole. The table is restored after each
// case. Whatever fails, the old content stays and no temporary file is left.

using Call = SyscallKind;

struct Fault {
  Call call;
  int error;             // errno to fail with
  int pass = 0;          // how many calls run for real before the first failure
  int fail = 0;          // how many calls fail after those; 0 for all the rest
  bool trickle = false;  // writes that run for real take one byte each
};

// Another opener's shared lock, tried at the writer's first write.
struct LockProbe {
  std::string target;
  bool probed = false;
  int result = 0;  // what the shared lock got while the writer wrote
};
LockProbe g_probe;

// The probe: the lock must be refused.
void ProbeLock() {
  if (g_probe.probed) return;
  g_probe.probed = true;
  int other = open(g_probe.target.c_str(), O_RDONLY | O_CLOEXEC);
  g_probe.result = flock(other, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
  close(other);
}

// The fault, kept to the writer's own files: the one it replaces and its temporary files.
SyscallFault OnTheWritersFiles(const Fault& fault, const std::string& target) {
  g_probe = LockProbe{target};
  SyscallFault on;
  on.call = fault.call;
  on.error = fault.error;
  on.pass = fault.pass;
  on.fail = fault.fail;
  on.chunk = fault.trickle ? 1 : 0;
  on.paths = {target, target.substr(0, target.rfind('/') + 1) + ".vexal-"};
  on.beforeWrite = ProbeLock;
  return on;
}

struct ScopedFault {
  ScopedFault(const Fault& fault, const std::string& target)
      : holder(OnTheWritersFiles(fault, target)) {}
  ScopedSyscallFault holder;
};

struct FaultCase {
  const char* name;
  Fault fault;
  int result;
  const char* systemText;  // the warning's system text; null when nothing fails
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class WriterFaultTest : public WriterTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(WriterFaultTest, Fails) {
  const FaultCase& c = GetParam();
  WriteExisting("older and longer content");
  int result;
  int calls;
  {
    ScopedFault fault(c.fault, path_);
    result = RunWriter(u"new text");
    calls = fault.holder.calls();
  }
  if (c.fault.call != Call::kNone) {
    EXPECT_GT(calls, c.fault.pass) << "the faulty call was never made";
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Logged(), c.systemText ? Refused(c.systemText) : std::vector<std::string>{ENTRY});
  EXPECT_EQ(Content(), c.result == 0 ? "new text" : "older and longer content");
  EXPECT_EQ(FilesOfTheFolder(), std::vector<std::string>{"test.js.dep"});
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterFaultTest,
    testing::Values(
        // The first open is the file's own, the second the temporary's.
        FaultCase{"OpenFails", {Call::kOpen, EACCES}, EACCES, "Permission denied"},
        FaultCase{"LockFails", {Call::kFlock, ENOLCK}, ENOLCK, "No locks available"},
        FaultCase{"TemporaryCannotBeCreated",
                  {Call::kOpen, ENOSPC, 1},
                  ENOSPC,
                  "No space left on device"},
        // A write that fails at once or half-way: a full disk, the file-size limit.
        FaultCase{"WriteFails", {Call::kWrite, ENOSPC}, ENOSPC, "No space left on device"},
        FaultCase{"WriteFailsAfterAPart",
                  {Call::kWrite, ENOSPC, 3, 0, true},
                  ENOSPC,
                  "No space left on device"},
        FaultCase{
            "WriteCrossesTheSizeLimit", {Call::kWrite, EFBIG, 4, 0, true}, EFBIG, "File too large"},
        // A write that the file system reports as failed only at the close is a failure.
        FaultCase{"CloseFails", {Call::kClose, EIO}, EIO, "Input/output error"},
        // Short writes are continued to the end; interruptions are retried.
        FaultCase{"ShortWrites", {Call::kNone, 0, 0, 0, true}, 0, nullptr},
        FaultCase{"OpenInterrupted", {Call::kOpen, EINTR, 0, 2}, 0, nullptr},
        FaultCase{"TemporaryInterrupted", {Call::kOpen, EINTR, 1, 2}, 0, nullptr},
        FaultCase{"LockInterrupted", {Call::kFlock, EINTR, 0, 2}, 0, nullptr},
        FaultCase{"WriteInterrupted", {Call::kWrite, EINTR, 1, 2, true}, 0, nullptr}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// While the writer writes, no other opener gets even a shared lock; once it returns, the file
// is free again.
TEST_F(WriterTest, HoldsTheFileOnlyWhileWriting) {
  WriteExisting("old");
  {
    ScopedFault observe({Call::kNone, 0}, path_);
    EXPECT_EQ(RunWriter(u"new"), 0);
    EXPECT_TRUE(g_probe.probed) << "the writer made no write";
    EXPECT_EQ(g_probe.result, EWOULDBLOCK);
  }
  int other = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the writer still holds its lock";
  close(other);
  EXPECT_EQ(Content(), "new");
}

// ---------------------------------------------------------------------------------------------
// The replacement: the mode of the file it replaces, the usual one for a new file, a limit that
// is checked before anything is written, and a signal that cannot leave a temporary file.

struct ModeCase {
  const char* name;
  int existingMode;  // -1: no file yet
  mode_t umask;
  mode_t mode;  // the file's afterwards
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeTest : public WriterTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, Keeps) {
  const ModeCase& c = GetParam();
  if (c.existingMode >= 0) {
    WriteExisting("old");
    ASSERT_EQ(chmod(path_.c_str(), static_cast<mode_t>(c.existingMode)), 0);
  }
  mode_t saved = umask(c.umask);
  int result = RunWriter(u"new");
  umask(saved);
  EXPECT_EQ(result, 0);
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, c.mode);
  EXPECT_EQ(Content(), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Writer, ModeTest,
    testing::Values(ModeCase{"NewFileUnderTheUsualUmask", -1, 022, 0644},
                    ModeCase{"NewFileUnderAStrictUmask", -1, 077, 0600},
                    ModeCase{"ExistingFileKeepsItsMode", 0640, 022, 0640},
                    // The umask is for new files only: a wider mode stays wide.
                    ModeCase{"ExistingFileKeepsAModeTheUmaskWouldNarrow", 0666, 077, 0666}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A text beyond the file-size limit is refused before a byte is written: no SIGXFSZ, no part.
TEST_F(WriterTest, ContentBeyondTheFileSizeLimitIsRefused) {
  WriteExisting("old");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;  // room for this case's log, not for the text
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int result = RunWriter(std::u16string(5000, u'x').c_str());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(result, EFBIG);
  EXPECT_EQ(Logged(), Refused("File too large"));
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(FilesOfTheFolder(), std::vector<std::string>{"test.js.dep"});
}

// A folder that cannot be written takes no temporary file, so a file in it is not replaced,
// even when the file itself could be written.
TEST_F(WriterTest, FolderThatCannotBeWrittenIsRefusedAndKept) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  WriteExisting("kept");
  ASSERT_EQ(chmod(tree_.work.c_str(), 0555), 0);
  int result = RunWriter(u"new");
  ASSERT_EQ(chmod(tree_.work.c_str(), 0755), 0);
  EXPECT_EQ(result, EACCES);
  EXPECT_EQ(Logged(), Refused("Permission denied"));
  EXPECT_EQ(Content(), "kept");
}

// SIGTERM in the middle of the write ends the process only once the new file stands whole at
// the name: no temporary file is left, and the name never holds a part.
ssize_t WriteThenTerminate(int fd, const void* buffer, size_t count) {
  if (!WatchesDescriptor(fd)) return write(fd, buffer, count);
  raise(SIGTERM);
  return write(fd, buffer, count > 1 ? 1 : count);  // one byte at a time from here
}

TEST_F(WriterTest, SignalDuringTheWriteTakesEffectOnceTheFileIsWhole) {
  WriteExisting("older and longer content");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallEndingSignalHandlers();
    ScopedFault fault({Call::kNone, 0}, path_);
    g_syscalls.write = WriteThenTerminate;
    WriteFileCP(BytesToWide(CharSet::kLocale, path_), u"new text");
    _exit(0);  // not reached: the signal ends the child when the write is whole
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(Content(), "new text");
  EXPECT_EQ(FilesOfTheFolder(), std::vector<std::string>{"test.js.dep"});
}

}  // namespace
