// The inbox, from the agent's contract (debug/agent.h): "Messages from clients arrive on the
// transport's thread; they are queued and handled on the main thread: through
// Isolate::RequestInterrupt while scripts run ... Fairness: one interrupt is requested at a time
// ... While messages keep coming, the next interrupt waits until the script has had the main
// thread for as long as the agent had it ...; a timer task on the transport's thread requests it
// then." And the leaving client's termination, "repeated every 20 ms by a timer task on the
// transport's thread, until the command has returned"; and the pause observer, which the
// transport's thread calls itself "when no client holds the pause any more", "with the agent's
// lock held". Everything the two threads share is the one Inbox, under its one mutex.
#include "debug/agent_state.h"

#include <mutex>
#include <utility>
#include <vector>

#include "script/stop.h"

namespace debug_agent {

// A termination can be swallowed (one that lands inside the inspector's own engine calls rather
// than in the evaluation's script); it is requested again this often until it has worked.
constexpr std::chrono::milliseconds TERMINATION_REPEAT{20};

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

// Tells the inbox what the sessions' states say, and sets the repeating task when it is due.
void PublishRepeat(Agent& agent) {
  std::lock_guard<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.terminationRepeats = TerminationRepeats(agent);
  if (!agent.inbox.terminationRepeats || agent.inbox.repeatTaskSet) return;
  agent.inbox.repeatTaskSet = true;
  Agent* raw = &agent;
  RunAfterDelay(TERMINATION_REPEAT, [raw] { RepeatTermination(raw); });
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

// Moves what has arrived behind the events already taken, in one move (with the interrupt
// marked taken, for its own call); false when nothing had.
bool TakeArrived(Agent& agent, bool interruptTaken) {
  std::vector<AgentEvent> arrived;
  {
    std::lock_guard<std::mutex> lock(agent.inbox.mutex);
    arrived.swap(agent.inbox.events);
    if (interruptTaken) agent.inbox.interruptRequested = false;
  }
  for (AgentEvent& e : arrived) agent.taken.push_back(std::move(e));
  return !arrived.empty();
}

void WaitForEvents(Agent& agent) {
  if (!agent.taken.empty()) return;
  std::unique_lock<std::mutex> lock(agent.inbox.mutex);
  agent.inbox.arrived.wait(lock, [&agent] { return !agent.inbox.events.empty(); });
}

}  // namespace debug_agent
