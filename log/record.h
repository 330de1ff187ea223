// One statement of the diagnostics log file: the one definition of its form, for the program
// that writes the log and for vexal-log, which reads it.
//
// A record is, in UTF-16LE without a byte-order mark:
//   "[" + "vexal" + "." + thread id + ", " + "YYYY-MM-DD HH:MM:SS.mmm" (local time) + "; " +
//   severity name + "]: " + statement text + CR LF
// The thread id is the system's id of the process's main thread, which equals the process id,
// also in a statement that another of its threads logged, so that a process's statements share
// one id. Records of several processes follow each other whole, never interleaved.
//
// A statement's text may itself hold CR LF (a _Log message of several lines), so a record is
// one line or more: it runs from a line that begins a record up to the next such line. The
// form cannot tell a text line that happens to begin like a record from a real one.
#ifndef VEXAL_LOG_RECORD_H_
#define VEXAL_LOG_RECORD_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The process identity at the head of every record.
inline constexpr std::string_view LOG_PROCESS_NAME = "vexal";

// The name of a severity of the eight-level scale in the prefix: "Emergency", "Alert",
// "Critical", "Error", "Warning", "Notice", "Informational", "Debug". Outside 0-7: "Debug".
std::string_view LogSeverityName(int severity);
// The severity that `name` stands for: one of the names above in any case, or its level "0" to
// "7". -1 for anything else.
int LogSeverityFromName(std::string_view name);

// What a record's prefix says besides the fixed parts.
struct LogRecordHead {
  uint64_t threadId = 0;
  std::tm localTime{};   // its date and time fields
  int milliseconds = 0;  // 0-999
  int severity = 7;
};

// Appends the prefix "[vexal.<tid>, <date time>; <severity>]: " as ASCII bytes.
void AppendLogRecordPrefix(const LogRecordHead& head, std::string* out);
// Appends a whole record as UTF-16LE bytes: the prefix, `text`, CR LF.
void AppendLogRecord(const LogRecordHead& head, std::u16string_view text, std::string* out);

// A record read back; the views point into the line that was parsed.
struct LogRecord {
  uint64_t threadId = 0;
  std::u16string_view dateTime;  // "YYYY-MM-DD HH:MM:SS.mmm"
  int severity = -1;
  std::u16string_view text;
};
// Whether a line (its UTF-16 units without the CR LF) begins a record: it begins with
// "[vexal.", the fixed head of every prefix, whether or not the rest of the prefix is whole (a
// record cut short, by a full disk or a killed writer, still begins one). Every other line
// continues the record before it.
bool BeginsLogRecord(std::u16string_view line);
// Parses one line, given as its UTF-16 units without the CR LF. Returns false, and leaves
// *record unspecified, when the line does not begin with a record prefix (a torn record, or
// text that is not a log).
bool ParseLogRecord(std::u16string_view line, LogRecord* record);

#endif  // VEXAL_LOG_RECORD_H_
