// The debug agent's public face and its lifetime (debug/agent.h): EnableDebugAgent starts the
// transport and the inspector for the run's one context, lists the target and the scenario, and
// waits for a client's word to run; WaitForDebuggerToDisconnect keeps the run's end open to the
// clients still there; DisableDebugAgent answers what they sent, ends every session and forgets
// the context; and the host's observers and callbacks, the error reports shown in the clients'
// consoles, the listed script and the file:// URLs. Everything here runs on the main thread.
#include "debug/agent.h"

#include <v8-inspector.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "debug/agent_state.h"
#include "debug/protocol.h"
#include "debug/transport.h"
#include "log/log.h"
#include "platform/platform.h"

namespace debug_agent {

std::unique_ptr<Agent> g_agent;

namespace {

// What the host set, kept for the agent it starts.
void (*g_pauseObserver)(bool paused) = nullptr;
void (*g_exceptionPauseObserver)(bool on) = nullptr;
v8::NearHeapLimitCallback g_heapLimitCallback = nullptr;
void* g_heapLimitData = nullptr;

}  // namespace

// Puts the host's near-heap-limit callback behind the inspector's, which V8 would call instead.
void KeepHeapLimitCallbackLast(v8::Isolate* isolate) {
  if (g_heapLimitCallback == nullptr) return;
  isolate->RemoveNearHeapLimitCallback(g_heapLimitCallback, 0);
  isolate->AddNearHeapLimitCallback(g_heapLimitCallback, g_heapLimitData);
}

// The inspector's client: the pause loop, the word to run, the one context, and the file:// URLs
// of scripts named by absolute path.
class AgentClient final : public v8_inspector::V8InspectorClient {
 public:
  explicit AgentClient(Agent* agent) : agent_(agent) {}

  void runMessageLoopOnPause(int) override { RunPauseLoop(*agent_); }
  void quitMessageLoopOnPause() override { agent_->quitPause = true; }
  void runIfWaitingForDebugger(int) override { agent_->waitingForDebugger = false; }

  v8::Local<v8::Context> ensureDefaultContextInGroup(int) override {
    return agent_->context.Get(agent_->isolate);
  }

  std::unique_ptr<StringBuffer> resourceNameToUrl(const StringView& resourceName) override {
    std::u16string path = WideOf(resourceName);
    if (path.empty() || path[0] != u'/') return nullptr;
    return StringBuffer::create(ViewOf(FileUrlFromPath(path)));
  }

  // Console message timestamps.
  double currentTimeMS() override {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  Agent* agent_;
};

}  // namespace debug_agent

// The agent's own parts, in the agent's own file.
using namespace debug_agent;

namespace {

// Said once on standard error when the run's end waits for its clients, in Node.js's words.
const char END_WAIT_NOTICE[] = "Waiting for the debugger to disconnect...\n";
const char DEFAULT_CONTEXT_AUX_DATA[] = "{\"isDefault\":true}";
// The text of every error report shown in the clients' consoles.
const char UNCAUGHT[] = "Uncaught";
// Frames of the stack kept with each uncaught exception for the clients' consoles.
constexpr int REPORT_STACK_FRAMES = 64;

// The relay function's name starts so, and goes on with digits drawn for the run: the relaying
// evaluation looks the name up from the paused frame, where any binding of the scenario's (a
// parameter, a `let`) with a fixed name would shadow the global one, and be called instead.
const char RELAY_FUNCTION_PREFIX[] = "__vexalRelay";

// A random (version 4) UUID, new for each run.
std::string NewTargetId() {
  std::random_device random;
  unsigned char bytes[16];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    AppendHexByte(&id, bytes[i]);
  }
  return id;
}

void ReportContextCreated(Agent& agent, std::string_view name) {
  v8::HandleScope scope(agent.isolate);
  v8_inspector::V8ContextInfo info(agent.context.Get(agent.isolate), CONTEXT_GROUP_ID,
                                   ViewOf(name));
  info.auxData = ViewOf(DEFAULT_CONTEXT_AUX_DATA);
  agent.inspector->contextCreated(info);
}

// Compiles the listed script (ListedScript) without running it, and keeps it for the run.
void ListScript(Agent& agent, ListedScript listed) {
  if (listed.name.empty()) return;
  v8::Isolate* isolate = agent.isolate;
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = agent.context.Get(isolate);
  v8::Context::Scope contextScope(context);
  v8::TryCatch ignored(isolate);  // the run's own compile reports an error
  v8::Local<v8::String> name, source;
  v8::Local<v8::Script> script;
  if (!v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(listed.name.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(listed.name.size()))
           .ToLocal(&name) ||
      !v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(listed.text.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(listed.text.size()))
           .ToLocal(&source)) {
    return;
  }
  v8::ScriptOrigin origin(isolate, name);
  if (v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    agent.listed.Reset(isolate, script);
    agent.listedName = listed.name;
    agent.listedText = listed.text;
  }
}

void LogBindFailure(int port, int code) {
  if (code == EINVAL) {
    LOG_MAIN(SEV_WARNING, u"Unable to listen for a debugger on port ", DecimalText(port),
             u": the port is not between 1 and 65535");
    return;
  }
  LogSystemError(u"Unable to listen for a debugger on port " + DecimalText(port), LOG_SOURCE_MAIN,
                 __LINE__, code);
}

}  // namespace

std::string FileUrlFromPath(std::u16string_view path) {
  std::string bytes = WideToBytes(CharSet::kUtf8, path);
  std::string url = "file://";
  const char* hex = "0123456789ABCDEF";
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    bool escape =
        u <= 0x20 || u > 0x7E || std::string_view("\"#%<>?\\`{}").find(c) != std::string_view::npos;
    if (!escape) {
      url += c;
      continue;
    }
    url += '%';
    url += hex[u >> 4];
    url += hex[u & 0xF];
  }
  return url;
}

int EnableDebugAgent(std::string_view name, int port, v8::Local<v8::Context> context,
                     std::u16string_view scenarioPath, ListedScript listed) {
  if (g_agent) return EBUSY;
  auto agent = std::make_unique<Agent>();
  agent->isolate = context->GetIsolate();

  TransportTarget target;
  target.id = NewTargetId();
  {
    std::random_device random;
    agent->relayName = RELAY_FUNCTION_PREFIX + std::to_string(random()) + std::to_string(random());
  }
  target.title = std::string(name);
  target.url =
      FileUrlFromPath(NormalizePath(JoinWorkingPath(WorkingDirectoryOrEmpty(), scenarioPath)));
  target.browser = std::string(name) + "/" + VEXAL_VERSION;
  target.description = std::string(name) + " instance";
  target.protocol = ENGINE_PROTOCOL_JSON;
  agent->inbox.pauseObserver = g_pauseObserver;  // the transport's thread may call it at once
  int code = StartTransport(port, target, DelegateFor(agent.get()));
  if (code != 0) {
    LogBindFailure(port, code);
    return code;
  }

  agent->client = std::make_unique<AgentClient>(agent.get());
  agent->inspector = v8_inspector::V8Inspector::create(agent->isolate, agent->client.get());
  agent->context.Reset(agent->isolate, context);
  agent->exceptionPauseObserver = g_exceptionPauseObserver;
  g_agent = std::move(agent);
  ReportContextCreated(*g_agent, name);
  // The clients' consoles show where an uncaught exception came from.
  g_agent->isolate->SetCaptureStackTraceForUncaughtExceptions(true, REPORT_STACK_FRAMES);
  ListScript(*g_agent, listed);
  LOG_MAIN(SEV_DEBUG, u"Debugger listening on ws://127.0.0.1:", DecimalText(port), u"/",
           BytesToWide(CharSet::kUtf8, target.id));

  WaitForDebugger(*g_agent);
  return 0;
}

void WaitForDebuggerToDisconnect(double limitSeconds) {
  if (!g_agent || g_agent->inEndWait) return;
  Agent& agent = *g_agent;
  v8::HandleScope scope(agent.isolate);
  DispatchArrived(agent);  // a client that has just come, or gone
  if (!HasLiveSession(agent)) return;
  fflush(stdout);  // what the run printed is there before the wait
  ConsoleWriteBytes(stderr, END_WAIT_NOTICE);
  fflush(stderr);
  WaitForClientsToLeave(agent, limitSeconds);
}

void DisableDebugAgent() {
  if (!g_agent) return;
  Agent& agent = *g_agent;
  v8::HandleScope scope(agent.isolate);
  DispatchArrived(agent);
  RemoveRelayFunction(agent);
  agent.inspector->contextDestroyed(agent.context.Get(agent.isolate));
  agent.sessions.clear();
  AcceptPauseChoice(agent, ExceptionPause::kNone);
  agent.listed.Reset();
  StopTransport();  // sends what the inspector said last, then closes
  agent.inspector.reset();
  agent.lentProcess.Reset();
  agent.context.Reset();
  g_agent.reset();
}

void SetPauseObserver(void (*observer)(bool paused)) {
  g_pauseObserver = observer;
  if (!g_agent) return;
  std::lock_guard<std::mutex> lock(g_agent->inbox.mutex);
  g_agent->inbox.pauseObserver = observer;
}

void SetNearHeapLimitCallback(v8::NearHeapLimitCallback callback, void* data) {
  g_heapLimitCallback = callback;
  g_heapLimitData = data;
}

void SetExceptionPauseObserver(void (*observer)(bool on)) {
  g_exceptionPauseObserver = observer;
  if (g_agent) g_agent->exceptionPauseObserver = observer;
}

void ShowErrorInDebugger(v8::Local<v8::Value> exception, v8::Local<v8::Message> message,
                         std::u16string_view report) {
  if (!g_agent) return;
  Agent& agent = *g_agent;
  v8::Isolate* isolate = agent.isolate;
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = agent.context.Get(isolate);
  v8::TryCatch ignored(isolate);
  std::string url;
  int line = 0, column = 0, scriptId = 0;
  std::unique_ptr<v8_inspector::V8StackTrace> stack;
  if (!message.IsEmpty()) {
    v8::Local<v8::Value> resource = message->GetScriptResourceName();
    if (!resource.IsEmpty() && resource->IsString()) {
      v8::String::Value name(isolate, resource);
      std::u16string path(reinterpret_cast<const char16_t*>(*name), name.length());
      url = !path.empty() && path[0] == u'/' ? FileUrlFromPath(path)
                                             : WideToBytes(CharSet::kUtf8, path);
    }
    // The inspector counts both from 1, and takes 0 for "unknown".
    line = message->GetLineNumber(context).FromMaybe(0);
    column = message->GetStartColumn(context).FromMaybe(-1) + 1;
    scriptId = message->GetScriptOrigin().ScriptId();
    v8::Local<v8::StackTrace> trace = message->GetStackTrace();
    if (!trace.IsEmpty() && trace->GetFrameCount() > 0)
      stack = agent.inspector->createStackTrace(trace);
  }
  std::string urlBytes = url;
  agent.inspector->exceptionThrown(
      context, ViewOf(UNCAUGHT), exception,
      StringView(reinterpret_cast<const uint16_t*>(report.data()), report.size()),
      StringView(reinterpret_cast<const uint8_t*>(urlBytes.data()), urlBytes.size()),
      static_cast<unsigned>(std::max(line, 0)), static_cast<unsigned>(std::max(column, 0)),
      std::move(stack), std::max(scriptId, 0));
}

v8::MaybeLocal<v8::Script> TakeListedScript(std::u16string_view name, std::u16string_view text) {
  if (!g_agent || g_agent->listed.IsEmpty()) return v8::MaybeLocal<v8::Script>();
  Agent& agent = *g_agent;
  if (name != agent.listedName || text != agent.listedText) return v8::MaybeLocal<v8::Script>();
  v8::Local<v8::Script> script = agent.listed.Get(agent.isolate);
  agent.listed.Reset();
  agent.listedName.clear();
  agent.listedText.clear();
  return script;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees only this program's own code: V8's platform (in libnode, built without
// it) hands its job objects between threads through reference counts that it cannot see, and
// reports their destruction as a race whenever a garbage collector's job ends while the agent
// dispatches. Both sides of those reports are the engine's own frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:v8::platform::DefaultJobState::~DefaultJobState\n"
         "race:v8::platform::DefaultJobWorker::~DefaultJobWorker\n";
}
#endif
