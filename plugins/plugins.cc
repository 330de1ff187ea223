// Plug-in modules: the scan beside the executable and along the search path, the V8 version
// check, binding exports, unloading at the end.
#include "plugins/plugins.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"

std::map<std::string, ModuleHandle> g_pluginModules;

namespace {

// The longest version marker read: "major.minor.build.patch" and room to spare.
constexpr size_t MAX_VERSION_MARKER = 64;

// The executable's directory, with its trailing separator; empty when the path is unknown.
std::u16string ExecutableDirectory() {
  std::u16string path = GetExecutablePath();
  path.resize(path.size() - GetFileNamePart(path).size());
  return path;
}

// Sets one plug-in function on the template; an export that cannot be looked up, or a name
// the engine refuses as a string, is passed over like any other unsuitable export.
void BindExport(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> globalTemplate,
                ModuleHandle module, const std::string& exportName, const std::string& scriptName) {
  void* address = FindModuleFunction(module, exportName);
  if (address == nullptr) return;
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate, scriptName.data(), v8::NewStringType::kNormal,
                               static_cast<int>(scriptName.size()))
           .ToLocal(&name)) {
    return;
  }
  globalTemplate->Set(
      name, v8::FunctionTemplate::New(isolate, reinterpret_cast<v8::FunctionCallback>(address)));
}

// The "major.minor.build" that `version` begins with (each a run of digits), with what follows
// it in *rest; empty when the version does not begin so.
std::string_view V8Build(std::string_view version, std::string_view* rest) {
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    if (field > 0) {
      if (at >= version.size() || version[at] != '.') return {};
      ++at;
    }
    const size_t digits = at;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') ++at;
    if (at == digits) return {};
  }
  *rest = version.substr(at);
  return version.substr(0, at);
}

// Why a loaded module must not run on this engine: empty when its version marker matches the
// engine's, and when it has none, which is logged at debug since nothing could be checked.
std::u16string VersionRefusal(ModuleHandle module, std::u16string_view path) {
  std::string marker;
  if (!ReadModuleData(module, std::string(PLUGIN_VERSION_MARKER), MAX_VERSION_MARKER, &marker)) {
    LOG_MAIN(SEV_DEBUG, path, u": no V8 version marker, so its V8 version could not be checked");
    return u"";
  }
  marker.resize(strnlen(marker.data(), marker.size()));
  const char* engine = v8::V8::GetVersion();
  if (PluginV8VersionMatches(marker, engine)) return u"";
  return std::u16string(path) + u": built for V8 " + BytesToWide(CharSet::kUtf8, marker) +
         u", but vexal runs on V8 " + BytesToWide(CharSet::kUtf8, engine);
}

// The designed refusal on the console, and its reason in the log alone.
void LogRefusal(std::u16string_view fileName, std::u16string_view reason) {
  LOG_MAIN(SEV_EMERGENCY, u"Unable to load dll:", fileName);
  if (!reason.empty()) LOG_MAIN(SEV_DEBUG, reason);
}

// Loads `fileName` from `folder` (which ends in a separator), checks its V8 version, records
// it under `key` and binds its plug-in functions.
void BindModuleFile(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view folder,
                    std::u16string_view fileName, std::string key) {
  const std::u16string path = std::u16string(folder).append(fileName);
  ModuleHandle module = nullptr;
  if (LoadModule(path, &module) != 0) {
    LogRefusal(fileName, LastModuleError());
    return;
  }
  const std::u16string refusal = VersionRefusal(module, path);
  if (!refusal.empty()) {
    UnloadModule(module);
    LogRefusal(fileName, refusal);
    return;
  }
  g_pluginModules.emplace(std::move(key), module);
  LOG_MAIN(SEV_DEBUG, u"Loading V8 entry points from ", fileName);

  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::string scriptName;
  for (const std::string& exportName : ReadModuleExportNames(module)) {
    if (PluginScriptName(exportName, &scriptName)) {
      BindExport(isolate, globalTemplate, module, exportName, scriptName);
    }
  }
}

// The executable's own folder, with the designed statements of a listing that fails.
void ScanOwnFolder(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view own) {
  std::vector<std::u16string> names;
  int code = ListModuleFiles(own, &names);
  if (code != 0) {
    LogSystemError(u"", LOG_SOURCE_MAIN, __LINE__, code);
    LOG_MAIN(SEV_ERROR, u"FindFirstFile failed");
    return;
  }
  for (const std::u16string& name : names) {
    LOG_MAIN(SEV_DEBUG, u"Dll found:", name);
    BindModuleFile(globalTemplate, own, name, NativePath(name));
  }
}

// One entry of the search path: passed over when empty, missing, or the same folder as one
// scanned before; otherwise scanned as the executable's own folder is.
void ScanPathFolder(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view entry,
                    std::vector<FolderIdentity>* scanned) {
  if (entry.empty()) {
    LOG_MAIN(SEV_DEBUG, u"Plug-in path: empty entry passed over");
    return;
  }
  std::u16string folder(entry);
  if (folder.back() != u'/') folder += u'/';
  FolderIdentity identity;
  int code = IdentifyFolder(folder, &identity);
  if (code == ENOENT) {  // a folder named ahead of the build that makes it is no fault
    LOG_MAIN(SEV_DEBUG, u"Plug-in folder not found: ", folder);
    return;
  }
  if (code != 0) {
    LogSystemError(folder, LOG_SOURCE_MAIN, __LINE__, code);
    return;
  }
  if (std::find(scanned->begin(), scanned->end(), identity) != scanned->end()) {
    LOG_MAIN(SEV_DEBUG, u"Plug-in folder scanned already: ", folder);
    return;
  }
  scanned->push_back(identity);
  LOG_MAIN(SEV_DEBUG, u"Scanning plug-in folder ", folder);
  std::vector<std::u16string> names;
  code = ListModuleFiles(folder, &names);
  if (code == ENOENT) {
    LOG_MAIN(SEV_DEBUG, u"No plug-in modules in ", folder);
    return;
  }
  if (code != 0) {
    LogSystemError(folder, LOG_SOURCE_MAIN, __LINE__, code);
    return;
  }
  for (const std::u16string& name : names) {
    LOG_MAIN(SEV_DEBUG, u"Dll found:", name);
    BindModuleFile(globalTemplate, folder, name, NativePath(folder + name));
  }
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

void ScanPluginModules(v8::Local<v8::ObjectTemplate> globalTemplate, const char* searchPath) {
  const std::u16string own = ExecutableDirectory();
  ScanOwnFolder(globalTemplate, own);
  if (searchPath == nullptr || *searchPath == '\0') return;

  std::vector<FolderIdentity> scanned(1);
  if (IdentifyFolder(own, &scanned[0]) != 0) scanned.clear();
  const std::u16string path = BytesToWide(CharSet::kLocale, searchPath);
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find(u':', start), path.size());
    ScanPathFolder(globalTemplate, std::u16string_view(path).substr(start, end - start), &scanned);
    if (end == path.size()) break;
    start = end + 1;
  }
}

void BindPluginModule(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view fileName) {
  BindModuleFile(globalTemplate, ExecutableDirectory(), fileName, NativePath(fileName));
}

bool PluginV8VersionMatches(std::string_view marker, std::string_view engine) {
  std::string_view markerRest, engineRest;
  const std::string_view build = V8Build(marker, &markerRest);
  if (build.empty() || build != V8Build(engine, &engineRest)) return false;
  // A patch level may follow, and nothing else: a marker is written by the SDK header alone.
  if (markerRest.empty()) return true;
  std::string_view patch = markerRest.substr(1);
  return markerRest[0] == '.' && !patch.empty() &&
         patch.find_first_not_of("0123456789") == std::string_view::npos;
}

void UnloadPluginModules() {
  for (const auto& [key, module] : g_pluginModules) UnloadModule(module);
  g_pluginModules.clear();
}
