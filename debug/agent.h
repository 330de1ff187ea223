// The debug agent: V8's inspector for the run's one context, served to DevTools-protocol
// clients through the transport (debug/transport.h).
//
// Everything here runs on the main thread, the only one that touches the engine (but for some
// calls of the pause observer, see SetPauseObserver). Messages from clients arrive on the
// transport's thread; they are queued and handled on the main thread:
// through Isolate::RequestInterrupt while scripts run (an evaluation that one of the loops
// started included), and by the agent's own loops while it waits for a debugger or while a
// debugger holds the run paused. The pause loop never runs inside itself, and returns only once
// the inspector has asked it to (quitMessageLoopOnPause); the loops' conditions bind only the
// loops, so a Runtime.terminateExecution sent after a resume still reaches the evaluation.
//
// Fairness: one interrupt is requested at a time, and it handles the messages that had
// arrived when it ran, none that come meanwhile. While messages keep coming, the next
// interrupt waits until the script has had the main thread for as long as the agent had it
// (at least 0.2 ms, at most 100 ms); a timer task on the transport's thread (RunAfterDelay)
// requests it then. The agent has no thread of its own. Each message handled is reported to
// the transport (MessageHandled), which bounds what a session may have waiting.
//
// A client that leaves while one of its commands still runs (an evaluation that never ends, or
// one that paused) has that command terminated: the termination is requested, and repeated
// every 20 ms by a timer task on the transport's thread, until the command has returned; then it is
// cancelled, so that what lies below (the scenario, a loop) goes on. Meanwhile what other clients
// send waits, and is handled once the command has returned: anything it ran inside the command
// would be terminated with it. A command that paused is terminated when the pause ends, and until
// then the clients that hold the pause use it as before; the pause itself goes on as it would if
// the leaving client's debugger went off: it ends, unless another client's debugger is on and does
// not skip pauses (Debugger.setSkipAllPauses). The same holds for a pause that such a command
// reaches after its client has left, before the termination has landed.
//
// While the run is paused, V8 postpones every interrupt, termination included, except inside
// Debugger.evaluateOnCallFrame. A Runtime.evaluate or Runtime.callFunctionOn sent while paused
// is therefore passed on from inside an evaluation of the agent's own on the pause's top frame
// (through a session whose debugger is on), so that it can be stopped like any other: it runs
// as sent, in the global scope, and clients see neither that evaluation's answer nor its
// script. Only what it runs can tell: its stack has the relay's frame ("eval at ...") between
// its own and the paused ones, and the global object has a function of the relay's for as long
// as the pause lasts (`__vexalRelay` and digits drawn for the run: a name that no binding of the
// scenario's can take, since the relay looks it up from the paused frame).

// The inspector sees the context as the default context of its group ("isDefault"). A script
// whose resource name is an absolute path is shown to clients under its file:// URL, so that
// breakpoints set by URL bind; scripts without a name keep the empty one.
#ifndef VEXAL_DEBUG_AGENT_H_
#define VEXAL_DEBUG_AGENT_H_

#include <v8.h>

#include <string>
#include <string_view>

// A script file that clients should find listed before it runs: its full path (the name it
// will be compiled under) and its text.
struct ListedScript {
  std::u16string_view name;
  std::u16string_view text;
};

// Starts the agent named `name` for `context` on 127.0.0.1:port. The target it lists carries
// the scenario's file:// URL (the path resolved as Include resolves it) and a random v4 UUID
// as its id. When `listed` has a name, its text is then compiled under that name (with the
// default origin), not run, and kept for TakeListedScript: clients see it
// (Debugger.scriptParsed) as soon as they enable the debugger, and breakpoints set in it
// resolve at once and are hit when the run takes and runs this very script. (The engine's
// compilation cache cannot stand in for that: it is off while a debugger is enabled.) A
// compile error is nobody's report here (the run's own compile reports it) and lists nothing,
// and nothing is logged or printed. It then blocks until a client asks the run to go on
// (Runtime.runIfWaitingForDebugger); a client that leaves before that is waited past. The next
// statement that runs then pauses ("Break on start") for every client that enabled the
// debugger. Returns 0; or, when the agent cannot start (a port that cannot be bound, no
// descriptors or memory for its event queue, socket or thread), logs a warning that names the
// port and the reason, starts nothing, does not wait, and returns the transport's code.
int EnableDebugAgent(std::string_view name, int port, v8::Local<v8::Context> context,
                     std::u16string_view scenarioPath, ListedScript listed = {});

// The listed script, once, when `name` and `text` are exactly what EnableDebugAgent was given;
// otherwise, or when the agent is not running, an empty handle. Fits SetCompiledScriptSource
// (script/script.h).
v8::MaybeLocal<v8::Script> TakeListedScript(std::u16string_view name, std::u16string_view text);

// Called with true when a debugger holds the run paused and with false when it lets it go on:
// the run is held while a pause loop runs and a client that is still there has its debugger on
// without skipping pauses (a pause that the agent passes over unseen calls neither). A client
// that leaves while the main thread is blocked in a native call (one that an evaluation inside
// the pause made, such as _ReadKey) is seen only by the transport's thread, which then makes the
// call itself when no client holds the pause any more: the observer must be thread-safe, and is
// called with the agent's lock held. Null for none.
void SetPauseObserver(void (*observer)(bool paused));

// The host's own near-heap-limit callback, which ends a run whose script heap is full quietly.
// A client's Debugger.enable makes V8's inspector add one of its own (a pause before the crash,
// on a heap grown to four times its limit, then the engine's trace of its last collections),
// and V8 calls only the one added last: the agent adds the host's again after it, so that a
// debugged run, an evaluation of a client's included, runs out of memory as any run does. Null
// for none.
void SetNearHeapLimitCallback(v8::NearHeapLimitCallback callback, void* data);

// Pausing on exceptions. Clients choose "none", "uncaught", "all" or "caught" (exceptions that
// something catches, and only those: V8 itself knows the first three) with
// Debugger.setPauseOnExceptions. As in V8, the last accepted choice holds for every client,
// and "none" holds again once no session is left. An exception counts as uncaught when the
// engine predicts no catcher for it, so the run's own catchers must not count as catchers
// while pausing on exceptions is on: the observer is told when it turns on (true) and off
// (false). Null for none.
void SetExceptionPauseObserver(void (*observer)(bool on));

// Shows one of the run's error reports in the clients' consoles: Runtime.exceptionThrown with
// the text "Uncaught" (as Node.js and Chrome give it) and the exception, the report line as
// its detailed message, the script's URL, line and column and id, and the message's stack
// trace as the engine captured it. `message` may be empty. Does nothing when the agent is not
// running. Fits SetErrorReportObserver (script/script.h).
void ShowErrorInDebugger(v8::Local<v8::Value> exception, v8::Local<v8::Message> message,
                         std::u16string_view report);

// The run's end, as Node.js has it: when a client is still attached once the run has done its
// last step, says so once on standard error ("Waiting for the debugger to disconnect...", after
// flushing standard output), and goes on serving the clients with the context alive (their
// consoles evaluate, the global object's scopes are there, a CPU profile still stops) until the
// last one has left, SIGINT or SIGTERM comes, or `limitSeconds` have passed (0: no limit).
// Nothing of the scenario runs meanwhile: only what clients send. A Debugger.pause sent now
// pauses the next evaluation; pauses and the commands of clients that leave work as during the
// run. The limit or a signal ends the wait as if every client had left (what they still run is
// terminated, a pause they hold ends) and changes nothing else: the run ends as it would have,
// its status included. During the wait the first SIGINT or SIGTERM ends only the wait; after it
// they have their usual handlers again. Returns at once, printing nothing, when no client is
// attached or the agent is not running. Call before DisableDebugAgent.
void WaitForDebuggerToDisconnect(double limitSeconds);

// Answers what clients have sent, reports the context destroyed, ends every session, closes
// every socket and forgets the context. Call before the context is left; does nothing when the
// agent is not running.
void DisableDebugAgent();

// The file:// URL of an absolute path: the path's UTF-8 bytes, with controls, space, bytes
// above 0x7E and " # % < > ? \ ` { } percent-encoded.
std::string FileUrlFromPath(std::u16string_view path);

#endif  // VEXAL_DEBUG_AGENT_H_
