// The plug-in export-name rule on any symbol name: a name is taken only in its one form,
// "_Z" + decimal length + Name + the callback signature, and gives exactly that Name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/plugins.h"

namespace {
const char SIGNATURE[] = "RKN2v820FunctionCallbackInfoINS_5ValueEEE";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string script;
  if (PluginScriptName(name, &script)) {
    // Rebuilding the export name from the script name gives the input back.
    std::string rebuilt = "_Z" + std::to_string(script.size()) + script + SIGNATURE;
    if (rebuilt != name || script.empty()) abort();
  }
  // Every name built that way is taken and gives Name back, whatever its bytes, unless it
  // begins with a digit, which no C++ name does and which would run into the length.
  if (!name.empty() && !(name[0] >= '0' && name[0] <= '9')) {
    std::string built = "_Z" + std::to_string(name.size()) + std::string(name) + SIGNATURE;
    std::string back;
    if (!PluginScriptName(built, &back) || back != name) abort();
  }
  return 0;
}
