// The dependency graph of a --scandeps run and its .dep file.
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "script/script.h"
#include "text/file.h"

namespace {

// Serialises the graph with one tab per level, leaving out every key that begins with
// "parent" and every key "rule", at any depth.
const char16_t SERIALISE_DEPENDENCIES[] =
    u"JSON.stringify(_dependencies, function(key, value){if(typeof key==='string' && "
    u"key.indexOf('parent')==0 || key=='rule') return undefined; return value;},'\t');";
static_assert(sizeof SERIALISE_DEPENDENCIES / sizeof(char16_t) - 1 == 158);

const char16_t ENGINE_LIBRARY[] = u"v8.dll";

// Sets one property of a record; a record the script has made unwritable keeps what it holds.
void SetProperty(v8::Local<v8::Context> context, v8::Local<v8::Object> object, const char* key,
                 v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::String> name = v8::String::NewFromUtf8(isolate, key).ToLocalChecked();
  object->Set(context, name, value).FromMaybe(false);
}

}  // namespace

bool FindDependencyGraph(v8::Local<v8::Context> context, v8::Local<v8::Object>* graph) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> dependencies;
  if (!context->Global()
           ->Get(context, v8::String::NewFromUtf8Literal(isolate, "_dependencies"))
           .ToLocal(&dependencies) ||
      !dependencies->IsObject()) {
    return false;
  }
  *graph = dependencies.As<v8::Object>();
  return true;
}

std::string RecordKey(std::u16string_view path) {
  uint32_t h = 0;
  for (char16_t unit : path) h = h * 31 + unit;
  char key[16];
  snprintf(key, sizeof key, "H%X", h);
  return key;
}

void AddDependency(v8::Local<v8::Object> dependencies, std::u16string_view name,
                   std::u16string_view path) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> record = v8::Object::New(isolate);
  SetProperty(context, record, "name", NewScriptString(isolate, name));
  SetProperty(context, record, "path", NewScriptString(isolate, path));
  SetProperty(context, dependencies, RecordKey(path).c_str(), record);
}

void RecordStartup(v8::Local<v8::Object> dependencies, v8::Local<v8::String> scenarioPath,
                   const std::vector<std::u16string>& snippets) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const std::u16string executable = GetExecutablePath();

  v8::Local<v8::Object> startup = v8::Object::New(isolate);
  SetProperty(context, startup, "name", scenarioPath);
  SetProperty(context, startup, "currentDirectory",
              NewScriptString(isolate, WorkingDirectoryOrEmpty()));
  SetProperty(context, startup, "executable", NewScriptString(isolate, executable));
  SetProperty(context, startup, "entryPoint", scenarioPath);
  v8::Local<v8::Array> arguments = v8::Array::New(isolate, static_cast<int>(snippets.size()));
  for (size_t i = 0; i < snippets.size(); ++i) {
    arguments
        ->Set(context, v8::Number::New(isolate, static_cast<double>(i)),
              NewScriptString(isolate, snippets[i]))
        .FromMaybe(false);
  }
  SetProperty(context, startup, "arguments", arguments);
  SetProperty(context, dependencies, "startup", startup);

  // The engine library's record: "v8.dll" beside the executable.
  std::u16string library(
      executable.substr(0, executable.size() - GetFileNamePart(executable).size()));
  library.append(ENGINE_LIBRARY);
  AddDependency(dependencies, ENGINE_LIBRARY, library);
}

bool SerialiseDependencies(ScriptText* text) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  const int reportsBefore = GetScriptFailures().errorReports;
  v8::Local<v8::Value> result =
      ExecuteString(NewScriptString(isolate, SERIALISE_DEPENDENCIES), v8::String::Empty(isolate));
  // An empty result without a report is a stopped serialisation (the time-out, a debugger):
  // there is no graph to write, and the stop has its own statement and status.
  if (result.IsEmpty() && GetScriptFailures().errorReports == reportsBefore) return false;
  *text = ValueToText(isolate, result);
  return true;
}

void WriteDependencyFile(std::u16string_view scenarioPath, const ScriptText& text) {
  // The file lies beside the scenario that the run read, "\" separating as there; the
  // statements name it as the command line did. Without a working directory a relative path
  // keeps its normal form, which then names nothing, as it did for the read.
  std::u16string joined, full;
  ResolveScriptPath(scenarioPath, &joined, &full);
  std::u16string fileName(full);
  fileName.append(u".dep");
  std::u16string shownName(UpToFirstZero(scenarioPath));
  shownName.append(u".dep");
  if (WriteFileCP(fileName, shownName, text.ok ? text.text.c_str() : nullptr) != 0) {
    CountUnwrittenFile();
  }
  LOG_MAIN(SEV_DEBUG, u"_dependencies:", text.text);
}
