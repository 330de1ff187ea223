#include "log/log.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "log/sinks.h"
#include "platform/platform.h"

namespace {

// The file's ceiling and the default; the console's ceiling starts here too.
constexpr int kLargestCeiling = SEV_DEBUG;

struct LogState {
  std::shared_ptr<FileSink> file;
  std::shared_ptr<ConsoleSink> console;
  std::shared_ptr<spdlog::logger> logger;
};

// The one mapping between the program's eight severities and spdlog's levels. The levels in
// use (0, 3, 4, 6, 7) each have a level of their own.
spdlog::level::level_enum ToLevel(int severity) {
  if (severity <= SEV_CRITICAL) return spdlog::level::critical;
  if (severity == SEV_ERROR) return spdlog::level::err;
  if (severity <= SEV_NOTICE) return spdlog::level::warn;
  if (severity == SEV_INFORMATIONAL) return spdlog::level::info;
  return spdlog::level::debug;
}

// What the log library could not do (a statement that found no memory) reaches the console in
// the program's own form, instead of the library's own error line.
void ReportLogError(const std::string& reason) {
  std::string line = "[vexal]: A log statement was lost: ";
  line.append(reason).push_back('\n');
  ConsoleWriteBytes(stderr, line);
  fflush(stderr);
}

LogState CreateLog() {
  try {
    LogState state;
    state.file = std::make_shared<FileSink>();
    state.console = std::make_shared<ConsoleSink>();
    state.file->set_level(ToLevel(kLargestCeiling));
    state.console->set_level(ToLevel(kLargestCeiling));
    state.logger = std::make_shared<spdlog::logger>(
        "vexal", spdlog::sinks_init_list{state.file, state.console});
    state.logger->set_level(spdlog::level::trace);
    state.logger->flush_on(spdlog::level::off);
    state.logger->set_error_handler(ReportLogError);
    return state;
  } catch (...) {
    // The log is set up before the entry point runs; without it the program cannot start.
    std::_Exit(1);
  }
}

LogState& Log() {
  static LogState* state = new LogState(CreateLog());  // lives until exit
  return *state;
}

// The log exists before the entry point runs.
[[maybe_unused]] const bool g_logInitialized = (Log(), true);

// The statement's text, in a buffer of the calling thread's that the next statement reuses.
const std::u16string& ComposeStatement(LogLocation where,
                                       std::initializer_list<std::u16string_view> pieces) {
  thread_local std::u16string text;  // statements may come from the watchdog's thread too
  char digits[16];
  const char* digitsEnd = std::to_chars(digits, digits + sizeof digits, where.line).ptr;
  const size_t lineLength = static_cast<size_t>(digitsEnd - digits);
  // The location prefix in one growth: it is on every statement's path.
  text.resize(1 + where.source.size() + 1 + lineLength + 3);
  char16_t* p = text.data();
  *p++ = u'[';
  p = std::copy(where.source.begin(), where.source.end(), p);
  *p++ = u':';
  p = std::copy(static_cast<const char*>(digits), digitsEnd, p);
  *p++ = u']';
  *p++ = u':';
  *p++ = u' ';
  // Each piece ends at its first U+0000, as a zero-terminated text does.
  for (std::u16string_view piece : pieces) {
    piece = UpToFirstZero(piece);
    text.append(piece.data(), piece.size());
  }
  return text;
}

spdlog::string_view_t Payload(const std::u16string& text) {
  return spdlog::string_view_t(reinterpret_cast<const char*>(text.data()),
                               text.size() * sizeof(char16_t));
}

}  // namespace

void LogSetConsoleCeiling(int ceiling) {
  Log().console->set_level(ceiling < 0 ? spdlog::level::off : ToLevel(ceiling));
}

int LogSetFile(std::u16string_view path) { return Log().file->SetFile(path); }

void LogSetup() { LogSetConsoleCeiling(SEV_NOTICE); }

bool LogIsEnabled(int severity) { return severity <= kLargestCeiling; }

void LogStatement(int severity, LogLocation where,
                  std::initializer_list<std::u16string_view> pieces) {
  if (!LogIsEnabled(severity)) return;
  Log().logger->log(ToLevel(severity), Payload(ComposeStatement(where, pieces)));
}

std::string LogStatementForExit(int severity, LogLocation where,
                                std::initializer_list<std::u16string_view> pieces) {
  if (!LogIsEnabled(severity)) return std::string();
  LogState& log = Log();
  const spdlog::level::level_enum level = ToLevel(severity);
  spdlog::details::log_msg msg(log.logger->name(), level, Payload(ComposeStatement(where, pieces)));
  try {
    if (log.file->should_log(level)) log.file->log(msg);
    return log.console->should_log(level) ? ConsoleLine(msg) : std::string();
  } catch (...) {
    return std::string();  // no memory left for the statement: the exit goes on without it
  }
}

void LogSystemError(std::u16string_view context, std::u16string_view sourceFile, int line,
                    int code) {
  std::u16string description;
  if (!SystemErrorText(code, &description)) {
    description = code == -1 ? u"Invalid file attributes" : u"Failed to get error description";
  }
  LogStatement(SEV_WARNING, LogLocation{sourceFile, line}, {context, u":", description});
}
