// Console text: output in the locale's set, the terminal key, and standard input by units.
#include <fcntl.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "platform/platform.h"

int OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info;
    if (g_syscalls.fstat(fd, &info) == 0 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as every lower one is open by now.
    int opened = g_syscalls.open("/dev/null", O_RDWR, 0);
    if (opened < 0) return errno;
    if (opened != fd) {
      g_syscalls.close(opened);
      return EBADF;
    }
  }
  return 0;
}

void ConsoleWrite(FILE* stream, std::u16string_view text) {
  ConsoleWriteBytes(stream, WideToBytes(CharSet::kLocale, text));
}

void ConsoleWriteBytes(FILE* stream, std::string_view bytes) {
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), stream);
}

void ConsoleWriteLine(FILE* stream, std::string_view line) {
  // What the stream still holds goes first, so the console keeps the order of the writes; on
  // the usual path every writer has flushed, and the line is one write of the descriptor
  // without a copy into the stream's buffer and a flush of it.
  if (__fpending(stream) != 0) fflush(stream);
  if (!line.empty()) WriteFileBytes(fileno(stream), line.data(), line.size());
}

bool ReadTerminalKey() {
  int tty = g_syscalls.open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
  if (tty < 0) return false;
  ScopedFd holder(tty);
  struct termios saved;
  if (tcgetattr(tty, &saved) != 0) return false;
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Known to the ending signals' handler before the change, so Ctrl-C at the prompt cannot
  // leave the terminal without echo.
  SetTerminalToRestore(tty, &saved);
  if (tcsetattr(tty, TCSANOW, &raw) != 0) {
    SetTerminalToRestore(-1, nullptr);
    return false;
  }
  char key;
  while (g_syscalls.read(tty, &key, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(tty, TCSANOW, &saved);
  SetTerminalToRestore(-1, nullptr);
  return true;
}

namespace {

// Standard input decoded one character at a time; the units of a character not yet returned
// wait in `pending`.
struct StdinDecoder {
  UConverter* converter = nullptr;
  bool opened = false;
  bool terminal = false;  // standard input is a terminal: an end of input is not the last
  bool ended = false;
  std::deque<char16_t> pending;
};

StdinDecoder& Stdin() {
  static StdinDecoder* decoder = new StdinDecoder;  // lives until exit
  return *decoder;
}

// Decodes bytes until at least one unit is pending or the input ends.
void DecodeMore(StdinDecoder& in) {
  if (!in.opened) {
    in.opened = true;
    UErrorCode status = U_ZERO_ERROR;
    in.converter = ucnv_open(LocaleCharSetName(), &status);
    if (U_FAILURE(status)) in.converter = nullptr;
    in.terminal = isatty(fileno(stdin)) == 1;
  }
  while (in.pending.empty() && !in.ended) {
    int c = getc(stdin);
    char byte = static_cast<char>(c);
    bool flush = (c == EOF);
    if (flush) in.ended = true;
    if (in.converter == nullptr) {  // no converter at all: bytes as Latin-1
      if (!flush) in.pending.push_back(static_cast<unsigned char>(byte));
      continue;
    }
    UChar units[8];
    UChar* target = units;
    const char* source = &byte;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(in.converter, &target, units + 8, &source, flush ? &byte : &byte + 1, nullptr,
                   flush, &status);
    for (UChar* u = units; u < target; ++u) in.pending.push_back(*u);
  }
}

char16_t NextUnit(StdinDecoder& in) {
  DecodeMore(in);
  if (in.pending.empty()) {
    if (in.terminal) {
      // Ctrl-D ends this read only; the next one waits for the user again.
      clearerr(stdin);
      in.ended = false;
    }
    return 0xFFFF;
  }
  char16_t unit = in.pending.front();
  in.pending.pop_front();
  return unit;
}

}  // namespace

char16_t ReadStdinUnit() {
  StdinDecoder& in = Stdin();
  char16_t unit = NextUnit(in);
  if (unit != u'\r') return unit;
  // Text mode: CR LF reads as one line feed; a lone CR stays.
  DecodeMore(in);
  if (!in.pending.empty() && in.pending.front() == u'\n') {
    in.pending.pop_front();
    return u'\n';
  }
  return unit;
}
