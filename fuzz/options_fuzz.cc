// Random argument vectors through the real option handling: glibc's getopt_long, the port
// parsing and the operands. Arguments are the input split at zero bytes. Run it with
// -close_fd_mask=3: the usage text and getopt's diagnostics are not of interest.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/options.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    LogSetConsoleCeiling(-1);
    LogSetFile(u"/dev/null");
    return true;
  }();
  (void)quiet;
  std::vector<std::string> args{"vexal"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  g_options = RunOptions();
  optind = 0;  // glibc: start a fresh scan
  std::u16string scenario;
  ParseOutcome outcome = ParseOptions(static_cast<int>(args.size()), argv.data(), &scenario);
  (void)outcome;
  if (g_options.debuggerPort <= 0) abort();
  if (g_options.evalCount != static_cast<int>(g_options.evalSnippets.size())) abort();
  return 0;
}
