// The Linux layer: path joining and normalisation, character-set conversions, error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ostream>
#include <string>

#include "platform/platform.h"
#include "support/inprocess.h"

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
  EXPECT_EQ(ShowUtf16(NormalizePath(c.input)), ShowUtf16(c.expected)) << "input: " << ShowUtf16(c.input);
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
        PathCase{u"/a/./b/./c.js", u"/a/b/c.js"},
        PathCase{u"/a/b/../c.js", u"/a/c.js"},
        PathCase{u"/a/b/c/../../d.js", u"/a/d.js"},
        PathCase{u"/a/b\\..\\..\\c.js", u"/c.js"},
        // ".." at the root stays at the root.
        PathCase{u"/../a.js", u"/a.js"},
        PathCase{u"/a/../../../b.js", u"/b.js"},
        PathCase{u"/..", u"/"},
        PathCase{u"/", u"/"},
        // A trailing separator stays, in slash form.
        PathCase{u"/a/b/", u"/a/b/"},
        PathCase{u"/a/b\\", u"/a/b/"},
        PathCase{u"/a/b//", u"/a/b/"},
        PathCase{u"/a/b/c/../", u"/a/b/"},
        // A relative path stays relative and keeps the ".." it cannot resolve.
        PathCase{u"a/../../b.js", u"../b.js"},
        PathCase{u"../../x", u"../../x"},
        PathCase{u"./a.js", u"a.js"},
        // Names that only look like dots are ordinary segments.
        PathCase{u"/a/.../b", u"/a/.../b"},
        PathCase{u"/a/..b/.c", u"/a/..b/.c"}));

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
        JoinCase{u"/home/user", u"/etc/x.js", u"/etc/x.js"},
        JoinCase{u"/", u"/x.js", u"/x.js"}));

TEST(Paths, WorkingDirectoryHasNoTrailingSlashExceptAtTheRoot) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  ASSERT_EQ(chdir("/"), 0);
  std::u16string atRoot = GetWorkingDirectory();
  std::u16string joined = JoinWorkingPath(atRoot, u"test.js");
  ASSERT_EQ(chdir("/tmp"), 0);
  std::u16string inTmp = GetWorkingDirectory();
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
        DecodeCase{"Empty", "", u"", u""},
        DecodeCase{"Ascii", "abc\r\n", u"abc\r\n", u"abc\r\n"},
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

}  // namespace
