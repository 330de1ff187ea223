#include "log/record.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr std::string_view SEVERITY_NAMES[] = {"Emergency", "Alert",  "Critical",      "Error",
                                               "Warning",   "Notice", "Informational", "Debug"};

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

const char LINE_END_LE[] = {'\r', '\0', '\n', '\0'};

// `text` as UTF-16LE bytes at `p`; returns their end.
char* PutUtf16le(char* p, std::u16string_view text) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (!text.empty()) memcpy(p, text.data(), text.size() * 2);  // already in file order
  return p + text.size() * 2;
#else
  for (char16_t unit : text) {
    *p++ = static_cast<char>(unit & 0xFF);
    *p++ = static_cast<char>(unit >> 8);
  }
  return p;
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

namespace {

// The digits of `value`, at least `width` of them (zeros in front), at `p`; returns the end.
char* PutDecimal(char* p, uint64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* PutText(char* p, std::string_view text) {
  memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The prefix is written by hand: the log is on every _Log's path, and a formatting call costs
// more than the rest of it. Its part up to the seconds changes once a second at most, so each
// thread keeps its last one, in ASCII and in the file's UTF-16LE.
constexpr size_t SECONDS_PART_CAPACITY = 64;
struct SecondsPart {
  uint64_t threadId = ~uint64_t{0};
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  size_t length = 0;
  char ascii[SECONDS_PART_CAPACITY];
  char utf16le[SECONDS_PART_CAPACITY * 2];
};

// "[vexal.<tid>, YYYY-MM-DD HH:MM:SS." of `head`.
const SecondsPart& UpToSeconds(const LogRecordHead& head) {
  thread_local SecondsPart part;
  const std::tm& t = head.localTime;
  SecondsPart& u = part;
  if (u.threadId == head.threadId && u.second == t.tm_sec && u.minute == t.tm_min &&
      u.hour == t.tm_hour && u.day == t.tm_mday && u.month == t.tm_mon && u.year == t.tm_year) {
    return u;
  }
  char* p = u.ascii;
  *p++ = '[';
  p = PutText(p, LOG_PROCESS_NAME);
  *p++ = '.';
  p = PutDecimal(p, head.threadId, 1);
  p = PutText(p, ", ");
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_year + 1900), 4);
  *p++ = '-';
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_mon + 1), 2);
  *p++ = '-';
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_mday), 2);
  *p++ = ' ';
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_hour), 2);
  *p++ = ':';
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_min), 2);
  *p++ = ':';
  p = PutDecimal(p, static_cast<uint64_t>(t.tm_sec), 2);
  *p++ = '.';
  u.length = static_cast<size_t>(p - u.ascii);
  for (size_t i = 0; i < u.length; ++i) {  // ASCII: each byte is one UTF-16 unit
    u.utf16le[2 * i] = u.ascii[i];
    u.utf16le[2 * i + 1] = '\0';
  }
  u.threadId = head.threadId;
  u.year = t.tm_year, u.month = t.tm_mon, u.day = t.tm_mday;
  u.hour = t.tm_hour, u.minute = t.tm_min, u.second = t.tm_sec;
  return u;
}

// The rest of the prefix, "mmm; <severity>]: ", in ASCII at `p`; returns its end. At most
// TAIL_CAPACITY bytes.
constexpr size_t TAIL_CAPACITY = 32;
char* PutTail(const LogRecordHead& head, char* p) {
  const int ms = head.milliseconds;
  *p++ = static_cast<char>('0' + ms / 100);
  *p++ = static_cast<char>('0' + ms / 10 % 10);
  *p++ = static_cast<char>('0' + ms % 10);
  p = PutText(p, "; ");
  p = PutText(p, LogSeverityName(head.severity));
  return PutText(p, "]: ");
}

}  // namespace

void AppendLogRecordPrefix(const LogRecordHead& head, std::string* out) {
  const SecondsPart& seconds = UpToSeconds(head);
  char tail[TAIL_CAPACITY];
  out->append(seconds.ascii, seconds.length).append(tail, PutTail(head, tail));
}

void AppendLogRecord(const LogRecordHead& head, std::u16string_view text, std::string* out) {
  const SecondsPart& seconds = UpToSeconds(head);
  char tail[TAIL_CAPACITY];
  const size_t tailLength = static_cast<size_t>(PutTail(head, tail) - tail);
  // One growth for the whole record: it is on every statement's path.
  const size_t at = out->size();
  out->resize(at + (seconds.length + tailLength + text.size()) * 2 + sizeof LINE_END_LE);
  char* p = &(*out)[at];
  memcpy(p, seconds.utf16le, seconds.length * 2);
  p += seconds.length * 2;
  for (size_t i = 0; i < tailLength; ++i) {
    *p++ = tail[i];
    *p++ = '\0';
  }
  p = PutUtf16le(p, text);
  memcpy(p, LINE_END_LE, sizeof LINE_END_LE);
}

bool BeginsLogRecord(std::u16string_view line) {
  size_t at = 0;
  return Expect(line, &at, "[") && Expect(line, &at, LOG_PROCESS_NAME) && Expect(line, &at, ".");
}

bool ParseLogRecord(std::u16string_view line, LogRecord* record) {
  if (!BeginsLogRecord(line)) return false;
  size_t at = 1 + LOG_PROCESS_NAME.size() + 1;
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
  while (at < line.size() &&
         ((line[at] >= u'A' && line[at] <= u'Z') || (line[at] >= u'a' && line[at] <= u'z'))) {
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
