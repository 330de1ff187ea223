// A small process that logs on behalf of the log tests, which need fresh processes: several of
// them logging into one file at once, and a log whose file is set only after its first
// statements.
//
//   log_writer burst <path> <tag> <count> <width>
//       Sets the log file, waits until standard input ends (the tests' start signal, so that all
//       writers begin together), then logs <count> debug statements "<tag> <i> " followed by
//       <width> letters x.
//   log_writer held <path>
//       Logs a debug and a warning statement, then sets the log file, then logs one more.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/platform.h"

namespace {

std::u16string Wide(const char* text) { return BytesToWide(CharSet::kUtf8, text); }

int Burst(const char* path, const char* tag, int count, int width) {
  if (LogSetFile(Wide(path)) != 0) return 2;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  std::u16string letters(static_cast<size_t>(width), u'x');
  std::u16string prefix = Wide(tag) + u" ";
  for (int i = 0; i < count; ++i) {
    LOG_MAIN(SEV_DEBUG, prefix, Wide(std::to_string(i).c_str()), u" ", letters);
  }
  return 0;
}

int Held(const char* path) {
  LOG_MAIN(SEV_DEBUG, u"held debug");
  LOG_MAIN(SEV_WARNING, u"held warning");
  if (LogSetFile(Wide(path)) != 0) return 2;
  LOG_MAIN(SEV_DEBUG, u"after the file was set");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LogSetConsoleCeiling(SEV_NOTICE);
  if (argc == 6 && strcmp(argv[1], "burst") == 0) {
    return Burst(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  }
  if (argc == 3 && strcmp(argv[1], "held") == 0) return Held(argv[2]);
  return 64;
}
