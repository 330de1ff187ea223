// The debug agent's own parts, shared by its files and by nothing else: the agent's one record,
// the inbox that the transport's thread shares with the main thread, the sessions, and what each
// file offers the others. debug/agent.h is the contract; each file opens with the part of it that
// it carries:
//   agent.cc             the public face and the agent's lifetime
//   agent_inbox.cc       the inbox: what arrives from the transport, the interrupt, the timer tasks
//   agent_sessions.cc    the sessions, their events, and a leaving client's command
//   agent_loops.cc       the wait, pause and end loops, and the script's turn between interrupts
//   agent_adaptation.cc  what the agent answers, notes or adapts of the clients' commands
//   agent_relay.cc       a command that runs script, passed on from inside the paused frame
#ifndef VEXAL_DEBUG_AGENT_STATE_H_
#define VEXAL_DEBUG_AGENT_STATE_H_

#include <v8-inspector.h>
#include <v8.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "debug/agent.h"
#include "debug/transport.h"

namespace debug_agent {

using v8_inspector::StringBuffer;
using v8_inspector::StringView;

// The one context group; the inspector wants a non-zero id.
constexpr int CONTEXT_GROUP_ID = 1;
// The id of the agent's own Debugger.evaluateOnCallFrame that relays a client's command inside a
// pause (RelayInFrameEvaluation); clients count theirs from 1.
constexpr int RELAY_CALL_ID = -2;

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

// The pause-on-exceptions choices; V8's own are the first three.
enum class ExceptionPause { kNone, kUncaught, kAll, kCaught };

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

// Everything the inspector says to one client goes out through the transport as it comes, but
// for a pause the agent passes over (and the resume that ends it); the answers to the commands
// that the agent noted take effect here (agent_adaptation.cc).
class SessionChannel final : public v8_inspector::V8Inspector::Channel {
 public:
  SessionChannel(Agent* agent, int session) : agent_(agent), session_(session) {}
  void sendResponse(int callId, std::unique_ptr<StringBuffer> message) override;
  void sendNotification(std::unique_ptr<StringBuffer> message) override;
  void flushProtocolNotifications() override {}

  PauseChoice pauseChoice;
  DebuggerSwitch debuggerSwitch;
  DebuggerSwitch skipSwitch;  // a Debugger.setSkipAllPauses not yet answered
  bool debuggerOn = false;    // the session's debugger is enabled
  bool skipsPauses = false;   // Debugger.setSkipAllPauses: V8 does not pause for this session
  std::string topFrame;       // the callFrameId of the top frame while paused, or empty

 private:
  void TakeAnswer(int callId, bool success);

  Agent* agent_;
  int session_;
  bool hidingPause_ = false;
};

struct AgentSession {
  std::unique_ptr<SessionChannel> channel;
  std::unique_ptr<v8_inspector::V8InspectorSession> inspector;  // destroyed before the channel
  int onStack = 0;        // this session's messages now on the stack
  int messagesBelow = 0;  // Agent::messagesOnStack when its outermost message there began
  bool ended = false;     // its client has gone; destroyed once `onStack` is back to 0
  Termination termination = Termination::kNone;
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

// VS Code's JavaScript debugger reads process.pid, process.version and process.arch through
// Runtime.evaluate as soon as it attaches, and asks again for as long as `process` is not
// defined. Scenarios have no `process`, so for an evaluation that names it the agent lends the
// global object one, {pid, version, arch, env: {}}, and takes it back right after: script code
// sees it only while such an evaluation runs, and only when the evaluation calls into it.
struct ProcessLoan {
  ProcessLoan(Agent& agent, const AdaptedCommand* adapted, std::string_view message);
  ~ProcessLoan();
  ProcessLoan(const ProcessLoan&) = delete;
  ProcessLoan& operator=(const ProcessLoan&) = delete;

 private:
  v8::Local<v8::String> Name() const;
  v8::Local<v8::Object> Process(v8::Local<v8::Context> context);

  Agent& agent_;
  bool lent_ = false;
};

// What a step of a leaving client's command changed (ApplyLeaveStep), for CarryOut.
struct LeaveChange {
  bool repeated = false;   // the termination repeated before it
  bool requested = false;  // a command moved to kRequested
  bool deferred = false;   // a command moved to kDeferred
};

// agent.cc: the running agent; the host's near-heap-limit callback put behind the inspector's.
extern std::unique_ptr<Agent> g_agent;
void KeepHeapLimitCallbackLast(v8::Isolate* isolate);

// The inspector's views of Latin-1 text.
inline StringView ViewOf(std::string_view latin1) {
  return StringView(reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size());
}

// The inspector's 8-bit strings are Latin-1, its 16-bit ones UTF-16.
inline std::u16string WideOf(const StringView& view) {
  if (!view.is8Bit()) {
    return std::u16string(reinterpret_cast<const char16_t*>(view.characters16()), view.length());
  }
  return std::u16string(view.characters8(), view.characters8() + view.length());
}

// agent_inbox.cc
TransportDelegate DelegateFor(Agent* agent);
void Post(Agent* agent, AgentEvent event);
void RequestDispatchLocked(Agent* agent);
void RequestDispatchOfTaken(Agent& agent);
void PublishRepeat(Agent& agent);
bool TakeArrived(Agent& agent, bool interruptTaken = false);
void WaitForEvents(Agent& agent);
void NotePauseHold(Agent& agent, int session, bool holds);
void ForgetPauseHold(Agent& agent, int session);
void NotePauseLoop(Agent& agent, bool running);

// agent_sessions.cc
void HandleEvent(Agent& agent, AgentEvent event);
bool HasLiveSession(const Agent& agent);
bool TerminationRepeats(const Agent& agent);
LeaveChange ApplyLeaveStep(Agent& agent, LeaveStep step, AgentSession* only);
void CarryOut(Agent& agent, const LeaveChange& change);

// agent_loops.cc
void DispatchArrived(Agent& agent, bool interruptTaken = false);
void DispatchOnInterrupt(v8::Isolate*, void*);
void RunPauseLoop(Agent& agent);
void WaitForDebugger(Agent& agent);
void WaitForClientsToLeave(Agent& agent, double limitSeconds);

// agent_adaptation.cc
const AdaptedCommand* FindAdapted(std::string_view message);
bool AnswerOrAdapt(AgentSession& session, int sessionId, const AdaptedCommand& adapted,
                   std::string* message);
void AcceptPauseChoice(Agent& agent, ExceptionPause choice);

// agent_relay.cc
bool RelayInFrameEvaluation(Agent& agent, AgentSession& sender, const StringView& message,
                            const AdaptedCommand* adapted);
void RemoveRelayFunction(Agent& agent);

}  // namespace debug_agent

#endif  // VEXAL_DEBUG_AGENT_STATE_H_
