// The console host functions: _Log with its OnMessageLogged hook, and _ReadKey.
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "script/script.h"

namespace {

// The hook's name, made and internalized once for the process's one isolate.
v8::Local<v8::String> HookName(v8::Isolate* isolate) {
  static v8::Eternal<v8::String> name;
  if (name.IsEmpty()) {
    name.Set(isolate, v8::String::NewFromUtf8Literal(isolate, "OnMessageLogged",
                                                     v8::NewStringType::kInternalized));
  }
  return name.Get(isolate);
}

std::u16string_view PrintAndLog(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace

void CallMessageLoggedHook(v8::Isolate* isolate, std::u16string_view text) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> hook;
  // A throwing getter leaves its exception pending: _Log then throws it, as it would the
  // hook's own.
  if (!context->Global()->Get(context, HookName(isolate)).ToLocal(&hook) || !hook->IsFunction()) {
    return;
  }
  v8::Local<v8::Value> argument = NewScriptString(isolate, text);
  // A fresh receiver on every call: what the hook stores on `this` never reaches the global.
  v8::Local<v8::Object> receiver = v8::Object::New(isolate);
  // Its result is dropped; an exception stays pending for _Log's caller.
  hook.As<v8::Function>()->Call(context, receiver, 1, &argument).IsEmpty();
}

void LogCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  // The hook runs script, so it stays outside the guard: only the program's own allocations
  // become the script's RangeError.
  std::u16string_view message;
  if (!GuardAllocations(isolate, [&] { message = PrintAndLog(info); })) return;
  CallMessageLoggedHook(isolate, message);
  info.GetReturnValue().Set(v8::True(isolate));
}

void ReadKeyCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  char16_t unit = ReadStdinUnit();
  info.GetReturnValue().Set(
      NewScriptString(isolate, std::u16string_view(&unit, unit == 0 ? 0 : 1)));
}

namespace {

// Prints the message and its line feed, and logs it. Returns the message, up to its first
// U+0000, in a buffer that lives until the next call.
std::u16string_view PrintAndLog(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> argument =
      info.Length() > 0 ? info[0] : v8::Undefined(isolate).As<v8::Value>();
  static ScriptText converted;  // reused: _Log runs on the main thread only
  ValueToText(isolate, argument, &converted);
  // A message whose conversion throws is shown as "(null)", like any text that cannot be made.
  std::u16string_view message =
      UpToFirstZero(converted.ok ? std::u16string_view(converted.text) : u"(null)");

  static std::string line;  // reused
  line.clear();
  AppendWideAsBytes(CharSet::kLocale, message, &line);
  line.push_back('\n');
  // The line is out, in one write, before the statement is logged.
  ConsoleWriteLine(stdout, line);
  LOG_MAIN(SEV_DEBUG, message);
  return message;
}

}  // namespace
