// The debug agent: V8's inspector for the run's one context, served to DevTools-protocol
// clients through the transport (debug/transport.h).
//
// Everything here runs on the main thread, the only one that touches the engine. Messages from
// clients arrive on the transport's thread; they are queued and handled on the main thread:
// through Isolate::RequestInterrupt while scripts run, and by the agent's own loops while it
// waits for a debugger or while a debugger holds the run paused. The pause loop never runs
// inside itself, and returns only once the inspector has asked it to (quitMessageLoopOnPause).
//
// The inspector sees the context as the default context of its group ("isDefault"). A script
// whose resource name is an absolute path is shown to clients under its file:// URL, so that
// breakpoints set by URL bind; scripts without a name keep the empty one.
#ifndef VEXAL_DEBUG_AGENT_H_
#define VEXAL_DEBUG_AGENT_H_

#include <v8.h>

#include <string>
#include <string_view>

enum class AgentWait {
  kNoWait,            // scripts run at once; clients attach whenever they like
  kWaitForDebugger,   // see EnableDebugAgent
};

// Starts the agent named `name` for `context` on 127.0.0.1:port. The target it lists carries
// the scenario's file:// URL (the path resolved as Include resolves it) and a random v4 UUID
// as its id. With kWaitForDebugger it then blocks until a client asks the run to go on
// (Runtime.runIfWaitingForDebugger); a client that leaves before that is waited past. The next
// statement that runs then pauses ("Break on start") for every client that enabled the
// debugger. Returns 0; or, when the port cannot be bound, logs a warning that names the port
// and the reason, starts nothing, does not wait, and returns the transport's code.
int EnableDebugAgent(std::string_view name, int port, AgentWait wait,
                     v8::Local<v8::Context> context, std::u16string_view scenarioPath);

// Answers what clients have sent, reports the context destroyed, ends every session, closes
// every socket and forgets the context. Call before the context is left; does nothing when the
// agent is not running.
void DisableDebugAgent();

// The file:// URL of an absolute path: the path's UTF-8 bytes, with controls, space, bytes
// above 0x7E and " # % < > ? \ ` { } percent-encoded.
std::string FileUrlFromPath(std::u16string_view path);

#endif  // VEXAL_DEBUG_AGENT_H_
