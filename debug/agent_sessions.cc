// The sessions, from the agent's contract (debug/agent.h): "A client that leaves while one of its
// commands still runs (an evaluation that never ends, or one that paused) has that command
// terminated ... then it is cancelled, so that what lies below (the scenario, a loop) goes on.
// Meanwhile what other clients send waits ... A command that paused is terminated when the pause
// ends ...; the pause itself goes on as it would if the leaving client's debugger went off". And
// pausing on exceptions: '"none" holds again once no session is left'. A session's events are
// handled here, and a leaving client's command moves through one table of states and steps.
#include "debug/agent_state.h"

#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "script/stop.h"

namespace debug_agent {

// Whether a leaving session's command has its termination requested: it is repeated, and the
// other clients' messages wait.
bool TerminationRepeats(const Agent& agent) {
  for (const auto& [id, session] : agent.sessions) {
    if (session.termination == Termination::kRequested) return true;
  }
  return false;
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

// Destroying a session disables its debugger, which lets a run that it holds paused go on.
// Without sessions, V8 pauses on no exceptions.
void DestroySession(Agent& agent, std::map<int, AgentSession>::iterator it) {
  int id = it->first;
  agent.sessions.erase(it);
  ForgetPauseHold(agent, id);
  LOG_MAIN(SEV_DEBUG, u"Debugger session ", DecimalText(id), u" closed");
  if (agent.sessions.empty()) AcceptPauseChoice(agent, ExceptionPause::kNone);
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

// Whether a client is still there.
bool HasLiveSession(const Agent& agent) {
  for (const auto& [id, session] : agent.sessions) {
    if (!session.ended) return true;
  }
  return false;
}

}  // namespace debug_agent
