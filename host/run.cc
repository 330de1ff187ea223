// The scenario run: one context, a fixed order of scripts, the logged result.
#include <v8.h>

#include <cstdlib>

#include "debug/agent.h"
#include "host/options.h"
#include "host/run.h"
#include "host/watchdog.h"
#include "log/log.h"
#include "plugins/plugins.h"
#include "script/code_cache.h"
#include "script/script.h"
#include "script/stop.h"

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
  v8::Local<v8::Object> graph;
  if (FindDependencyGraph(context, &graph)) {
    RecordStartup(graph, scenarioPathString, g_options.evalSnippets);
  }
}

// The run's one context, entered from its creation until the holder goes.
struct EnteredContext {
  v8::Local<v8::Context> local;
  v8::Global<v8::Context> held;

  EnteredContext() = default;
  EnteredContext(const EnteredContext&) = delete;
  EnteredContext& operator=(const EnteredContext&) = delete;
  ~EnteredContext() {
    if (local.IsEmpty()) return;
    local->Exit();
    held.Reset();
  }
};

// The global scope of the run: the host functions, the plug-ins' functions and the console's
// methods, in a context of its own. Returns false, after logging why, when there is none.
bool BuildContext(v8::Isolate* isolate, EnteredContext* context) {
  v8::Local<v8::ObjectTemplate> global = BuildGlobalTemplate(isolate);
  ScanPluginModules(global, getenv("VEXAL_PLUGIN_PATH"));
  v8::Local<v8::Context> created = v8::Context::New(isolate, nullptr, global);
  if (created.IsEmpty()) {
    LOG_MAIN(SEV_ERROR, u"Unable to create the script context");
    return false;
  }
  context->held.Reset(isolate, created);
  context->local = created;
  created->Enter();
  InstallConsoleMethods(created);
  return true;
}

// The services get their settings here, once, so that none of them reads the options record.
void StartRunServices(const std::u16string& scenarioPath) {
  SetDependencyRecording(g_options.scanDeps != 0);
  SetReportOptions(g_options.backtrace);
  // A debugger may change the running code, which must never be kept as the files' code.
  bool codeCache = g_options.codeCache && !g_options.debuggerAgent;
  StartCodeCache(codeCache ? CodeCacheFolder(getenv("VEXAL_CODE_CACHE_DIR"),
                                             getenv("XDG_CACHE_HOME"), getenv("HOME"))
                           : std::string(),
                 scenarioPath);
}

// Connects the run to the debug agent and waits for a debugger, under the wait's own limit.
void AttachDebugger(v8::Local<v8::Context> context, const std::u16string& scenarioPath) {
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
  EnableDebugAgent("vexal", g_options.debuggerPort, context, scenarioPath, listed);
  EndWatchdogWait();
}

// What the scripts of the run leave for its end.
struct ScriptsDone {
  v8::Local<v8::Value> result;  // the scenario's completion value; empty: it did not complete
  ScriptText dependencies;      // the .dep's text, when serialised
  bool serialised = false;
  ScriptText resultText;
};

// The fixed statement, the dependency start, the snippets and the scenario, then the .dep's
// text and the result's text, which are script work too (a toJSON, a toString): the limit holds
// for all of them, and once the watchdog has stopped the run nothing more of it runs.
ScriptsDone RunScripts(v8::Isolate* isolate, v8::Local<v8::Context> context,
                       const std::u16string& scenarioPath) {
  v8::Local<v8::String> scenarioPathString = NewScriptString(isolate, scenarioPath);
  auto stopped = [] { return WatchdogFired(); };
  ScriptsDone done;
  RunFixedText(isolate, u"g_debug = false;");
  if (g_options.scanDeps && !stopped()) StartDependencyScan(isolate, context, scenarioPathString);
  for (const std::u16string& snippet : g_options.evalSnippets) {
    if (stopped()) break;
    RunFixedText(isolate, snippet);
  }
  if (!stopped()) done.result = IncludeFile(scenarioPath);
  done.serialised = !done.result.IsEmpty() && g_options.scanDeps && !stopped() &&
                    SerialiseDependencies(&done.dependencies);
  done.resultText = ValueToText(isolate, done.result);
  return done;
}

// The time-out's aftermath or the .dep (written only when both texts were made within the
// limit), the logged result, the cache's files, the failures counted, the wait for a debugger
// that is still attached, and the agent's stop.
RunOutcome FinishRun(v8::Isolate* isolate, const std::u16string& scenarioPath, ScriptsDone* done) {
  RunOutcome outcome;
  outcome.timedOut = DisarmWatchdog();
  if (outcome.timedOut) {
    WithdrawStop(isolate, StopReason::kTimeOut);
    done->resultText = ValueToText(isolate, v8::Local<v8::Value>());
    LogTimedOut();
  } else if (done->serialised) {
    WriteDependencyFile(scenarioPath, done->dependencies);
  }
  LOG_MAIN(SEV_DEBUG, u"Script result: ", done->resultText.text);
  FinishCodeCache();
  // What the clients run from here on is theirs, not the run's: it counts no failure.
  outcome.failures = GetScriptFailures().Total();
  // A debugger still attached keeps the run's console, last error and profile until it leaves;
  // a run that the time-out stopped must not be held up any further.
  if (!outcome.timedOut) WaitForDebuggerToDisconnect(g_options.timeoutSeconds);
  DisableDebugAgent();
  return outcome;
}

}  // namespace

RunOutcome RunScenario(const std::u16string& scenarioPath) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope handleScope(isolate);
  RunOutcome outcome;
  {
    EnteredContext context;
    if (!BuildContext(isolate, &context)) {
      outcome.failures = 1;
      return outcome;
    }
    StartRunServices(scenarioPath);
    if (g_options.debuggerAgent) AttachDebugger(context.local, scenarioPath);
    SetWatchdogTarget(isolate);
    ScriptsDone done = RunScripts(isolate, context.local, scenarioPath);
    outcome = FinishRun(isolate, scenarioPath, &done);
  }  // the context is left here, after the agent's stop
  return outcome;
}
