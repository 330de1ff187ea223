// Plug-in modules: the scan beside the executable, binding exports, unloading at the end.
#include "plugins/plugins.h"

#include <vector>

#include "log/log.h"
#include "platform/platform.h"

std::map<std::string, ModuleHandle> g_pluginModules;

namespace {

// The executable's directory, with its trailing separator; empty when the path is unknown.
std::u16string ExecutableDirectory() {
  std::u16string path = GetExecutablePath();
  path.resize(path.size() - GetFileNamePart(path).size());
  return path;
}

// Sets one plug-in function on the template; an export that cannot be looked up, or a name
// the engine refuses as a string, is passed over like any other unsuitable export.
void BindExport(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> globalTemplate,
                ModuleHandle module, const std::string& exportName,
                const std::string& scriptName) {
  void* address = FindModuleFunction(module, exportName);
  if (address == nullptr) return;
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate, scriptName.data(), v8::NewStringType::kNormal,
                               static_cast<int>(scriptName.size()))
           .ToLocal(&name)) {
    return;
  }
  globalTemplate->Set(name, v8::FunctionTemplate::New(
                                isolate, reinterpret_cast<v8::FunctionCallback>(address)));
}

}  // namespace

bool PluginScriptName(std::string_view exportName, std::string* scriptName) {
  if (exportName.size() < 3 || exportName.substr(0, 2) != "_Z") return false;
  std::string_view rest = exportName.substr(2);
  if (rest[0] < '1' || rest[0] > '9') return false;
  size_t digits = 0;
  size_t length = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    length = length * 10 + static_cast<size_t>(rest[digits] - '0');
    ++digits;
    if (length > rest.size()) return false;  // longer than the name itself; stops overflow too
  }
  rest.remove_prefix(digits);
  if (rest.size() != length + PLUGIN_NAME_SUFFIX.size() ||
      rest.substr(length) != PLUGIN_NAME_SUFFIX) {
    return false;
  }
  scriptName->assign(rest.substr(0, length));
  return true;
}

void ScanPluginModules(v8::Local<v8::ObjectTemplate> globalTemplate) {
  std::vector<std::u16string> names;
  int code = ListModuleFiles(ExecutableDirectory(), &names);
  if (code != 0) {
    LogSystemError(u"", LOG_SOURCE_MAIN, __LINE__, code);
    LOG_MAIN(SEV_ERROR, u"FindFirstFile failed");
    return;
  }
  for (const std::u16string& name : names) {
    LOG_MAIN(SEV_DEBUG, u"Dll found:", name);
    BindPluginModule(globalTemplate, name);
  }
}

void BindPluginModule(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view fileName) {
  ModuleHandle module = nullptr;
  if (LoadModule(ExecutableDirectory().append(fileName), &module) != 0) {
    std::u16string reason = LastModuleError();
    LOG_MAIN(SEV_EMERGENCY, u"Unable to load dll:", fileName);
    if (!reason.empty()) LOG_MAIN(SEV_DEBUG, reason);
    return;
  }
  g_pluginModules.emplace(NativePath(fileName), module);
  LOG_MAIN(SEV_DEBUG, u"Loading V8 entry points from ", fileName);

  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::string scriptName;
  for (const std::string& exportName : ReadModuleExportNames(module)) {
    if (PluginScriptName(exportName, &scriptName)) {
      BindExport(isolate, globalTemplate, module, exportName, scriptName);
    }
  }
}

void UnloadPluginModules() {
  for (const auto& [key, module] : g_pluginModules) UnloadModule(module);
  g_pluginModules.clear();
}
