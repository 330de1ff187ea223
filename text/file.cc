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

// Where a reader's bytes come from: the open regular file, read as it goes, or a stream read
// before, whose bytes are taken from memory the same way, so that both pass the same checks.
struct ReaderSource {
  int fd = -1;
  const std::string* kept = nullptr;  // a stream's bytes
  uint64_t size = 0;                  // the file's size as the open found it, or the stream's
  uint64_t taken = 0;                 // how many bytes have been read so far
  // The bytes the mark check read, while they count as text: after a refused mark they are the
  // start of the text that the locale's reader goes on with.
  char head[sizeof UTF8_MARK] = {0, 0, 0};
  size_t headBytes = 0;
};

// Opens `path` for a reader, unless it is a stream read before. Logs a failed open under
// `shownPath`.
int OpenForReader(std::u16string_view path, std::u16string_view shownPath, ScopedFd* file,
                  ReaderSource* source) {
  const StreamContent* stream = FindStream(path);
  if (stream == nullptr) {
    int fd = -1;
    bool regular = true;
    if (int code = OpenFileForReading(path, &fd, &regular, &source->size)) {
      LogSystemError(shownPath, LOG_SOURCE_FILE, __LINE__, code);
      return code;
    }
    file->fd = fd;
    source->fd = fd;
    if (regular) return 0;
    // A stream: read now, to its end, and kept for every later read of the path.
    if (int code = LoadStream(path, fd, &stream)) {
      LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
      return code;
    }
  }
  source->kept = &stream->bytes;
  source->size = stream->bytes.size();
  return 0;
}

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

// Reads the first bytes and checks that they are the mark. Returns 0 when they are. Sets
// *refused when the file is shorter than the mark or does not open with it: then the bytes read
// stay in the source's head, for the locale's reader.
int CheckMark(ReaderSource* source, bool* refused) {
  size_t got = 0;
  if (int code = ReadSource(source, source->head, sizeof source->head, &got)) {
    return SystemFailure(code);
  }
  source->headBytes = got;
  if (got < sizeof UTF8_MARK) {
    *refused = true;
    return UnexpectedEnd();
  }
  if (memcmp(source->head, UTF8_MARK, sizeof UTF8_MARK) != 0) {
    *refused = true;
    LOG_FILE(SEV_INFORMATIONAL, u"File is not UTF8");
    return 1;
  }
  source->headBytes = 0;  // the mark is no part of the text
  return 0;
}

// Reads the bytes behind those taken, as many as the size says, refusing a file of the limit or
// more, and converts them, behind the head, into the caller's buffer.
int ReadAndConvertRest(const ReaderRules& rules, ReaderSource* source, char16_t* buffer,
                       size_t capacity) {
  if (source->size >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }
  // A file that shrank below what was taken of it has nothing left to read.
  const uint64_t rest = source->size >= source->taken ? source->size - source->taken : 0;
  const uint64_t length = source->headBytes + rest;
  std::unique_ptr<char[]> block = AllocateBlock(length + 1);
  if (!block) return SystemFailure(ENOMEM);
  memcpy(block.get(), source->head, source->headBytes);
  block[length] = '\0';
  size_t got = 0;
  if (int code = ReadSource(source, block.get() + source->headBytes, rest, &got)) {
    return SystemFailure(code);
  }
  if (got != rest) return UnexpectedEnd();
  return CopyToBuffer(rules.decode(block.get(), length), buffer, capacity);
}

// The reader's steps on its open source: the mark when the reader wants one, then the size, the
// limit, the content and its conversion. *refused as CheckMark sets it.
int ReadOpenSource(const ReaderRules& rules, ReaderSource* source, char16_t* buffer,
                   size_t capacity, bool* refused) {
  if (rules.marked) {
    if (int code = CheckMark(source, refused)) return code;
  }
  return ReadAndConvertRest(rules, source, buffer, capacity);
}

// The one sequence of both readers: open (or find the stream read before), then the reader's
// steps.
int ReadScript(const ReaderRules& rules, std::u16string_view path, std::u16string_view shownPath,
               char16_t* buffer, size_t capacity) {
  LOG_FILE(SEV_INFORMATIONAL, rules.name);
  ScopedFd file;
  ReaderSource source;
  if (int code = OpenForReader(path, shownPath, &file, &source)) return code;
  bool refused = false;
  return ReadOpenSource(rules, &source, buffer, capacity, &refused);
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

int ReadFileUTF8OrCP(std::u16string_view path, char16_t* buffer, size_t capacity) {
  {
    LOG_FILE(SEV_INFORMATIONAL, UTF8_READER.name);
    ScopedFd file;
    ReaderSource source;
    bool refused = false;
    int code = OpenForReader(path, path, &file, &source);
    if (code == 0) code = ReadOpenSource(UTF8_READER, &source, buffer, capacity, &refused);
    if (code == 0) return 0;
    if (refused) {
      // The locale's reader goes on from the same descriptor and the bytes the mark check read,
      // so the file is opened, locked and asked for its size once.
      LOG_FILE(SEV_INFORMATIONAL, CP_READER.name);
      return ReadAndConvertRest(CP_READER, &source, buffer, capacity);
    }
  }  // closed before the locale's reader opens the file again
  return ReadScript(CP_READER, path, path, buffer, capacity);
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
