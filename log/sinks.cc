#include "log/sinks.h"

#include <spdlog/pattern_formatter.h>

#include <cstring>

#include "platform/platform.h"

namespace {

// The severity names of the file prefix, by the spdlog level each severity maps to.
class SeverityNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = Name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<SeverityNameFlag>();
  }

 private:
  static std::string_view Name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical: return "Emergency";
      case spdlog::level::err: return "Error";
      case spdlog::level::warn: return "Warning";
      case spdlog::level::info: return "Informational";
      default: return "Debug";
    }
  }
};

void AppendUtf16le(std::string& out, std::u16string_view text) {
  size_t at = out.size();
  out.resize(at + text.size() * 2);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(&out[at], text.data(), text.size() * 2);  // already in file order
#else
  for (char16_t unit : text) {
    out[at++] = static_cast<char>(unit & 0xFF);
    out[at++] = static_cast<char>(unit >> 8);
  }
#endif
}

}  // namespace

std::u16string_view StatementText(const spdlog::details::log_msg& msg) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(msg.payload.data()),
                             msg.payload.size() / 2);
}

FileSink::FileSink() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(
      spdlog::pattern_time_type::local, std::string());
  formatter->add_flag<SeverityNameFlag>('*').set_pattern("[%n.%t, %Y-%m-%d %H:%M:%S.%e; %*]: ");
  prefix_ = std::move(formatter);
}

FileSink::~FileSink() {
  if (fd_ >= 0) CloseFile(fd_);
}

int FileSink::SetFile(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) CloseFile(fd_);
  fd_ = -1;
  fileSet_ = true;
  int code = OpenFileForAppending(path, &fd_);
  if (code == 0) {
    for (const std::string& record : held_) WriteFileBytes(fd_, record.data(), record.size());
  } else {
    fd_ = -1;
  }
  held_.clear();
  held_.shrink_to_fit();
  return code;
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fileSet_ && fd_ < 0) return;
  spdlog::memory_buf_t prefix;
  prefix_->format(msg, prefix);
  std::u16string_view text = StatementText(msg);
  record_.clear();
  // The prefix is ASCII: the process name, digits and punctuation.
  record_.resize(prefix.size() * 2);
  for (size_t i = 0; i < prefix.size(); ++i) {
    record_[2 * i] = prefix[i];
    record_[2 * i + 1] = '\0';
  }
  AppendUtf16le(record_, text);
  AppendUtf16le(record_, u"\r\n");
  if (fileSet_) {
    WriteFileBytes(fd_, record_.data(), record_.size());  // one write: lines never interleave
  } else {
    held_.push_back(record_);
  }
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = "[";
  line.append(msg.logger_name.data(), msg.logger_name.size()).append("]: ");
  AppendWideAsBytes(CharSet::kLocale, StatementText(msg), &line);
  line.push_back('\n');
  ConsoleWriteBytes(stderr, line);
  fflush(stderr);
}

void ConsoleSink::flush_() { fflush(stderr); }
