#include "log/sinks.h"

#include <spdlog/pattern_formatter.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "log/log.h"
#include "log/record.h"
#include "platform/platform.h"

namespace {

// The severity a level stands for in the file prefix: the inverse of log.cc's mapping for the
// levels in use.
int SeverityOf(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return SEV_EMERGENCY;
    case spdlog::level::err:
      return SEV_ERROR;
    case spdlog::level::warn:
      return SEV_WARNING;
    case spdlog::level::info:
      return SEV_INFORMATIONAL;
    default:
      return SEV_DEBUG;
  }
}

}  // namespace

std::u16string_view StatementText(const spdlog::details::log_msg& msg) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(msg.payload.data()),
                             msg.payload.size() / 2);
}

FileSink::FileSink() : mainThreadId_(static_cast<size_t>(getpid())) {}

FileSink::~FileSink() {
  if (fd_ >= 0) CloseFile(fd_);
}

namespace {

const char LINE_END_LE[] = {'\r', '\0', '\n', '\0'};

// The bytes that end a record cut short after `written` bytes: a zero byte to complete its last
// unit when that is odd, then CR LF.
std::string LineEndAfter(uint64_t written) {
  std::string end;
  if (written % 2 != 0) end.push_back('\0');
  end.append(LINE_END_LE, sizeof LINE_END_LE);
  return end;
}

}  // namespace

int FileSink::SetFile(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) CloseFile(fd_);
  fd_ = -1;
  fileSet_ = true;
  path_.assign(path);
  owed_.clear();
  int code = OpenFileForAppending(path, &fd_, &regular_);
  if (code == 0) {
    // A device (/dev/null, a terminal) has no size, no tail to mend and no size limit.
    sizeLimit_ = regular_ ? FileSizeLimit() : UINT64_MAX;
    if (regular_) CheckTail();
    for (const std::string& record : held_) WriteRecord(record);
  } else {
    fd_ = -1;
  }
  held_.clear();
  held_.shrink_to_fit();
  return code;
}

namespace {

// The file grows a page at a time during one write, so another process's record in progress
// can show as a size at a page boundary, for as long as that writer is kept off the processor.
// Such an end is looked at again for up to TAIL_LOOKS x TAIL_PAUSE before it counts as a record
// cut short (which, from a full disk or a killed writer, also ends at a page boundary).
constexpr uint64_t FILE_PAGE = 4096;
constexpr int TAIL_LOOKS = 40;
constexpr std::chrono::milliseconds TAIL_PAUSE(5);

bool EndsWithLineEnd(int reader, uint64_t size) {
  char tail[sizeof LINE_END_LE];
  size_t got = 0;
  const uint64_t at = size >= sizeof tail ? size - sizeof tail : 0;
  if (ReadFileBytesAt(reader, tail, sizeof tail, at, &got) != 0) return true;  // cannot tell
  return size % 2 == 0 && got == sizeof tail && memcmp(tail, LINE_END_LE, sizeof tail) == 0;
}

}  // namespace

void FileSink::CheckTail() {
  uint64_t size = 0;
  if (QueryFileSize(fd_, &size) != 0 || size == 0) return;
  // The log's own descriptor is write-only; its end is read through one of its own.
  int reader = -1;
  if (OpenFileForReading(path_, &reader) != 0) return;
  ScopedFd holder(reader);
  for (int look = 1;; ++look) {
    if (EndsWithLineEnd(reader, size)) return;
    // An end inside a page is a record cut short for good; one at a page boundary may be
    // another writer's record in progress, and is looked at again shortly.
    if (size % FILE_PAGE != 0 || look == TAIL_LOOKS) break;
    std::this_thread::sleep_for(TAIL_PAUSE);
    if (QueryFileSize(fd_, &size) != 0) return;
  }
  owed_ = LineEndAfter(size);
}

void FileSink::WarnOnce(int code) {
  if (warned_) return;
  warned_ = true;
  std::u16string reason;
  if (!SystemErrorText(code, &reason)) reason = u"Failed to get error description";
  std::string line = "[vexal]: Failed to write the log file ";
  AppendWideAsBytes(CharSet::kLocale, path_, &line);
  line.append(": ");
  AppendWideAsBytes(CharSet::kLocale, reason, &line);
  line.append(", statements are lost\n");
  ConsoleWriteBytes(stderr, line);
  fflush(stderr);
}

size_t FileSink::BytesUnderLimit(size_t size) {
  uint64_t end = 0;
  if (sizeLimit_ == UINT64_MAX || QueryFileSize(fd_, &end) != 0) return size;
  const uint64_t room = end < sizeLimit_ ? sizeLimit_ - end : 0;
  if (owed_.size() + size <= room) return size;
  const uint64_t needed = owed_.size() + sizeof LINE_END_LE;
  return room > needed ? static_cast<size_t>((room - needed) & ~uint64_t{1}) : 0;
}

void FileSink::WriteRecord(const std::string& record) {
  // A write past the file-size limit would stop at the limit, where no line end can follow.
  // What fits is cut beforehand instead, and ended, so that the file stays a file of lines;
  // the rest is lost as on a full disk. (Another process that appends in between can still
  // push the record across the limit: then it is cut short as on a full disk.)
  const size_t kept = BytesUnderLimit(record.size());
  const std::string* out = &record;
  if (!owed_.empty() || kept < record.size()) {
    out_.assign(owed_).append(record, 0, kept);
    if (kept > 0 && kept < record.size()) out_.append(LINE_END_LE, sizeof LINE_END_LE);
    out = &out_;
  }
  size_t written = 0;
  // An ending signal waits for the whole record: a killed run never leaves half of one.
  BeginWholeWrite();
  int code = WriteFileBytes(fd_, out->data(), out->size(), &written);
  if (code == 0) {
    owed_.clear();
    if (kept < record.size()) code = EFBIG;
  } else if (written > 0) {
    // Cut short (a full disk takes what fits, a size limit up to the limit): end the fragment
    // at once if the file still takes a line end, or else in front of the next record, so it
    // never swallows another statement. A line end owed from before that did not go out whole
    // is still owed, in what is left of it.
    std::string end =
        written < owed_.size() ? owed_.substr(written) : LineEndAfter(written - owed_.size());
    size_t endWritten = 0;
    WriteFileBytes(fd_, end.data(), end.size(), &endWritten);
    owed_ = end.substr(endWritten);
  }
  EndWholeWrite();
  if (code != 0) WarnOnce(code);
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fileSet_ && fd_ < 0) return;
  LogRecordHead head;
  // Every statement carries the id of the process's main thread (the process id), also one
  // logged from another thread (the watchdog's, the agent's), so that a reader who filters by
  // the process sees all of the run's statements.
  head.threadId = mainThreadId_;
  head.severity = SeverityOf(msg.level);
  auto sinceEpoch = msg.time.time_since_epoch();
  std::time_t second = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  head.milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  if (second != stampSecond_) {  // the local time of a second is worked out once
    localtime_r(&second, &stampTime_);
    stampSecond_ = second;
  }
  head.localTime = stampTime_;
  record_.clear();
  AppendLogRecord(head, StatementText(msg), &record_);
  if (fileSet_) {
    WriteRecord(record_);  // one write: lines never interleave
  } else {
    held_.push_back(record_);
  }
}

std::string ConsoleLine(const spdlog::details::log_msg& msg) {
  std::string line = "[";
  line.append(msg.logger_name.data(), msg.logger_name.size()).append("]: ");
  AppendWideAsBytes(CharSet::kLocale, StatementText(msg), &line);
  line.push_back('\n');
  return line;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  ConsoleWriteBytes(stderr, ConsoleLine(msg));
  fflush(stderr);
}

void ConsoleSink::flush_() { fflush(stderr); }
