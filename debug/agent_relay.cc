// The relay, from the agent's contract (debug/agent.h): "While the run is paused, V8 postpones
// every interrupt, termination included, except inside Debugger.evaluateOnCallFrame. A
// Runtime.evaluate or Runtime.callFunctionOn sent while paused is therefore passed on from inside
// an evaluation of the agent's own on the pause's top frame (through a session whose debugger is
// on), so that it can be stopped like any other ... the global object has a function of the
// relay's for as long as the pause lasts".
#include "debug/agent_state.h"

#include <string>

namespace debug_agent {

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

}  // namespace debug_agent
