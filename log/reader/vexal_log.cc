// vexal-log: prints a diagnostics log as UTF-8 text, each of its lines ended by LF, so that
// `vexal-log | grep` works. Optionally only the records of one thread id (--pid: a process's
// main thread has the process id), of a minimum severity (--severity), and new records as they
// come (-f). A filter keeps or drops a record whole, with the lines that continue it (a
// statement whose text holds CR LF).
//
//   vexal-log [--pid ID] [--severity LEVEL] [-f] [FILE]     FILE: ../vexal.log by default
//
// Exit status: 0; 1 when the file cannot be opened or read; 2 for a refused command line.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/record.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int FOLLOW_POLL_MS = 200;  // how often -f looks for new records
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr int OPTION_VERSION = 0x100;

struct Filter {
  bool byThread = false;
  uint64_t threadId = 0;
  int maxSeverity = 7;  // records of this severity or more severe
  bool Active() const { return byThread || maxSeverity < 7; }
};

const char USAGE[] =
    "Usage: vexal-log [options] [FILE]\n"
    "Prints the vexal diagnostics log FILE (default ../vexal.log) as UTF-8 text.\n"
    "  -p, --pid ID            only the records of thread ID (a process's main thread has its id)\n"
    "  -s, --severity LEVEL    only LEVEL and more severe: emergency, error, warning,\n"
    "                          informational, debug (or 0-7)\n"
    "  -f, --follow            keep printing records as they are written\n"
    "  -h, --help              print this text\n"
    "      --version           print the version\n";

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; a unit of a broken surrogate pair becomes U+FFFD.
void AppendAsUtf8(std::u16string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(0xFFFD, out);
    } else {
      AppendUtf8(unit, out);
    }
  }
}

// The log's bytes turned into lines: units are made from byte pairs, lines end at CR LF. What
// is not yet a whole line (or a whole unit) waits for more bytes.
struct LineSplitter {
  std::string oddByte;
  std::u16string pending;
  std::string out;
  // Under a filter: whether the record that the lines now belong to is printed. It is decided
  // at the line that begins the record and holds for the lines that continue it; lines before
  // the first record, and a record cut short inside its prefix, carry nothing to filter by.
  bool keeping = false;

  void Feed(const char* bytes, size_t count, const Filter& filter) {
    std::string data = oddByte;
    data.append(bytes, count);
    size_t whole = data.size() & ~static_cast<size_t>(1);
    oddByte.assign(data, whole, std::string::npos);
    for (size_t i = 0; i < whole; i += 2) {
      char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                            (static_cast<unsigned char>(data[i + 1]) << 8));
      if (unit == u'\n' && !pending.empty() && pending.back() == u'\r') {
        pending.pop_back();
        Emit(pending, filter);
        pending.clear();
      } else {
        pending.push_back(unit);
      }
    }
  }

  // The end of the file without -f: a last line without its CR LF is printed as it is.
  void Finish(const Filter& filter) {
    if (!pending.empty()) Emit(pending, filter);
    pending.clear();
    oddByte.clear();
  }

  // A file read again from its start (-f): its first record is yet to come.
  void Restart() {
    pending.clear();
    oddByte.clear();
    keeping = false;
  }

  void Emit(std::u16string_view line, const Filter& filter) {
    if (filter.Active()) {
      if (BeginsLogRecord(line)) keeping = Passes(line, filter);
      if (!keeping) return;
    }
    AppendAsUtf8(line, &out);
    out.push_back('\n');
  }

  static bool Passes(std::u16string_view line, const Filter& filter) {
    LogRecord record;
    if (!ParseLogRecord(line, &record)) return false;
    if (filter.byThread && record.threadId != filter.threadId) return false;
    return record.severity <= filter.maxSeverity;
  }

  // Writes what was made; false when standard output is gone.
  bool Flush() {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    out.clear();
    return true;
  }
};

// Reads from `fd` until its end, feeding the splitter. Returns 0 or the errno of a failed read.
int ReadToEnd(int fd, LineSplitter* lines, const Filter& filter, uint64_t* offset) {
  static char buffer[READ_CHUNK];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    *offset += static_cast<uint64_t>(n);
    lines->Feed(buffer, static_cast<size_t>(n), filter);
    if (!lines->Flush()) exit(EXIT_OK);  // the reader of our output has gone, as for `head`
  }
}

int Fail(const std::string& path, int code) {
  fprintf(stderr, "vexal-log: %s: %s\n", path.c_str(), strerror(code));
  return EXIT_UNREADABLE;
}

// -f: prints what is added as it comes, until the process is ended. A file that shrinks or is
// replaced (a new log under the same name) is read again from its start.
int Follow(const std::string& path, int fd, LineSplitter* lines, const Filter& filter,
           uint64_t offset) {
  const timespec pause{0, FOLLOW_POLL_MS * 1000000L};
  for (;;) {
    nanosleep(&pause, nullptr);
    struct stat byPath, opened;
    if (fstat(fd, &opened) != 0) return Fail(path, errno);
    bool replaced = stat(path.c_str(), &byPath) == 0 &&
                    (byPath.st_ino != opened.st_ino || byPath.st_dev != opened.st_dev);
    if (replaced) {
      int next = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        ReadToEnd(fd, lines, filter, &offset);  // what the old file got before it went
        close(fd);
        fd = next;
        offset = 0;
        lines->Restart();
      }
    } else if (static_cast<uint64_t>(opened.st_size) < offset) {
      if (lseek(fd, 0, SEEK_SET) != 0) return Fail(path, errno);
      offset = 0;
      lines->Restart();
    }
    int code = ReadToEnd(fd, lines, filter, &offset);
    if (code != 0) return Fail(path, code);
  }
}

bool ParseThreadId(const char* text, uint64_t* id) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *id = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"pid", required_argument, nullptr, 'p'},
      {"severity", required_argument, nullptr, 's'},
      {"follow", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPTION_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  Filter filter;
  bool follow = false;
  for (int option; (option = getopt_long(argc, argv, "p:s:fh", LONG_OPTIONS, nullptr)) != -1;) {
    switch (option) {
      case 'p':
        if (!ParseThreadId(optarg, &filter.threadId)) {
          fprintf(stderr, "vexal-log: '%s' is not a process or thread id\n", optarg);
          return EXIT_USAGE;
        }
        filter.byThread = true;
        break;
      case 's':
        filter.maxSeverity = LogSeverityFromName(optarg);
        if (filter.maxSeverity < 0) {
          fprintf(stderr,
                  "vexal-log: unknown severity '%s' (emergency, alert, critical, error, "
                  "warning, notice, informational, debug, or 0-7)\n",
                  optarg);
          return EXIT_USAGE;
        }
        break;
      case 'f':
        follow = true;
        break;
      case 'h':
        fputs(USAGE, stdout);
        return EXIT_OK;
      case OPTION_VERSION:
        puts("vexal-log " VEXAL_VERSION);
        return EXIT_OK;
      default:
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
  }
  if (argc - optind > 1) {
    fputs("vexal-log: one log file at most\n", stderr);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  std::string path = optind < argc ? argv[optind] : "../vexal.log";

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(path, errno);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Fail(path, EISDIR);
  LineSplitter lines;
  uint64_t offset = 0;
  int code = ReadToEnd(fd, &lines, filter, &offset);
  if (code != 0) return Fail(path, code);
  if (follow) return Follow(path, fd, &lines, filter, offset);
  lines.Finish(filter);
  lines.Flush();
  close(fd);
  return EXIT_OK;
}
