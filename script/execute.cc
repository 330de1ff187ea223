// Running script text, and the reports of what fails.
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/platform.h"
#include "script/script.h"

namespace {

const char16_t NULL_TEXT[] = u"(null)";

std::u16string Decimal(int value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// The console form of a text: "(null)" for one that could not be made.
std::u16string_view Shown(const ScriptText& text) {
  return text.ok ? std::u16string_view(text.text) : std::u16string_view(NULL_TEXT);
}

// Writes one report piece to standard error in the locale's set and flushes it.
void WriteError(std::u16string_view text) {
  ConsoleWrite(stderr, text);
  fflush(stderr);
}

}  // namespace

v8::Local<v8::String> NewScriptString(v8::Isolate* isolate, std::u16string_view text) {
  v8::Local<v8::String> result;
  if (!v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(text.size()))
           .ToLocal(&result)) {
    // Only a text beyond the engine's longest string gets here; it stands as the empty one.
    return v8::String::Empty(isolate);
  }
  return result;
}

namespace {

// The text of an error object from its own "name" and "message" data, as Error's toString
// forms it, for an exception whose conversion failed. That happens to the engine's own
// stack-overflow RangeError, whose report is made at the very depth where the stack ran out.
ScriptText NativeErrorText(v8::Isolate* isolate, v8::Local<v8::Value> exception) {
  ScriptText result;
  if (exception.IsEmpty() || !exception->IsNativeError()) return result;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> error = exception.As<v8::Object>();
  v8::TryCatch ignore(isolate);
  v8::Local<v8::Value> name, message;
  if (!error->Get(context, v8::String::NewFromUtf8Literal(isolate, "name")).ToLocal(&name) ||
      !error->Get(context, v8::String::NewFromUtf8Literal(isolate, "message")).ToLocal(&message) ||
      !name->IsString() || !message->IsString()) {
    return result;
  }
  v8::String::Value nameText(isolate, name), messageText(isolate, message);
  if (*nameText == nullptr || *messageText == nullptr) return result;
  result.text.assign(reinterpret_cast<const char16_t*>(*nameText), nameText.length());
  if (messageText.length() > 0) {
    result.text.append(u": ").append(reinterpret_cast<const char16_t*>(*messageText),
                                     messageText.length());
  }
  result.ok = true;
  return result;
}

}  // namespace

ScriptText ValueToText(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  ScriptText result;
  if (value.IsEmpty()) return result;
  v8::Local<v8::String> string;
  if (value->IsString()) {
    string = value.As<v8::String>();
  } else {
    // The conversion runs under a catcher of its own, as String::Value's does, so a throwing
    // toString gives no text and leaves no exception behind.
    v8::TryCatch conversion(isolate);
    if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string)) return result;
  }
  // Written straight into the result: one copy out of the engine.
  result.text.resize(string->Length());
  string->Write(isolate, reinterpret_cast<uint16_t*>(result.text.data()), 0,
                static_cast<int>(result.text.size()), v8::String::NO_NULL_TERMINATION);
  result.ok = true;
  return result;
}

v8::Local<v8::Value> ExecuteString(v8::Local<v8::String> source, v8::Local<v8::Value> name) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  v8::ScriptOrigin origin(isolate, name);
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    ReportException(&tryCatch, name);
    return v8::Local<v8::Value>();
  }
  v8::Local<v8::Value> result;
  if (!script->Run(context).ToLocal(&result)) {
    ReportException(&tryCatch, name);
    return v8::Local<v8::Value>();
  }
  return result;
}

void ReportException(v8::TryCatch* tryCatch, v8::Local<v8::Value> scriptName) {
  // A stopped execution (the debugger's terminateExecution) is no error of the script's.
  if (tryCatch->HasTerminated()) return;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> exception = tryCatch->Exception();
  ScriptText exceptionText = ValueToText(isolate, exception);
  if (!exceptionText.ok) exceptionText = NativeErrorText(isolate, exception);
  v8::Local<v8::Message> message = tryCatch->Message();

  ScriptText resource{u"<resource name n/a>", true};
  int line = 0;
  if (!message.IsEmpty()) {
    v8::Local<v8::Value> resourceName = message->GetScriptResourceName();
    // Some engine errors (a parser's stack overflow) carry a message without the script's
    // origin; the name is then the one the script was compiled under.
    if (resourceName.IsEmpty() || resourceName->IsUndefined()) resourceName = scriptName;
    resource = ValueToText(isolate, resourceName);
    line = message->GetLineNumber(context).FromMaybe(0);
  }
  std::u16string lineText = Decimal(line);

  // Each text ends at its first U+0000, as a zero-terminated one would; the line end stays.
  std::u16string report;
  report.append(UpToFirstZero(Shown(resource))).append(u"(").append(lineText).append(u"): ");
  report.append(UpToFirstZero(Shown(exceptionText))).append(u"\n");
  WriteError(report);
  LOG_MAIN(SEV_DEBUG, resource.text, u"(", lineText, u"): ", exceptionText.text);

  if (message.IsEmpty()) {
    // The exception's name, read under a catcher of our own so that a value without an
    // object form (undefined, null) or a throwing getter changes nothing of the report.
    ScriptText nameText;
    v8::TryCatch nameCatch(isolate);
    v8::Local<v8::Object> object;
    v8::Local<v8::Value> name;
    if (!exception.IsEmpty() && exception->ToObject(context).ToLocal(&object) &&
        object->Get(context, v8::String::NewFromUtf8Literal(isolate, "name")).ToLocal(&name)) {
      nameText = ValueToText(isolate, name);
    }
    // Ended with a line end of its own, so that the next report or console line does not run on.
    WriteError(std::u16string(UpToFirstZero(Shown(nameText))).append(u": \n"));
    LOG_MAIN(SEV_DEBUG, nameText.text);
  }
}
