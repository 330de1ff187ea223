// The text-file module: script readers and the writer.
#include "text/file.h"

#include <algorithm>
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

// Where a reader's bytes come from: the open regular file, read as it goes, or a stream read
// before, whose bytes are taken from memory the same way, so that both pass the same checks.
struct ReaderSource {
  int fd = -1;
  const std::string* kept = nullptr;  // a stream's bytes
  uint64_t taken = 0;                 // how many bytes have been read so far
};

int ReadSource(ReaderSource* source, void* buffer, size_t count, size_t* got) {
  if (source->kept == nullptr) {
    if (int code = ReadFileBytes(source->fd, buffer, count, got)) return code;
  } else {
    *got = std::min<uint64_t>(count, source->kept->size() - source->taken);
    memcpy(buffer, source->kept->data() + source->taken, *got);
  }
  source->taken += *got;
  return 0;
}

int SourceSize(const ReaderSource& source, uint64_t* size) {
  if (source.kept == nullptr) return QueryFileSize(source.fd, size);
  *size = source.kept->size();
  return 0;
}

// What tells the two readers apart.
struct ReaderRules {
  const char16_t* name;  // the entry statement
  bool marked;           // the file must open with UTF8_MARK, which is no part of the text
  std::optional<std::u16string> (*decode)(const char* bytes, size_t length);
};
const ReaderRules UTF8_READER = {u"ReadFileUTF8", true, UTF8ToWide};
const ReaderRules CP_READER = {u"ReadFileCP", false, CPToWide};

// A failure after the open: logged without a path, its errno the result.
int SystemFailure(int code) {
  LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
  return code;
}

int UnexpectedEnd() {
  LOG_FILE(SEV_ERROR, u"Unexpected end of file");
  return 1;
}

// Reads the first bytes and checks that they are the mark. Returns 0 when they are.
int CheckMark(ReaderSource* source) {
  unsigned char mark[sizeof UTF8_MARK] = {0, 0, 0};
  size_t got = 0;
  if (int code = ReadSource(source, mark, sizeof mark, &got)) return SystemFailure(code);
  if (got < sizeof mark) return UnexpectedEnd();
  if (memcmp(mark, UTF8_MARK, sizeof mark) != 0) {
    LOG_FILE(SEV_INFORMATIONAL, u"File is not UTF8");
    return 1;
  }
  return 0;
}

// Reads the bytes behind those taken, as many as the size says, refusing a file of the limit or
// more, and converts them into the caller's buffer.
int ReadAndConvertRest(const ReaderRules& rules, ReaderSource* source, char16_t* buffer,
                       size_t capacity) {
  uint64_t size = 0;
  if (int code = SourceSize(*source, &size)) return SystemFailure(code);
  if (size >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }
  // A file that shrank below what was taken of it has nothing left to read.
  const uint64_t rest = size >= source->taken ? size - source->taken : 0;
  std::unique_ptr<char[]> block = AllocateBlock(rest + 1);
  if (!block) return SystemFailure(ENOMEM);
  block[rest] = '\0';
  size_t got = 0;
  if (int code = ReadSource(source, block.get(), rest, &got)) return SystemFailure(code);
  if (got != rest) return UnexpectedEnd();
  return CopyToBuffer(rules.decode(block.get(), rest), buffer, capacity);
}

// The one sequence of both readers: open (or find the stream read before), the mark when the
// reader wants one, then the size, the limit, the content and its conversion.
int ReadScript(const ReaderRules& rules, std::u16string_view path, std::u16string_view shownPath,
               char16_t* buffer, size_t capacity) {
  LOG_FILE(SEV_INFORMATIONAL, rules.name);
  ScopedFd file;
  const StreamContent* stream = nullptr;
  if (int code = OpenForReader(path, shownPath, &file, &stream)) return code;
  ReaderSource source;
  source.fd = file.fd;
  if (stream != nullptr) source.kept = &stream->bytes;
  if (rules.marked) {
    if (int code = CheckMark(&source)) return code;
  }
  return ReadAndConvertRest(rules, &source, buffer, capacity);
}

}  // namespace

int ReadFileUTF8(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadScript(UTF8_READER, path, path, buffer, capacity);
}

int ReadFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                 size_t capacity) {
  return ReadScript(UTF8_READER, path, shownPath, buffer, capacity);
}

int ReadFileCP(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadScript(CP_READER, path, path, buffer, capacity);
}

int ReadFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
               size_t capacity) {
  return ReadScript(CP_READER, path, shownPath, buffer, capacity);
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
