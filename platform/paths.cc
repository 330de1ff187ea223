// Paths and system error texts.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"

int ReadWorkingDirectory(std::u16string* directory) {
  directory->clear();
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      // A removed directory is "(unreachable)/..." to the kernel; glibc refuses that with ENOENT
      // already, but a name that is not absolute must never be taken for a directory.
      if (buffer[0] != '/') return ENOENT;
      *directory = BytesToWide(CharSet::kLocale, buffer.data());
      return 0;
    }
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string WorkingDirectoryOrEmpty() {
  std::u16string directory;
  ReadWorkingDirectory(&directory);
  return directory;
}

std::u16string GetExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::u16string();
    if (static_cast<size_t>(n) < buffer.size()) {
      return BytesToWide(CharSet::kLocale, std::string_view(buffer.data(), n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string JoinWorkingPath(std::u16string_view workingDirectory, std::u16string_view argument) {
  if (!argument.empty() && argument[0] == u'/') return std::u16string(argument);
  std::u16string joined;
  joined.reserve(workingDirectory.size() + 1 + argument.size());
  joined.append(workingDirectory).append(u"/").append(argument);
  return joined;
}

std::u16string_view GetFileNamePart(std::u16string_view path) {
  size_t result = 0;
  size_t i = 0;
  while (i < path.size()) {
    if (!IsPathSeparator(path[i])) {
      ++i;
      continue;
    }
    while (i < path.size() && IsPathSeparator(path[i])) ++i;
    if (i == path.size()) break;  // trailing separators stay part of the name
    result = i;
  }
  return path.substr(result);
}

std::u16string NormalizePath(std::u16string_view path) {
  const bool absolute = !path.empty() && IsPathSeparator(path[0]);
  const bool trailing = !path.empty() && IsPathSeparator(path.back());
  std::vector<std::u16string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsPathSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsPathSeparator(path[i])) ++i;
    std::u16string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == u".") continue;
    if (segment == u"..") {
      if (!segments.empty() && segments.back() != u"..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);  // a relative path keeps what it cannot resolve
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::u16string out;
  out.reserve(path.size());
  if (absolute) out.push_back(u'/');
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out.push_back(u'/');
    out.append(segments[k]);
  }
  if (trailing && !segments.empty()) out.push_back(u'/');
  if (out.empty() && !absolute) out.push_back(u'.');
  return out;
}

bool SystemErrorText(int code, std::u16string* text) {
  // strerrordesc_np tells whether the code is known at all; strerror_r gives the text in the
  // locale's language.
  if (strerrordesc_np(code) == nullptr) return false;
  char buffer[256];
  const char* message = strerror_r(code, buffer, sizeof buffer);
  *text = BytesToWide(CharSet::kLocale, message);
  return true;
}
