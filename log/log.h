// The diagnostics log.
//
// Every statement goes to two places, in this order: the log file, which receives every
// severity, and the console (standard error), which receives severities 0 to 5 once LogSetup
// has run. A statement's text is its location prefix "[" + source + ":" + line + "]: "
// followed by its pieces, joined with nothing between them.
//
// The log file, "../vexal.log" unless the command line names another (relative to the working
// directory when it opens), is appended to and shared by concurrent processes: each statement is
// one write of its UTF-16LE bytes,
// "[vexal." + thread id + ", " + local date and time with milliseconds + "; " + severity name
// + "]: " + text + CR LF. Statements logged before the file is set are held and written when
// it opens. A file that cannot be opened leaves the run going with console statements only.
//
// The console copy is "[vexal]: " + text + line end, in the locale's set, on standard error.
#ifndef VEXAL_LOG_LOG_H_
#define VEXAL_LOG_LOG_H_

#include <initializer_list>
#include <string>
#include <string_view>

// The eight-level scale; the program logs at 0, 3, 4, 6 and 7.
enum Severity : int {
  SEV_EMERGENCY = 0,
  SEV_ALERT = 1,
  SEV_CRITICAL = 2,
  SEV_ERROR = 3,
  SEV_WARNING = 4,
  SEV_NOTICE = 5,
  SEV_INFORMATIONAL = 6,
  SEV_DEBUG = 7,
};

// Source labels of the location prefix: the host driver and script services log as "Main",
// the text-file module as "File".
inline constexpr std::u16string_view LOG_SOURCE_MAIN = u"Main";
inline constexpr std::u16string_view LOG_SOURCE_FILE = u"File";

struct LogLocation {
  std::u16string_view source;
  int line;
};
#define LOG_LOCATION(source) (LogLocation{(source), __LINE__})

// The statement macros of the two source labels.
#define LOG_MAIN(severity, ...) \
  LogStatement((severity), LOG_LOCATION(LOG_SOURCE_MAIN), {__VA_ARGS__})
#define LOG_FILE(severity, ...) \
  LogStatement((severity), LOG_LOCATION(LOG_SOURCE_FILE), {__VA_ARGS__})

// The log file of a run whose command line names none.
inline constexpr std::u16string_view LOG_DEFAULT_PATH = u"../vexal.log";

// The log set-up of the entry point, in two steps so that the command line can name the file:
// LogSetup sets the console ceiling to 5; statements are then held until LogSetFile opens the
// file (LOG_DEFAULT_PATH unless the command line names another) and writes them first.
void LogSetup();
// Sets the console's ceiling: statements of that severity or more severe reach the console;
// a negative ceiling keeps every statement off the console.
void LogSetConsoleCeiling(int ceiling);
// Opens `path` for appending as the log file and writes the statements held so far. Returns 0,
// or the errno of the failed open, after which nothing is written to any file.
int LogSetFile(std::u16string_view path);

// True when a statement of `severity` reaches at least one place (the largest ceiling is 7).
bool LogIsEnabled(int severity);
// Logs one statement: the location prefix, then the pieces.
void LogStatement(int severity, LogLocation where,
                  std::initializer_list<std::u16string_view> pieces);
// For a process about to end at once: logs the statement to the log file alone and returns its
// console copy's bytes ("" when the console would not receive it), for the caller to write in
// a way that cannot keep it waiting (a console that nobody reads).
std::string LogStatementForExit(int severity, LogLocation where,
                                std::initializer_list<std::u16string_view> pieces);

// Logs an operating-system error at warning: the prefix of (sourceFile, line), then
// `context` + ":" + the system's text for `code`; for code -1 (0xFFFFFFFF) the text
// "Invalid file attributes", for a code without text "Failed to get error description".
void LogSystemError(std::u16string_view context, std::u16string_view sourceFile, int line,
                    int code);

#endif  // VEXAL_LOG_LOG_H_
