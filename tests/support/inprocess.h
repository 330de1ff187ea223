// Test support for tests that call the program's code in their own process: descriptor counts,
// locale switches, readable UTF-16, and a fixture that gives the text-file module a log of its
// own.
#ifndef VEXAL_TESTS_SUPPORT_INPROCESS_H_
#define VEXAL_TESTS_SUPPORT_INPROCESS_H_

#include <dirent.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "support/harness.h"

inline constexpr char LATIN1[] = "en_US.iso88591";

// The descriptors this process has open, for checks that nothing is left open.
inline int CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// UTF-16 text with every unit outside printable ASCII written \uXXXX, for readable failures;
// a long text shows as its length.
inline std::string ShowUtf16(const std::u16string& text, size_t longest = 64) {
  if (text.size() > longest) return "<" + std::to_string(text.size()) + " units>";
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      out.append(escaped);
    }
  }
  return out;
}

// Switches the process locale, and the converter that follows it, for one case and back to
// "C". A null name keeps the locale as it is.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : switched_(name != nullptr) {
    if (switched_) ok_ = setlocale(LC_ALL, name) != nullptr;
    ResetLocaleCharSet();
  }
  ~ScopedLocale() {
    if (switched_) setlocale(LC_ALL, "C");
    ResetLocaleCharSet();
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool switched_;
  bool ok_ = true;
};

// A temporary tree with a log file of the test's own; the console gets only emergencies, which
// the text-file module never logs, so a run's output stays readable.
class TextModuleTest : public testing::Test {
 protected:
  void UseLog(const std::string& name) {
    logPath_ = tree_.root + "/" + name;
    LogSetConsoleCeiling(SEV_EMERGENCY);
    ASSERT_EQ(LogSetFile(BytesToWide(CharSet::kLocale, logPath_)), 0);
  }

  // The statements logged since UseLog, as "Severity|text" without the location prefix; every
  // one of them must come from the text-file module.
  std::vector<std::string> Logged() {
    std::vector<LogLine> lines = ParseLog(tree_.Read(logPath_));
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.text.rfind("[File:", 0), 0u) << line.text;
    }
    return Statements(lines);
  }

  TempTree tree_;
  std::string logPath_;
};

#endif  // VEXAL_TESTS_SUPPORT_INPROCESS_H_
