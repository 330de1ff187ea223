// The Linux layer: path joining and normalisation, character-set conversions, error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/store.h"
#include "support/harness.h"
#include "support/inprocess.h"
#include "support/syscall_faults.h"

namespace {

// UTF-16 text as UTF-8 with every unit above ASCII written \uXXXX, for readable failures.
#define ASSERT_LATIN1_LOCALE(scoped)                                                        \
  ASSERT_TRUE((scoped).ok()) << "locale en_US.iso88591 is not installed (scripts/setup.sh " \
                                "generates it)"

// ---------------------------------------------------------------------------------------------
// Paths.

struct PathCase {
  const char16_t* input;
  const char16_t* expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << ShowUtf16(c.input); }

class NormalizePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(NormalizePathTest, Normalizes) {
  const PathCase& c = GetParam();
  EXPECT_EQ(ShowUtf16(NormalizePath(c.input)), ShowUtf16(c.expected))
      << "input: " << ShowUtf16(c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NormalizePathTest,
    testing::Values(
        // Already normal.
        PathCase{u"/home/user/test.js", u"/home/user/test.js"},
        PathCase{u"lib/util.js", u"lib/util.js"},
        // Backslashes separate as well and are written as slashes.
        PathCase{u"/home/user\\lib\\util.js", u"/home/user/lib/util.js"},
        PathCase{u"\\root\\a.js", u"/root/a.js"},
        // Runs of separators of either kind collapse to one.
        PathCase{u"/home//user\\/\\lib///a.js", u"/home/user/lib/a.js"},
        PathCase{u"//test.js", u"/test.js"},
        // "." segments go, ".." segments take the previous one with them.
        PathCase{u"/a/./b/./c.js", u"/a/b/c.js"}, PathCase{u"/a/b/../c.js", u"/a/c.js"},
        PathCase{u"/a/b/c/../../d.js", u"/a/d.js"}, PathCase{u"/a/b\\..\\..\\c.js", u"/c.js"},
        // ".." at the root stays at the root.
        PathCase{u"/../a.js", u"/a.js"}, PathCase{u"/a/../../../b.js", u"/b.js"},
        PathCase{u"/..", u"/"}, PathCase{u"/", u"/"},
        // A trailing separator stays, in slash form.
        PathCase{u"/a/b/", u"/a/b/"}, PathCase{u"/a/b\\", u"/a/b/"}, PathCase{u"/a/b//", u"/a/b/"},
        PathCase{u"/a/b/c/../", u"/a/b/"},
        // A relative path stays relative and keeps the ".." it cannot resolve.
        PathCase{u"a/../../b.js", u"../b.js"}, PathCase{u"../../x", u"../../x"},
        PathCase{u"./a.js", u"a.js"},
        // Names that only look like dots are ordinary segments.
        PathCase{u"/a/.../b", u"/a/.../b"}, PathCase{u"/a/..b/.c", u"/a/..b/.c"}));

struct JoinCase {
  const char16_t* workingDirectory;
  const char16_t* argument;
  const char16_t* expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << ShowUtf16(c.workingDirectory) << " + " << ShowUtf16(c.argument);
}

class JoinWorkingPathTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinWorkingPathTest, Joins) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(ShowUtf16(JoinWorkingPath(c.workingDirectory, c.argument)), ShowUtf16(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, JoinWorkingPathTest,
    testing::Values(
        JoinCase{u"/home/user", u"test.js", u"/home/user/test.js"},
        JoinCase{u"/home/user", u"lib\\util.js", u"/home/user/lib\\util.js"},
        JoinCase{u"/home/user", u"../x.js", u"/home/user/../x.js"},
        // At the root the join gives two slashes, as at a drive root.
        JoinCase{u"/", u"test.js", u"//test.js"},
        // An absolute argument is its own joined path, not one below the working directory.
        JoinCase{u"/home/user", u"/etc/x.js", u"/etc/x.js"}, JoinCase{u"/", u"/x.js", u"/x.js"}));

TEST(Paths, WorkingDirectoryHasNoTrailingSlashExceptAtTheRoot) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  ASSERT_EQ(chdir("/"), 0);
  std::u16string atRoot = WorkingDirectoryOrEmpty();
  std::u16string joined = JoinWorkingPath(atRoot, u"test.js");
  ASSERT_EQ(chdir("/tmp"), 0);
  std::u16string inTmp = WorkingDirectoryOrEmpty();
  ASSERT_EQ(chdir(saved), 0);

  EXPECT_EQ(ShowUtf16(atRoot), "/");
  EXPECT_EQ(ShowUtf16(joined), "//test.js");
  EXPECT_EQ(ShowUtf16(inTmp), "/tmp");
}

// ---------------------------------------------------------------------------------------------
// Character sets.

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string utf8;    // decoded as UTF-8
  std::u16string latin1;  // decoded in the Latin-1 locale
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class BytesToWideTest : public testing::TestWithParam<DecodeCase> {};

// The decoded text stops at the first zero byte and never has more units than bytes.
void ExpectDecoding(CharSet set, const DecodeCase& c, const std::u16string& expected) {
  std::u16string decoded = BytesToWide(set, c.bytes);
  EXPECT_EQ(ShowUtf16(decoded), ShowUtf16(expected));
  EXPECT_LE(decoded.size(), std::string(c.bytes.c_str()).size());
}

TEST_P(BytesToWideTest, AsUtf8) { ExpectDecoding(CharSet::kUtf8, GetParam(), GetParam().utf8); }

TEST_P(BytesToWideTest, InTheCLocaleTheSetIsUtf8) {
  ScopedLocale c("C");
  ExpectDecoding(CharSet::kLocale, GetParam(), GetParam().utf8);
}

TEST_P(BytesToWideTest, InTheLatin1Locale) {
  ScopedLocale latin1("en_US.iso88591");
  ASSERT_LATIN1_LOCALE(latin1);
  ExpectDecoding(CharSet::kLocale, GetParam(), GetParam().latin1);
}

INSTANTIATE_TEST_SUITE_P(
    Charset, BytesToWideTest,
    testing::Values(
        DecodeCase{"Empty", "", u"", u""}, DecodeCase{"Ascii", "abc\r\n", u"abc\r\n", u"abc\r\n"},
        DecodeCase{"StopsAtZero", std::string("ab\0cd", 5), u"ab", u"ab"},
        DecodeCase{"LeadingZero", std::string("\0cd", 3), u"", u""},
        DecodeCase{"TwoByteSequence", "caf\xC3\xA9", u"caf\u00E9", u"caf\u00C3\u00A9"},
        DecodeCase{"ThreeByteSequence", "\xE2\x82\xAC", u"\u20AC", u"\u00E2\u0082\u00AC"},
        // Four bytes give a surrogate pair: two units, still fewer than the bytes.
        DecodeCase{"FourByteSequence", "\xF0\x9F\x98\x80", u"\U0001F600",
                   u"\u00F0\u009F\u0098\u0080"},
        DecodeCase{"Mark", "\xEF\xBB\xBFx", u"\uFEFFx", u"\u00EF\u00BB\u00BFx"},
        // Malformed UTF-8 never fails the conversion; the bad bytes become U+FFFD.
        DecodeCase{"LoneContinuation", "a\x80z", u"a\uFFFDz", u"a\u0080z"},
        DecodeCase{"TruncatedAtEnd", "ab\xC3", u"ab\uFFFD", u"ab\u00C3"},
        DecodeCase{"TruncatedInside", "\xC3(", u"\uFFFD(", u"\u00C3("},
        DecodeCase{"InvalidBytes", "\xFF\xFE", u"\uFFFD\uFFFD", u"\u00FF\u00FE"},
        DecodeCase{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD", u"\u00C0\u00AF"},
        DecodeCase{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD",
                   u"\u00ED\u00A0\u0080"},
        DecodeCase{"MalformedThenZero", std::string("\xC3\0\xA9", 3), u"\uFFFD", u"\u00C3"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Charset, UnitsNeverOutnumberBytesForAnyByte) {
  // Every single byte and every pair of bytes, as UTF-8: no more units than bytes.
  for (int first = 1; first < 256; ++first) {
    std::string one(1, static_cast<char>(first));
    ASSERT_EQ(BytesToWide(CharSet::kUtf8, one).size(), 1u) << "byte " << first;
    for (int second = 1; second < 256; ++second) {
      std::string two = one + static_cast<char>(second);
      ASSERT_LE(BytesToWide(CharSet::kUtf8, two).size(), 2u) << first << " " << second;
    }
  }
}

TEST(Charset, EncodesUtf8AndStopsAtZero) {
  EXPECT_EQ(WideToBytes(CharSet::kUtf8, u"caf\u00E9 \u20AC \U0001F600"),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(WideToBytes(CharSet::kUtf8, std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(WideToBytes(CharSet::kUtf8, u""), "");
  // Unpaired surrogates do not fail the conversion.
  EXPECT_EQ(WideToBytes(CharSet::kUtf8, u"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(WideToBytes(CharSet::kUtf8, u"a\xDC00z"), "a\xEF\xBF\xBDz");
}

// A text ends at its first U+0000 wherever it stands, also inside or across the blocks of units
// that the scan looks at at once, and only there.
TEST(Charset, TextEndsAtItsFirstZeroWhereverItStands) {
  for (size_t length = 0; length <= 40; ++length) {
    std::u16string text(length, u'\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
    EXPECT_EQ(UpToFirstZero(text).size(), length);
    for (size_t zero = 0; zero < length; ++zero) {
      std::u16string cut = text;
      cut[zero] = u'\0';
      cut[length - 1] = u'\0';  // a later zero changes nothing
      EXPECT_EQ(UpToFirstZero(cut).size(), zero) << "length " << length << ", zero at " << zero;
    }
  }
  // Units whose bytes are zero, or that borrow in the word's arithmetic, end nothing.
  const std::u16string tricky = u"\u0100\u8000\uFFFF\u0001\u0100\u8000\uFFFF\u0001\u0100\u8001";
  EXPECT_EQ(UpToFirstZero(tricky), tricky);
  // ASCII longer than the converter's pieces comes out whole.
  std::u16string ascii(1000, u'x');
  ascii[999] = u'y';
  EXPECT_EQ(WideToBytes(CharSet::kLocale, ascii), std::string(999, 'x') + "y");
}

TEST(Charset, EncodesInTheLatin1Locale) {
  ScopedLocale latin1("en_US.iso88591");
  ASSERT_LATIN1_LOCALE(latin1);
  EXPECT_STREQ(LocaleCharSetName(), "ISO-8859-1");
  EXPECT_EQ(WideToBytes(CharSet::kLocale, u"caf\u00E9 \u00FF"), "caf\xE9 \xFF");
  EXPECT_EQ(NativePath(u"/tmp/\u00E9.js"), "/tmp/\xE9.js");
  EXPECT_EQ(WideToBytes(CharSet::kLocale, std::u16string(u"\u00E9\0x", 3)), "\xE9");
  // A character the set cannot hold is replaced by one byte; the rest of the text survives.
  std::string replaced = WideToBytes(CharSet::kLocale, u"a\u4E2Db");
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(replaced.front(), 'a');
  EXPECT_EQ(replaced.back(), 'b');
  // The locale's set is read again after a reset, not kept from the first conversion.
  setlocale(LC_ALL, "C");
  ResetLocaleCharSet();
  EXPECT_STREQ(LocaleCharSetName(), "UTF-8");
  EXPECT_EQ(WideToBytes(CharSet::kLocale, u"\u00E9"), "\xC3\xA9");
}

// The file-name part: after the last run of separators that something follows.
TEST(Paths, FileNamePartFollowsTheLastSeparatorsThatSomethingFollows) {
  struct NameCase {
    std::u16string path;
    std::u16string name;
  };
  for (const NameCase& c : {NameCase{u"a/b/c.js", u"c.js"}, NameCase{u"a\\b\\c.js", u"c.js"},
                            NameCase{u"a/\\//c.js", u"c.js"}, NameCase{u"c.js", u"c.js"},
                            NameCase{u"/", u"/"}, NameCase{u"", u""},
                            // Trailing separators stay part of the name.
                            NameCase{u"a/b/", u"b/"}, NameCase{u"a/b\\\\", u"b\\\\"}}) {
    std::u16string name(GetFileNamePart(c.path));
    EXPECT_EQ(ShowUtf16(name), ShowUtf16(c.name)) << ShowUtf16(c.path);
  }
}

// ---------------------------------------------------------------------------------------------
// System error texts.

TEST(SystemErrors, KnownCodesHaveTheSystemsText) {
  std::u16string text;
  ASSERT_TRUE(SystemErrorText(ENOENT, &text));
  EXPECT_EQ(ShowUtf16(text), "No such file or directory");
  ASSERT_TRUE(SystemErrorText(EISDIR, &text));
  EXPECT_EQ(ShowUtf16(text), "Is a directory");
  ASSERT_TRUE(SystemErrorText(EWOULDBLOCK, &text));
  EXPECT_EQ(ShowUtf16(text), "Resource temporarily unavailable");
}

TEST(SystemErrors, UnknownCodesHaveNoText) {
  for (int code : {-1, 99999, 1 << 30}) {
    std::u16string text = u"untouched";
    EXPECT_FALSE(SystemErrorText(code, &text)) << code;
    EXPECT_EQ(ShowUtf16(text), "untouched") << code;
  }
}

// ---------------------------------------------------------------------------------------------
// Every call of the layer on a file, a folder or a descriptor goes through g_syscalls. Tests of
// the error paths that only the table can reach follow: each case makes one kind of call fail,
// and the error comes back while the folder keeps what it held.

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The store folder of the cases that need one, open before the fault.
int OpenStore(const std::string& folder) {
  int fd = -1;
  EXPECT_EQ(OpenPrivateFolder(folder + "/store", &fd), 0);
  return fd;
}

int OpenStoreWithAFile(const std::string& folder) {
  int fd = OpenStore(folder);
  EXPECT_EQ(ReplacePrivateFile(fd, "file", "old"), 0);
  return fd;
}

// A file that the store's trim may remove: one named by a digest.
const std::string DIGEST_NAME = DigestHex(Sha256({"entry"}));

int OpenStoreWithADigestFile(const std::string& folder) {
  int fd = OpenStore(folder);
  EXPECT_EQ(ReplacePrivateFile(fd, DIGEST_NAME, "old"), 0);
  return fd;
}

int CreateOldFile(const std::string& folder) {
  FILE* file = fopen((folder + "/file").c_str(), "w");
  EXPECT_NE(file, nullptr);
  if (file != nullptr) {
    fputs("old", file);
    fclose(file);
  }
  return -1;
}

int CreateFifo(const std::string& folder) {
  EXPECT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
  return -1;
}

int CreateLinkToTheNullDevice(const std::string& folder) {
  EXPECT_EQ(symlink("/dev/null", (folder + "/file").c_str()), 0);
  return -1;
}

// Opens the file with `open` and closes what it got; returns the open's result.
int Opening(int (*open)(std::u16string_view, int*, bool*), const std::string& path) {
  int fd = -1;
  int code = open(BytesToWide(CharSet::kLocale, path), &fd, nullptr);
  if (code == 0) CloseFile(fd);
  return code;
}

struct LayerFaultCase {
  const char* name;
  SyscallKind call;
  int (*prepare)(const std::string& folder);         // before the fault; a store's descriptor or -1
  int (*act)(const std::string& folder, int store);  // the layer's call, under the fault
  int result;                                        // what it returns when the call fails with EIO
  std::vector<std::string> left;                     // the folder's entries afterwards
  std::vector<std::string> storeLeft;                // the store folder's entries afterwards
  const char* kept = nullptr;                        // a file that still holds "old" afterwards
};

void PrintTo(const LayerFaultCase& c, std::ostream* os) { *os << c.name; }

class LayerFaultTest : public testing::TestWithParam<LayerFaultCase> {};

TEST_P(LayerFaultTest, ReachesTheCaller) {
  const LayerFaultCase& c = GetParam();
  TempTree tree;
  int store = c.prepare(tree.work);
  int result;
  {
    ScopedSyscallFault fault(NthCallFails(c.call, 0, EIO));
    result = c.act(tree.work, store);
    EXPECT_GT(fault.calls(), 0) << "the call never went through the table";
  }
  if (store >= 0) close(store);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Entries(tree.work), c.left);
  EXPECT_EQ(Entries(tree.work + "/store"), c.storeLeft);
  if (c.kept != nullptr) {
    EXPECT_EQ(tree.Read(tree.work + "/" + c.kept), "old");
  }
}

const std::vector<std::string> NOTHING;
const std::vector<std::string> THE_FILE = {"file"};
const std::vector<std::string> THE_STORE = {"store"};

INSTANTIATE_TEST_SUITE_P(
    Platform, LayerFaultTest,
    testing::Values(
        // A pipe or device is read and written with waits; a failed change of its flags is the
        // open's failure.
        LayerFaultCase{"FifoReadCannotBeMadeToWait",
                       SyscallKind::kFcntl,
                       CreateFifo,
                       [](const std::string& folder, int) {
                         return Opening(OpenFileForReading, folder + "/fifo");
                       },
                       EIO,
                       {"fifo"},
                       NOTHING},
        LayerFaultCase{
            "DeviceAppendCannotBeMadeToWait", SyscallKind::kFcntl,
            [](const std::string&) { return -1; },
            [](const std::string&, int) { return Opening(OpenFileForAppending, "/dev/null"); }, EIO,
            NOTHING, NOTHING},
        // A link is followed only to a device it can be checked to be.
        LayerFaultCase{"LinkToTheNullDeviceCannotBeChecked", SyscallKind::kStat,
                       CreateLinkToTheNullDevice,
                       [](const std::string& folder, int) {
                         return Opening(OpenFileForAppending, folder + "/file");
                       },
                       ELOOP, THE_FILE, NOTHING},
        // The replacement of a file keeps the old one whole and leaves no temporary file.
        LayerFaultCase{"ReplacementCannotTakeTheMode", SyscallKind::kFchmod, CreateOldFile,
                       [](const std::string& folder, int) {
                         return ReplaceFileContent(BytesToWide(CharSet::kLocale, folder + "/file"),
                                                   "new");
                       },
                       EIO, THE_FILE, NOTHING, "file"},
        LayerFaultCase{"ReplacementCannotTakeTheName", SyscallKind::kRename, CreateOldFile,
                       [](const std::string& folder, int) {
                         return ReplaceFileContent(BytesToWide(CharSet::kLocale, folder + "/file"),
                                                   "new");
                       },
                       EIO, THE_FILE, NOTHING, "file"},
        // The store: its folders, its files' replacement, its key and its trim.
        LayerFaultCase{"StoreFolderCannotBeMade", SyscallKind::kMkdirAt,
                       [](const std::string&) { return -1; },
                       [](const std::string& folder, int) {
                         int fd = -1;
                         return OpenPrivateFolder(folder + "/store", &fd);
                       },
                       EIO, NOTHING, NOTHING},
        LayerFaultCase{"StoreFileCannotBeOpened", SyscallKind::kOpenAt, OpenStoreWithAFile,
                       [](const std::string&, int store) {
                         std::string content;
                         return ReadPrivateFile(store, "file", 100, &content);
                       },
                       EIO, THE_STORE, THE_FILE, "store/file"},
        // Marking the file as used is no part of the read.
        LayerFaultCase{"StoreFileReadWithoutMarkingItUsed", SyscallKind::kFutimens,
                       OpenStoreWithAFile,
                       [](const std::string&, int store) {
                         std::string content;
                         int code = ReadPrivateFile(store, "file", 100, &content);
                         EXPECT_EQ(content, "old");
                         return code;
                       },
                       0, THE_STORE, THE_FILE, "store/file"},
        LayerFaultCase{
            "StoreFileCannotBeRenamedIntoPlace", SyscallKind::kRenameAt, OpenStoreWithAFile,
            [](const std::string&, int store) { return ReplacePrivateFile(store, "file", "new"); },
            EIO, THE_STORE, THE_FILE, "store/file"},
        LayerFaultCase{"StoreKeyCannotBeLinkedIntoPlace", SyscallKind::kLinkAt, OpenStore,
                       [](const std::string&, int store) {
                         std::string key = "untouched";
                         int code = ReadOrMakeStoreKey(store, "key", &key);
                         EXPECT_EQ(key, "untouched");
                         return code;
                       },
                       EIO, THE_STORE, NOTHING},
        LayerFaultCase{
            "StoreFolderCannotBeListed",
            SyscallKind::kFcntl,
            OpenStoreWithADigestFile,
            [](const std::string&, int store) { return TrimPrivateFolder(store, 0, ""); },
            EIO,
            THE_STORE,
            {DIGEST_NAME}},
        // A file whose kind cannot be asked is not the trim's to remove.
        LayerFaultCase{
            "StoreFileOfUnknownKindIsNotTrimmed",
            SyscallKind::kFstatAt,
            OpenStoreWithADigestFile,
            [](const std::string&, int store) { return TrimPrivateFolder(store, 0, ""); },
            0,
            THE_STORE,
            {DIGEST_NAME}},
        // The runner's processes and folders.
        LayerFaultCase{"ChildOutputPipeCannotBeMade", SyscallKind::kPipe2,
                       [](const std::string&) { return -1; },
                       [](const std::string&, int) {
                         ChildProcess child;
                         return StartChild({"/bin/true"}, &child);
                       },
                       EIO, NOTHING, NOTHING},
        LayerFaultCase{"RunnerFolderCannotBeMade", SyscallKind::kMkdir,
                       [](const std::string&) { return -1; },
                       [](const std::string& folder, int) { return MakeFolders(folder + "/a/b"); },
                       EIO, NOTHING, NOTHING}),
    [](const testing::TestParamInfo<LayerFaultCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
