// The debug agent's transport: a loopback HTTP and WebSocket server for DevTools-protocol
// clients (Chrome DevTools, VS Code's JavaScript debugger, protocol libraries). It knows
// nothing of the engine: it answers discovery requests, turns each WebSocket session into
// calls on a delegate, and sends the texts it is given.
//
// Threads: StartTransport starts one thread of the transport's own, which runs every socket
// operation, timer and caught signal, and calls the delegate and the delayed tasks. The other
// calls come from one other thread, the one that started it; RunAfterDelay may also come from
// the transport's thread, inside a task.
//
// What it serves, on 127.0.0.1 only (the agent runs any code a client sends):
// - A request whose Host header fails IsAllowedHost gets 400, the upgrade request included;
//   this keeps pages of other sites out through DNS rebinding.
// - A WebSocket upgrade whose Origin header fails IsAllowedOrigin, or that has two, gets 400
//   too: a web page of another site may open a WebSocket to 127.0.0.1 under its own Host.
// - GET /json/version: {"Browser": <browser>, "Protocol-Version": "1.3"}.
// - GET /json and GET /json/list: an array with the one target, as Node.js lists its own
//   (description, devtoolsFrontendUrl, devtoolsFrontendUrlCompat, faviconUrl, id, title, type
//   "node", url, webSocketDebuggerUrl), its WebSocket address made from the request's Host
//   header, or from the bound address and port when that is empty.
//   A query string is ignored there: Chrome asks for /json/list?for_tab.
// - GET /json/protocol: the target's protocol description, as given (protocol libraries such as
//   chrome-remote-interface build their API from it).
// - A WebSocket upgrade on "/" + the target's id opens a session: text frames, no compression;
//   binary frames are dropped. Each message leaves as one frame.
// - Anything else gets 400 with a short text.
// JSON answers carry "application/json; charset=UTF-8", "no-cache" and their length.
//
// Limits (so that no client can hold the run or its memory and descriptors; the figures are
// named constants at the top of transport.cc):
// - 8 connections at once, discovery and sessions together. Up to 4 more get 503 "Too many
//   connections" and are closed; past that a connection is closed at once.
// - An HTTP connection that has not sent a whole request, or taken its answer, within 10
//   seconds is closed. Sessions have no idle limit.
// - When accept fails for want of descriptors or memory, accepting pauses (50 ms, doubling up
//   to 1 s while it lasts); waiting clients stay in the listen queue.
// - A client message above 8 MiB fails the session with close code 1009 (too big).
// - A session with more than 16 MiB of messages handed on and not yet reported handled
//   (MessageHandled), or more than 32 MiB waiting to be sent, is closed with close code 1008
//   (policy); what it had queued is dropped and its end is reported as any other.
// - Sockets are TCP_NODELAY: each message is written at once.
#ifndef VEXAL_DEBUG_TRANSPORT_H_
#define VEXAL_DEBUG_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// The one debugging target that discovery lists.
struct TransportTarget {
  std::string id;  // its WebSocket path is "/" + id
  std::string title;
  std::string url;      // what the target runs
  std::string browser;  // "Browser" of /json/version: name/version
  std::string description;
  std::string protocol;  // GET /json/protocol: JSON
};

// Called on the transport's thread. A session is a number unique within the process.
struct TransportDelegate {
  // A client's WebSocket handshake completed.
  std::function<void(int session)> sessionStarted;
  // One text message of the session, as its UTF-8 bytes.
  std::function<void(int session, std::string message)> messageReceived;
  // The client closed the session or its connection broke; after its last message, once.
  // Not called for the sessions that StopTransport closes.
  std::function<void(int session)> sessionEnded;
};

// Listens on 127.0.0.1:port and starts the transport's thread. Returns 0; or, with nothing
// started: EINVAL for a port outside 1 to 65535, EBUSY while a transport runs, or the errno of
// what failed: the event queue, socket, bind, listen or thread (EADDRINUSE for a port that
// another socket holds, EMFILE without descriptors, ENOMEM). Never throws.
int StartTransport(int port, const TransportTarget& target, TransportDelegate delegate);

// Reports that `size` bytes of the session's messages (their sizes as given to
// messageReceived) have been handled, which makes room under the session's incoming bound.
// Callable from the thread that started the transport; ignored for a session that has ended.
void MessageHandled(int session, size_t size);

// Queues `message` (UTF-8) as one text frame to the session's client. The messages of a
// session leave in the order given; those for a session that has ended or is closing are
// dropped, as are all when no transport runs.
void SendToSession(int session, std::string message);

// Runs `task` on the transport's thread once `delay` has passed (at once for 0 or less). A task
// still waiting when the transport stops is dropped, as are all when no transport runs.
void RunAfterDelay(std::chrono::steady_clock::duration delay, std::function<void()> task);

// From now on SIGINT and SIGTERM do not reach their handlers: the first of them that comes
// calls `caught` with its number on the transport's thread, and both have their handlers back
// (so a second Ctrl-C does what it always does). A signal that the process ignores stays
// ignored. Returns once the transport's handler is in place: 0; or an errno with nothing
// changed (ESRCH when no transport runs).
int CatchEndingSignals(std::function<void(int signal)> caught);

// Gives SIGINT and SIGTERM their handlers back, when CatchEndingSignals still holds them.
// StopTransport does too.
void ReleaseEndingSignals();

// Sends what is queued, closes each session with a close frame (1001, going away; waiting two
// seconds at most for each client's answer), closes every other connection and the listening
// socket, and joins the transport's thread. Does nothing when no transport runs.
void StopTransport();

// The Host check: true for an empty host, an IPv4 literal, a bracketed IPv6 literal or
// "localhost" in any case, each with or without ":" and a decimal port.
bool IsAllowedHost(std::string_view host);

// The Origin check of a WebSocket upgrade: true for an empty origin (the field is missing:
// Node.js clients, VS Code, protocol libraries), for DevTools' own front end (devtools://) and
// browser extensions (chrome-extension://, moz-extension://, safari-web-extension://), and for
// http:// and https:// pages of the loopback host: "localhost", an IPv4 literal in 127.0.0.0/8
// or [::1], each with or without ":" and a decimal port. False for everything else: pages of
// other hosts, "null" (sandboxed frames, files), other schemes, anything that is not printable
// ASCII. Schemes and "localhost" in any case.
bool IsAllowedOrigin(std::string_view origin);

#endif  // VEXAL_DEBUG_TRANSPORT_H_
