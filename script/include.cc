// Include: resolve, read, record and run a script file in the shared context.
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "script/script.h"
#include "text/file.h"

char16_t g_scriptBuffer[SCRIPT_BUFFER_CAPACITY];

namespace {

// Whether Include records its files in _dependencies; set by the run before any script runs.
bool g_recordDependencies = false;

// Records the file in the graph when the global _dependencies holds an object.
void RecordInclude(v8::Isolate* isolate, std::u16string_view path, std::u16string_view joined) {
  v8::TryCatch ignoreGetter(isolate);  // a throwing accessor records nothing
  v8::Local<v8::Object> graph;
  if (FindDependencyGraph(isolate->GetCurrentContext(), &graph)) {
    AddDependency(graph, GetFileNamePart(path), joined);
  }
}

}  // namespace

void SetDependencyRecording(bool on) { g_recordDependencies = on; }

namespace {

// What ReadForInclude did with the file.
enum class IncludeRead {
  kRead,    // its name and text are ready for the run
  kFailed,  // it could not be read: logged and counted, and Include returns false
};

// Resolves, reads and records the file of IncludeFile. Stores its name and text for the run
// (also as their characters: *full, and *text, which is the Latin-1 text in *read's block or
// the UTF-16 text in the shared buffer).
IncludeRead ReadForInclude(v8::Isolate* isolate, std::u16string_view path,
                           v8::Local<v8::String>* name, v8::Local<v8::String>* source,
                           std::u16string* full, ScriptFileText* file, SourceText* text) {
  path = UpToFirstZero(path);
  std::u16string joined;
  std::u16string& fullPath = *full;
  ScriptFileText& read = *file;
  int resolved = ResolveScriptPath(path, &joined, &fullPath);
  if (resolved != 0) LogSystemError(fullPath, LOG_SOURCE_MAIN, __LINE__, resolved);
  if (resolved != 0 ||
      ReadFileUTF8OrCP(fullPath, g_scriptBuffer, SCRIPT_BUFFER_CAPACITY, &read) != 0) {
    LOG_MAIN(SEV_ERROR, u"Failed to read ", fullPath);
    CountUnreadableFile();
    return IncludeRead::kFailed;
  }
  *name = NewScriptString(isolate, fullPath);
  if (read.latin1) {
    text->oneByte = true;
    text->latin1 = std::string_view(read.latin1.get(), read.length);
    *source = NewLatin1ScriptString(isolate, text->latin1);
  } else {
    // The copy into the engine string ends this call's use of the shared buffer before any
    // other script code can run, so nested Includes cannot disturb it.
    text->wide = std::u16string_view(g_scriptBuffer, read.length);
    *source = NewScriptString(isolate, text->wide);
  }
  if (g_recordDependencies) RecordInclude(isolate, path, joined);
  return IncludeRead::kRead;
}

}  // namespace

int ResolveScriptPath(std::u16string_view path, std::u16string* joined, std::u16string* full) {
  path = UpToFirstZero(path);
  std::u16string directory;
  int code = 0;
  // An absolute path needs no working directory; a relative one is never resolved against
  // anything else (joined with "", it would land below "/").
  if (path.empty() || path[0] != u'/') code = ReadWorkingDirectory(&directory);
  if (code != 0) {
    joined->clear();
    *full = NormalizePath(path);
    return code;
  }
  *joined = JoinWorkingPath(directory, path);
  *full = NormalizePath(*joined);
  return 0;
}

v8::Local<v8::Value> IncludeFile(std::u16string_view path) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::String> name, source;
  std::u16string full;
  ScriptFileText file;  // a Latin-1 text's block, kept until the file has run
  SourceText text;
  IncludeRead read = IncludeRead::kFailed;
  // Everything up to the run is the program's own work; the run itself is script.
  if (!GuardAllocations(isolate, [&] {
        read = ReadForInclude(isolate, path, &name, &source, &full, &file, &text);
      })) {
    return v8::Local<v8::Value>();
  }
  if (read == IncludeRead::kFailed) return v8::False(isolate);
  // The text is compiled before any script runs again, while the shared buffer still holds it
  // (a Latin-1 text's block is this call's own).
  if (static_cast<size_t>(source->Length()) != text.size()) return ExecuteString(source, name);
  return ExecuteScriptFile(source, name, full, text);
}

void IncludeCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> argument =
      info.Length() > 0 ? info[0] : v8::Undefined(isolate).As<v8::Value>();
  ScriptText path;
  if (!GuardAllocations(isolate, [&] { path = ValueToText(isolate, argument); })) return;
  if (!path.ok) {
    // The argument's conversion threw: there is no path to read.
    LOG_MAIN(SEV_ERROR, u"Failed to read ", u"(null)");
    CountUnreadableFile();
    info.GetReturnValue().Set(v8::False(isolate));
    return;
  }
  v8::Local<v8::Value> result = IncludeFile(path.text);
  if (!result.IsEmpty()) info.GetReturnValue().Set(result);
}
