// Test support for the debug agent: a vexal run that goes on while a test talks to it, an HTTP
// client that sends request bytes exactly as written, and a DevTools-protocol client over
// WebSocket. Everything is on 127.0.0.1, and every wait ends at a deadline.
#ifndef VEXAL_TESTS_DEBUG_CLIENT_H_
#define VEXAL_TESTS_DEBUG_CLIENT_H_

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"

// The longest any single wait of these tests lasts; generous for sanitizer builds.
inline constexpr std::chrono::seconds WAIT_LIMIT{60};

// A port on 127.0.0.1 that the system reports free.
int FreePort();

// ---------------------------------------------------------------------------------------------
// A vexal run in the background, started like RunVexal (fresh environment, C.UTF-8, no
// terminal, the tree's working directory). Killed and reaped on destruction if still running.
struct BackgroundRun {
  BackgroundRun() = default;
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid = -1;
  int inFd = -1;
  int outFd = -1;
  int errFd = -1;
  std::string out;  // standard output so far
  std::string err;  // standard error so far
  int status = -1;  // exit status once ended, or 128 + signal
};

// `descriptorLimit`, when not 0, becomes the run's soft RLIMIT_NOFILE (set in the child before
// exec; the hard limit stays, so that prlimit may raise it again).
void StartVexal(const TempTree& tree, const std::vector<std::string>& args, BackgroundRun* run,
                int descriptorLimit = 0);
// StartVexal for another program: `binary` is its full path.
void StartProgram(const std::string& binary, const TempTree& tree,
                  const std::vector<std::string>& args, BackgroundRun* run,
                  int descriptorLimit = 0);
// Reads whatever the run has written so far; notes its exit when it has ended.
void CollectOutput(BackgroundRun* run);
bool HasEnded(BackgroundRun* run);
// Waits until standard output holds `text`; false at the deadline or when the run ends first.
bool WaitForOutput(BackgroundRun* run, const std::string& text);
// Waits until standard error holds `text`, the run ends, or the deadline.
bool WaitForError(BackgroundRun* run, const std::string& text);
// Waits for the run to end and collects all of its output. False at the deadline.
bool WaitForExit(BackgroundRun* run);
void WriteInput(BackgroundRun* run, const std::string& bytes);
// The kinds of the run's open descriptors, as /proc names them ("socket:[123]", "pipe:[4]"...).
std::vector<std::string> OpenDescriptors(pid_t pid);
// The run's processor time so far (user and system), and its peak resident set (VmHWM), in
// bytes; -1 when /proc cannot tell.
double CpuSeconds(pid_t pid);
long long PeakResidentBytes(pid_t pid);

// ---------------------------------------------------------------------------------------------
// Raw TCP, for clients that misbehave on purpose.

// A blocking socket connected to 127.0.0.1:port, or -1.
int ConnectRaw(int port);
// Waits until the peer has closed `fd` (a read gives 0 or an error), discarding what comes.
// False at the deadline.
bool WaitForPeerClose(int fd);

// ---------------------------------------------------------------------------------------------
// HTTP.

struct HttpReply {
  int status = 0;                              // 0: no answer before the deadline
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as it stands to 127.0.0.1:port and reads one response.
HttpReply SendHttp(int port, const std::string& request);
// GET `path`, with the Host header `host`, or with none at all.
HttpReply HttpGet(int port, const std::string& path, const std::optional<std::string>& host);
// A WebSocket upgrade request for `path`, with the Host header `host` or none.
std::string UpgradeRequest(const std::string& path, const std::optional<std::string>& host);

// ---------------------------------------------------------------------------------------------
// JSON, as Boost's property tree reads it: every value is text, arrays are children with
// empty names.

using Json = boost::property_tree::ptree;

bool ParseJson(const std::string& text, Json* json);
// `text` as a JSON string literal.
std::string Quote(const std::string& text);
// The elements of the array at `path`.
std::vector<Json> Elements(const Json& json, const std::string& path);

// ---------------------------------------------------------------------------------------------
// A DevTools-protocol client.

struct DevToolsClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
  boost::beast::flat_buffer buffer;
  std::deque<Json> inbox;                         // messages received and not yet taken
  std::vector<std::string> received;              // every message, for failure reports
  std::map<std::string, std::string> scriptUrls;  // scriptId -> url, from Debugger.scriptParsed
  std::deque<std::string> outbox;
  bool open = false;
  int closeCode = 0;  // the agent's close frame's code, once one came
  bool reading = false;
  bool writing = false;
  int lastId = 0;
};

// Opens a session on ws://127.0.0.1:port/<targetId>. False when the agent refuses.
bool Connect(DevToolsClient* client, int port, const std::string& targetId);
// Sends a command and returns its id.
int Send(DevToolsClient* client, const std::string& method, const std::string& params = "{}");
// The reply to command `id`; empty when none came before the deadline.
Json WaitForReply(DevToolsClient* client, int id);
// Send and WaitForReply.
Json Call(DevToolsClient* client, const std::string& method, const std::string& params = "{}");
// Takes the first event `method` that `accept` likes, leaving every other message in place;
// empty when none came before the deadline.
Json WaitForEvent(DevToolsClient* client, const std::string& method,
                  const std::function<bool(const Json&)>& accept = nullptr);
// WaitForEvent, but empty as soon as the agent has closed the session without sending it.
Json WaitForEventOrClose(DevToolsClient* client, const std::string& method);
// The line a debugged run prints on standard error when its end waits for its clients.
inline constexpr char END_WAIT_LINE[] = "Waiting for the debugger to disconnect...\n";
// Waits until the run has printed END_WAIT_LINE, then makes one round trip on the session, so
// that everything the agent sent before its end wait is in the inbox. False at the deadline, or
// when the run or the session ends first.
bool WaitForRunEnd(DevToolsClient* client, BackgroundRun* run);
// WaitForEvent, but empty as soon as the session has closed or the run is at its end
// (WaitForRunEnd) without having sent it.
Json WaitForEventOrRunEnd(DevToolsClient* client, BackgroundRun* run, const std::string& method);
// WaitForRunEnd, then Disconnect: the run, no longer held, ends. False when the line never came.
bool LeaveAtRunEnd(DevToolsClient* client, BackgroundRun* run);
// Waits until the agent has closed the session. False at the deadline.
bool WaitForClose(DevToolsClient* client);
// Leaves: a close frame, then the connection goes.
void Disconnect(DevToolsClient* client);
// Every message received so far, one per line, for failure reports.
std::string Transcript(const DevToolsClient& client);

// ---------------------------------------------------------------------------------------------
// A debugged run: `vexal -d -p <port> <args...> scenario.js` in a fresh tree, waiting for a
// debugger.

struct DebuggedRun {
  TempTree tree;
  int port = 0;
  std::unique_ptr<BackgroundRun> run;
  std::string targetId;
  std::string notice;  // the port notice that starts standard output

  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  // The file:// URL of a file of the tree's work folder.
  std::string Url(const std::string& encodedRelative) const {
    return "file://" + tree.work + "/" + encodedRelative;
  }
};

// Once the run has been let go on, for a client that stays to the end: the run waits for it
// (END_WAIT_LINE), the client leaves (LeaveAtRunEnd), and the run ends cleanly with `out` after
// the port notice, and with `err` and then END_WAIT_LINE on standard error when `err` is given.
// (Under ThreadSanitizer, standard error may also carry its reports on V8's own workers, which
// the tests that leave it unchecked do not mind.)
void ExpectCleanEnd(DevToolsClient* client, DebuggedRun* d, const std::string& out,
                    const std::optional<std::string>& err = std::nullopt);

// Waits until the run's log holds `count` ends of sessions ("Debugger session N closed"), each
// a client's leave that the agent has handled. False at the deadline or when the run ends first.
bool WaitForSessionsClosed(DebuggedRun* d, size_t count);

// A field of the top frame of a Debugger.paused event ("location.scriptId"...).
std::string TopFrame(const Json& paused, const std::string& field);

// Writes `files` into the work folder and starts the run; returns once the agent lists this
// run's target (a fatal failure otherwise). A port that another process takes between FreePort
// and the bind shows as the bind warning (or as a target of another tree) and is tried again
// with a new one.
void StartDebuggedRun(DebuggedRun* d, const std::map<std::string, std::string>& files,
                      const std::vector<std::string>& args = {});

#endif  // VEXAL_TESTS_DEBUG_CLIENT_H_
