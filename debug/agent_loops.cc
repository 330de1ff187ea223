// The loops, from the agent's contract (debug/agent.h): "by the agent's own loops while it waits
// for a debugger or while a debugger holds the run paused. The pause loop never runs inside
// itself, and returns only once the inspector has asked it to (quitMessageLoopOnPause); the
// loops' conditions bind only the loops". The interrupt "handles the messages that had arrived
// when it ran, none that come meanwhile", and gives the script a turn "for as long as the agent
// had it (at least 0.2 ms, at most 100 ms)". And the run's end: WaitForDebuggerToDisconnect's
// wait until the last client has left, a signal comes or the limit passes.
#include "debug/agent_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "log/log.h"

namespace debug_agent {

const char BREAK_ON_START[] = "Break on start";
// While a flood of messages keeps arriving, the script gets the main thread back between two
// interrupts for at least as long as the agent had it, and never less than this.
constexpr std::chrono::microseconds MIN_SCRIPT_TURN{200};
constexpr std::chrono::milliseconds MAX_SCRIPT_TURN{100};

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
void DispatchArrived(Agent& agent, bool interruptTaken) {
  TakeArrived(agent, interruptTaken);
  if (agent.taken.empty()) return;
  HandleTaken(agent, agent.taken.back().number, [&agent] { return !TerminationRepeats(agent); });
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

}  // namespace debug_agent
