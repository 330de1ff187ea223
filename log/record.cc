#include "log/record.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view SEVERITY_NAMES[] = {"Emergency", "Alert",  "Critical",      "Error",
                                               "Warning",   "Notice", "Informational", "Debug"};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Whether `at` holds `count` digits; the date and time fields are fixed-width.
bool Digits(std::u16string_view line, size_t at, size_t count) {
  if (line.size() < at + count) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsDigit(line[i])) return false;
  }
  return true;
}

bool Expect(std::u16string_view line, size_t* at, std::string_view literal) {
  if (line.size() < *at + literal.size()) return false;
  for (char c : literal) {
    if (line[(*at)++] != static_cast<char16_t>(c)) return false;
  }
  return true;
}

void AppendUtf16le(std::u16string_view text, std::string* out) {
  size_t at = out->size();
  out->resize(at + text.size() * 2);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (!text.empty()) memcpy(&(*out)[at], text.data(), text.size() * 2);  // already in file order
#else
  for (char16_t unit : text) {
    (*out)[at++] = static_cast<char>(unit & 0xFF);
    (*out)[at++] = static_cast<char>(unit >> 8);
  }
#endif
}

}  // namespace

std::string_view LogSeverityName(int severity) {
  return severity >= 0 && severity <= 7 ? SEVERITY_NAMES[severity] : SEVERITY_NAMES[7];
}

int LogSeverityFromName(std::string_view name) {
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '7') return name[0] - '0';
  for (int severity = 0; severity <= 7; ++severity) {
    std::string_view candidate = SEVERITY_NAMES[severity];
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = LowerAscii(candidate[i]) == LowerAscii(name[i]);
    }
    if (same) return severity;
  }
  return -1;
}

void AppendLogRecordPrefix(const LogRecordHead& head, std::string* out) {
  char stamp[64];
  const std::tm& t = head.localTime;
  int length = snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec, head.milliseconds);
  out->append("[").append(LOG_PROCESS_NAME).append(".").append(std::to_string(head.threadId));
  out->append(", ").append(stamp, static_cast<size_t>(length)).append("; ");
  out->append(LogSeverityName(head.severity)).append("]: ");
}

void AppendLogRecord(const LogRecordHead& head, std::u16string_view text, std::string* out) {
  std::string prefix;
  AppendLogRecordPrefix(head, &prefix);
  size_t at = out->size();
  out->resize(at + prefix.size() * 2);
  for (char c : prefix) {  // ASCII: each byte is one UTF-16 unit
    (*out)[at++] = c;
    (*out)[at++] = '\0';
  }
  AppendUtf16le(text, out);
  AppendUtf16le(u"\r\n", out);
}

bool ParseLogRecord(std::u16string_view line, LogRecord* record) {
  size_t at = 0;
  if (!Expect(line, &at, "[") || !Expect(line, &at, LOG_PROCESS_NAME) || !Expect(line, &at, ".")) {
    return false;
  }
  size_t digits = at;
  uint64_t id = 0;
  while (at < line.size() && IsDigit(line[at]) && at - digits < 20) {
    id = id * 10 + (line[at++] - u'0');
  }
  if (at == digits || !Expect(line, &at, ", ")) return false;
  // "YYYY-MM-DD HH:MM:SS.mmm"
  size_t stamp = at;
  if (line.size() < at + 23) return false;
  if (!Digits(line, at, 4) || line[at + 4] != u'-' || !Digits(line, at + 5, 2) ||
      line[at + 7] != u'-' || !Digits(line, at + 8, 2) || line[at + 10] != u' ' ||
      !Digits(line, at + 11, 2) || line[at + 13] != u':' || !Digits(line, at + 14, 2) ||
      line[at + 16] != u':' || !Digits(line, at + 17, 2) || line[at + 19] != u'.' ||
      !Digits(line, at + 20, 3)) {
    return false;
  }
  at += 23;
  if (!Expect(line, &at, "; ")) return false;
  size_t name = at;
  while (at < line.size() && ((line[at] >= u'A' && line[at] <= u'Z') ||
                               (line[at] >= u'a' && line[at] <= u'z'))) {
    ++at;
  }
  std::string ascii;
  for (size_t i = name; i < at; ++i) ascii.push_back(static_cast<char>(line[i]));
  int severity = LogSeverityFromName(ascii);
  if (severity < 0 || ascii.size() == 1 || !Expect(line, &at, "]: ")) return false;
  record->threadId = id;
  record->dateTime = line.substr(stamp, 23);
  record->severity = severity;
  record->text = line.substr(at);
  return true;
}
