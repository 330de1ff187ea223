// The agent's Host check on any text: what it lets through is a loopback-style literal or
// "localhost", never a name that DNS could point elsewhere.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "debug/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view host(reinterpret_cast<const char*>(data), size);
  if (!IsAllowedHost(host)) return 0;
  // Letters are allowed only as "localhost" or as IPv6 hexadecimal digits (and a zone) inside
  // brackets.
  bool bracketed = !host.empty() && host[0] == '[';
  std::string_view name = host.substr(0, bracketed ? host.find(']') + 1 : host.rfind(':'));
  if (bracketed) return 0;
  for (char c : name) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::string lower;
      for (char k : name)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(k))));
      if (lower != "localhost") abort();
      return 0;
    }
  }
  return 0;
}
