// The debug agent's bridge: V8's inspector on one side, the transport on the other.
#include "debug/agent.h"

#include <unistd.h>
#include <v8-inspector.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "debug/protocol.h"
#include "debug/transport.h"
#include "log/log.h"
#include "platform/platform.h"
#include "script/stop.h"

namespace {

using v8_inspector::StringBuffer;
using v8_inspector::StringView;

// Said once on standard error when the run's end waits for its clients, in Node.js's words.
const char END_WAIT_NOTICE[] = "Waiting for the debugger to disconnect...\n";
// The one context group; the inspector wants a non-zero id.
constexpr int CONTEXT_GROUP_ID = 1;
const char BREAK_ON_START[] = "Break on start";
const char DEFAULT_CONTEXT_AUX_DATA[] = "{\"isDefault\":true}";
// The text of every error report shown in the clients' consoles.
const char UNCAUGHT[] = "Uncaught";
// Frames of the stack kept with each uncaught exception for the clients' consoles.
constexpr int REPORT_STACK_FRAMES = 64;

// What the agent does with a client's command before the inspector sees it, or instead.
enum class Adaptation {
  kAnswerEmpty,        // answered with the empty result; the inspector never sees it
  kNoteDebuggerOn,     // noted: takes effect once the inspector has accepted it
  kNoteDebuggerOff,    // the same
  kNoteSkipAllPauses,  // the same
  kAdaptPauseChoice,   // noted the same way, and "caught" is sent on as "all"
  kRelayWhilePaused,   // may run script for ever: passed on inside a frame evaluation if paused
};

struct AdaptedCommand {
  std::string_view method;
  Adaptation adaptation;
  bool lendsProcess;  // VS Code asks it for `process` (ProcessLoan)
};

// Every command the agent looks at, by method; the others go to the inspector as they came.
// The Network domain's are commands of a domain this target does not have, that DevTools'
// front end sends as it starts. The inspector refuses them ("wasn't found") and the front end
// shows each refusal in its own console as an error; the agent answers them with the empty
// result, which is all they return. Commands that return data (such as
// Network.emulateNetworkConditionsByRule, which the front end also sends) are refused as
// before: a made-up answer would break the front end.
constexpr AdaptedCommand ADAPTED_COMMANDS[] = {
    {"Network.enable", Adaptation::kAnswerEmpty, false},
    {"Network.disable", Adaptation::kAnswerEmpty, false},
    {"Network.setAttachDebugStack", Adaptation::kAnswerEmpty, false},
    {"Network.setBlockedURLs", Adaptation::kAnswerEmpty, false},
    {"Network.overrideNetworkState", Adaptation::kAnswerEmpty, false},
    {"Network.emulateNetworkConditions", Adaptation::kAnswerEmpty, false},
    {"Network.clearAcceptedEncodingsOverride", Adaptation::kAnswerEmpty, false},
    {"Network.setCacheDisabled", Adaptation::kAnswerEmpty, false},
    {"Network.setExtraHTTPHeaders", Adaptation::kAnswerEmpty, false},
    {"Debugger.enable", Adaptation::kNoteDebuggerOn, false},
    {"Debugger.disable", Adaptation::kNoteDebuggerOff, false},
    {"Debugger.setSkipAllPauses", Adaptation::kNoteSkipAllPauses, false},
    {"Debugger.setPauseOnExceptions", Adaptation::kAdaptPauseChoice, false},
    {"Runtime.evaluate", Adaptation::kRelayWhilePaused, true},
    {"Runtime.callFunctionOn", Adaptation::kRelayWhilePaused, false},
};

// The pause-on-exceptions choices; V8's own are the first three.
enum class ExceptionPause { kNone, kUncaught, kAll, kCaught };

// While a flood of messages keeps arriving, the script gets the main thread back between two
// interrupts for at least as long as the agent had it, and never less than this.
constexpr std::chrono::microseconds MIN_SCRIPT_TURN{200};
constexpr std::chrono::milliseconds MAX_SCRIPT_TURN{100};
// The id of the agent's own Debugger.evaluateOnCallFrame that relays a client's command inside a
// pause (RelayInFrameEvaluation); clients count theirs from 1.
constexpr int RELAY_CALL_ID = -2;
// The relay function's name starts so, and goes on with digits drawn for the run: the relaying
// evaluation looks the name up from the paused frame, where any binding of the scenario's (a
// parameter, a `let`) with a fixed name would shadow the global one, and be called instead.
const char RELAY_FUNCTION_PREFIX[] = "__vexalRelay";

// A termination can be swallowed (one that lands inside the inspector's own engine calls rather
// than in the evaluation's script); it is requested again this often until it has worked.
constexpr std::chrono::milliseconds TERMINATION_REPEAT{20};

using Clock = std::chrono::steady_clock;

struct AgentEvent {
  enum class Kind { kStarted, kMessage, kEnded, kEndWaitOver };
  Kind kind = Kind::kMessage;
  int session = 0;
  std::string message;  // UTF-8, for kMessage
  uint64_t number = 0;  // arrival order, from 1
};

// The only state that the main thread shares with the transport's thread (its delegate's calls
// and the agent's timer tasks there): one object, one mutex.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<AgentEvent> events;  // arrived, not yet taken by the main thread
  uint64_t arrivals = 0;
  bool interruptRequested = false;   // requested and not yet taken its events
  Clock::time_point scriptTurnEnds;  // no interrupt is requested before this
  bool turnEndTaskSet = false;       // a timer task requests it once the turn ends
  // A leaving client's command is being terminated (TerminationRepeats, as the main thread last
  // told it), and the timer task that repeats the termination is set.
  bool terminationRepeats = false;
  bool repeatTaskSet = false;

  // The pause clock (SetPauseObserver) stands while a pause loop runs and a client that is still
  // there holds the pause. The transport's thread has its say too: a client that leaves while
  // the main thread is blocked in a native call (an evaluation's _ReadKey, inside a pause) is
  // seen only there, and must still let the clock run.
  void (*pauseObserver)(bool paused) = nullptr;
  std::set<int> pauseHolders;  // sessions whose debugger is on and does not skip pauses
  std::set<int> departed;      // sessions whose client has left, until they are closed
  bool inPause = false;        // a pause loop runs that the clients were told of
  bool clockStopped = false;   // what the observer was told last
};

class SessionChannel;
class AgentClient;
struct Agent;

// The termination of what a session whose client has left still runs (LEAVE_STEPS).
enum class Termination {
  kNone,
  kDeferred,   // its command is held in a pause: terminated once the pause ends
  kRequested,  // requested, and repeated until the command has returned
};

// What moves a leaving client's command from one state to the next.
enum class LeaveStep {
  kLeftAbovePause,   // its client left while the command runs (no pause holds it)
  kLeftBelowPause,   // its client left while the command is held in the running pause
  kPauseBegan,       // a pause loop began
  kPauseEnded,       // the pause loop ended
  kCommandReturned,  // the command is off the stack
};

struct AgentSession {
  std::unique_ptr<SessionChannel> channel;
  std::unique_ptr<v8_inspector::V8InspectorSession> inspector;  // destroyed before the channel
  int onStack = 0;        // this session's messages now on the stack
  int messagesBelow = 0;  // Agent::messagesOnStack when its outermost message there began
  bool ended = false;     // its client has gone; destroyed once `onStack` is back to 0
  Termination termination = Termination::kNone;
};

// A Debugger.setPauseOnExceptions that the inspector has been given and not yet answered.
struct PauseChoice {
  int callId = -1;  // -1: none
  ExceptionPause choice = ExceptionPause::kNone;
};

// A Debugger.enable or Debugger.disable that the inspector has been given and not yet answered.
struct DebuggerSwitch {
  int callId = -1;  // -1: none
  bool on = false;
};

// Which of the agent's loops runs innermost.
enum class Loop { kNone, kWait, kPause, kEndWait };

struct Agent {
  v8::Isolate* isolate = nullptr;
  std::unique_ptr<AgentClient> client;
  std::unique_ptr<v8_inspector::V8Inspector> inspector;
  v8::Global<v8::Context> context;
  v8::Global<v8::Object> lentProcess;
  std::map<int, AgentSession> sessions;
  // Events taken from the inbox and not yet handled. Nested dispatches (a message whose
  // handling runs script, which takes an interrupt) go on with the same queue, in order.
  std::deque<AgentEvent> taken;
  Loop loop = Loop::kNone;
  int messagesOnStack = 0;     // of all sessions
  int messagesBelowPause = 0;  // `messagesOnStack` when the running pause loop began
  // The client's command that RelayInFrameEvaluation passes on from inside a frame evaluation.
  v8_inspector::V8InspectorSession* relayTo = nullptr;
  StringView relayed;
  bool relayDone = false;
  bool hideRelayScript = false;  // the relaying evaluation's script is being compiled
  bool relayDefined = false;     // the global object has `relayName`
  std::string relayName;         // RELAY_FUNCTION_PREFIX and the run's digits
  bool waitingForDebugger = false;
  bool quitPause = false;
  // The wait at the run's end (WaitForDebuggerToDisconnect) runs, and whether its limit or a
  // signal has ended it.
  bool inEndWait = false;
  bool endWaitOver = false;
  // The script that clients find listed before the run has compiled anything (ListedScript),
  // with its name and text, until the run takes it.
  v8::Global<v8::Script> listed;
  std::u16string listedName;
  std::u16string listedText;
  ExceptionPause exceptionPause = ExceptionPause::kNone;
  // The pause now starting is one on an uncaught exception while only caught ones are wanted:
  // the clients have not been told of it, and it is resumed at once.
  bool passOverPause = false;
  void (*exceptionPauseObserver)(bool on) = nullptr;

  Inbox inbox;  // everything the transport's thread touches
};

std::unique_ptr<Agent> g_agent;
void (*g_pauseObserver)(bool paused) = nullptr;
void (*g_exceptionPauseObserver)(bool on) = nullptr;
v8::NearHeapLimitCallback g_heapLimitCallback = nullptr;
void* g_heapLimitData = nullptr;

// Puts the host's near-heap-limit callback behind the inspector's, which V8 would call instead.
void KeepHeapLimitCallbackLast(v8::Isolate* isolate) {
  if (g_heapLimitCallback == nullptr) return;
  isolate->RemoveNearHeapLimitCallback(g_heapLimitCallback, 0);
  isolate->AddNearHeapLimitCallback(g_heapLimitCallback, g_heapLimitData);
}

StringView ViewOf(std::string_view latin1) {
  return StringView(reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size());
}

// The inspector's 8-bit strings are Latin-1, its 16-bit ones UTF-16.
std::u16string WideOf(const StringView& view) {
  if (!view.is8Bit()) {
    return std::u16string(reinterpret_cast<const char16_t*>(view.characters16()), view.length());
  }
  return std::u16string(view.characters8(), view.characters8() + view.length());
}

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

void SendToClient(int session, const StringView& message) {
  SendToSession(session, WideToBytes(CharSet::kUtf8, WideOf(message)));
}

void AcceptPauseChoice(Agent& agent, ExceptionPause choice);
bool PassesOverPause(const Agent& agent, const StringView& notification);
void NotePauseHold(Agent& agent, int session, bool holds);

// Whether the inspector's message is the notification `method`: it writes "method" first.
// Asked of every notification, several times, so it builds nothing.
bool IsNotification(const StringView& message, std::string_view method) {
  constexpr std::string_view OPENING = "{\"method\":\"";
  size_t length = OPENING.size() + method.size() + 1;
  if (message.length() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char wanted = i < OPENING.size() ? OPENING[i]
                  : i < length - 1   ? method[i - OPENING.size()]
                                     : '"';
    uint16_t c = message.is8Bit() ? message.characters8()[i] : message.characters16()[i];
    if (c != static_cast<unsigned char>(wanted)) return false;
  }
  return true;
}

// Everything the inspector says to one client goes out through the transport as it comes,
// but for a pause the agent passes over (and the resume that ends it).
class SessionChannel final : public v8_inspector::V8Inspector::Channel {
 public:
  SessionChannel(Agent* agent, int session) : agent_(agent), session_(session) {}
  void sendResponse(int callId, std::unique_ptr<StringBuffer> message) override {
    if (callId == RELAY_CALL_ID) return;  // the agent's own
    if (callId == pauseChoice.callId || callId == debuggerSwitch.callId ||
        callId == skipSwitch.callId) {
      TakeAnswer(callId, Succeeded(*message));
    }
    SendToClient(session_, message->string());
  }
  void sendNotification(std::unique_ptr<StringBuffer> message) override {
    if (IsNotification(message->string(), "Debugger.paused")) {
      topFrame = FirstCallFrameId(message->string());
    } else if (IsNotification(message->string(), "Debugger.resumed")) {
      topFrame.clear();
    } else if (agent_->hideRelayScript &&
               IsNotification(message->string(), "Debugger.scriptParsed")) {
      return;
    }
    if (hidingPause_) {
      // The resume of the pause passed over ends the hiding.
      if (IsNotification(message->string(), "Debugger.resumed")) hidingPause_ = false;
      return;
    }
    if (PassesOverPause(*agent_, message->string())) {
      agent_->passOverPause = true;
      hidingPause_ = true;
      return;
    }
    SendToClient(session_, message->string());
  }
  void flushProtocolNotifications() override {}

  PauseChoice pauseChoice;
  DebuggerSwitch debuggerSwitch;
  DebuggerSwitch skipSwitch;  // a Debugger.setSkipAllPauses not yet answered
  bool debuggerOn = false;    // the session's debugger is enabled
  bool skipsPauses = false;   // Debugger.setSkipAllPauses: V8 does not pause for this session
  std::string topFrame;       // the callFrameId of the top frame while paused, or empty

 private:
  // Debugger.paused lists the frames from the top, each starting with its callFrameId.
  static std::string FirstCallFrameId(const StringView& paused) {
    std::u16string text = WideOf(paused);
    const std::u16string key = u"\"callFrameId\":\"";
    size_t start = text.find(key);
    if (start == std::u16string::npos) return "";
    start += key.size();
    size_t end = text.find(u'"', start);
    if (end == std::u16string::npos) return "";
    return WideToBytes(CharSet::kUtf8, std::u16string_view(text).substr(start, end - start));
  }

  // Only a success has a result; V8 changes nothing on an error.
  static bool Succeeded(const StringBuffer& response) {
    return WideOf(response.string()).find(u"\"result\"") != std::u16string::npos;
  }

  // The answer to the noted commands with this id: none of them is pending any more, and each
  // takes effect on a success.
  void TakeAnswer(int callId, bool success) {
    bool switched = false;
    if (callId == pauseChoice.callId) {
      pauseChoice.callId = -1;
      if (success) AcceptPauseChoice(*agent_, pauseChoice.choice);
    }
    if (callId == debuggerSwitch.callId) {
      debuggerSwitch.callId = -1;
      if (success) {
        debuggerOn = debuggerSwitch.on;
        if (!debuggerOn) skipsPauses = false;  // V8 resets it with the debugger
        if (debuggerOn) KeepHeapLimitCallbackLast(agent_->isolate);
        switched = true;
      }
    }
    if (callId == skipSwitch.callId) {
      skipSwitch.callId = -1;
      if (success) {
        skipsPauses = skipSwitch.on;
        switched = true;
      }
    }
    if (switched) NotePauseHold(*agent_, session_, debuggerOn && !skipsPauses);
  }

  Agent* agent_;
  int session_;
  bool hidingPause_ = false;
};

void RunPauseLoop(Agent& agent);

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

// ---------------------------------------------------------------------------------------------
// The transport's side: queue, wake the main thread.

void DispatchOnInterrupt(v8::Isolate*, void*);

// With the inbox's lock held. The interrupt for what has arrived, unless one is outstanding
// (each takes every event there is when it runs, so more would only find nothing) or the
// script's turn has not ended: then a timer task on the transport's thread asks again at its
// end.
void RequestDispatchLocked(Agent* agent) {
  Inbox& inbox = agent->inbox;
  if (inbox.interruptRequested || inbox.events.empty()) return;
  Clock::time_point now = Clock::now();
  if (now < inbox.scriptTurnEnds) {
    if (inbox.turnEndTaskSet) return;
    inbox.turnEndTaskSet = true;
    RunAfterDelay(inbox.scriptTurnEnds - now, [agent] {
      std::lock_guard<std::mutex> lock(agent->inbox.mutex);
      agent->inbox.turnEndTaskSet = false;
      RequestDispatchLocked(agent);
    });
    return;
  }
  inbox.interruptRequested = true;
  agent->isolate->RequestInterrupt(DispatchOnInterrupt, nullptr);
}

void Post(Agent* agent, AgentEvent event) {
  {
    std::lock_guard<std::mutex> lock(agent->inbox.mutex);
    event.number = ++agent->inbox.arrivals;
    agent->inbox.events.push_back(std::move(event));
    RequestDispatchLocked(agent);
  }
  agent->inbox.arrived.notify_one();
}

// The timer task that repeats a leaving client's termination until it is cancelled: it checks
// under the lock, so that no repeat comes after CancelTermination.
void RepeatTermination(Agent* agent) {
  std::lock_guard<std::mutex> lock(agent->inbox.mutex);
  if (!agent->inbox.terminationRepeats) {
    agent->inbox.repeatTaskSet = false;
    return;
  }
  StopScript(agent->isolate, StopReason::kLeavingClient);
  RunAfterDelay(TERMINATION_REPEAT, [agent] { RepeatTermination(agent); });
}

// Whether a leaving session's command has its termination requested: it is repeated, and the
// other clients' messages wait.
bool TerminationRepeats(const Agent& agent) {
  for (const auto& [id, session] : agent.sessions) {
    if (session.termination == Termination::kRequested) return true;
  }
  return false;
}

// Tells the inbox what the sessions' states say, and sets the repeating task when it is due.
void PublishRepeat(Agent& agent) {
  std::lock_guard<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.terminationRepeats = TerminationRepeats(agent);
  if (!agent.inbox.terminationRepeats || agent.inbox.repeatTaskSet) return;
  agent.inbox.repeatTaskSet = true;
  Agent* raw = &agent;
  RunAfterDelay(TERMINATION_REPEAT, [raw] { RepeatTermination(raw); });
}

// Requests the termination, which the timer task repeats until it is cancelled.
void RequestTermination(Agent& agent) {
  PublishRepeat(agent);
  StopScript(agent.isolate, StopReason::kLeavingClient);
}

// The repeating stops first, under the lock, so that no repeat comes after the cancel. A
// time-out's stop that came meanwhile stands.
void CancelTermination(Agent& agent) {
  PublishRepeat(agent);
  WithdrawStop(agent.isolate, StopReason::kLeavingClient);
}

// The main thread's own request, for events it has taken and left for later: behind the end
// of a loop, or held while a termination unwound. The interrupt handles them wherever script
// runs next (or the agent does at the end of the run).
void RequestDispatchOfTaken(Agent& agent) {
  if (agent.taken.empty()) return;
  std::lock_guard<std::mutex> lock(agent.inbox.mutex);
  if (agent.inbox.interruptRequested) return;  // it takes the taken ones too
  agent.inbox.interruptRequested = true;
  agent.isolate->RequestInterrupt(DispatchOnInterrupt, nullptr);
}

// With the inbox's lock held: tells the observer when the clock should start or stop.
void UpdatePauseClock(Inbox& inbox) {
  bool stop = inbox.inPause && !inbox.pauseHolders.empty();
  if (stop == inbox.clockStopped || inbox.pauseObserver == nullptr) return;
  inbox.clockStopped = stop;
  inbox.pauseObserver(stop);
}

// The main thread's word on whether a session holds pauses (its client may have left already).
void NotePauseHold(Agent& agent, int session, bool holds) {
  Inbox& inbox = agent.inbox;
  std::lock_guard<std::mutex> lock(inbox.mutex);
  if (holds && inbox.departed.count(session) == 0) {
    inbox.pauseHolders.insert(session);
  } else {
    inbox.pauseHolders.erase(session);
  }
  UpdatePauseClock(inbox);
}

// The transport's thread: the client has left, and holds nothing from now on, whenever the main
// thread gets to its end.
void NoteDeparture(Agent* agent, int session) {
  Inbox& inbox = agent->inbox;
  std::lock_guard<std::mutex> lock(inbox.mutex);
  inbox.departed.insert(session);
  inbox.pauseHolders.erase(session);
  UpdatePauseClock(inbox);
}

// The main thread, as it closes the session.
void ForgetPauseHold(Agent& agent, int session) {
  Inbox& inbox = agent.inbox;
  std::lock_guard<std::mutex> lock(inbox.mutex);
  inbox.departed.erase(session);
  inbox.pauseHolders.erase(session);
  UpdatePauseClock(inbox);
}

void NotePauseLoop(Agent& agent, bool running) {
  std::lock_guard<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.inPause = running;
  UpdatePauseClock(agent.inbox);
}

TransportDelegate DelegateFor(Agent* agent) {
  TransportDelegate delegate;
  delegate.sessionStarted = [agent](int session) {
    Post(agent, {AgentEvent::Kind::kStarted, session, {}});
  };
  delegate.messageReceived = [agent](int session, std::string message) {
    Post(agent, {AgentEvent::Kind::kMessage, session, std::move(message)});
  };
  delegate.sessionEnded = [agent](int session) {
    NoteDeparture(agent, session);
    Post(agent, {AgentEvent::Kind::kEnded, session, {}});
  };
  return delegate;
}

// ---------------------------------------------------------------------------------------------
// VS Code's JavaScript debugger reads process.pid, process.version and process.arch through
// Runtime.evaluate as soon as it attaches, and asks again for as long as `process` is not
// defined. Scenarios have no `process`, so for an evaluation that names it the agent lends the
// global object one, {pid, version, arch, env: {}}, and takes it back right after: script code
// sees it only while such an evaluation runs, and only when the evaluation calls into it.
struct ProcessLoan {
  ProcessLoan(Agent& agent, const AdaptedCommand* adapted, std::string_view message)
      : agent_(agent) {
    if (adapted == nullptr || !adapted->lendsProcess ||
        message.find("process") == std::string_view::npos) {
      return;
    }
    v8::Isolate* isolate = agent_.isolate;
    v8::HandleScope scope(isolate);
    v8::Local<v8::Context> context = agent_.context.Get(isolate);
    v8::TryCatch ignored(isolate);
    v8::Local<v8::Object> global = context->Global();
    if (global->Has(context, Name()).FromMaybe(true)) return;  // the scenario's own
    lent_ =
        global->DefineOwnProperty(context, Name(), Process(context), v8::DontEnum).FromMaybe(false);
  }

  ~ProcessLoan() {
    if (!lent_) return;
    v8::Isolate* isolate = agent_.isolate;
    v8::HandleScope scope(isolate);
    v8::Local<v8::Context> context = agent_.context.Get(isolate);
    v8::TryCatch ignored(isolate);
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::Value> current;
    if (global->Get(context, Name()).ToLocal(&current) &&
        current->StrictEquals(agent_.lentProcess.Get(isolate))) {
      global->Delete(context, Name()).FromMaybe(false);
    }
  }

  ProcessLoan(const ProcessLoan&) = delete;
  ProcessLoan& operator=(const ProcessLoan&) = delete;

 private:
  v8::Local<v8::String> Name() const {
    return v8::String::NewFromUtf8Literal(agent_.isolate, "process");
  }

  v8::Local<v8::Object> Process(v8::Local<v8::Context> context) {
    v8::Isolate* isolate = agent_.isolate;
    if (agent_.lentProcess.IsEmpty()) {
      v8::Local<v8::Object> process = v8::Object::New(isolate);
      auto set = [&](const char* key, v8::Local<v8::Value> value) {
        process->Set(context, v8::String::NewFromUtf8(isolate, key).ToLocalChecked(), value)
            .FromMaybe(false);
      };
      std::string version = std::string("v") + v8::V8::GetVersion();
      set("pid", v8::Number::New(isolate, static_cast<double>(getpid())));
      set("version", v8::String::NewFromUtf8(isolate, version.c_str()).ToLocalChecked());
      set("arch", v8::String::NewFromUtf8Literal(isolate, "x64"));  // the one build target
      set("env", v8::Object::New(isolate));
      agent_.lentProcess.Reset(isolate, process);
    }
    return agent_.lentProcess.Get(isolate);
  }

  Agent& agent_;
  bool lent_ = false;
};

// ---------------------------------------------------------------------------------------------
// The main thread's side: sessions, dispatch, the two loops.

// Destroying a session disables its debugger, which lets a run that it holds paused go on.
// Without sessions, V8 pauses on no exceptions.
void DestroySession(Agent& agent, std::map<int, AgentSession>::iterator it) {
  int id = it->first;
  agent.sessions.erase(it);
  ForgetPauseHold(agent, id);
  LOG_MAIN(SEV_DEBUG, u"Debugger session ", DecimalText(id), u" closed");
  if (agent.sessions.empty()) AcceptPauseChoice(agent, ExceptionPause::kNone);
}

void AcceptPauseChoice(Agent& agent, ExceptionPause choice) {
  bool wasOn = agent.exceptionPause != ExceptionPause::kNone;
  agent.exceptionPause = choice;
  bool on = choice != ExceptionPause::kNone;
  if (on != wasOn && agent.exceptionPauseObserver != nullptr) agent.exceptionPauseObserver(on);
}

// While only caught exceptions are wanted, V8 pauses on all of them: the pause on an uncaught
// one is kept from the clients and resumed at once. Only exception pauses carry "uncaught".
bool PassesOverPause(const Agent& agent, const StringView& notification) {
  return agent.exceptionPause == ExceptionPause::kCaught &&
         IsNotification(notification, "Debugger.paused") &&
         WideOf(notification).find(u"\"uncaught\":true") != std::u16string::npos;
}

// The method a command names: the text of its top-level "method" string; empty when it has
// none, or one with an escape (no method the agent looks at is written so: the inspector reads
// it as it came). Scans without building anything, since a message may be megabytes long.
std::string_view MethodOf(std::string_view message) {
  int depth = 0;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < message.size() &&
           std::string_view(" \t\r\n").find(message[i]) != std::string_view::npos)
      ++i;
  };
  // The string that opens at i, without its quotes; false when it has an escape or no end.
  auto readString = [&](std::string_view* text) {
    size_t start = ++i;
    bool escaped = false;
    while (i < message.size() && message[i] != '"') {
      if (message[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    if (i >= message.size()) return false;
    *text = message.substr(start, i - start);
    ++i;
    return !escaped;
  };
  while (i < message.size()) {
    char c = message[i];
    if (c != '"') {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      continue;
    }
    std::string_view text;
    bool plain = readString(&text);
    if (i >= message.size()) return {};  // nothing can follow: no method
    if (depth != 1 || !plain || text != "method") continue;
    skipSpace();
    if (i >= message.size() || message[i] != ':') continue;  // a value that reads "method"
    ++i;
    skipSpace();
    if (i >= message.size() || message[i] != '"') return {};
    return readString(&text) ? text : std::string_view();
  }
  return {};
}

// The row of ADAPTED_COMMANDS for the command's method, or null.
const AdaptedCommand* FindAdapted(std::string_view message) {
  std::string_view method = MethodOf(message);
  for (const AdaptedCommand& command : ADAPTED_COMMANDS) {
    if (command.method == method) return &command;
  }
  return nullptr;
}

// A client's command as far as the agent looks at it.
struct Command {
  long long id = -1;
  std::string state;  // params.state
  std::string skip;   // params.skip
};

// Reads a command that the agent answers or notes itself (a small one, as those are); false
// for any other message, which goes to the inspector as it came.
bool ReadCommand(const std::string& message, const AdaptedCommand& adapted, Command* command) {
  constexpr size_t LARGEST = 4096;
  if (message.size() > LARGEST) return false;
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(message);
    boost::property_tree::read_json(in, tree);
    if (tree.get<std::string>("method", "") != adapted.method) return false;
    command->id = tree.get<long long>("id", -1);
    command->state = tree.get<std::string>("params.state", "");
    command->skip = tree.get<std::string>("params.skip", "");
  } catch (const std::exception&) {
    return false;  // the inspector answers what it cannot read
  }
  return command->id >= 0;
}

// Answers a command of a domain this target lacks with the empty result (true), or adapts a
// Debugger.setPauseOnExceptions for the inspector and notes the choice, which takes effect once
// the inspector has accepted it. Notes a Debugger.enable, .disable or .setSkipAllPauses the
// same way.
bool AnswerOrAdapt(AgentSession& session, int sessionId, const AdaptedCommand& adapted,
                   std::string* message) {
  if (adapted.adaptation == Adaptation::kRelayWhilePaused) return false;
  Command command;
  if (!ReadCommand(*message, adapted, &command)) return false;
  std::string id = std::to_string(command.id);
  int callId = static_cast<int>(command.id);
  switch (adapted.adaptation) {
    case Adaptation::kAnswerEmpty:
      SendToSession(sessionId, "{\"id\":" + id + ",\"result\":{}}");
      return true;
    case Adaptation::kNoteDebuggerOn:
    case Adaptation::kNoteDebuggerOff:
      session.channel->debuggerSwitch = {callId, adapted.adaptation == Adaptation::kNoteDebuggerOn};
      return false;
    case Adaptation::kNoteSkipAllPauses:
      session.channel->skipSwitch = {callId, command.skip == "true"};
      return false;
    case Adaptation::kAdaptPauseChoice:
      break;
    case Adaptation::kRelayWhilePaused:
      return false;
  }
  static const std::pair<const char*, ExceptionPause> CHOICES[] = {
      {"none", ExceptionPause::kNone},
      {"uncaught", ExceptionPause::kUncaught},
      {"all", ExceptionPause::kAll},
      {"caught", ExceptionPause::kCaught},
  };
  for (const auto& [state, choice] : CHOICES) {
    if (command.state != state) continue;
    session.channel->pauseChoice = {callId, choice};
    if (choice == ExceptionPause::kCaught) {
      *message = "{\"id\":" + id +
                 ",\"method\":\"Debugger.setPauseOnExceptions\",\"params\":{\"state\":\"all\"}}";
    }
    return false;
  }
  return false;
}

void RelayCallback(const v8::FunctionCallbackInfo<v8::Value>&) {
  if (!g_agent) return;
  Agent& agent = *g_agent;
  if (agent.relayTo == nullptr || agent.relayDone) return;  // not the relay's own call
  agent.hideRelayScript = false;
  agent.relayDone = true;
  agent.relayTo->dispatchProtocolMessage(agent.relayed);
}

// Gives the global object the relay function (relayName) for the pause (RunPauseLoop takes it
// back); false when the scenario has a property of that name.
bool DefineRelayFunction(Agent& agent, v8::Local<v8::Context> context) {
  if (agent.relayDefined) return true;
  v8::Isolate* isolate = agent.isolate;
  v8::TryCatch ignored(isolate);
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::String> name;
  v8::Local<v8::Function> relay;
  if (!v8::String::NewFromUtf8(isolate, agent.relayName.c_str()).ToLocal(&name) ||
      global->HasOwnProperty(context, name).FromMaybe(true) ||
      !v8::Function::New(context, RelayCallback).ToLocal(&relay)) {
    return false;
  }
  agent.relayDefined =
      global->DefineOwnProperty(context, name, relay, v8::DontEnum).FromMaybe(false);
  return agent.relayDefined;
}

void RemoveRelayFunction(Agent& agent) {
  if (!agent.relayDefined) return;
  v8::Isolate* isolate = agent.isolate;
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = agent.context.Get(isolate);
  v8::TryCatch ignored(isolate);
  v8::Local<v8::String> name;
  // Kept for another try when a termination still stands in the way.
  agent.relayDefined = !v8::String::NewFromUtf8(isolate, agent.relayName.c_str()).ToLocal(&name) ||
                       !context->Global()->Delete(context, name).FromMaybe(false);
}

// While paused, V8 postpones every interrupt, termination included, except inside
// Debugger.evaluateOnCallFrame. A command that runs script, sent while paused, is therefore
// passed on from inside one: the agent evaluates a call of its own function on the pause's top
// frame, through a session whose debugger is on, and that function dispatches the command as
// it came. Clients see neither the relay's answer nor its script; the command's own script runs
// with the relay's frame ("eval at ...") between it and the paused ones. (Not silent: that would
// mute the error reports of what the command runs.) False when there is no such
// session, or the evaluation did not get as far as the call: the caller then dispatches the
// command itself.
bool RelayInFrameEvaluation(Agent& agent, AgentSession& sender, const StringView& message,
                            const AdaptedCommand* adapted) {
  bool runsScript = adapted != nullptr && adapted->adaptation == Adaptation::kRelayWhilePaused;
  if (agent.loop != Loop::kPause || agent.messagesOnStack != agent.messagesBelowPause + 1 ||
      !runsScript) {
    return false;  // not from the pause loop itself: an evaluation below lets interrupts in
  }
  AgentSession* carrier = nullptr;
  if (sender.channel->debuggerOn && !sender.channel->topFrame.empty()) carrier = &sender;
  for (auto& [id, other] : agent.sessions) {
    if (carrier != nullptr) break;
    if (!other.ended && other.channel->debuggerOn && !other.channel->topFrame.empty())
      carrier = &other;
  }
  if (carrier == nullptr) return false;
  v8::HandleScope scope(agent.isolate);
  if (!DefineRelayFunction(agent, agent.context.Get(agent.isolate))) return false;
  std::string command =
      "{\"id\":" + std::to_string(RELAY_CALL_ID) +
      ",\"method\":\"Debugger.evaluateOnCallFrame\",\"params\":{\"callFrameId\":" + "\"" +
      carrier->channel->topFrame + "\",\"expression\":\"" + agent.relayName + "()\"}}";
  agent.relayTo = sender.inspector.get();
  agent.relayed = message;
  agent.relayDone = false;
  agent.hideRelayScript = true;
  carrier->inspector->dispatchProtocolMessage(ViewOf(command));
  agent.hideRelayScript = false;
  agent.relayTo = nullptr;
  return agent.relayDone;
}

// Whether a session whose client is still there would hold a pause, as V8 counts those that
// accept one: its debugger is on and does not skip pauses.
bool LiveSessionHoldsPauses(const Agent& agent) {
  for (const auto& [id, session] : agent.sessions) {
    if (!session.ended && session.channel->debuggerOn && !session.channel->skipsPauses) return true;
  }
  return false;
}

// Ends the pause the way it would end if the leaving clients' debuggers went off: unless a
// client still there holds it. Any leaving session's resume does (one whose debugger is off is
// refused).
void ResumeUnlessHeld(Agent& agent) {
  if (LiveSessionHoldsPauses(agent)) return;
  for (auto& [id, session] : agent.sessions) {
    if (agent.quitPause) break;
    if (session.ended) session.inspector->resume();
  }
}

// A leaving client's command: in state `from`, `step` moves it to `to`. A step without a row
// leaves the state as it is.
struct LeaveTransition {
  Termination from;
  LeaveStep step;
  Termination to;
};

constexpr LeaveTransition LEAVE_STEPS[] = {
    {Termination::kNone, LeaveStep::kLeftAbovePause, Termination::kRequested},
    // The engine would hold the termination until the pause ends anyway, but hand it to the first
    // Debugger.evaluateOnCallFrame of the clients that hold the pause.
    {Termination::kNone, LeaveStep::kLeftBelowPause, Termination::kDeferred},
    // It paused before the termination landed, and cannot reach the holders' commands meanwhile.
    {Termination::kRequested, LeaveStep::kPauseBegan, Termination::kDeferred},
    {Termination::kDeferred, LeaveStep::kPauseEnded, Termination::kRequested},
    {Termination::kRequested, LeaveStep::kCommandReturned, Termination::kNone},
    {Termination::kDeferred, LeaveStep::kCommandReturned, Termination::kNone},
};

// What a step changed.
struct LeaveChange {
  bool repeated = false;   // the termination repeated before it
  bool requested = false;  // a command moved to kRequested
  bool deferred = false;   // a command moved to kDeferred
};

// Applies `step` to `only`, or to every session when that is null.
LeaveChange ApplyLeaveStep(Agent& agent, LeaveStep step, AgentSession* only) {
  LeaveChange change;
  change.repeated = TerminationRepeats(agent);
  auto apply = [&](AgentSession& session) {
    for (const LeaveTransition& row : LEAVE_STEPS) {
      if (row.from != session.termination || row.step != step) continue;
      session.termination = row.to;
      change.requested |= row.to == Termination::kRequested;
      change.deferred |= row.to == Termination::kDeferred;
      return;
    }
  };
  if (only != nullptr) {
    apply(*only);
  } else {
    for (auto& [id, session] : agent.sessions) apply(session);
  }
  return change;
}

// What the engine and the pause are told once the states have moved: a newly requested
// termination is requested at once; once none is requested any more it is cancelled, so that
// what lies below goes on; and a pause that a leaving client's command is held in goes on as it
// would if that client's debugger went off: unless a client still there holds it.
void CarryOut(Agent& agent, const LeaveChange& change) {
  if (change.requested) {
    RequestTermination(agent);
  } else if (change.repeated && !TerminationRepeats(agent)) {
    CancelTermination(agent);
  }
  if (change.deferred) ResumeUnlessHeld(agent);
}

// The client of the session has left. A message of its own still being handled further down
// this stack (an evaluation that runs, or that paused) is ended, and the session is closed once
// it has returned.
void EndSession(Agent& agent, std::map<int, AgentSession>::iterator it) {
  AgentSession& session = it->second;
  if (session.ended) return;
  if (session.onStack == 0) {
    DestroySession(agent, it);
    return;
  }
  session.ended = true;
  bool belowPause = agent.loop == Loop::kPause && session.messagesBelow < agent.messagesBelowPause;
  CarryOut(agent, ApplyLeaveStep(
                      agent, belowPause ? LeaveStep::kLeftBelowPause : LeaveStep::kLeftAbovePause,
                      &session));
}

void HandleEvent(Agent& agent, AgentEvent event) {
  v8::HandleScope scope(agent.isolate);
  switch (event.kind) {
    case AgentEvent::Kind::kStarted: {
      AgentSession& session = agent.sessions[event.session];
      session.channel = std::make_unique<SessionChannel>(&agent, event.session);
      session.inspector =
          agent.inspector->connect(CONTEXT_GROUP_ID, session.channel.get(), StringView());
      LOG_MAIN(SEV_DEBUG, u"Debugger session ", DecimalText(event.session), u" opened");
      return;
    }
    case AgentEvent::Kind::kMessage: {
      auto it = agent.sessions.find(event.session);
      if (it == agent.sessions.end() || it->second.ended) return;
      AgentSession& session = it->second;  // map nodes stay put while others come and go
      const AdaptedCommand* adapted = FindAdapted(event.message);
      if (adapted != nullptr && AnswerOrAdapt(session, event.session, *adapted, &event.message))
        return;
      std::u16string text = BytesToWide(CharSet::kUtf8, event.message);
      if (session.onStack++ == 0) session.messagesBelow = agent.messagesOnStack;
      ++agent.messagesOnStack;
      {
        ProcessLoan loan(agent, adapted, event.message);
        StringView message(reinterpret_cast<const uint16_t*>(text.data()), text.size());
        if (!RelayInFrameEvaluation(agent, session, message, adapted)) {
          session.inspector->dispatchProtocolMessage(message);
        }
      }
      --agent.messagesOnStack;
      --session.onStack;
      if (session.ended && session.onStack == 0) {
        // The termination has unwound what the session ran (or it returned first); what lies
        // below (the scenario, a loop) goes on, and so do the events held meanwhile.
        LeaveChange change = ApplyLeaveStep(agent, LeaveStep::kCommandReturned, &session);
        DestroySession(agent, agent.sessions.find(event.session));
        CarryOut(agent, change);
        if (!TerminationRepeats(agent)) RequestDispatchOfTaken(agent);
      }
      return;
    }
    case AgentEvent::Kind::kEnded: {
      auto it = agent.sessions.find(event.session);
      if (it != agent.sessions.end()) EndSession(agent, it);
      return;
    }
    case AgentEvent::Kind::kEndWaitOver: {
      if (!agent.inEndWait || agent.endWaitOver) return;  // came after the wait's own end
      agent.endWaitOver = true;
      // As if every client left at once: what they still run is terminated, a pause they hold
      // ends. Their sockets close with the transport.
      std::vector<int> live;
      for (const auto& [id, session] : agent.sessions) {
        if (!session.ended) live.push_back(id);
      }
      for (int id : live) {
        auto it = agent.sessions.find(id);
        if (it != agent.sessions.end()) EndSession(agent, it);
      }
      return;
    }
  }
}

// Moves what has arrived behind the events already taken, in one move (with the interrupt
// marked taken, for its own call); false when nothing had.
bool TakeArrived(Agent& agent, bool interruptTaken = false) {
  std::vector<AgentEvent> arrived;
  {
    std::lock_guard<std::mutex> lock(agent.inbox.mutex);
    arrived.swap(agent.inbox.events);
    if (interruptTaken) agent.inbox.interruptRequested = false;
  }
  for (AgentEvent& e : arrived) agent.taken.push_back(std::move(e));
  return !arrived.empty();
}

// Handles the taken events in order, up to event number `last`, while `more` holds.
template <typename More>
void HandleTaken(Agent& agent, uint64_t last, More more) {
  while (!agent.taken.empty() && agent.taken.front().number <= last && more()) {
    AgentEvent event = std::move(agent.taken.front());
    agent.taken.pop_front();
    size_t size = event.message.size();
    int session = event.session;
    bool message = event.kind == AgentEvent::Kind::kMessage;
    HandleEvent(agent, std::move(event));
    if (message) MessageHandled(session, size);
  }
}

// The events there are now, and none that arrive meanwhile. While a leaving session's command
// is being terminated, they wait: anything they ran inside it would be terminated with it.
void DispatchArrived(Agent& agent, bool interruptTaken = false) {
  TakeArrived(agent, interruptTaken);
  if (agent.taken.empty()) return;
  HandleTaken(agent, agent.taken.back().number, [&agent] { return !TerminationRepeats(agent); });
}

// Whether a client is still there.
bool HasLiveSession(const Agent& agent) {
  for (const auto& [id, session] : agent.sessions) {
    if (!session.ended) return true;
  }
  return false;
}

// True once the innermost loop has what it waits for; what follows is left for later.
bool LoopDone(const Agent& agent) {
  switch (agent.loop) {
    case Loop::kWait:
      return !agent.waitingForDebugger;
    case Loop::kPause:
      return agent.quitPause;
    case Loop::kEndWait:
      return agent.endWaitOver || !HasLiveSession(agent);
    case Loop::kNone:
      return false;
  }
  return false;
}

// For the loops, which have nothing else to do: everything, until the loop is done.
void DispatchEvents(Agent& agent) {
  auto open = [&agent] { return !LoopDone(agent); };
  do {
    HandleTaken(agent, UINT64_MAX, open);
  } while (open() && TakeArrived(agent));
}

// While script runs, including an evaluation that one of the loops started: the events that
// had arrived when the interrupt ran, and nothing that arrives meanwhile, so that a stream of
// messages cannot hold the script. Neither loop's condition applies here: a resume, or the
// word to run, that an interrupt has handled must not hold back a Runtime.terminateExecution
// for the evaluation it interrupted.
void DispatchOnInterrupt(v8::Isolate*, void*) {
  if (!g_agent) return;
  Agent& agent = *g_agent;
  Clock::time_point start = Clock::now();
  DispatchArrived(agent, true);
  Clock::time_point end = Clock::now();
  auto turn = std::chrono::duration_cast<Clock::duration>(end - start);
  turn = std::max<Clock::duration>(turn, MIN_SCRIPT_TURN);
  turn = std::min<Clock::duration>(turn, MAX_SCRIPT_TURN);
  std::lock_guard<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.scriptTurnEnds = end + turn;
  RequestDispatchLocked(&agent);
}

void WaitForEvents(Agent& agent) {
  if (!agent.taken.empty()) return;
  std::unique_lock<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.arrived.wait(lock, [&agent] { return !agent.inbox.events.empty(); });
}

void RunPauseLoop(Agent& agent) {
  if (agent.loop == Loop::kPause) return;
  Loop outer = agent.loop;
  agent.loop = Loop::kPause;
  agent.messagesBelowPause = agent.messagesOnStack;
  agent.quitPause = false;
  CarryOut(agent, ApplyLeaveStep(agent, LeaveStep::kPauseBegan, nullptr));
  if (agent.passOverPause) {
    // Every client that enabled the debugger was kept from this pause; the resume of any of
    // them ends it (the others' are refused: their debugger is off).
    agent.passOverPause = false;
    for (auto& [id, session] : agent.sessions) {
      if (agent.quitPause) break;
      session.inspector->resume();
    }
  }
  bool observed = !agent.quitPause;
  if (observed) NotePauseLoop(agent, true);
  while (!agent.quitPause) {
    WaitForEvents(agent);
    DispatchEvents(agent);
  }
  if (observed) NotePauseLoop(agent, false);
  agent.loop = outer;
  RemoveRelayFunction(agent);
  CarryOut(agent, ApplyLeaveStep(agent, LeaveStep::kPauseEnded, nullptr));
  RequestDispatchOfTaken(agent);
}

void WaitForDebugger(Agent& agent) {
  agent.waitingForDebugger = true;
  agent.loop = Loop::kWait;
  while (agent.waitingForDebugger) {
    WaitForEvents(agent);
    DispatchEvents(agent);
  }
  agent.loop = Loop::kNone;
  for (auto& [id, session] : agent.sessions) {
    if (!session.ended)
      session.inspector->schedulePauseOnNextStatement(ViewOf(BREAK_ON_START), StringView());
  }
  RequestDispatchOfTaken(agent);
}

// The run's end, while a client is still there. Nothing of the scenario runs any more; the
// clients' commands are handled as in the wait before the run, so that an evaluation may pause
// (a Debugger.pause sent now takes effect on the next evaluation, as V8 has it).
void WaitForClientsToLeave(Agent& agent, double limitSeconds) {
  agent.inEndWait = true;
  agent.endWaitOver = false;
  Agent* raw = &agent;
  auto over = [raw] { Post(raw, {AgentEvent::Kind::kEndWaitOver, 0, {}}); };
  int code = CatchEndingSignals([over](int) { over(); });
  if (code != 0) {
    LogSystemError(u"Unable to catch Ctrl-C while waiting for the debugger to disconnect",
                   LOG_SOURCE_MAIN, __LINE__, code);
  }
  if (limitSeconds > 0) {
    RunAfterDelay(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds)),
        over);
  }
  Loop outer = agent.loop;
  agent.loop = Loop::kEndWait;
  while (!LoopDone(agent)) {
    WaitForEvents(agent);
    DispatchEvents(agent);
    // No script of the run's is left to run the promise jobs that the clients' evaluations
    // leave (the Console's are awaited, replMode): they run here, with nothing on the stack.
    agent.isolate->PerformMicrotaskCheckpoint();
  }
  agent.loop = outer;
  ReleaseEndingSignals();
  agent.inEndWait = false;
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
