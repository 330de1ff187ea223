// The script readers: the text each file gives, each refusal with what it logs, and the
// failures of the system calls underneath.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <functional>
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

const std::string MARK = "\xEF\xBB\xBF";
constexpr size_t FULL_CAPACITY = 0x100000;  // the include buffer's size
constexpr char16_t UNTOUCHED = u'#';
constexpr size_t GUARD = 16;  // units behind the capacity that no reader may touch

enum class Reader { kUtf8, kCp };

const char* EntryStatement(Reader reader) {
  return reader == Reader::kUtf8 ? "Informational|ReadFileUTF8" : "Informational|ReadFileCP";
}

int Read(Reader reader, const std::string& path, char16_t* buffer, size_t capacity) {
  std::u16string wide = BytesToWide(CharSet::kLocale, path);
  return reader == Reader::kUtf8 ? ReadFileUTF8(wide, buffer, capacity)
                                 : ReadFileCP(wide, buffer, capacity);
}

// The same reader as a check that the file can be read (the scenario's, before the run).
int Check(Reader reader, const std::string& path, char16_t* buffer, size_t capacity) {
  std::u16string wide = BytesToWide(CharSet::kLocale, path);
  return reader == Reader::kUtf8 ? CheckFileUTF8(wide, wide, buffer, capacity)
                                 : CheckFileCP(wide, wide, buffer, capacity);
}

const char LATIN1[] = "en_US.iso88591";

class ReaderTest : public TextModuleTest {
 protected:
  void SetUp() override {
    UseLog("reader.log");
    path_ = tree_.work + "/file.js";
  }

  // The expected statements: the reader's entry statement, then `rest` with $PATH replaced.
  std::vector<std::string> Expected(Reader reader, const std::vector<std::string>& rest) {
    std::vector<std::string> out{EntryStatement(reader)};
    for (std::string line : rest) {
      size_t at = line.find("$PATH");
      if (at != std::string::npos) line.replace(at, 5, path_);
      out.push_back(line);
    }
    return out;
  }

  void WriteFile(const std::string& content) { tree_.Write("file.js", content); }

  // Runs the reader over a buffer that starts out filled with UNTOUCHED, with GUARD more
  // units behind `capacity`, and checks that no descriptor is left open.
  int RunReader(Reader reader, size_t capacity, std::vector<char16_t>* buffer, bool check = false) {
    buffer->assign(capacity + GUARD, UNTOUCHED);
    int before = CountOpenDescriptors();
    int result = (check ? Check : Read)(reader, path_, buffer->data(), capacity);
    EXPECT_EQ(CountOpenDescriptors(), before) << "a descriptor was left open";
    for (size_t i = capacity; i < buffer->size(); ++i) {
      if ((*buffer)[i] != UNTOUCHED) {
        ADD_FAILURE() << "the reader wrote behind the capacity, at " << i;
        break;
      }
    }
    return result;
  }

  static bool Unchanged(const std::vector<char16_t>& buffer) {
    for (char16_t unit : buffer) {
      if (unit != UNTOUCHED) return false;
    }
    return true;
  }

  TempTree tree_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// What a file's content gives.

struct ContentCase {
  const char* name;
  Reader reader;
  std::string content;
  int result;
  std::u16string text;           // the text on success
  std::vector<std::string> log;  // after the entry statement
  size_t capacity = FULL_CAPACITY;
  const char* locale = nullptr;  // the C locale unless named
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

const char TOO_SMALL[] = "Error|Buffer is too small";
const char TOO_BIG[] = "Error|File is too big";
const char NOT_UTF8[] = "Informational|File is not UTF8";
const char CUT_SHORT[] = "Error|Unexpected end of file";

class ReaderContentTest : public ReaderTest, public testing::WithParamInterface<ContentCase> {};

TEST_P(ReaderContentTest, Reads) {
  const ContentCase& c = GetParam();
  ScopedLocale locale(c.locale);
  ASSERT_TRUE(locale.ok()) << "locale " << c.locale << " is not installed (scripts/setup.sh)";
  WriteFile(c.content);

  std::vector<char16_t> buffer;
  int result = RunReader(c.reader, c.capacity, &buffer);

  EXPECT_EQ(result, c.result);
  std::vector<std::string> logged = Logged();
  EXPECT_EQ(logged, Expected(c.reader, c.log));
  if (result == 0) {
    EXPECT_EQ(ShowUtf16(buffer.data()), ShowUtf16(c.text));
    EXPECT_TRUE(std::u16string(buffer.data()) == c.text) << "the text differs";
  } else if (!logged.empty() && logged.back() == TOO_SMALL) {
    EXPECT_EQ(buffer[0], u'\0') << "the buffer must hold an empty text";
  } else {
    EXPECT_TRUE(Unchanged(buffer)) << "a refused read changed the buffer";
  }

  // The check comes to the same result with the same statements; a text it has not decoded
  // leaves the buffer as it was.
  UseLog("check.log");
  std::vector<char16_t> checked;
  EXPECT_EQ(RunReader(c.reader, c.capacity, &checked, true), c.result);
  EXPECT_EQ(Logged(), logged);
  if (result == 0) {
    const bool untouched = Unchanged(checked);
    EXPECT_TRUE(untouched || std::u16string(checked.data()) == c.text) << "the texts differ";
    EXPECT_TRUE(untouched || c.content.size() >= c.capacity) << "a text that surely fits";
  }
}

std::string Repeat(size_t count, char c = 'a') { return std::string(count, c); }
std::u16string RepeatWide(size_t count) { return std::u16string(count, u'a'); }
// A literal's bytes, zero bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}
// UTF-8 text as a UTF-16 little-endian file with its mark.
std::string Utf16File(const std::string& utf8) { return "\xFF\xFE" + Utf16le(utf8); }

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderContentTest,
    testing::Values(
        // Files shorter than the mark: too short for UTF-8, plain text for the locale's set.
        ContentCase{"EmptyUtf8", Reader::kUtf8, "", 1, u"", {CUT_SHORT}},
        ContentCase{"EmptyCp", Reader::kCp, "", 0, u"", {}},
        ContentCase{"OneByteUtf8", Reader::kUtf8, "a", 1, u"", {CUT_SHORT}},
        ContentCase{"OneByteCp", Reader::kCp, "a", 0, u"a", {}},
        ContentCase{"TwoBytesOfTheMarkUtf8", Reader::kUtf8, MARK.substr(0, 2), 1, u"", {CUT_SHORT}},
        ContentCase{"TwoBytesCp", Reader::kCp, "ab", 0, u"ab", {}},
        // The mark alone; only the UTF-8 reader drops it.
        ContentCase{"MarkOnlyUtf8", Reader::kUtf8, MARK, 0, u"", {}},
        ContentCase{"MarkOnlyCp", Reader::kCp, MARK, 0, u"\uFEFF", {}},
        ContentCase{"MarkOnlyCpLatin1",
                    Reader::kCp,
                    MARK + "x",
                    0,
                    u"\u00EF\u00BB\u00BFx",
                    {},
                    FULL_CAPACITY,
                    LATIN1},
        // UTF-8 with and without the mark.
        ContentCase{"Utf8WithMark",
                    Reader::kUtf8,
                    MARK + "caf\xC3\xA9 \xE2\x82\xAC",
                    0,
                    u"caf\u00E9 \u20AC",
                    {}},
        ContentCase{"Utf8WithoutMarkUtf8", Reader::kUtf8, "caf\xC3\xA9", 1, u"", {NOT_UTF8}},
        // In the C locale the set is UTF-8, so text without the mark still reads right...
        ContentCase{"Utf8WithoutMarkCp", Reader::kCp, "caf\xC3\xA9", 0, u"caf\u00E9", {}},
        // ...while in a single-byte locale each byte of a sequence is a character.
        ContentCase{"Utf8WithoutMarkCpLatin1",
                    Reader::kCp,
                    "caf\xC3\xA9",
                    0,
                    u"caf\u00C3\u00A9",
                    {},
                    FULL_CAPACITY,
                    LATIN1},
        ContentCase{"Latin1TextCpLatin1",
                    Reader::kCp,
                    "caf\xE9 \xFF",
                    0,
                    u"caf\u00E9 \u00FF",
                    {},
                    FULL_CAPACITY,
                    LATIN1},
        ContentCase{"Latin1TextCpInCLocale", Reader::kCp, "caf\xE9!", 0, u"caf\uFFFD!", {}},
        // A UTF-16 file has no UTF-8 mark; the locale's-set reader knows its own marks, in
        // every locale, and reads UTF-16 behind them up to the first zero unit (not byte).
        ContentCase{"Utf16Utf8", Reader::kUtf8, Utf16File("ab"), 1, u"", {NOT_UTF8}},
        ContentCase{"Utf16LittleEndianCp", Reader::kCp, Utf16File("ab"), 0, u"ab", {}},
        ContentCase{"Utf16LittleEndianCpLatin1",
                    Reader::kCp,
                    Utf16File("ab"),
                    0,
                    u"ab",
                    {},
                    FULL_CAPACITY,
                    LATIN1},
        ContentCase{"Utf16BigEndianCp", Reader::kCp, Bytes("\xFE\xFF\0a\x4E\0"), 0, u"a\u4E00", {}},
        ContentCase{"Utf16MarkOnlyCp", Reader::kCp, Bytes("\xFF\xFE"), 0, u"", {}},
        ContentCase{"Utf16ZeroByteInsideAUnit",
                    Reader::kCp,
                    Bytes("\xFF\xFE\0\x4E"
                          "a\0"),
                    0,
                    u"\u4E00a",
                    {}},
        ContentCase{"Utf16ZeroUnitEndsTheText",
                    Reader::kCp,
                    Utf16File("a") + Bytes("\0\0b\0"),
                    0,
                    u"a",
                    {}},
        ContentCase{
            "Utf16SurrogatePair", Reader::kCp, Utf16File("\xF0\x9F\x98\x80"), 0, u"\U0001F600", {}},
        // What is no UTF-16 becomes U+FFFD, as malformed UTF-8 does: a surrogate without its
        // partner, and half a unit at the end.
        ContentCase{"Utf16UnpairedHighSurrogate",
                    Reader::kCp,
                    Bytes("\xFF\xFE\x00\xD8"
                          "a\0"),
                    0,
                    u"\uFFFDa",
                    {}},
        ContentCase{"Utf16UnpairedLowSurrogate",
                    Reader::kCp,
                    Bytes("\xFF\xFE\x00\xDC"
                          "a\0"),
                    0,
                    u"\uFFFDa",
                    {}},
        ContentCase{"Utf16HighSurrogateAtTheEnd",
                    Reader::kCp,
                    Bytes("\xFF\xFE"
                          "a\0\x00\xD8"),
                    0,
                    u"a\uFFFD",
                    {}},
        ContentCase{"Utf16OddByteAtTheEnd",
                    Reader::kCp,
                    Bytes("\xFF\xFE"
                          "a\0b"),
                    0,
                    u"a\uFFFD",
                    {}},
        // The same limit in bytes, mark included; the capacity counts units.
        ContentCase{"LargestUtf16Cp",
                    Reader::kCp,
                    Utf16File(Repeat(524286)) + "a",
                    0,
                    RepeatWide(524286) + u"\uFFFD",
                    {}},
        ContentCase{"LimitUtf16Cp", Reader::kCp, Utf16File(Repeat(524287)), 1, u"", {TOO_BIG}},
        ContentCase{"Utf16CapacityMinusOne", Reader::kCp, Utf16File("abc"), 0, u"abc", {}, 4},
        ContentCase{"Utf16CapacityReached", Reader::kCp, Utf16File("abc"), 1, u"", {TOO_SMALL}, 3},
        // The size limit counts the whole file, mark included.
        ContentCase{"LargestWithMarkUtf8",
                    Reader::kUtf8,
                    MARK + Repeat(1048572),
                    0,
                    RepeatWide(1048572),
                    {}},
        ContentCase{"LimitWithMarkUtf8", Reader::kUtf8, MARK + Repeat(1048573), 1, u"", {TOO_BIG}},
        ContentCase{"LimitWithMarkCp", Reader::kCp, MARK + Repeat(1048573), 1, u"", {TOO_BIG}},
        ContentCase{
            "LargestWithoutMarkCp", Reader::kCp, Repeat(1048575), 0, RepeatWide(1048575), {}},
        ContentCase{"LimitWithoutMarkCp", Reader::kCp, Repeat(1048576), 1, u"", {TOO_BIG}},
        // The UTF-8 reader looks at the mark before the size.
        ContentCase{"LimitWithoutMarkUtf8", Reader::kUtf8, Repeat(1048576), 1, u"", {NOT_UTF8}},
        ContentCase{
            "TwoMillionWithoutMarkUtf8", Reader::kUtf8, Repeat(2000000), 1, u"", {NOT_UTF8}},
        ContentCase{"TwoMillionWithoutMarkCp", Reader::kCp, Repeat(2000000), 1, u"", {TOO_BIG}},
        // The text ends at the content's first zero byte, without a word.
        ContentCase{"ZeroInsideUtf8", Reader::kUtf8, MARK + std::string("ab\0cd", 5), 0, u"ab", {}},
        ContentCase{"ZeroInsideCp", Reader::kCp, std::string("ab\0cd", 5), 0, u"ab", {}},
        ContentCase{
            "ZeroRightBehindTheMark", Reader::kUtf8, MARK + std::string("\0cd", 3), 0, u"", {}},
        // No line-end translation; a trailing line break stays.
        ContentCase{"CrLfUtf8", Reader::kUtf8, MARK + "a\r\nb\r\n", 0, u"a\r\nb\r\n", {}},
        ContentCase{"CrLfCp", Reader::kCp, "a\r\nb\n\r", 0, u"a\r\nb\n\r", {}},
        // Malformed UTF-8 behind a correct mark is substituted, not refused.
        ContentCase{"MalformedUtf8",
                    Reader::kUtf8,
                    MARK + "a\xC3(\xFFz\xE2\x82",
                    0,
                    u"a\uFFFD(\uFFFDz\uFFFD",
                    {}},
        // The capacity counts UTF-16 units with the terminator: capacity - 1 units fit.
        ContentCase{"CapacityMinusOneUtf8", Reader::kUtf8, MARK + "abc", 0, u"abc", {}, 4},
        ContentCase{"CapacityReachedUtf8", Reader::kUtf8, MARK + "abc", 1, u"", {TOO_SMALL}, 3},
        ContentCase{"CapacityMinusOneCp", Reader::kCp, "abc", 0, u"abc", {}, 4},
        ContentCase{"CapacityReachedCp", Reader::kCp, "abc", 1, u"", {TOO_SMALL}, 3},
        ContentCase{"CapacityExceededCp", Reader::kCp, "abcdef", 1, u"", {TOO_SMALL}, 3},
        ContentCase{"EmptyTextInCapacityOne", Reader::kCp, "", 0, u"", {}, 1},
        ContentCase{"MarkOnlyInCapacityOne", Reader::kUtf8, MARK, 0, u"", {}, 1},
        ContentCase{"OneUnitInCapacityOne", Reader::kUtf8, MARK + "a", 1, u"", {TOO_SMALL}, 1},
        // Units, not bytes: five bytes of UTF-8 are two units and fit three.
        ContentCase{"CapacityCountsUnits",
                    Reader::kUtf8,
                    MARK + "\xC3\xA9\xE2\x82\xAC",
                    0,
                    u"\u00E9\u20AC",
                    {},
                    3},
        // A character outside the BMP takes two units.
        ContentCase{
            "SurrogatePairFits", Reader::kUtf8, MARK + "\xF0\x9F\x98\x80", 0, u"\U0001F600", {}, 3},
        ContentCase{"SurrogatePairDoesNotFit",
                    Reader::kUtf8,
                    MARK + "\xF0\x9F\x98\x80",
                    1,
                    u"",
                    {TOO_SMALL},
                    2},
        // The pre-read's buffer of 65,536 units holds 65,535 characters.
        ContentCase{"PreReadLargestUtf8",
                    Reader::kUtf8,
                    MARK + Repeat(65535),
                    0,
                    RepeatWide(65535),
                    {},
                    65536},
        ContentCase{
            "PreReadTooLongUtf8", Reader::kUtf8, MARK + Repeat(65536), 1, u"", {TOO_SMALL}, 65536},
        ContentCase{"PreReadTooLongCp", Reader::kCp, Repeat(65536), 1, u"", {TOO_SMALL}, 65536}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

// A size of 4 GiB or more is too big however small its lower 32 bits are. The file is sparse.
class HugeFileTest : public ReaderTest, public testing::WithParamInterface<Reader> {};

TEST_P(HugeFileTest, IsTooBig) {
  WriteFile(MARK + "abc");
  ASSERT_EQ(truncate(path_.c_str(), (1LL << 32) + 6), 0);
  std::vector<char16_t> buffer;
  EXPECT_EQ(RunReader(GetParam(), FULL_CAPACITY, &buffer), 1);
  EXPECT_EQ(Logged(), Expected(GetParam(), {TOO_BIG}));
  EXPECT_TRUE(Unchanged(buffer));
}

INSTANTIATE_TEST_SUITE_P(Readers, HugeFileTest, testing::Values(Reader::kUtf8, Reader::kCp),
                         [](const testing::TestParamInfo<Reader>& info) {
                           return info.param == Reader::kUtf8 ? "Utf8" : "Cp";
                         });

// ---------------------------------------------------------------------------------------------
// Paths that cannot be opened, and files that other openers hold.

enum class Holder { kNone, kMissing, kDirectory, kWriter, kReader, kRelative };

struct OpenCase {
  const char* name;
  Reader reader;
  Holder holder;
  int result;
  std::vector<std::string> log;  // after the entry statement
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTest : public ReaderTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, Opens) {
  const OpenCase& c = GetParam();
  int held = -1;
  char savedDirectory[4096] = "";
  switch (c.holder) {
    case Holder::kMissing:
      break;
    case Holder::kDirectory:
      ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
      break;
    case Holder::kWriter:
    case Holder::kReader:
      // flock belongs to the open file description, so a second open of our own is another
      // holder, as another process would be.
      WriteFile(MARK + "abc");
      held = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, (c.holder == Holder::kWriter ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);
      break;
    case Holder::kRelative:
      WriteFile(MARK + "abc");
      ASSERT_NE(getcwd(savedDirectory, sizeof savedDirectory), nullptr);
      ASSERT_EQ(chdir(tree_.work.c_str()), 0);
      path_ = "file.js";
      break;
    case Holder::kNone:
      WriteFile(MARK + "abc");
      break;
  }

  std::vector<char16_t> buffer;
  int result = RunReader(c.reader, FULL_CAPACITY, &buffer);
  if (held >= 0) close(held);
  if (savedDirectory[0] != '\0') {
    ASSERT_EQ(chdir(savedDirectory), 0);
  }

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Logged(), Expected(c.reader, c.log));
  if (result == 0) {
    EXPECT_EQ(ShowUtf16(buffer.data()), c.reader == Reader::kUtf8 ? "abc" : "\\uFEFFabc");
  } else {
    EXPECT_TRUE(Unchanged(buffer));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, OpenTest,
    testing::Values(OpenCase{"MissingUtf8",
                             Reader::kUtf8,
                             Holder::kMissing,
                             ENOENT,
                             {"Warning|$PATH:No such file or directory"}},
                    OpenCase{"MissingCp",
                             Reader::kCp,
                             Holder::kMissing,
                             ENOENT,
                             {"Warning|$PATH:No such file or directory"}},
                    OpenCase{"DirectoryUtf8",
                             Reader::kUtf8,
                             Holder::kDirectory,
                             EISDIR,
                             {"Warning|$PATH:Is a directory"}},
                    OpenCase{"DirectoryCp",
                             Reader::kCp,
                             Holder::kDirectory,
                             EISDIR,
                             {"Warning|$PATH:Is a directory"}},
                    OpenCase{"LockedByWriterUtf8",
                             Reader::kUtf8,
                             Holder::kWriter,
                             EWOULDBLOCK,
                             {"Warning|$PATH:Resource temporarily unavailable"}},
                    OpenCase{"LockedByWriterCp",
                             Reader::kCp,
                             Holder::kWriter,
                             EWOULDBLOCK,
                             {"Warning|$PATH:Resource temporarily unavailable"}},
                    // Other readers may have the file open meanwhile.
                    OpenCase{"SharedWithReaderUtf8", Reader::kUtf8, Holder::kReader, 0, {}},
                    OpenCase{"SharedWithReaderCp", Reader::kCp, Holder::kReader, 0, {}},
                    // A relative path is relative to the working directory.
                    OpenCase{"RelativeUtf8", Reader::kUtf8, Holder::kRelative, 0, {}},
                    OpenCase{"RelativeCp", Reader::kCp, Holder::kRelative, 0, {}}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, ReleasesTheFileForWritersAfterReading) {
  WriteFile(MARK + "abc");
  for (Reader reader : {Reader::kUtf8, Reader::kCp}) {
    std::vector<char16_t> buffer;
    ASSERT_EQ(RunReader(reader, FULL_CAPACITY, &buffer), 0);
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the reader still holds its lock";
    close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Tests of the error paths of the system calls follow. The calls go through g_syscalls; a fault
// makes the nth call of one kind fail (or every call, for nth 0), and the table is restored
// after each case. A regular file comes in one read; reads cut to the mark's three bytes put
// the content in a read of its own, for the faults of the content after the mark.

using Call = SyscallKind;

constexpr int END_OF_FILE = SYSCALL_NOTHING;  // a read that gives nothing
constexpr int TRICKLE = SYSCALL_TRICKLE;      // reads that give one byte each

struct Fault {
  Call call;
  int nth;
  int error;             // errno to fail with, or END_OF_FILE / TRICKLE for reads
  size_t chunk = 0;      // reads that run for real take at most this many bytes; 0: all
  bool onwards = false;  // every call from the nth on fails, not the nth alone

  SyscallFault Made() const {
    SyscallFault fault = NthCallFails(call, nth, error);
    fault.chunk = chunk;
    if (onwards) fault.fail = 0;
    return fault;
  }
};

constexpr size_t AFTER_THE_MARK = 3;  // a chunk that ends the first read behind the mark

struct FaultCase {
  const char* name;
  Reader reader;
  Fault fault;
  int result;
  std::vector<std::string> log;  // after the entry statement
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReaderFaultTest : public ReaderTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ReaderFaultTest, Fails) {
  const FaultCase& c = GetParam();
  WriteFile(MARK + "abc");
  std::vector<char16_t> buffer;
  int result;
  {
    ScopedSyscallFault fault(c.fault.Made());
    result = RunReader(c.reader, FULL_CAPACITY, &buffer);
    EXPECT_GE(fault.calls(), c.fault.nth) << "the faulty call was never made";
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Logged(), Expected(c.reader, c.log));
  if (result == 0) {
    EXPECT_EQ(ShowUtf16(buffer.data()), c.reader == Reader::kUtf8 ? "abc" : "\\uFEFFabc");
  } else {
    EXPECT_TRUE(Unchanged(buffer));
  }
}

const char EIO_TEXT[] = "Input/output error";

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderFaultTest,
    testing::Values(
        // The open, with its type check and its lock, reports the path.
        FaultCase{"OpenFailsUtf8",
                  Reader::kUtf8,
                  {Call::kOpen, 1, EACCES},
                  EACCES,
                  {"Warning|$PATH:Permission denied"}},
        FaultCase{"OpenFailsCp",
                  Reader::kCp,
                  {Call::kOpen, 1, EACCES},
                  EACCES,
                  {"Warning|$PATH:Permission denied"}},
        FaultCase{"OpenTypeCheckFailsUtf8",
                  Reader::kUtf8,
                  {Call::kFstat, 1, EIO},
                  EIO,
                  {std::string("Warning|$PATH:") + EIO_TEXT}},
        FaultCase{"LockFailsCp",
                  Reader::kCp,
                  {Call::kFlock, 1, ENOLCK},
                  ENOLCK,
                  {"Warning|$PATH:No locks available"}},
        // Failures after the open have no context text.
        FaultCase{"MarkReadFailsUtf8",
                  Reader::kUtf8,
                  {Call::kRead, 1, EIO},
                  EIO,
                  {std::string("Warning|:") + EIO_TEXT}},
        // The size is the open's: its one stat failing reports the path.
        FaultCase{"SizeQueryFailsUtf8",
                  Reader::kUtf8,
                  {Call::kFstat, 1, EIO},
                  EIO,
                  {std::string("Warning|$PATH:") + EIO_TEXT}},
        FaultCase{"SizeQueryFailsCp",
                  Reader::kCp,
                  {Call::kFstat, 1, EOVERFLOW},
                  EOVERFLOW,
                  {"Warning|$PATH:Value too large for defined data type"}},
        FaultCase{"ContentReadFailsUtf8",
                  Reader::kUtf8,
                  {Call::kRead, 2, EIO, AFTER_THE_MARK},
                  EIO,
                  {std::string("Warning|:") + EIO_TEXT}},
        FaultCase{"ContentReadFailsCp",
                  Reader::kCp,
                  {Call::kRead, 1, EIO},
                  EIO,
                  {std::string("Warning|:") + EIO_TEXT}},
        // The bytes that came before a failing read are no text.
        FaultCase{"ContentReadFailsMidFileCp",
                  Reader::kCp,
                  {Call::kRead, 2, EIO, 2},
                  EIO,
                  {std::string("Warning|:") + EIO_TEXT}},
        // Content shorter than the size said.
        FaultCase{"ContentCutShortUtf8",
                  Reader::kUtf8,
                  {Call::kRead, 2, END_OF_FILE, AFTER_THE_MARK},
                  1,
                  {CUT_SHORT}},
        FaultCase{"ContentCutShortCp", Reader::kCp, {Call::kRead, 1, END_OF_FILE}, 1, {CUT_SHORT}},
        FaultCase{"MarkCutShortUtf8", Reader::kUtf8, {Call::kRead, 1, END_OF_FILE}, 1, {CUT_SHORT}},
        // Interrupted calls are made again, and reads that give less go on reading.
        FaultCase{"OpenInterruptedUtf8", Reader::kUtf8, {Call::kOpen, 1, EINTR}, 0, {}},
        FaultCase{"LockInterruptedCp", Reader::kCp, {Call::kFlock, 1, EINTR}, 0, {}},
        FaultCase{"MarkReadInterruptedUtf8", Reader::kUtf8, {Call::kRead, 1, EINTR}, 0, {}},
        FaultCase{"ContentReadInterruptedUtf8",
                  Reader::kUtf8,
                  {Call::kRead, 2, EINTR, AFTER_THE_MARK},
                  0,
                  {}},
        FaultCase{"ContentReadInterruptedCp", Reader::kCp, {Call::kRead, 1, EINTR}, 0, {}},
        FaultCase{"ReadsTrickleUtf8", Reader::kUtf8, {Call::kRead, 0, TRICKLE}, 0, {}},
        FaultCase{"ReadsTrickleCp", Reader::kCp, {Call::kRead, 0, TRICKLE}, 0, {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The Include's read, ReadFileUTF8OrCP: the same statements, result and text as ReadFileUTF8
// and then ReadFileCP called one after the other, with one open when the mark is refused.

struct EitherCase {
  const char* name;
  std::string content;
  Fault fault;  // Call::kNone: none
  int opens;    // opens of the file by ReadFileUTF8OrCP (with no fault)
};

void PrintTo(const EitherCase& c, std::ostream* os) { *os << c.name; }

class EitherReaderTest : public ReaderTest, public testing::WithParamInterface<EitherCase> {
 protected:
  // Runs `read` under the case's fault; returns its result, the statements it added and the
  // text, and counts the opens of the file in *opens.
  int RunUnderFault(int (*read)(std::u16string_view, char16_t*, size_t),
                    std::vector<std::string>* statements, std::u16string* text, int* opens) {
    const Fault& f = GetParam().fault;
    size_t before = Logged().size();
    std::vector<char16_t> buffer(FULL_CAPACITY, UNTOUCHED);
    int descriptors = CountOpenDescriptors();
    int result;
    {
      SyscallFault fault = f.Made();
      if (f.call == Call::kNone) {
        fault.call = Call::kOpen;  // only counted: the opens run for real
        fault.pass = 1000;
      }
      fault.paths = {path_};
      ScopedSyscallFault held(fault);
      result = read(BytesToWide(CharSet::kLocale, path_), buffer.data(), FULL_CAPACITY);
      if (f.call == Call::kNone) *opens = held.calls();
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors) << "a descriptor was left open";
    std::vector<std::string> all = Logged();
    statements->assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    *text = result == 0 ? std::u16string(buffer.data()) : u"";
    return result;
  }

  static int BothInTurn(std::u16string_view path, char16_t* buffer, size_t capacity) {
    if (ReadFileUTF8(path, buffer, capacity) == 0) return 0;
    return ReadFileCP(path, buffer, capacity);
  }

  // The engine's form of the read, its Latin-1 text then widened into the buffer.
  static int EngineForm(std::u16string_view path, char16_t* buffer, size_t capacity) {
    ScriptFileText text;
    int result = ReadFileUTF8OrCP(path, buffer, capacity, &text);
    if (result == 0 && text.latin1) {
      for (size_t i = 0; i <= text.length; ++i)
        buffer[i] = static_cast<unsigned char>(text.latin1[i]);
    }
    return result;
  }
};

TEST_P(EitherReaderTest, LogsAndReadsAsBothReadersInTurn) {
  const EitherCase& c = GetParam();
  WriteFile(c.content);
  std::vector<std::string> expected, logged;
  std::u16string expectedText, text;
  std::vector<std::string> engineLogged;
  std::u16string engineText;
  int pairOpens = 0, opens = 0, engineOpens = 0;
  // The engine's form first, then the buffer's, then the pair: a read into the buffer keeps the
  // bytes it read, which the next ReadFileUTF8OrCP would take instead of reading the unchanged
  // file under the fault.
  int engineResult = RunUnderFault(EngineForm, &engineLogged, &engineText, &engineOpens);
  int result = RunUnderFault(ReadFileUTF8OrCP, &logged, &text, &opens);
  int expectedResult = RunUnderFault(BothInTurn, &expected, &expectedText, &pairOpens);
  EXPECT_EQ(result, expectedResult);
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(ShowUtf16(text), ShowUtf16(expectedText));
  EXPECT_EQ(engineResult, expectedResult);
  EXPECT_EQ(engineLogged, expected);
  EXPECT_EQ(ShowUtf16(engineText), ShowUtf16(expectedText));
  EXPECT_FALSE(expected.empty());
  if (c.fault.call == Call::kNone) {
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(engineOpens, c.opens);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, EitherReaderTest,
    testing::Values(
        EitherCase{"WithTheMark", MARK + "abc", {Call::kNone, 0, 0}, 1},
        EitherCase{"WithoutTheMark", "abc", {Call::kNone, 0, 0}, 1},
        EitherCase{"ShorterThanTheMark", "ab", {Call::kNone, 0, 0}, 1},
        EitherCase{"Empty", "", {Call::kNone, 0, 0}, 1},
        EitherCase{"Utf16LittleEndian", Utf16File("abc"), {Call::kNone, 0, 0}, 1},
        EitherCase{"Utf16BigEndian", Bytes("\xFE\xFF\0a\0b"), {Call::kNone, 0, 0}, 1},
        EitherCase{"MarkOnly", MARK, {Call::kNone, 0, 0}, 1},
        // Refusals after the mark's check open the file again, as the two calls do.
        EitherCase{"TooBigWithTheMark", MARK + Repeat(MAX_TEXT_FILE_SIZE), {Call::kNone, 0, 0}, 2},
        EitherCase{"TooBigWithoutTheMark", Repeat(MAX_TEXT_FILE_SIZE), {Call::kNone, 0, 0}, 1},
        // System calls failing on the way.
        EitherCase{"EveryOpenFails", "abc", {Call::kOpen, 0, EACCES}, 0},
        EitherCase{"EveryStatFails", "abc", {Call::kFstat, 0, EIO}, 0},
        EitherCase{"EveryReadFails", "abc", {Call::kRead, 0, EIO}, 0},
        EitherCase{"MarkReadFails", "abc", {Call::kRead, 1, EIO}, 0},
        // The locale's reader goes on behind a refused mark with the reads that fail.
        EitherCase{"ContentReadFails", "abcdef", {Call::kRead, 2, EIO, AFTER_THE_MARK, true}, 0},
        EitherCase{
            "ContentCutShort", "abcdef", {Call::kRead, 2, END_OF_FILE, AFTER_THE_MARK, true}, 0},
        EitherCase{
            "ContentReadFailsWithTheMark", MARK + "abc", {Call::kRead, 2, EIO, AFTER_THE_MARK}, 0},
        EitherCase{"ReadsTrickle", "abcdef", {Call::kRead, 0, TRICKLE}, 0},
        EitherCase{"EveryLockFails", "abc", {Call::kFlock, 0, ENOLCK}, 0}),
    [](const testing::TestParamInfo<EitherCase>& info) { return std::string(info.param.name); });

// Each reader asks the open file for its size once: the stat of the open answers it.
TEST_F(ReaderTest, StatsTheFileOncePerOpen) {
  WriteFile("abc");
  for (auto read :
       {ReadFileUTF8OrCP, +[](std::u16string_view path, char16_t*buffer, size_t capacity) {
          return ReadFileCP(path, buffer, capacity);
        }}) {
    std::vector<char16_t> buffer(FULL_CAPACITY);
    SyscallFault counted;
    counted.call = Call::kFstat;
    counted.pass = 1000;
    counted.paths = {path_};
    ScopedSyscallFault held(counted);
    EXPECT_EQ(read(BytesToWide(CharSet::kLocale, path_), buffer.data(), FULL_CAPACITY), 0);
    EXPECT_EQ(held.calls(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The engine's form of the Include's read: Latin-1 whenever every character fits in one byte,
// whatever the file's encoding, and otherwise the same UTF-16 text as the buffer's form.

struct FormCase {
  const char* name;
  std::string content;
  bool oneByte;         // the text comes as Latin-1
  std::u16string text;  // on success
  size_t capacity = FULL_CAPACITY;
  const char* locale = nullptr;  // the C locale unless named
  int result = 0;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class EngineFormTest : public ReaderTest, public testing::WithParamInterface<FormCase> {};

TEST_P(EngineFormTest, GivesTheBuffersTextInOneBytePerCharacterWhenItFits) {
  const FormCase& c = GetParam();
  ScopedLocale locale(c.locale);
  ASSERT_TRUE(locale.ok()) << "locale " << c.locale << " is not installed (scripts/setup.sh)";
  WriteFile(c.content);
  std::u16string path = BytesToWide(CharSet::kLocale, path_);

  // The engine's form first: the buffer's form keeps its bytes, which the other would take.
  std::vector<char16_t> buffer(c.capacity + GUARD, UNTOUCHED);
  ScriptFileText text;
  size_t before = Logged().size();
  int result = ReadFileUTF8OrCP(path, buffer.data(), c.capacity, &text);
  std::vector<std::string> logged = Logged();
  logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));

  std::vector<char16_t> wide(c.capacity + GUARD, UNTOUCHED);
  before = Logged().size();
  int wideResult = ReadFileUTF8OrCP(path, wide.data(), c.capacity);
  std::vector<std::string> wideLogged = Logged();
  wideLogged.erase(wideLogged.begin(), wideLogged.begin() + static_cast<std::ptrdiff_t>(before));

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(wideResult, c.result);
  EXPECT_EQ(logged, wideLogged);
  for (size_t i = c.capacity; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], UNTOUCHED) << "the reader wrote behind the capacity, at " << i;
  }
  if (result != 0) {
    EXPECT_EQ(buffer[0], u'\0') << "a text that does not fit leaves an empty one";
    EXPECT_FALSE(text.latin1);
    return;
  }
  EXPECT_EQ(ShowUtf16(wide.data()), ShowUtf16(c.text));
  EXPECT_EQ(text.length, c.text.size());
  EXPECT_EQ(static_cast<bool>(text.latin1), c.oneByte);
  if (text.latin1) {
    std::u16string widened(text.latin1.get(), text.latin1.get() + text.length);
    for (size_t i = 0; i < text.length; ++i)
      widened[i] = static_cast<unsigned char>(text.latin1[i]);
    EXPECT_EQ(ShowUtf16(widened), ShowUtf16(c.text));
    EXPECT_EQ(text.latin1[text.length], '\0');
    EXPECT_TRUE(Unchanged(buffer)) << "a Latin-1 text was also written into the buffer";
  } else {
    EXPECT_TRUE(std::u16string(buffer.data()) == c.text) << "the text differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, EngineFormTest,
    testing::Values(
        FormCase{"Ascii", "var a = 1;\n", true, u"var a = 1;\n"},
        FormCase{"AsciiWithTheMark", MARK + "var a;", true, u"var a;"},
        FormCase{"Latin1FromTheLocalesSet", "caf\xE9 \xFF", true, u"caf\u00E9 \u00FF",
                 FULL_CAPACITY, LATIN1},
        FormCase{"Utf8OfLatin1Letters", "caf\xC3\xA9 \xC2\xA0", true, u"caf\u00E9 \u00A0"},
        FormCase{"Utf8OfLatin1LettersWithTheMark", MARK + "\xC3\xBF\xC2\x80", true,
                 u"\u00FF\u0080"},
        FormCase{"Utf8AboveLatin1", MARK + "caf\xC3\xA9 \xE2\x82\xAC", false, u"caf\u00E9 \u20AC"},
        FormCase{"Utf8OutsideTheBmp", "a\xF0\x9F\x98\x80", false, u"a\U0001F600"},
        // Malformed UTF-8 is U+FFFD, which needs two bytes: a lone lead, an overlong form.
        FormCase{"Utf8LoneLead", "a\xC3(", false, u"a\uFFFD("},
        FormCase{"Utf8LeadAtTheEnd", "a\xC3", false, u"a\uFFFD"},
        FormCase{"Utf8Overlong", "\xC1\xBF", false, u"\uFFFD\uFFFD"},
        FormCase{"Utf16OfAscii", Utf16File("ab"), true, u"ab"},
        FormCase{"Utf16AboveLatin1", Bytes("\xFE\xFF\0a\x4E\0"), false, u"a\u4E00"},
        FormCase{"Empty", "", true, u""}, FormCase{"MarkOnly", MARK, true, u""},
        FormCase{"ZeroByteEndsTheText", std::string("ab\0c\xC3\xA9", 6), true, u"ab"},
        // The capacity counts characters with the terminator, in both forms.
        FormCase{"AsciiAtTheCapacity", "abc", true, u"abc", 4},
        FormCase{"AsciiBeyondTheCapacity", "abc", true, u"", 3, nullptr, 1},
        FormCase{"Latin1AtTheCapacity", "\xC3\xA9\xC3\xA9", true, u"\u00E9\u00E9", 3},
        FormCase{"Latin1BeyondTheCapacity", "\xC3\xA9\xC3\xA9", true, u"", 2, nullptr, 1},
        FormCase{"WideBeyondTheCapacity", "\xE2\x82\xAC\xE2\x82\xAC", false, u"", 2, nullptr, 1}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Read once: the Include's read of a file that the entry's check has just read takes the bytes
// of the check, as long as the file is unchanged, and says what reading it would say.

class ReadOnceTest : public ReaderTest {
 protected:
  // The entry's check of the scenario: the UTF-8 reader, else the locale's.
  int Check(const std::string& path) {
    std::vector<char16_t> buffer(FULL_CAPACITY);
    std::u16string wide = BytesToWide(CharSet::kLocale, path);
    if (ReadFileUTF8(wide, u"shown.js", buffer.data(), FULL_CAPACITY) == 0) return 0;
    return ReadFileCP(wide, u"shown.js", buffer.data(), FULL_CAPACITY);
  }

  struct Read {
    int result = -1;
    std::vector<std::string> statements;
    std::u16string text;
    int reads = 0;  // read calls on the file
  };

  // The Include's read in the engine's form, counting its reads of the file.
  Read IncludeRead(const std::string& path) {
    Read r;
    std::vector<char16_t> buffer(FULL_CAPACITY);
    ScriptFileText text;
    size_t before = Logged().size();
    {
      SyscallFault counted;
      counted.call = Call::kRead;
      counted.pass = 1000;
      counted.paths = {path};
      ScopedSyscallFault held(counted);
      r.result = ReadFileUTF8OrCP(BytesToWide(CharSet::kLocale, path), buffer.data(), FULL_CAPACITY,
                                  &text);
      r.reads = held.calls();
    }
    r.statements = Logged();
    r.statements.erase(r.statements.begin(),
                       r.statements.begin() + static_cast<std::ptrdiff_t>(before));
    if (text.latin1) {
      for (size_t i = 0; i < text.length; ++i)
        r.text.push_back(static_cast<unsigned char>(text.latin1[i]));
    } else if (r.result == 0) {
      r.text = buffer.data();
    }
    return r;
  }
};

TEST_F(ReadOnceTest, TheBytesOfTheCheckServeTheIncludeOfTheUnchangedFile) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"with the mark", MARK + "caf\xC3\xA9"},  {"without the mark", "var a = 1;"},
      {"shorter than the mark", "ab"},          {"UTF-16", Utf16File("ab")},
      {"above Latin-1", MARK + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.content);
    tree_.Write("fresh.js", c.content);
    Read fresh = IncludeRead(tree_.work + "/fresh.js");
    ASSERT_EQ(Check(path_), 0);
    Read taken = IncludeRead(path_);
    EXPECT_EQ(taken.reads, 0) << "the file was read again";
    EXPECT_EQ(taken.result, 0);
    EXPECT_EQ(taken.statements, fresh.statements);
    EXPECT_EQ(ShowUtf16(taken.text), ShowUtf16(fresh.text));
    // The bytes went to the engine: the next Include reads the file.
    Read next = IncludeRead(path_);
    EXPECT_GT(next.reads, 0);
    EXPECT_EQ(ShowUtf16(next.text), ShowUtf16(fresh.text));
  }
}

TEST_F(ReadOnceTest, AFileChangedSinceTheCheckIsReadAgain) {
  auto setModified = [&](const struct timespec& time) {
    struct timespec times[2] = {{0, UTIME_OMIT}, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  };
  auto modified = [&] {
    struct stat info = {};
    stat(path_.c_str(), &info);
    return info.st_mtim;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::u16string text;
  } cases[] = {
      {"grown", [&] { WriteFile("var a = 12;"); }, u"var a = 12;"},
      {"same size, another time",
       [&] {
         struct timespec before = modified();
         WriteFile("var b = 1;");
         setModified({before.tv_sec + 10, before.tv_nsec});
       },
       u"var b = 1;"},
      // The modification time put back as it was (cp -p, rsync -t): the change time still moves.
      {"same size and time",
       [&] {
         struct timespec before = modified();
         WriteFile("var c = 1;");
         setModified(before);
       },
       u"var c = 1;"},
      {"replaced by another file",
       [&] {
         tree_.Write("new.js", "var d = 1;");
         ASSERT_EQ(rename((tree_.work + "/new.js").c_str(), path_.c_str()), 0);
       },
       u"var d = 1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("var a = 1;");
    ASSERT_EQ(Check(path_), 0);
    c.change();
    Read r = IncludeRead(path_);
    EXPECT_GT(r.reads, 0) << "the kept bytes were taken for a changed file";
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(ShowUtf16(r.text), ShowUtf16(c.text));
  }
}

// The locale's reader keeps what it read of a file with the mark, mark and all: that is not what
// the Include would read.
TEST_F(ReadOnceTest, BytesOfTheOtherReaderAreNotTaken) {
  WriteFile(MARK + "abc");
  std::vector<char16_t> buffer(FULL_CAPACITY);
  ASSERT_EQ(ReadFileCP(BytesToWide(CharSet::kLocale, path_), buffer.data(), FULL_CAPACITY), 0);
  Read r = IncludeRead(path_);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.statements, std::vector<std::string>{"Informational|ReadFileUTF8"});
  EXPECT_EQ(ShowUtf16(r.text), "abc");
}

}  // namespace
