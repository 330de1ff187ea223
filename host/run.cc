// The scenario run: one context, a fixed order of scripts, the logged result.
#include <v8.h>

#include <cstdlib>

#include "debug/agent.h"
#include "host/options.h"
#include "host/run.h"
#include "log/log.h"
#include "plugins/plugins.h"
#include "script/code_cache.h"
#include "script/script.h"

namespace {

struct HostFunction {
  const char* name;
  v8::FunctionCallback callback;
};

// The script-visible host functions, in the order they are set on the global template.
const HostFunction HOST_FUNCTIONS[] = {
    {"Include", IncludeCallback},
    {"_Log", LogCallback},
    {"_ReadKey", ReadKeyCallback},
};

v8::Local<v8::ObjectTemplate> BuildGlobalTemplate(v8::Isolate* isolate) {
  v8::Local<v8::ObjectTemplate> global = v8::ObjectTemplate::New(isolate);
  for (const HostFunction& function : HOST_FUNCTIONS) {
    global->Set(v8::String::NewFromUtf8(isolate, function.name).ToLocalChecked(),
                v8::FunctionTemplate::New(isolate, function.callback));
  }
  return global;
}

// Runs one fixed text or snippet under the empty script name.
v8::Local<v8::Value> RunFixedText(v8::Isolate* isolate, std::u16string_view text) {
  return ExecuteString(NewScriptString(isolate, text), v8::String::Empty(isolate));
}

void StartDependencyScan(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         v8::Local<v8::String> scenarioPathString) {
  RunFixedText(isolate, u"_dependencies = {};");
  v8::TryCatch ignoreGetter(isolate);
  v8::Local<v8::Value> dependencies;
  if (context->Global()
          ->Get(context, v8::String::NewFromUtf8Literal(isolate, "_dependencies"))
          .ToLocal(&dependencies) &&
      dependencies->IsObject()) {
    RecordStartup(dependencies.As<v8::Object>(), scenarioPathString, g_options.evalSnippets);
  }
}

}  // namespace

RunOutcome RunScenario(const std::u16string& scenarioPath) {
  RunOutcome outcome;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope handleScope(isolate);

  v8::Local<v8::ObjectTemplate> global = BuildGlobalTemplate(isolate);
  ScanPluginModules(global);

  v8::Local<v8::Context> created = v8::Context::New(isolate, nullptr, global);
  if (created.IsEmpty()) {
    LOG_MAIN(SEV_ERROR, u"Unable to create the script context");
    outcome.failures = 1;
    return outcome;
  }
  v8::Global<v8::Context> context(isolate, created);
  created->Enter();
  InstallConsoleMethods(created);

  v8::Local<v8::String> scenarioPathString = NewScriptString(isolate, scenarioPath);
  SetDependencyRecording(g_options.scanDeps != 0);
  SetReportOptions(g_options.backtrace);
  // A debugger may change the running code, which must never be kept as the files' code.
  bool codeCache = g_options.codeCache && !g_options.debuggerAgent;
  StartCodeCache(codeCache ? CodeCacheFolder(getenv("VEXAL_CODE_CACHE_DIR"), getenv("XDG_CACHE_HOME"),
                                             getenv("HOME"))
                           : std::string(),
                 scenarioPath);

  if (g_options.debuggerAgent) {
    SetPauseObserver(PauseWatchdog);
    SetExceptionPauseObserver(SetCatchersVerbose);
    SetErrorReportObserver(ShowErrorInDebugger);
    SetCompiledScriptSource(TakeListedScript);
    // Clients list the scenario before the first pause, compiled from the text that the entry's
    // pre-read has left in the shared buffer under the name the run will give it.
    std::u16string joined, full;
    ListedScript listed;
    if (ResolveScriptPath(scenarioPath, &joined, &full) == 0) {
      listed = {full, std::u16string_view(g_scriptBuffer)};
    }
    BeginWatchdogWait();
    EnableDebugAgent("vexal", g_options.debuggerPort, AgentWait::kWaitForDebugger, created,
                     scenarioPath, listed);
    EndWatchdogWait();
  }
  SetWatchdogTarget(isolate);
  // Once the watchdog has stopped the run, nothing more of it runs.
  auto stopped = [] { return WatchdogFired(); };
  RunFixedText(isolate, u"g_debug = false;");
  if (g_options.scanDeps && !stopped()) StartDependencyScan(isolate, created, scenarioPathString);
  for (const std::u16string& snippet : g_options.evalSnippets) {
    if (stopped()) break;
    RunFixedText(isolate, snippet);
  }
  v8::Local<v8::Value> result;
  if (!stopped()) result = IncludeFile(scenarioPath);
  // The .dep's text and the result's text are script work too (a toJSON, a toString): the
  // limit holds for them, and the .dep is written only once both are done within it.
  ScriptText dependencies;
  bool serialised = !result.IsEmpty() && g_options.scanDeps && !stopped() &&
                    SerialiseDependencies(&dependencies);
  ScriptText resultText = ValueToText(isolate, result);
  outcome.timedOut = DisarmWatchdog();
  if (outcome.timedOut) {
    isolate->CancelTerminateExecution();
    resultText = ValueToText(isolate, v8::Local<v8::Value>());
    LogTimedOut();
  } else if (serialised) {
    WriteDependencyFile(scenarioPath, dependencies);
  }
  LOG_MAIN(SEV_DEBUG, u"Script result: ", resultText.text);
  FinishCodeCache();

  DisableDebugAgent();
  created->Exit();
  context.Reset();
  outcome.failures = GetScriptFailures().Total();
  return outcome;
}
