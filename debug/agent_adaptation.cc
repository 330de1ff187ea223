// The protocol's adaptation, from the agent's contract (debug/agent.h): pausing on exceptions
// ('Clients choose "none", "uncaught", "all" or "caught" ...: V8 itself knows the first three'),
// the commands of domains this target lacks that DevTools' front end sends, the noted switches of
// a session's debugger, and VS Code's `process`. What the inspector says to a client goes out
// here too, with the pause the agent passes over kept from it.
#include "debug/agent_state.h"

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <utility>

#include "platform/platform.h"

namespace debug_agent {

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

void SendToClient(int session, const StringView& message) {
  SendToSession(session, WideToBytes(CharSet::kUtf8, WideOf(message)));
}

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

// Debugger.paused lists the frames from the top, each starting with its callFrameId.
std::string FirstCallFrameId(const StringView& paused) {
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
bool Succeeded(const StringBuffer& response) {
  return WideOf(response.string()).find(u"\"result\"") != std::u16string::npos;
}
void SessionChannel::sendResponse(int callId, std::unique_ptr<StringBuffer> message) {
  if (callId == RELAY_CALL_ID) return;  // the agent's own
  if (callId == pauseChoice.callId || callId == debuggerSwitch.callId ||
      callId == skipSwitch.callId) {
    TakeAnswer(callId, Succeeded(*message));
  }
  SendToClient(session_, message->string());
}
void SessionChannel::sendNotification(std::unique_ptr<StringBuffer> message) {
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
// The answer to the noted commands with this id: none of them is pending any more, and each
// takes effect on a success.
void SessionChannel::TakeAnswer(int callId, bool success) {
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
ProcessLoan::ProcessLoan(Agent& agent, const AdaptedCommand* adapted, std::string_view message)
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

ProcessLoan::~ProcessLoan() {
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

v8::Local<v8::String> ProcessLoan::Name() const {
  return v8::String::NewFromUtf8Literal(agent_.isolate, "process");
}

v8::Local<v8::Object> ProcessLoan::Process(v8::Local<v8::Context> context) {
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

}  // namespace debug_agent
