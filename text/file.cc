// The text-file module: script readers and the writer.
#include "text/file.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// The bytes a reader read, as its decoder takes them (the content behind the mark for the UTF-8
// reader, all of it for the locale's reader), from `start` in a block with a zero byte behind
// them. A block read whole holds the mark before the UTF-8 reader's content.
struct ReadBytes {
  std::unique_ptr<char[]> block;
  size_t start = 0;
  size_t length = 0;

  char* data() const { return block.get() + start; }
};

// Where a reader's text goes: UTF-16 into the caller's buffer, or, when `oneByte` is given, a
// Latin-1 block of its own whenever every character fits in one byte.
struct TextTarget {
  char16_t* buffer;
  size_t capacity;
  ScriptFileText* oneByte;
  bool check = false;  // a text that surely fits is not decoded (CheckFileUTF8, CheckFileCP)
};

// A byte block with room for the content and the zero byte behind it.
std::unique_ptr<char[]> AllocateBlock(uint64_t bytes) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]);
}

int OutOfMemory() {
  LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, ENOMEM);
  return ENOMEM;
}

// The refusal of a text that does not fit: an empty text in the buffer.
int TooSmall(const TextTarget& target) {
  target.buffer[0] = u'\0';
  LOG_FILE(SEV_ERROR, u"Buffer is too small");
  return 1;
}

// Whether a text of `length` characters and its terminator leave the capacity behind.
bool DoesNotFit(size_t length, const TextTarget& target) { return length + 1 > target.capacity; }

// The length of the leading run of bytes below 0x80, eight at a time.
size_t AsciiPrefix(const char* bytes, size_t length) {
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    memcpy(&word, bytes + at, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (at < length && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

// Whether UTF-8 bytes, from `at` on, hold only characters below U+0100 in well-formed
// sequences: ASCII, or the lead C2 or C3 and one continuation byte. Anything else (another
// character, a malformed sequence, which decodes to U+FFFD) needs UTF-16.
bool Utf8FitsLatin1(const char* bytes, size_t at, size_t length) {
  while (at < length) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      ++at;
    } else if ((byte == 0xC2 || byte == 0xC3) && at + 1 < length &&
               (static_cast<unsigned char>(bytes[at + 1]) & 0xC0) == 0x80) {
      at += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Rewrites such bytes, from `at` on, as Latin-1 in place (a character never takes more room in
// Latin-1 than in UTF-8). Returns the text's new length.
size_t NarrowUtf8InPlace(char* bytes, size_t at, size_t length) {
  size_t out = at;
  while (at < length) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      bytes[out++] = static_cast<char>(byte);
      ++at;
    } else {
      const unsigned char next = static_cast<unsigned char>(bytes[at + 1]);
      bytes[out++] = static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F));
      at += 2;
    }
  }
  return out;
}

// Hands a Latin-1 text of `length` characters at the start of `block` to the target.
int DeliverLatin1(std::unique_ptr<char[]> block, size_t length, const TextTarget& target) {
  if (DoesNotFit(length, target)) return TooSmall(target);
  block[length] = '\0';
  target.oneByte->latin1 = std::move(block);
  target.oneByte->length = length;
  return 0;
}

// Hands a decoded UTF-16 text to the target: as Latin-1 when it fits in one byte per character
// and the target takes that form, otherwise into the buffer.
int DeliverWide(std::u16string_view text, const TextTarget& target) {
  if (target.oneByte != nullptr) {
    char16_t any = 0;
    for (char16_t unit : text) any |= unit;
    if (any < 0x100) {
      std::unique_ptr<char[]> block = AllocateBlock(text.size() + 1);
      if (!block) return OutOfMemory();
      for (size_t i = 0; i < text.size(); ++i) block[i] = static_cast<char>(text[i]);
      return DeliverLatin1(std::move(block), text.size(), target);
    }
  }
  if (DoesNotFit(text.size(), target)) return TooSmall(target);
  memcpy(target.buffer, text.data(), text.size() * sizeof(char16_t));
  target.buffer[text.size()] = u'\0';
  if (target.oneByte != nullptr) target.oneByte->length = text.size();
  return 0;
}

// Decodes UTF-8 up to the first zero byte. An ASCII or Latin-1 text for a one-byte target is
// made in the block itself, which then goes to the target: only then are the bytes changed.
// Anything else is decoded straight into the buffer, malformed UTF-8 becoming U+FFFD.
int DecodeUtf8(ReadBytes* bytes, const TextTarget& target) {
  const char* data = bytes->data();
  const void* zero = memchr(data, 0, bytes->length);
  const size_t length =
      zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - data) : bytes->length;
  const size_t ascii = AsciiPrefix(data, length);
  if (target.oneByte != nullptr && (ascii == length || Utf8FitsLatin1(data, ascii, length))) {
    // The engine's text starts its block: the bytes of a file read whole move over the mark.
    if (bytes->start != 0) memmove(bytes->block.get(), data, length);
    size_t narrowed =
        ascii == length ? length : NarrowUtf8InPlace(bytes->block.get(), ascii, length);
    bytes->start = 0;
    bytes->length = 0;
    return DeliverLatin1(std::move(bytes->block), narrowed, target);
  }
  size_t units = 0;
  if (ascii == length) {
    if (DoesNotFit(length, target)) return TooSmall(target);
    for (size_t i = 0; i < length; ++i) target.buffer[i] = static_cast<char16_t>(data[i]);
    units = length;
  } else {
    // At most one unit per byte, so a buffer with room for the bytes always holds the text.
    int32_t decoded = 0;
    UErrorCode status = U_ZERO_ERROR;
    const size_t room = target.capacity > 0 ? target.capacity - 1 : 0;
    u_strFromUTF8WithSub(target.buffer, static_cast<int32_t>(std::min<size_t>(room, INT32_MAX)),
                         &decoded, data, static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) return TooSmall(target);
    // Only arguments ICU refuses fail otherwise; the text is then empty, as it always was.
    units = U_FAILURE(status) ? 0 : static_cast<size_t>(decoded);
  }
  target.buffer[units] = u'\0';
  if (target.oneByte != nullptr) target.oneByte->length = units;
  return 0;
}

// Whether the locale's set is UTF-8 (also the C locale's, and an unknown set's).
bool LocaleIsUtf8() { return strcmp(LocaleCharSetName(), "UTF-8") == 0; }

// FF FE and FE FF are a UTF-16 file's byte-order mark: no UTF-8 text holds these bytes, and in
// a single-byte set they are two letters that no script begins with.
int DecodeCpReader(ReadBytes* bytes, const TextTarget& target) {
  std::string_view content(bytes->data(), bytes->length);
  const bool little = content.size() >= 2 && content[0] == '\xFF' && content[1] == '\xFE';
  const bool big = content.size() >= 2 && content[0] == '\xFE' && content[1] == '\xFF';
  if (!little && !big && LocaleIsUtf8()) return DecodeUtf8(bytes, target);
  std::u16string text;
  try {
    if (little || big) {
      text = Utf16BytesToWide(content.substr(2),
                              little ? ByteOrder::kLittleEndian : ByteOrder::kBigEndian);
    } else {
      text = BytesToWide(CharSet::kLocale, content);
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return DeliverWide(text, target);
}

std::optional<std::string> WideToCP(const char16_t* text) {
  if (text == nullptr) return std::string();
  try {
    return WideToBytes(CharSet::kLocale, text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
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

// Where a reader's bytes come from: the open regular file, or a stream read before, whose bytes
// are taken from memory the same way, so that both pass the same checks. A regular file below
// the size limit is read whole by the first read, as many bytes as its size (one system call
// where the mark's check and the rest would be two); every read is then taken from those bytes,
// and one beyond them gets what a read of the file would have got: the error that ended the
// whole read, or the end of the file.
struct ReaderSource {
  int fd = -1;
  const std::string* kept = nullptr;  // a stream's bytes
  uint64_t size = 0;                  // the file's size as the open found it, or the stream's
  FileStamp stamp;                    // a regular file's, as the open found it
  uint64_t taken = 0;                 // how many bytes have been read so far
  ReadBytes whole;         // a regular file's bytes read whole, with room for a zero byte behind
  size_t wholeGot = 0;     // how many came
  int wholeError = 0;      // the error that ended the whole read, 0 for none
  bool readWhole = false;  // the whole read was made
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
    if (int code = OpenFileForReading(path, &fd, &regular, &source->size, &source->stamp)) {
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

// The whole read of a regular file, made once, at its first read (a stream's bytes are in
// memory already); a block that cannot be had leaves the file to be read as it goes. So does a
// size shorter than the mark, which the mark's check asks for anyway (a file of /proc says 0 and
// has more), and one of the limit or more.
void ReadWhole(ReaderSource* source) {
  if (source->kept != nullptr || source->readWhole) return;
  source->readWhole = true;
  if (source->size < sizeof UTF8_MARK || source->size >= MAX_TEXT_FILE_SIZE) return;
  source->whole.block = AllocateBlock(source->size + 1);
  if (!source->whole.block) return;
  source->wholeError = ReadFileBytes(source->fd, source->whole.block.get(),
                                     static_cast<size_t>(source->size), &source->wholeGot);
}

int ReadSource(ReaderSource* source, void* buffer, size_t count, size_t* got) {
  ReadWhole(source);
  if (source->whole.block) {
    const size_t available = source->wholeGot - static_cast<size_t>(source->taken);
    if (count > available && source->wholeError != 0) return source->wholeError;
    *got = std::min(count, available);
    memcpy(buffer, source->whole.block.get() + source->taken, *got);
  } else if (source->kept == nullptr) {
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
  int (*decode)(ReadBytes* bytes, const TextTarget& target);
};
const ReaderRules UTF8_READER = {u"ReadFileUTF8", true, DecodeUtf8};
const ReaderRules CP_READER = {u"ReadFileCP", false, DecodeCpReader};

// The bytes of the last regular file whose text a reader left in a caller's buffer, for the
// next ReadFileUTF8OrCP of the same unchanged file (see the header).
struct KeptRead {
  std::u16string path;
  FileStamp stamp;
  const ReaderRules* rules = nullptr;  // whose bytes they are
  ReadBytes bytes;
};

KeptRead& Kept() {
  static KeptRead* kept = new KeptRead;  // lives until exit
  return *kept;
}

// Keeps the bytes of a read that left its text in the buffer; a stream's are kept anyway.
void KeepRead(const ReaderRules& rules, std::u16string_view path, const ReaderSource& source,
              ReadBytes* bytes) {
  if (source.kept != nullptr) return;
  KeptRead& kept = Kept();
  try {
    kept.path.assign(path);
  } catch (const std::bad_alloc&) {
    kept = KeptRead();  // nothing kept: the next read reads
    return;
  }
  kept.stamp = source.stamp;
  kept.rules = &rules;
  kept.bytes = std::move(*bytes);
}

// A failure after the open: logged without a path, its errno the result.
int SystemFailure(int code) {
  LogSystemError(u"", LOG_SOURCE_FILE, __LINE__, code);
  return code;
}

int UnexpectedEnd() {
  LOG_FILE(SEV_ERROR, u"Unexpected end of file");
  return 1;
}

int NotUtf8() {
  LOG_FILE(SEV_INFORMATIONAL, u"File is not UTF8");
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
    return NotUtf8();
  }
  source->headBytes = 0;  // the mark is no part of the text
  return 0;
}

// Decodes the bytes into the target; a read into the buffer keeps them for the next read of the
// file, a read in the engine's form leaves none behind.
int DecodeAndKeep(const ReaderRules& rules, std::u16string_view path, const ReaderSource& source,
                  ReadBytes* bytes, const TextTarget& target) {
  // No reader makes more UTF-16 units of a text than it has bytes, so a check need not decode
  // bytes that leave room for their terminator: the decode could refuse them only for want of
  // memory, which the run's own decode of the kept bytes meets and reports in its turn.
  int code = target.check && bytes->length < target.capacity ? 0 : rules.decode(bytes, target);
  if (target.oneByte != nullptr) {
    if (Kept().path == path) Kept() = KeptRead();
  } else if (code == 0) {
    KeepRead(rules, path, source, bytes);
  }
  return code;
}

// Reads the bytes behind those taken, as many as the size says, refusing a file of the limit or
// more, and converts them, behind the head, into the target.
int ReadAndConvertRest(const ReaderRules& rules, std::u16string_view path, ReaderSource* source,
                       const TextTarget& target) {
  if (source->size >= MAX_TEXT_FILE_SIZE) {
    LOG_FILE(SEV_ERROR, u"File is too big");
    return 1;
  }
  // A file that shrank below what was taken of it has nothing left to read.
  const uint64_t rest = source->size >= source->taken ? source->size - source->taken : 0;
  ReadWhole(source);
  if (source->whole.block) {
    // The text is in the block already, the head's bytes (taken from it) included.
    const size_t available = source->wholeGot - static_cast<size_t>(source->taken);
    if (rest > available) {
      return source->wholeError != 0 ? SystemFailure(source->wholeError) : UnexpectedEnd();
    }
    ReadBytes bytes = std::move(source->whole);
    bytes.start = static_cast<size_t>(source->taken) - source->headBytes;
    bytes.length = source->headBytes + static_cast<size_t>(rest);
    bytes.block[bytes.start + bytes.length] = '\0';
    source->taken += rest;
    return DecodeAndKeep(rules, path, *source, &bytes, target);
  }
  ReadBytes bytes;
  bytes.length = source->headBytes + rest;
  bytes.block = AllocateBlock(bytes.length + 1);
  if (!bytes.block) return SystemFailure(ENOMEM);
  memcpy(bytes.block.get(), source->head, source->headBytes);
  bytes.block[bytes.length] = '\0';
  size_t got = 0;
  if (int code = ReadSource(source, bytes.block.get() + source->headBytes, rest, &got)) {
    return SystemFailure(code);
  }
  if (got != rest) return UnexpectedEnd();
  return DecodeAndKeep(rules, path, *source, &bytes, target);
}

// The reader's steps on its open source: the mark when the reader wants one, then the size, the
// limit, the content and its conversion. *refused as CheckMark sets it.
int ReadOpenSource(const ReaderRules& rules, std::u16string_view path, ReaderSource* source,
                   const TextTarget& target, bool* refused) {
  if (rules.marked) {
    if (int code = CheckMark(source, refused)) return code;
  }
  return ReadAndConvertRest(rules, path, source, target);
}

// The one sequence of both readers: open (or find the stream read before), then the reader's
// steps.
int ReadScript(const ReaderRules& rules, std::u16string_view path, std::u16string_view shownPath,
               const TextTarget& target) {
  LOG_FILE(SEV_INFORMATIONAL, rules.name);
  ScopedFd file;
  ReaderSource source;
  if (int code = OpenForReader(path, shownPath, &file, &source)) return code;
  bool refused = false;
  return ReadOpenSource(rules, path, &source, target, &refused);
}

void EnterLocaleReader() { LOG_FILE(SEV_INFORMATIONAL, CP_READER.name); }

// The kept bytes of the open file, when they are what ReadFileUTF8OrCP would read from it now:
// the same path and stamp, and the UTF-8 reader's bytes of a file with the mark or the locale's
// reader's of one without. Stores in *cpRefusal which refusal of the mark the locale's reader's
// bytes stand for (null for the UTF-8 reader's).
bool FindKeptRead(std::u16string_view path, const ReaderSource& source, int (**cpRefusal)()) {
  const KeptRead& kept = Kept();
  if (source.kept != nullptr || !kept.bytes.block || kept.path != path ||
      !(kept.stamp == source.stamp)) {
    return false;
  }
  if (kept.rules == &UTF8_READER) {
    *cpRefusal = nullptr;
    return true;
  }
  const ReadBytes& bytes = kept.bytes;
  if (bytes.length < sizeof UTF8_MARK) {
    *cpRefusal = UnexpectedEnd;
    return true;
  }
  if (memcmp(bytes.data(), UTF8_MARK, sizeof UTF8_MARK) == 0) return false;
  *cpRefusal = NotUtf8;
  return true;
}

// ReadFileUTF8 and, when it fails, ReadFileCP, into the target (see the header).
int ReadUTF8OrCP(std::u16string_view path, const TextTarget& target) {
  {
    LOG_FILE(SEV_INFORMATIONAL, UTF8_READER.name);
    ScopedFd file;
    ReaderSource source;
    bool refused = false;
    int code = OpenForReader(path, path, &file, &source);
    int (*cpRefusal)() = nullptr;
    if (code == 0 && FindKeptRead(path, source, &cpRefusal)) {
      // The file is as the kept bytes were read: they stand for its content, and the read
      // says what reading it would say.
      const ReaderRules& rules = cpRefusal == nullptr ? UTF8_READER : CP_READER;
      if (cpRefusal != nullptr) {
        cpRefusal();
        EnterLocaleReader();
      }
      if (target.oneByte != nullptr) {
        ReadBytes bytes = std::move(Kept().bytes);
        Kept() = KeptRead();
        return rules.decode(&bytes, target);
      }
      return rules.decode(&Kept().bytes, target);
    }
    if (code == 0) code = ReadOpenSource(UTF8_READER, path, &source, target, &refused);
    if (code == 0) return 0;
    if (refused) {
      // The locale's reader goes on from the same descriptor and the bytes the mark check read,
      // so the file is opened, locked and asked for its size once.
      EnterLocaleReader();
      return ReadAndConvertRest(CP_READER, path, &source, target);
    }
  }  // closed before the locale's reader opens the file again
  return ReadScript(CP_READER, path, path, target);
}

}  // namespace

int ReadFileUTF8(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadScript(UTF8_READER, path, path, {buffer, capacity, nullptr});
}

int ReadFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                 size_t capacity) {
  return ReadScript(UTF8_READER, path, shownPath, {buffer, capacity, nullptr});
}

int ReadFileCP(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadScript(CP_READER, path, path, {buffer, capacity, nullptr});
}

int ReadFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
               size_t capacity) {
  return ReadScript(CP_READER, path, shownPath, {buffer, capacity, nullptr});
}

int CheckFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                  size_t capacity) {
  return ReadScript(UTF8_READER, path, shownPath, {buffer, capacity, nullptr, true});
}

int CheckFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                size_t capacity) {
  return ReadScript(CP_READER, path, shownPath, {buffer, capacity, nullptr, true});
}

int ReadFileUTF8OrCP(std::u16string_view path, char16_t* buffer, size_t capacity) {
  return ReadUTF8OrCP(path, {buffer, capacity, nullptr});
}

int ReadFileUTF8OrCP(std::u16string_view path, char16_t* buffer, size_t capacity,
                     ScriptFileText* text) {
  *text = ScriptFileText();
  return ReadUTF8OrCP(path, {buffer, capacity, text});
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
