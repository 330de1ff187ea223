// The text-file module: script readers and the writer.
#include "text/file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr unsigned char UTF8_MARK[3] = {0xEF, 0xBB, 0xBF};

// The conversion helpers give no text only when memory runs out.
std::optional<std::u16string> UTF8ToWide(const char* bytes, size_t length) {
  try {
    return BytesToWide(CharSet::kUtf8, std::string_view(bytes, length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// FF FE and FE FF are a UTF-16 file's byte-order mark: no UTF-8 text holds these bytes, and in
// a single-byte set they are two letters that no script begins with.
std::optional<std::u16string> CPToWide(const char* bytes, size_t length) {
  try {
    std::string_view content(bytes, length);
    if (content.size() >= 2 && content[0] == '\xFF' && content[1] == '\xFE') {
      return Utf16BytesToWide(content.substr(2), ByteOrder::kLittleEndian);
    }
    if (content.size() >= 2 && content[0] == '\xFE' && content[1] == '\xFF') {
      return Utf16BytesToWide(content.substr(2), ByteOrder::kBigEndian);
    }
    return BytesToWide(CharSet::kLocale, content);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> WideToCP(const char16_t* text) {
  if (text == nullptr) return std::string();
  try {
    return WideToBytes(CharSet::kLocale, text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// A byte block with room for the content and the zero byte behind it.
std::unique_ptr<char[]> AllocateBlock(uint64_t bytes) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]);
}

// Copies the converted text and its terminator into the caller's buffer when they fit;
// otherwise leaves an empty text there. Returns the reader's result.
int CopyToBuffer(const std::optional<std::u16string>& text, char16_t* buffer, size_t capacity) {
  if (!text) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, ENOMEM);
    return ENOMEM;
  }
  if (text->size() + 1 > capacity) {
    buffer[0] = u'\0';
    LOG_FILE(SEV_ERROR, u"Buffer is too small");
    return 1;
  }
  memcpy(buffer, text->data(), text->size() * sizeof(char16_t));
  buffer[text->size()] = u'\0';
  return 0;
}

// Pipes, FIFOs, terminals and devices have no size and cannot be read twice. The first reader
// that opens one reads it to its end, at most one byte beyond MAX_TEXT_FILE_SIZE, and keeps
// the bytes under the path; every later read of that path (the other reader, the run after the
// check of the scenario, a second Include) takes them from here and opens nothing.
struct StreamContent {
  std::u16string path;
  std::string bytes;  // MAX_TEXT_FILE_SIZE bytes or more means "too big"
};

std::vector<StreamContent>& Streams() {
  static std::vector<StreamContent>* streams = new std::vector<StreamContent>;  // lives until exit
  return *streams;
}

const StreamContent* FindStream(std::u16string_view path) {
  for (const StreamContent& stream : Streams()) {
    if (stream.path == path) return &stream;
  }
  return nullptr;
}

// Reads the open stream to its end into a new entry for `path`. Returns 0 or the read's errno.
int LoadStream(std::u16string_view path, int fd, const StreamContent** loaded) {
  StreamContent stream;
  stream.path.assign(path);
  char chunk[65536];
  while (stream.bytes.size() < MAX_TEXT_FILE_SIZE) {
    size_t got = 0;
    if (int code = ReadFileBytes(fd, chunk, sizeof chunk, &got)) return code;
    if (got == 0) break;
    stream.bytes.append(chunk, got);
  }
  Streams().push_back(std::move(stream));
  *loaded = &Streams().back();
  return 0;
}

// Opens `path` for a reader, unless it is a stream read before. Logs a failed open under
// `shownPath`.
int OpenForReader(std::u16string_view path, std::u16string_view shownPath, ScopedFd* file,
                  const StreamContent** stream) {
  *stream = FindStream(path);
  if (*stream != nullptr) return 0;
  int fd = -1;
  bool regular = true;
  if (int code = OpenFileForReading(path, &fd, &regular)) {
    LogSystemError(shownPath, LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  file->fd = fd;
  if (regular) return 0;
  // A stream: read now, to its end, and kept for every later read of the path.
  if (int code = LoadStream(path, fd, stream)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  return 0;
}

// The UTF-8 reader's checks and conversion on a stream's bytes, with the statements it makes
// on a regular file.
int ReadStreamUTF8(const StreamContent& stream, char16_t* buffer, size_t capacity) {
  const std::string& bytes = stream.bytes;
  if (bytes.size() < sizeof UTF8_MARK) {
    LOG_FILE(SEV_ERROR, u"Unexpected end of file");
    return 1;
  }
  if (memcmp(bytes.data(), UTF8_MARK, sizeof UTF8_MARK) != 0) {
    LOG_FILE(SEV_INFORMATIONAL, u"File is not UTF8");
    return 1;
  }
  if (bytes.size() >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }
  return CopyToBuffer(UTF8ToWide(bytes.data() + sizeof UTF8_MARK, bytes.size() - sizeof UTF8_MARK),
                      buffer, capacity);
}

int ReadStreamCP(const StreamContent& stream, char16_t* buffer, size_t capacity) {
  if (stream.bytes.size() >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }
  return CopyToBuffer(CPToWide(stream.bytes.data(), stream.bytes.size()), buffer, capacity);
}

}  // namespace

int ReadFileUTF8(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadFileUTF8(path, path, buffer, capacity);
}

int ReadFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                 size_t capacity) {
  LOG_FILE(SEV_INFORMATIONAL, u"ReadFileUTF8");
  ScopedFd file;
  const StreamContent* stream = nullptr;
  if (int code = OpenForReader(path, shownPath, &file, &stream)) return code;
  if (stream != nullptr) return ReadStreamUTF8(*stream, buffer, capacity);
  const int fd = file.fd;

  unsigned char mark[3] = {0, 0, 0};
  size_t got = 0;
  if (int code = ReadFileBytes(fd, mark, sizeof mark, &got)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  if (got < sizeof mark) {
    LOG_FILE(SEV_ERROR, u"Unexpected end of file");
    return 1;
  }
  if (memcmp(mark, UTF8_MARK, sizeof mark) != 0) {
    LOG_FILE(SEV_INFORMATIONAL, u"File is not UTF8");
    return 1;
  }

  uint64_t size = 0;
  if (int code = QueryFileSize(fd, &size)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  if (size >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }

  // A file that shrank below its mark since it was read has nothing left to read.
  const uint64_t rest = size >= 3 ? size - 3 : 0;
  std::unique_ptr<char[]> block = AllocateBlock(rest + 1);
  if (!block) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, ENOMEM);
    return ENOMEM;
  }
  block[rest] = '\0';
  if (int code = ReadFileBytes(fd, block.get(), rest, &got)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  if (got != rest) {
    LOG_FILE(SEV_ERROR, u"Unexpected end of file");
    return 1;
  }
  return CopyToBuffer(UTF8ToWide(block.get(), rest), buffer, capacity);
}

int ReadFileCP(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadFileCP(path, path, buffer, capacity);
}

int ReadFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
               size_t capacity) {
  LOG_FILE(SEV_INFORMATIONAL, u"ReadFileCP");
  ScopedFd file;
  const StreamContent* stream = nullptr;
  if (int code = OpenForReader(path, shownPath, &file, &stream)) return code;
  if (stream != nullptr) return ReadStreamCP(*stream, buffer, capacity);
  const int fd = file.fd;

  uint64_t size = 0;
  if (int code = QueryFileSize(fd, &size)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  if (size >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }

  std::unique_ptr<char[]> block = AllocateBlock(size + 1);
  if (!block) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, ENOMEM);
    return ENOMEM;
  }
  block[size] = '\0';
  size_t got = 0;
  if (int code = ReadFileBytes(fd, block.get(), size, &got)) {
    LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
    return code;
  }
  if (got != size) {
    LOG_FILE(SEV_ERROR, u"Unexpected end of file");
    return 1;
  }
  return CopyToBuffer(CPToWide(block.get(), size), buffer, capacity);
}

int WriteFileCP(std::u16string_view path, const char16_t* text) {
  return WriteFileCP(path, path, text);
}

int WriteFileCP(std::u16string_view path, std::u16string_view shownPath, const char16_t* text) {
  LOG_FILE(SEV_INFORMATIONAL, u"WriteFileCP");
  // Only an exhausted memory gives no bytes; the file is then emptied, as by an empty text.
  std::optional<std::string> bytes = WideToCP(text);
  int result = ReplaceFileContent(path, bytes ? std::string_view(*bytes) : std::string_view());
  if (result != 0) LogSystemError(shownPath, LOG_SOURCE_FILE, __LINE__, result);
  return result;
}
