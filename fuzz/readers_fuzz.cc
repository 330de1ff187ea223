// Any bytes as a script file, read by both readers under the locale set the first byte picks.
#include <unistd.h>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "text/file.h"

namespace {

const char* const LOCALES[] = {"C", "C.UTF-8", "en_US.iso88591"};

struct Setup {
  std::string dir;
  std::u16string file;
  std::unique_ptr<char16_t[]> buffer{new char16_t[0x100000]};
  Setup() {
    char pattern[] = "/tmp/vexal-fuzz-XXXXXX";
    dir = mkdtemp(pattern);
    std::string path = dir + "/input.js";
    file.assign(path.begin(), path.end());
    std::string log = dir + "/vexal.log";
    LogSetConsoleCeiling(-1);  // keep the fuzzer's output readable
    LogSetFile(std::u16string(log.begin(), log.end()));
    truncate(log.c_str(), 0);
  }
  // The run's files go with it: the log grows by megabytes a minute.
  ~Setup() {
    std::string path(file.begin(), file.end());
    unlink(path.c_str());
    unlink((dir + "/vexal.log").c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  setlocale(LC_ALL, LOCALES[data[0] % 3]);
  ResetLocaleCharSet();
  FILE* f = fopen(std::string(setup.file.begin(), setup.file.end()).c_str(), "wb");
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  // A small capacity now and then exercises the "does not fit" path.
  size_t capacity = (data[0] & 0x80) ? 16 : 0x100000;
  for (int reader = 0; reader < 2; ++reader) {
    int result = reader == 0 ? ReadFileUTF8(setup.file, setup.buffer.get(), capacity)
                             : ReadFileCP(setup.file, setup.buffer.get(), capacity);
    // The check that leaves a text undecoded comes to the same result as the read.
    int checked = reader == 0 ? CheckFileUTF8(setup.file, setup.file, setup.buffer.get(), capacity)
                              : CheckFileCP(setup.file, setup.file, setup.buffer.get(), capacity);
    if (checked != result) abort();
    result = reader == 0 ? ReadFileUTF8(setup.file, setup.buffer.get(), capacity)
                         : ReadFileCP(setup.file, setup.buffer.get(), capacity);
    if (result == 0) {
      // The text fits with its terminator and has at most one unit per input byte for the
      // single-byte and UTF-8 sets used here.
      size_t n = std::char_traits<char16_t>::length(setup.buffer.get());
      if (n + 1 > capacity || n > size) abort();
    }
  }
  return 0;
}
