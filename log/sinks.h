// The two spdlog sinks of the diagnostics log. Statements travel through spdlog as the bytes
// of their UTF-16 text: the file receives them unchanged behind its prefix, and the console
// converts them once to the locale's set.
#ifndef VEXAL_LOG_SINKS_H_
#define VEXAL_LOG_SINKS_H_

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The UTF-16 text that a log message carries.
std::u16string_view StatementText(const spdlog::details::log_msg& msg);

// The log file: UTF-16LE, full prefix, CR LF, one write per statement, appended.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink();
  ~FileSink() override;
  // Opens the file for appending and writes what was held; on failure drops it. Returns errno.
  int SetFile(std::u16string_view path);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Writes `record` in one write, behind the line end that a torn record before it lacks.
  void WriteRecord(const std::string& record);
  // How many bytes of a record of `size` bytes go to the file: all, or under a file-size limit
  // that the record would cross, the whole units that leave room for its line end.
  size_t BytesUnderLimit(size_t size);
  // Owes a line end when the file does not end with one (a writer killed or a disk full).
  void CheckTail();
  void WarnOnce(int code);

  std::time_t stampSecond_ = -1;  // the second whose local time stampTime_ holds
  std::tm stampTime_{};
  size_t mainThreadId_;  // the process's id: the id of its main thread
  int fd_ = -1;
  bool fileSet_ = false;
  bool warned_ = false;
  bool regular_ = false;             // a regular file, rather than a device such as /dev/null
  uint64_t sizeLimit_ = UINT64_MAX;  // the file-size limit of a regular file, if any
  std::u16string path_;
  std::vector<std::string> held_;
  std::string record_;  // the statement being written, reused
  std::string owed_;    // what a torn record before the next one lacks: its line end
  std::string out_;     // owed_ and the record, when something is owed
};

// The console's line of a statement: "[vexal]: " + text + "\n", in the locale's set.
std::string ConsoleLine(const spdlog::details::log_msg& msg);

// The console: ConsoleLine on standard error.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
};

#endif  // VEXAL_LOG_SINKS_H_
