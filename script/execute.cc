// Running script text, and the reports of what fails.
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "script/code_cache.h"
#include "script/script.h"

namespace {

const char16_t NULL_TEXT[] = u"(null)";

// The console form of a text: "(null)" for one that could not be made.
std::u16string_view Shown(const ScriptText& text) {
  return text.ok ? std::u16string_view(text.text) : std::u16string_view(NULL_TEXT);
}

// Writes one report piece to standard error in the locale's set and flushes it.
void WriteError(std::u16string_view text) {
  ConsoleWrite(stderr, text);
  fflush(stderr);
}

// A promise rejected with no handler, waiting for the end of the outermost script: a handler
// added before then takes it off the list.
struct Rejection {
  v8::Global<v8::Promise> promise;
  v8::Global<v8::Value> value;
  v8::Global<v8::Message> message;
};

// The reports' state: what the run asked of them, what they have counted, and the scripts now
// running, for the one report path that every script shares.
struct Reports {
  bool backtraces = false;
  ScriptFailures failures;
  ErrorReportObserver observer = nullptr;
  CompiledScriptSource compiledScriptSource = nullptr;
  // ExecuteString calls now on the stack; the outermost one ends with the microtasks run.
  int executeDepth = 0;
  // Their catchers, innermost last, and whether they are verbose (SetCatchersVerbose).
  std::vector<v8::TryCatch*> catchers;
  bool verboseCatchers = false;
  std::vector<Rejection> rejections;
};
Reports g_reports;

// A verbose catcher also hands its exception to the message listeners, which without a listener
// of ours would print it on standard output; the report stays ExecuteString's own.
void IgnoreMessage(v8::Local<v8::Message>, v8::Local<v8::Value>) {}

void OnPromiseRejected(v8::PromiseRejectMessage rejected) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Promise> promise = rejected.GetPromise();
  switch (rejected.GetEvent()) {
    case v8::kPromiseRejectWithNoHandler: {
      v8::Local<v8::Value> value = rejected.GetValue();
      if (value.IsEmpty()) value = v8::Undefined(isolate);
      // The message is made now, where the rejection happens, so the report can name its place.
      v8::Local<v8::Message> message = v8::Exception::CreateMessage(isolate, value);
      g_reports.rejections.push_back({v8::Global<v8::Promise>(isolate, promise),
                                      v8::Global<v8::Value>(isolate, value),
                                      v8::Global<v8::Message>(isolate, message)});
      break;
    }
    case v8::kPromiseHandlerAddedAfterReject:
      for (auto it = g_reports.rejections.begin(); it != g_reports.rejections.end(); ++it) {
        if (it->promise.Get(isolate) == promise) {
          g_reports.rejections.erase(it);
          break;
        }
      }
      break;
    default:  // a resolve or reject after the promise was settled: nothing for the script
      break;
  }
}

}  // namespace

void SetReportOptions(bool backtraces) {
  g_reports.backtraces = backtraces;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // Stack traces of uncaught exceptions cost at every throw; only a run that shows them asks.
  if (backtraces) isolate->SetCaptureStackTraceForUncaughtExceptions(true, 64);
  isolate->SetPromiseRejectCallback(OnPromiseRejected);
}

const ScriptFailures& GetScriptFailures() { return g_reports.failures; }
void CountStoppedRun() { ++g_reports.failures.stoppedRuns; }
void CountUnwrittenFile() { ++g_reports.failures.unwrittenFiles; }
void CountUnreadableFile() { ++g_reports.failures.unreadableFiles; }
void SetErrorReportObserver(ErrorReportObserver observer) { g_reports.observer = observer; }
void SetCompiledScriptSource(CompiledScriptSource source) {
  g_reports.compiledScriptSource = source;
}

void SetCatchersVerbose(bool verbose) {
  if (verbose == g_reports.verboseCatchers) return;
  g_reports.verboseCatchers = verbose;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  if (verbose) {
    isolate->AddMessageListener(IgnoreMessage);
  } else {
    isolate->RemoveMessageListeners(IgnoreMessage);
  }
  for (v8::TryCatch* catcher : g_reports.catchers) catcher->SetVerbose(verbose);
}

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

v8::Local<v8::String> NewLatin1ScriptString(v8::Isolate* isolate, std::string_view text) {
  v8::Local<v8::String> result;
  if (text.size() > static_cast<size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(text.data()),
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
  ValueToText(isolate, value, &result);
  return result;
}

void ValueToText(v8::Isolate* isolate, v8::Local<v8::Value> value, ScriptText* out) {
  out->ok = false;
  v8::Local<v8::String> string;
  if (value.IsEmpty()) {
    out->text.clear();
    return;
  }
  if (value->IsString()) {
    string = value.As<v8::String>();
  } else {
    // The conversion runs under a catcher of its own, as String::Value's does, so a throwing
    // toString gives no text and leaves no exception behind.
    v8::TryCatch conversion(isolate);
    if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string)) {
      out->text.clear();
      return;
    }
  }
  // Written straight into the buffer: one copy out of the engine. A reused buffer is not
  // emptied first, so only the units beyond its old length are filled before they are written.
  out->text.resize(string->Length());
  string->Write(isolate, reinterpret_cast<uint16_t*>(out->text.data()), 0,
                static_cast<int>(out->text.size()), v8::String::NO_NULL_TERMINATION);
  out->ok = true;
}

namespace {

// The one path of every script the host runs: compiled by `compile`, run, reported.
template <typename Compile>
v8::Local<v8::Value> CompileAndRun(v8::Local<v8::Value> name, Compile compile) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> result;
  {
    ++g_reports.executeDepth;
    v8::TryCatch tryCatch(isolate);
    tryCatch.SetVerbose(g_reports.verboseCatchers);
    g_reports.catchers.push_back(&tryCatch);
    v8::ScriptOrigin origin(isolate, name);
    v8::Local<v8::Script> script;
    if (!compile(context, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&result)) {
      ReportException(&tryCatch, name);
      result = v8::Local<v8::Value>();
    }
    g_reports.catchers.pop_back();
    --g_reports.executeDepth;
  }
  // The outermost script has ended and its promise jobs have run: a rejection that still has no
  // handler is an exception nobody caught.
  if (g_reports.executeDepth == 0 && !g_reports.rejections.empty()) ReportUnhandledRejections();
  return result;
}

}  // namespace

v8::Local<v8::Value> ExecuteString(v8::Local<v8::String> source, v8::Local<v8::Value> name) {
  return CompileAndRun(name, [&](v8::Local<v8::Context> context, v8::ScriptOrigin* origin) {
    return v8::Script::Compile(context, source, origin);
  });
}

v8::Local<v8::Value> ExecuteScriptFile(v8::Local<v8::String> source, v8::Local<v8::String> name,
                                       std::u16string_view nameText, const SourceText& text) {
  // A file that no script includes is the scenario, compiled whole (code_cache.h).
  const bool whole = g_reports.executeDepth == 0;
  return CompileAndRun(name, [&](v8::Local<v8::Context> context, v8::ScriptOrigin* origin) {
    v8::Local<v8::Script> compiled;
    CompiledScriptSource listed = g_reports.compiledScriptSource;
    if (listed != nullptr) {
      // Only a debugged run lists scripts; it compares their UTF-16 text.
      std::u16string widened;
      if (text.oneByte) {
        widened.resize(text.latin1.size());
        for (size_t i = 0; i < widened.size(); ++i)
          widened[i] = static_cast<unsigned char>(text.latin1[i]);
      }
      if (listed(nameText, text.oneByte ? std::u16string_view(widened) : text.wide)
              .ToLocal(&compiled)) {
        return v8::MaybeLocal<v8::Script>(compiled);
      }
    }
    return CompileScriptFile(context, source, origin, nameText, text, whole);
  });
}

void ReportUnhandledRejections() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  std::vector<Rejection> rejections;
  rejections.swap(g_reports.rejections);
  for (Rejection& rejection : rejections) {
    v8::HandleScope scope(isolate);
    ReportError(rejection.value.Get(isolate), rejection.message.Get(isolate),
                v8::String::Empty(isolate));
  }
}

void ReportException(v8::TryCatch* tryCatch, v8::Local<v8::Value> scriptName) {
  // A stopped execution is no error of the script's. The time-out's termination is still
  // pending here (the run cancels it afterwards, and says why it stopped).
  if (tryCatch->HasTerminated()) return;
  // A debugger's Runtime.terminateExecution is cancelled by the engine's inspector as soon as
  // the outermost call has returned, before this report: that clears HasTerminated and leaves a
  // null exception without a message, but a catcher that caught a termination stays unable to
  // continue. (A debugger's stop of its own evaluation never reaches the run's catchers.) The
  // run was left incomplete on purpose: no report, one statement, and a failure to count.
  if (!tryCatch->CanContinue()) {
    LOG_MAIN(SEV_WARNING, u"Scenario stopped from the debugger");
    CountStoppedRun();
    return;
  }
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  ReportError(tryCatch->Exception(), tryCatch->Message(), scriptName);
}

namespace {

// "    at <function> (<resource name>:<line>:<column>)" for each frame of the message's stack.
void ReportBacktrace(v8::Isolate* isolate, v8::Local<v8::Message> message) {
  v8::Local<v8::StackTrace> trace;
  if (!message.IsEmpty()) trace = message->GetStackTrace();
  if (trace.IsEmpty()) return;
  for (int i = 0; i < trace->GetFrameCount(); ++i) {
    v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, i);
    ScriptText function = ValueToText(isolate, frame->GetFunctionName());
    ScriptText resource = ValueToText(isolate, frame->GetScriptNameOrSourceURL());
    std::u16string line = u"    at ";
    line.append(function.ok && !function.text.empty() ? std::u16string_view(function.text)
                                                      : std::u16string_view(u"<anonymous>"));
    line.append(u" (").append(UpToFirstZero(resource.text)).append(u":");
    line.append(DecimalText(frame->GetLineNumber()))
        .append(u":")
        .append(DecimalText(frame->GetColumn()));
    line.append(u")");
    WriteError(std::u16string(line).append(u"\n"));
    LOG_MAIN(SEV_DEBUG, line);
  }
}

}  // namespace

void ReportError(v8::Local<v8::Value> exception, v8::Local<v8::Message> message,
                 v8::Local<v8::Value> scriptName) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ++g_reports.failures.errorReports;
  ScriptText exceptionText = ValueToText(isolate, exception);
  if (!exceptionText.ok) exceptionText = NativeErrorText(isolate, exception);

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
  std::u16string lineText = DecimalText(line);

  // Each text ends at its first U+0000, as a zero-terminated one would; the line end stays.
  std::u16string report;
  report.append(UpToFirstZero(Shown(resource))).append(u"(").append(lineText).append(u"): ");
  report.append(UpToFirstZero(Shown(exceptionText))).append(u"\n");
  WriteError(report);
  LOG_MAIN(SEV_DEBUG, resource.text, u"(", lineText, u"): ", exceptionText.text);
  if (g_reports.backtraces) ReportBacktrace(isolate, message);
  if (g_reports.observer != nullptr) {
    g_reports.observer(exception, message,
                       std::u16string_view(report).substr(0, report.size() - 1));
  }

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
