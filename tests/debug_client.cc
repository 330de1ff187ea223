/*
 * Runs a program as a child process with pipes on its standard streams, and talks to its debug
 * agent over loopback HTTP and WebSocket. Output and exit status gather in BackgroundRun while a
 * wait polls it. On the DevTools session, reads and writes are asynchronous and move only while
 * some call runs the client's io_context; parsed messages land in an inbox, from which a wait
 * removes the one it matches. A typical test calls StartDebuggedRun, Connect, Send or Call and the
 * event waits, then ExpectCleanEnd.
 */
#include "debug_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each call starts a fresh limit, so a helper made of two waits can last twice as long: Call pumps
// once in Send and once in WaitForReply, up to 120 seconds together.
Clock::time_point Deadline() { return Clock::now() + WAIT_LIMIT; }

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// Runs `io` until `done`, the deadline, or until nothing is left that could make it true.
bool Pump(net::io_context& io, const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    // An io_context that ran out of work stays stopped and would run no handler added since, until
    // it is restarted.
    if (io.stopped()) io.restart();
    if (io.run_one_until(deadline) == 0) {
      // Zero handlers run means either that the time is up or that no work is left, which leaves
      // the context stopped. Otherwise the loop tries again.
      if (Clock::now() >= deadline || io.stopped()) return done();
    }
  }
  return true;
}

// Takes the descriptor by reference: it becomes -1 at end of file, and WaitForRun and WaitForExit
// read that as "this stream is complete". The descriptor must be non-blocking, or the loop would
// hang on a quiet pipe.
void ReadAvailable(int& fd, std::string& into) {
  if (fd < 0) return;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN only says that the pipe is empty for now, so the descriptor stays open for the next
      // call.
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }
}

// Polls the run's output until `done` holds, the run has ended, or the deadline.
bool WaitForRun(BackgroundRun* run, const std::function<bool()>& done) {
  Clock::time_point deadline = Deadline();
  for (;;) {
    CollectOutput(run);
    if (done()) return true;
    // The exit alone is not enough: bytes may still sit in the pipes after the process is gone, so
    // both must have reached end of file too.
    if (HasEnded(run) && run->outFd < 0 && run->errFd < 0) return done();
    if (Clock::now() >= deadline) return false;
    struct pollfd fds[2];
    int n = 0;
    if (run->outFd >= 0) fds[n++] = {run->outFd, POLLIN, 0};
    if (run->errFd >= 0) fds[n++] = {run->errFd, POLLIN, 0};
    // The 20 ms cap matters because `done` may depend on the exit or on a log file, which wake no
    // descriptor here. With both pipes closed, n is 0 and this is a plain sleep.
    poll(fds, static_cast<nfds_t>(n), 20);
  }
}

}  // namespace

int FreePort() {
  net::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the port is free but not
  // reserved for the caller.
  tcp::acceptor acceptor(io, Loopback(0));
  return acceptor.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------------
// The run.

BackgroundRun::~BackgroundRun() {
  // A status of 0 or more means that HasEnded has already reaped the child; its pid may by then
  // belong to another process and must not be signalled.
  if (pid > 0 && status < 0) {
    kill(pid, SIGKILL);
    int ignored = 0;
    waitpid(pid, &ignored, 0);
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
}

void StartVexal(const TempTree& tree, const std::vector<std::string>& args, BackgroundRun* run,
                int descriptorLimit) {
  StartProgram(VexalBinary(), tree, args, run, descriptorLimit);
}

void StartProgram(const std::string& binary, const TempTree& tree,
                  const std::vector<std::string>& args, BackgroundRun* run, int descriptorLimit) {
  // Built before the fork, so that this work happens in the parent; in the child of a threaded
  // process, only async-signal-safe calls are allowed before exec.
  ChildExec exec(binary, args, ChildEnvironment("C.UTF-8"));

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of this and later children, where a stray write
  // end would hold off end of file. The dup2 copies below do not carry the flag and so survive
  // exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Holds for the whole test process: writing to a run that has gone then fails with EPIPE, which
  // WriteInput turns into an exception, instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A new session has no controlling terminal, and its own process group keeps a terminal's
    // Ctrl-C from reaching the run.
    setsid();
    if (descriptorLimit > 0) {
      struct rlimit limit;  // the hard limit stays, so that a test may raise the soft one again
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      // A soft limit above the hard one makes setrlimit fail, and the child then ends with status
      // 125 before any exec.
      limit.rlim_cur = static_cast<rlim_t>(descriptorLimit);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    exec.Exec(tree.work);
  }
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, reads would
  // never report end of file and WaitForExit would last until its deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Only the parent's reading ends become non-blocking, as ReadAvailable needs; the run's own
  // writes still block when a pipe is full.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  run->pid = child;
  run->inFd = in[1];
  run->outFd = out[0];
  run->errFd = err[0];
}

void CollectOutput(BackgroundRun* run) {
  ReadAvailable(run->outFd, run->out);
  ReadAvailable(run->errFd, run->err);
}

bool HasEnded(BackgroundRun* run) {
  if (run->status >= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child is alive, so this never blocks.
  if (waitpid(run->pid, &status, WNOHANG) != run->pid) return false;
  // An exit with 3 is stored as 3, a death by SIGKILL (9) as 137. Being non-negative, the value
  // also marks the child as reaped, so waitpid is not called for it again.
  run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool WaitForOutput(BackgroundRun* run, const std::string& text) {
  return WaitForRun(run, [&] { return run->out.find(text) != std::string::npos; });
}

// Reads the log afresh on every poll and counts from the start, so `count` is the total for the
// run, not the number since the last call.
bool WaitForSessionsClosed(DebuggedRun* d, size_t count) {
  const std::string opening = "Debug|Debugger session ";
  const std::string ending = " closed";
  return WaitForRun(d->run.get(), [&] {
    size_t closed = 0;
    for (const std::string& s : Statements(ReadLog(d->tree))) {
      // The length check keeps the two patterns from sharing their blank: "Debug|Debugger session
      // closed" has 29 characters, not more than 23 + 7, and is not counted, while "Debug|Debugger
      // session 1 closed" has 31 and is.
      if (s.size() > opening.size() + ending.size() && s.rfind(opening, 0) == 0 &&
          s.compare(s.size() - ending.size(), ending.size(), ending) == 0) {
        ++closed;
      }
    }
    return closed >= count;
  });
}

bool WaitForError(BackgroundRun* run, const std::string& text) {
  return WaitForRun(run, [&] { return run->err.find(text) != std::string::npos; });
}

bool WaitForExit(BackgroundRun* run) {
  return WaitForRun(run, [&] { return HasEnded(run) && run->outFd < 0 && run->errFd < 0; });
}

void WriteInput(BackgroundRun* run, const std::string& bytes) {
  // The input pipe is blocking, so a large write waits for the run to read; anything short of a
  // full write is an error.
  if (write(run->inFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write to the run's input failed");
  }
}

std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> kinds;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return kinds;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    // readlink writes no terminating zero, so the string is built from the returned length.
    // Targets longer than 255 bytes are cut.
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) kinds.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return kinds;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');  // the command name may hold blanks
  if (end == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first field read is the state. Searching
  // from the right also copes with a name that holds a parenthesis itself.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks give 2.5 seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the blanks and stops before the unit, which is kB: "VmHWM: 2048 kB" gives
    // 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The caller owns the returned descriptor and must close it.
int ConnectRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  tcp::endpoint endpoint = Loopback(port);
  if (connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPeerClose(int fd) {
  Clock::time_point deadline = Deadline();
  char buffer[65536];
  while (Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    // Short slices let the loop look at the deadline even when the peer stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// HTTP.

HttpReply SendHttp(int port, const std::string& request) {
  HttpReply reply;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(false);
  bool done = false;
  beast::error_code failure;
  // Connect, write and read are chained, each step starting in the handler of the one before. The
  // handlers refer to this function's locals, which works because Pump runs them within this call.
  stream.async_connect(Loopback(port), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    net::async_write(stream, net::buffer(request), [&](beast::error_code ec, size_t) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) {
        failure = ec;
        done = true;
      });
    });
  });
  if (!Pump(
          io, [&] { return done; }, Deadline()) ||
      failure)
    return reply;
  const auto& response = parser.get();
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // If a header is repeated, the last value wins.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

HttpReply HttpGet(int port, const std::string& path, const std::optional<std::string>& host) {
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  // Without a value the line is left out altogether, which differs from an empty Host header;
  // tests can thus send a request that HTTP/1.1 does not allow.
  if (host) request += "Host: " + *host + "\r\n";
  request += "Connection: close\r\n\r\n";
  return SendHttp(port, request);
}

std::string UpgradeRequest(const std::string& path, const std::optional<std::string>& host) {
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  request +=
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

// ---------------------------------------------------------------------------------------------
// JSON.

bool ParseJson(const std::string& text, Json* json) {
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, *json);
  } catch (const boost::property_tree::json_parser_error&) {
    return false;
  }
  return true;
}

// Escapes quotes, backslashes and newlines, so a"b becomes "a\"b". Other control characters pass
// through unchanged, so callers must not put them in `text`.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<Json> Elements(const Json& json, const std::string& path) {
  std::vector<Json> elements;
  // An empty path means `json` itself, which is how StartDebuggedRun reads a top-level array. A
  // path that does not exist gives an empty vector.
  if (auto array = json.get_child_optional(path)) {
    for (const auto& [name, element] : *array) elements.push_back(element);
  }
  return elements;
}

// ---------------------------------------------------------------------------------------------
// The DevTools-protocol client.

namespace {

// Keeps one read pending by starting the next from its own handler, since a WebSocket stream
// allows one read at a time. An error ends the chain and clears both `reading` and `open`.
void ReadNext(DevToolsClient* c) {
  c->reading = true;
  c->ws.async_read(c->buffer, [c](beast::error_code ec, size_t) {
    c->reading = false;
    if (ec) {
      c->open = false;
      c->closeCode = c->ws.reason().code;
      return;
    }
    std::string text = beast::buffers_to_string(c->buffer.data());
    // Without this, the next message would be appended to the one just handled.
    c->buffer.consume(c->buffer.size());
    // Only the copy for reports is cut to 2000 bytes; the full text is parsed for the inbox.
    c->received.push_back(text.size() > 2000 ? text.substr(0, 2000) + "..." : text);
    Json json;
    if (ParseJson(text, &json)) {
      if (json.get<std::string>("method", "") == "Debugger.scriptParsed") {
        c->scriptUrls[json.get<std::string>("params.scriptId", "")] =
            json.get<std::string>("params.url", "");
      }
      c->inbox.push_back(std::move(json));
    }
    ReadNext(c);
  });
}

// Sends the outbox one message at a time, as the stream allows one write at a time. The front
// stays queued until its write completes, because net::buffer only refers to the string; adding at
// the back of a deque does not move it.
void WriteNext(DevToolsClient* c) {
  if (c->outbox.empty() || !c->open) {
    c->writing = false;
    return;
  }
  c->writing = true;
  c->ws.async_write(net::buffer(c->outbox.front()), [c](beast::error_code ec, size_t) {
    c->outbox.pop_front();
    if (ec) c->open = false;
    WriteNext(c);
  });
}

}  // namespace

bool Connect(DevToolsClient* c, int port, const std::string& targetId) {
  bool done = false;
  beast::error_code failure;
  std::string host = "127.0.0.1:" + std::to_string(port);
  beast::get_lowest_layer(c->ws).async_connect(Loopback(port), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    c->ws.async_handshake(host, "/" + targetId, [&](beast::error_code ec) {
      failure = ec;
      done = true;
    });
  });
  if (!Pump(
          c->io, [&] { return done; }, Deadline()) ||
      failure)
    return false;
  // Messages of up to 67108864 bytes are accepted; a larger one fails the read and so ends the
  // session.
  c->ws.read_message_max(64 * 1024 * 1024);
  c->ws.text(true);
  c->open = true;
  ReadNext(c);
  return true;
}

// `params` goes in as raw JSON, so the caller must pass valid text. The first call with
// "Debugger.enable" sends {"id":1,"method":"Debugger.enable","params":{}}.
int Send(DevToolsClient* c, const std::string& method, const std::string& params) {
  int id = ++c->lastId;
  c->outbox.push_back("{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) +
                      ",\"params\":" + params + "}");
  // If a write is under way, its handler picks up the new message. Incoming messages are handled
  // during the pump as well, so the reply may already be in the inbox on return.
  if (!c->writing) WriteNext(c);
  Pump(
      c->io, [c] { return !c->writing; }, Deadline());
  return id;
}

Json WaitForReply(DevToolsClient* c, int id) {
  Json reply;
  auto taken = [&] {
    for (auto it = c->inbox.begin(); it != c->inbox.end(); ++it) {
      // Events carry no id and read as 0; ids start at 1, so an event is never mistaken for a
      // reply.
      if (it->get<int>("id", 0) == id) {
        reply = *it;
        c->inbox.erase(it);
        return true;
      }
    }
    return false;
  };
  Pump(c->io, taken, Deadline());
  return reply;
}

Json Call(DevToolsClient* c, const std::string& method, const std::string& params) {
  return WaitForReply(c, Send(c, method, params));
}

Json WaitForEvent(DevToolsClient* c, const std::string& method,
                  const std::function<bool(const Json&)>& accept) {
  Json event;
  auto taken = [&] {
    // The search starts with the oldest message, so an event that came before this call is found
    // too.
    for (auto it = c->inbox.begin(); it != c->inbox.end(); ++it) {
      if (it->get<std::string>("method", "") == method && (!accept || accept(*it))) {
        event = *it;
        c->inbox.erase(it);
        return true;
      }
    }
    return false;
  };
  Pump(c->io, taken, Deadline());
  return event;
}

Json WaitForEventOrClose(DevToolsClient* c, const std::string& method) {
  Json event;
  auto taken = [&] {
    for (auto it = c->inbox.begin(); it != c->inbox.end(); ++it) {
      if (it->get<std::string>("method", "") == method) {
        event = *it;
        c->inbox.erase(it);
        return true;
      }
    }
    // Both flags count: a failed write clears `open` while a read is still pending, and that read
    // may yet bring the event.
    return !c->open && !c->reading;
  };
  Pump(c->io, taken, Deadline());
  return event;
}

namespace {

// Runs the client's io in short slices, reading the run's output between them, until `done`,
// the deadline, or until the session has closed.
bool PumpWithRun(DevToolsClient* c, BackgroundRun* run, const std::function<bool()>& done) {
  Clock::time_point deadline = Deadline();
  while (!done()) {
    if (Clock::now() >= deadline || (!c->open && !c->reading)) return done();
    CollectOutput(run);
    if (c->io.stopped()) c->io.restart();
    c->io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool WaitForRunEnd(DevToolsClient* c, BackgroundRun* run) {
  // Searches all of standard error so far, so once the line has been printed, later calls go
  // straight to the round trip.
  auto printed = [run] { return run->err.find(END_WAIT_LINE) != std::string::npos; };
  if (!PumpWithRun(c, run, printed)) return false;
  // A command that runs no script: its answer comes after everything the run sent before.
  return !Call(c, "Schema.getDomains").empty();
}

Json WaitForEventOrRunEnd(DevToolsClient* c, BackgroundRun* run, const std::string& method) {
  Json event;
  auto take = [&] {
    for (auto it = c->inbox.begin(); it != c->inbox.end(); ++it) {
      if (it->get<std::string>("method", "") == method) {
        event = *it;
        c->inbox.erase(it);
        return true;
      }
    }
    return false;
  };
  auto printed = [run] { return run->err.find(END_WAIT_LINE) != std::string::npos; };
  // `take` comes first, so an event already in the inbox wins over the end line. An empty `event`
  // afterwards means that the end line stopped the pump.
  if (PumpWithRun(c, run, [&] { return take() || printed(); }) && event.empty()) {
    // At the end: what came before it is in the inbox after one round trip.
    if (WaitForRunEnd(c, run)) take();
  }
  return event;
}

bool LeaveAtRunEnd(DevToolsClient* c, BackgroundRun* run) {
  bool ended = WaitForRunEnd(c, run);
  // Done even when the wait failed, so that the run is not held by this client.
  Disconnect(c);
  return ended;
}

bool WaitForClose(DevToolsClient* c) {
  return Pump(
      c->io, [c] { return !c->open && !c->reading; }, Deadline());
}

void Disconnect(DevToolsClient* c) {
  if (!c->open) return;
  bool done = false;
  c->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  // Also waits for the pending read to finish, since its handler still uses the client.
  Pump(
      c->io, [&] { return done && !c->reading; }, Deadline());
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
  c->open = false;
}

std::string Transcript(const DevToolsClient& c) {
  std::string all;
  for (const std::string& m : c.received) all += "  " + m + "\n";
  return all;
}

void StartDebuggedRun(DebuggedRun* d, const std::map<std::string, std::string>& files,
                      const std::vector<std::string>& args) {
  for (const auto& [path, content] : files) d->tree.Write(path, content);
  for (int attempt = 0; attempt < 5; ++attempt) {
    d->port = FreePort();
    d->notice = "Using debugger on port: " + std::to_string(d->port) + "\n";
    // Replacing the previous attempt's run destroys it, which kills and reaps it if it is still
    // going.
    d->run = std::make_unique<BackgroundRun>();
    std::vector<std::string> all = {"-d", "-p", std::to_string(d->port)};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("scenario.js");
    StartVexal(d->tree, all, d->run.get());
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      HttpReply list = HttpGet(d->port, "/json/list", d->Host());
      Json json;
      // While the agent is not yet listening, the connection is refused and the status stays 0;
      // the loop then polls again.
      if (list.status == 200 && ParseJson(list.body, &json)) {
        std::vector<Json> targets = Elements(json, "");
        // The URL contains this tree's own work folder, which tells this run's agent from another
        // one on the same port.
        if (targets.size() == 1 &&
            targets[0].get<std::string>("url", "") == d->Url("scenario.js")) {
          d->targetId = targets[0].get<std::string>("id", "");
          return;
        }
        break;  // someone else's agent
      }
      CollectOutput(d->run.get());
      if (d->run->err.find("Unable to listen") != std::string::npos || HasEnded(d->run.get()))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // FAIL returns from this function only; the calling test goes on unless it checks for a fatal
  // failure.
  FAIL() << "the agent never listed its target; stderr: " << d->run->err;
}

void ExpectCleanEnd(DevToolsClient* client, DebuggedRun* d, const std::string& out,
                    const std::optional<std::string>& err) {
  // The client must leave first, because the run waits for it before ending.
  EXPECT_TRUE(LeaveAtRunEnd(client, d->run.get())) << d->run->err << Transcript(*client);
  // Fatal, as comparing the output of an unfinished run would say nothing.
  ASSERT_TRUE(WaitForExit(d->run.get())) << d->run->err;
  EXPECT_EQ(d->run->out, d->notice + out);
  if (err) {
    EXPECT_EQ(d->run->err, *err + END_WAIT_LINE);
  }
  EXPECT_EQ(d->run->status, 0);
}

std::string TopFrame(const Json& paused, const std::string& field) {
  std::vector<Json> frames = Elements(paused, "params.callFrames");
  // The two placeholders show in a failed comparison whether the stack was empty or only the field
  // was absent.
  return frames.empty() ? "<no frame>" : frames[0].get<std::string>(field, "<none>");
}
