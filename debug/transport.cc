// The debug agent's transport on Boost.Beast: one thread, one io_context, no strands needed.
#include "debug/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections served at once, discovery and sessions together. DevTools and VS Code each hold
// one session and poll discovery with short requests; more than this is an attack or a leak,
// and would take the descriptors the scenario needs for its own files.
constexpr size_t MAX_CONNECTIONS = 8;
// Connections beyond MAX_CONNECTIONS that are being told so (503); past this they are closed
// without an answer.
constexpr size_t MAX_REFUSING = 4;
// An HTTP connection that has not sent a whole request, or not taken its answer, within this
// time is closed. WebSocket sessions have no idle limit: a debugger may sit still for hours.
constexpr std::chrono::seconds HTTP_IDLE_TIMEOUT{10};
// After an accept that failed for want of descriptors or memory, the next one waits this long,
// doubling up to ACCEPT_BACKOFF_MAX while the shortage lasts.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};
// The largest message a client may send. Debugger.setScriptSource of the largest scenario file
// (1 MiB of text, every character escaped) stays below it.
constexpr size_t MAX_INCOMING_MESSAGE = 8u << 20;
// Bytes of one session's messages handed to the delegate and not yet reported handled
// (MessageHandled): a client that sends while the run cannot listen (a blocking _ReadKey).
constexpr size_t MAX_INCOMING_QUEUE = 16u << 20;
// Bytes queued for one session's client and not yet written: a client that does not read.
constexpr size_t MAX_OUTGOING_QUEUE = 32u << 20;
// How long a closing session may take to answer its close frame before the socket is shut.
constexpr std::chrono::seconds CLOSE_WAIT{2};

// The signals that CatchEndingSignals takes over: Ctrl-C and a polite kill.
const int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM};

// One accepted connection: HTTP requests first, then possibly a WebSocket session.
struct Connection {
  explicit Connection(tcp::socket socket)
      : closeTimer(socket.get_executor()), stream(std::move(socket)) {}

  int id = 0;                    // also the session number once upgraded
  net::steady_timer closeTimer;  // shuts a closing session that does not answer
  beast::tcp_stream stream;
  std::optional<websocket::stream<beast::tcp_stream>> ws;  // engaged from the upgrade on
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::deque<std::string> outbox;
  size_t outboxBytes = 0;
  size_t unhandledBytes = 0;  // handed to the delegate, not yet reported handled
  bool writing = false;
  bool refused = false;  // over MAX_CONNECTIONS: answered 503, then closed
  bool started = false;  // the delegate knows of the session
  bool closing = false;  // a close frame is due; nothing more is queued
  websocket::close_code closeCode = websocket::close_code::going_away;
};

struct Transport {
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer acceptTimer{io};
  std::chrono::milliseconds acceptBackoff{0};
  TransportTarget target;
  TransportDelegate delegate;
  std::string boundHost;  // "127.0.0.1:<port>"
  std::thread thread;

  // The transport's thread only.
  std::map<int, std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<net::steady_timer>> delayed;  // RunAfterDelay's, until they fire
  // CatchEndingSignals: the set while it is caught, and each signal's handler before.
  std::optional<net::signal_set> endingSignals;
  struct sigaction handlersBefore[std::size(CAUGHT_SIGNALS)] = {};
  bool signalCaught[std::size(CAUGHT_SIGNALS)] = {};
  size_t refusing = 0;  // of `connections`
  int lastId = 0;
  bool stopping = false;
};

std::unique_ptr<Transport> g_transport;

using ConnectionPtr = std::shared_ptr<Connection>;

int ErrorNumber(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() && ec.value() != 0 ? ec.value() : EIO;
}

// `b` is in lower case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != b[i]) return false;
  }
  return true;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      AppendHexByte(&out, u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string VersionJson(const Transport& t) {
  return "{\n  \"Browser\": " + JsonString(t.target.browser) +
         ",\n  \"Protocol-Version\": \"1.3\"\n}\n";
}

std::string ListJson(const Transport& t, std::string_view host) {
  std::string address = std::string(host) + "/" + t.target.id;
  return "[ {\n"
         "  \"description\": " +
         JsonString(t.target.description) +
         ",\n"
         "  \"devtoolsFrontendUrl\": " +
         JsonString("devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=" +
                    address) +
         ",\n"
         "  \"devtoolsFrontendUrlCompat\": " +
         JsonString("devtools://devtools/bundled/inspector.html?experiments=true&v8only=true&ws=" +
                    address) +
         ",\n"
         "  \"faviconUrl\": \"\",\n"
         "  \"id\": " +
         JsonString(t.target.id) +
         ",\n"
         "  \"title\": " +
         JsonString(t.target.title) +
         ",\n"
         "  \"type\": \"node\",\n"
         "  \"url\": " +
         JsonString(t.target.url) +
         ",\n"
         "  \"webSocketDebuggerUrl\": " +
         JsonString("ws://" + address) +
         "\n"
         "} ]\n";
}

// The path of a request target, without its query.
std::string_view PathOf(beast::string_view target) {
  std::string_view path(target.data(), target.size());
  return path.substr(0, path.find('?'));
}

void ReadRequest(Transport& t, const ConnectionPtr& c);
void ReadMessage(Transport& t, const ConnectionPtr& c);
void WriteNext(Transport& t, const ConnectionPtr& c);

void CloseSocket(Connection& c) {
  beast::error_code ignored;
  if (c.ws) {
    beast::get_lowest_layer(*c.ws).socket().close(ignored);
  } else {
    c.stream.socket().close(ignored);
  }
}

// Forgets a connection whose operations have ended; every failure path comes here, perhaps
// twice (a read and a write of the same session can both fail).
void Drop(Transport& t, Connection& c) {
  auto it = t.connections.find(c.id);
  if (it == t.connections.end()) return;
  ConnectionPtr keep = it->second;
  t.connections.erase(it);
  if (c.refused) --t.refusing;
  c.closeTimer.cancel();
  CloseSocket(c);
  if (c.started && !t.stopping) t.delegate.sessionEnded(c.id);
}

void Respond(Transport& t, const ConnectionPtr& c, http::status status, std::string contentType,
             std::string body, bool keepAlive) {
  auto response =
      std::make_shared<http::response<http::string_body>>(status, c->parser->get().version());
  response->set(http::field::content_type, contentType);
  response->set(http::field::cache_control, "no-cache");
  response->keep_alive(keepAlive);
  response->body() = std::move(body);
  response->prepare_payload();
  c->stream.expires_after(HTTP_IDLE_TIMEOUT);
  http::async_write(c->stream, *response, [&t, c, response](beast::error_code ec, size_t) {
    if (ec || !response->keep_alive() || t.stopping) {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drop(t, *c);
      return;
    }
    ReadRequest(t, c);
  });
}

void Refuse(Transport& t, const ConnectionPtr& c, const char* text) {
  Respond(t, c, http::status::bad_request, "text/plain; charset=UTF-8", text, false);
}

void Upgrade(Transport& t, const ConnectionPtr& c) {
  c->stream.expires_never();  // the WebSocket stream keeps its own time-outs
  c->ws.emplace(std::move(c->stream));
  c->buffer.consume(c->buffer.size());
  c->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws->text(true);
  // One frame per message, so that each leaves in one write.
  c->ws->auto_fragment(false);
  c->ws->read_message_max(MAX_INCOMING_MESSAGE);
  c->ws->async_accept(c->parser->release(), [&t, c](beast::error_code ec) {
    if (ec || t.stopping) {
      Drop(t, *c);
      return;
    }
    c->started = true;
    t.delegate.sessionStarted(c->id);
    ReadMessage(t, c);
  });
}

void HandleRequest(Transport& t, const ConnectionPtr& c) {
  const http::request<http::string_body>& request = c->parser->get();
  beast::string_view hostField = request[http::field::host];
  std::string_view host(hostField.data(), hostField.size());
  std::string_view path = PathOf(request.target());
  if (c->refused) {
    return Respond(t, c, http::status::service_unavailable, "text/plain; charset=UTF-8",
                   "Too many connections\n", false);
  }
  if (!IsAllowedHost(host)) return Refuse(t, c, "Host not allowed\n");
  if (websocket::is_upgrade(request)) {
    // A browser names the page that opens a WebSocket, and a page cannot leave the field out or
    // change it; a request that carries it twice comes from no browser.
    beast::string_view originField = request[http::field::origin];
    if (request.count(http::field::origin) > 1 ||
        !IsAllowedOrigin(std::string_view(originField.data(), originField.size()))) {
      return Refuse(t, c, "Origin not allowed\n");
    }
    if (path != "/" + t.target.id) return Refuse(t, c, "Unknown debugging target\n");
    return Upgrade(t, c);
  }
  if (request.method() == http::verb::get) {
    const char* json = "application/json; charset=UTF-8";
    if (path == "/json/version") {
      return Respond(t, c, http::status::ok, json, VersionJson(t), request.keep_alive());
    }
    if (path == "/json/protocol") {
      return Respond(t, c, http::status::ok, json, t.target.protocol, request.keep_alive());
    }
    if (path == "/json" || path == "/json/list") {
      return Respond(t, c, http::status::ok, json, ListJson(t, host.empty() ? t.boundHost : host),
                     request.keep_alive());
    }
  }
  Refuse(t, c, "Unknown request\n");
}

void ReadRequest(Transport& t, const ConnectionPtr& c) {
  c->parser.emplace();
  c->stream.expires_after(HTTP_IDLE_TIMEOUT);
  http::async_read(c->stream, c->buffer, *c->parser, [&t, c](beast::error_code ec, size_t) {
    if (ec || t.stopping) {
      Drop(t, *c);
      return;
    }
    HandleRequest(t, c);
  });
}

void BeginClose(Transport& t, const ConnectionPtr& c, websocket::close_code code);

void ReadMessage(Transport& t, const ConnectionPtr& c) {
  c->ws->async_read(c->buffer, [&t, c](beast::error_code ec, size_t) {
    if (ec) {
      Drop(t, *c);
      return;
    }
    size_t size = c->buffer.size();
    if (c->ws->got_text() && !t.stopping && !c->closing) {
      if (c->unhandledBytes + size > MAX_INCOMING_QUEUE) {
        BeginClose(t, c, websocket::close_code::policy_error);
      } else {
        c->unhandledBytes += size;
        t.delegate.messageReceived(c->id, beast::buffers_to_string(c->buffer.data()));
      }
    }
    c->buffer.consume(size);
    ReadMessage(t, c);
  });
}

// Starts the closing handshake once no write is in flight (Beast allows one at a time). The
// pending read sees the client's answer and drops the connection; a client that does not
// answer, or does not read at all, is shut after CLOSE_WAIT.
void SendClose(Transport& t, const ConnectionPtr& c) {
  c->ws->async_close(c->closeCode, [&t, c](beast::error_code ec) {
    if (ec) Drop(t, *c);
  });
}

// Closes the session with `code`, after what is being written, within CLOSE_WAIT.
void BeginClose(Transport& t, const ConnectionPtr& c, websocket::close_code code) {
  if (c->closing) return;
  c->closing = true;
  c->closeCode = code;
  c->closeTimer.expires_after(CLOSE_WAIT);
  c->closeTimer.async_wait([c](beast::error_code ec) {
    if (!ec) CloseSocket(*c);  // the pending operations fail and drop it
  });
  if (!c->writing) SendClose(t, c);
}

void WriteNext(Transport& t, const ConnectionPtr& c) {
  if (c->outbox.empty() || (c->closing && c->closeCode != websocket::close_code::going_away)) {
    c->writing = false;
    if (c->closing) {
      SendClose(t, c);
    } else if (t.stopping) {
      BeginClose(t, c, websocket::close_code::going_away);
    }
    return;
  }
  c->writing = true;
  c->ws->async_write(net::buffer(c->outbox.front()), [&t, c](beast::error_code ec, size_t) {
    if (ec) {
      c->writing = false;
      Drop(t, *c);
      return;
    }
    c->outboxBytes -= c->outbox.front().size();
    c->outbox.pop_front();
    WriteNext(t, c);
  });
}

bool IsShortage(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

void Accept(Transport& t);

// Out of descriptors, the listening socket stays readable: accepting again at once would spin.
void AcceptLater(Transport& t) {
  t.acceptBackoff = std::min(ACCEPT_BACKOFF_MAX, std::max(ACCEPT_BACKOFF, t.acceptBackoff * 2));
  t.acceptTimer.expires_after(t.acceptBackoff);
  t.acceptTimer.async_wait([&t](beast::error_code ec) {
    if (!ec && !t.stopping) Accept(t);
  });
}

void Admit(Transport& t, tcp::socket socket) {
  beast::error_code ignored;
  // Replies are small and each one is awaited: Nagle's algorithm would hold every second write
  // for the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ignored);
  bool over = t.connections.size() - t.refusing >= MAX_CONNECTIONS;
  if (over && t.refusing >= MAX_REFUSING) {
    socket.close(ignored);
    return;
  }
  auto c = std::make_shared<Connection>(std::move(socket));
  c->id = ++t.lastId;
  c->refused = over;
  if (over) ++t.refusing;
  t.connections[c->id] = c;
  ReadRequest(t, c);
}

void Accept(Transport& t) {
  t.acceptor.async_accept([&t](beast::error_code ec, tcp::socket socket) {
    if (t.stopping || ec == net::error::operation_aborted) return;
    if (IsShortage(ec)) return AcceptLater(t);
    t.acceptBackoff = std::chrono::milliseconds{0};
    if (!ec) Admit(t, std::move(socket));
    Accept(t);
  });
}

// Gives the caught signals their handlers back. The set's clear leaves the default action
// behind it, for the moment until the old handler is in place again.
void ReleaseSignals(Transport& t) {
  if (!t.endingSignals) return;
  beast::error_code ignored;
  t.endingSignals->clear(ignored);
  t.endingSignals.reset();
  for (size_t i = 0; i < std::size(CAUGHT_SIGNALS); ++i) {
    if (t.signalCaught[i]) sigaction(CAUGHT_SIGNALS[i], &t.handlersBefore[i], nullptr);
    t.signalCaught[i] = false;
  }
}

// A signal that the process ignores (nohup, a shell's background job) stays ignored.
int CatchSignals(Transport& t, std::function<void(int)> caught) {
  if (t.stopping) return ECANCELED;
  ReleaseSignals(t);
  t.endingSignals.emplace(t.io);
  for (size_t i = 0; i < std::size(CAUGHT_SIGNALS); ++i) {
    struct sigaction before;
    if (sigaction(CAUGHT_SIGNALS[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
      continue;
    beast::error_code ec;
    t.endingSignals->add(CAUGHT_SIGNALS[i], ec);
    if (ec) {
      ReleaseSignals(t);
      return ErrorNumber(ec);
    }
    t.handlersBefore[i] = before;
    t.signalCaught[i] = true;
  }
  t.endingSignals->async_wait([&t, caught = std::move(caught)](beast::error_code ec, int signal) {
    if (ec) return;  // released
    ReleaseSignals(t);
    caught(signal);
  });
  return 0;
}

void BeginStop(Transport& t) {
  t.stopping = true;
  beast::error_code ignored;
  t.acceptor.close(ignored);
  t.acceptTimer.cancel();
  ReleaseSignals(t);
  for (const auto& timer : t.delayed) timer->cancel();
  std::map<int, ConnectionPtr> open = t.connections;
  for (auto& [id, c] : open) {
    if (c->started) {
      // What is queued goes first; a session already closing keeps its own close.
      if (!c->writing) BeginClose(t, c, websocket::close_code::going_away);
    } else {
      CloseSocket(*c);  // its pending operation ends and drops it
    }
  }
}

// Queues one message; a session whose client lets more than MAX_OUTGOING_QUEUE pile up is
// closed instead, and what it had queued is dropped.
void Queue(Transport& t, const ConnectionPtr& c, std::string message) {
  if (c->outboxBytes + message.size() > MAX_OUTGOING_QUEUE) {
    while (c->outbox.size() > (c->writing ? 1u : 0u)) {
      c->outboxBytes -= c->outbox.back().size();
      c->outbox.pop_back();
    }
    BeginClose(t, c, websocket::close_code::policy_error);
    return;
  }
  c->outboxBytes += message.size();
  c->outbox.push_back(std::move(message));
  if (!c->writing) WriteNext(t, c);
}

void Serve(Transport* t) {
  // Handlers report failures through error codes; anything thrown past them (an allocation)
  // ends that handler only, and the others go on.
  for (;;) {
    try {
      t->io.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

int StartTransportOrThrow(int port, const TransportTarget& target, TransportDelegate delegate) {
  auto t = std::make_unique<Transport>();
  t->target = target;
  t->delegate = std::move(delegate);
  t->boundHost = "127.0.0.1:" + std::to_string(port);

  tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  beast::error_code ec;
  t->acceptor.open(endpoint.protocol(), ec);
  if (!ec) t->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) t->acceptor.bind(endpoint, ec);
  if (!ec) t->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ErrorNumber(ec);

  Transport* raw = t.get();
  Accept(*raw);
  raw->thread = std::thread(Serve, raw);
  g_transport = std::move(t);
  return 0;
}

}  // namespace

bool IsAllowedHost(std::string_view host) {
  // Only printable ASCII: the address parsers below stop at a zero byte, which would let
  // "127.0.0.1" followed by a zero and any name through.
  for (char c : host) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  std::string_view name = host;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty() || EqualsIgnoringCase(name, "localhost")) return true;
  beast::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    net::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    return !ec;
  }
  net::ip::make_address_v4(std::string(name), ec);
  return !ec;
}

bool IsAllowedOrigin(std::string_view origin) {
  for (char c : origin) {
    if (c < 0x21 || c > 0x7E) return false;  // as for the Host: nothing a parser stops at
  }
  if (origin.empty()) return true;
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return false;  // "null" among them
  std::string_view scheme = origin.substr(0, separator);
  std::string_view rest = origin.substr(separator + 3);
  // DevTools' own front end (devtools://devtools) and browser extensions, whose pages only the
  // user installs; their hosts are ids, not sites.
  for (std::string_view trusted :
       {"devtools", "chrome-extension", "moz-extension", "safari-web-extension"}) {
    if (EqualsIgnoringCase(scheme, trusted)) return true;
  }
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) return false;
  // A web page only when it comes from this machine: the host part must name the loopback
  // host, as a name that cannot resolve elsewhere or as a loopback literal, with or without a
  // port. An origin has no path, user or query.
  std::string_view name = rest;
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = rest.substr(0, colon);
  }
  if (EqualsIgnoringCase(name, "localhost")) return true;
  beast::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    std::string literal(name.substr(1, name.size() - 2));
    net::ip::address_v6 address = net::ip::make_address_v6(literal, ec);
    return !ec && address.is_loopback();
  }
  net::ip::address_v4 address = net::ip::make_address_v4(std::string(name), ec);
  return !ec && address.is_loopback();
}

int StartTransport(int port, const TransportTarget& target, TransportDelegate delegate) {
  if (g_transport) return EBUSY;
  if (port < 1 || port > 65535) return EINVAL;
  // Without descriptors or memory the io_context (epoll, eventfd) or the thread cannot be made.
  try {
    return StartTransportOrThrow(port, target, std::move(delegate));
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EIO;
  } catch (const boost::system::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EIO;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void MessageHandled(int session, size_t size) {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t, session, size] {
    auto it = t->connections.find(session);
    if (it == t->connections.end()) return;
    Connection& c = *it->second;
    c.unhandledBytes -= std::min(size, c.unhandledBytes);
  });
}

void SendToSession(int session, std::string message) {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t, session, message = std::move(message)]() mutable {
    auto it = t->connections.find(session);
    if (it == t->connections.end() || !it->second->started || it->second->closing) return;
    Queue(*t, it->second, std::move(message));
  });
}

void RunAfterDelay(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t, delay, task = std::move(task)]() mutable {
    if (t->stopping) return;
    auto timer = std::make_shared<net::steady_timer>(t->io, delay);
    t->delayed.insert(timer);
    timer->async_wait([t, timer, task = std::move(task)](beast::error_code ec) {
      t->delayed.erase(timer);
      if (!ec && !t->stopping) task();
    });
  });
}

int CatchEndingSignals(std::function<void(int signal)> caught) {
  if (!g_transport) return ESRCH;
  Transport* t = g_transport.get();
  // Waited for, so that a signal that comes after the call finds the transport's handler.
  std::promise<int> done;
  std::future<int> result = done.get_future();
  net::post(t->io, [t, &done, caught = std::move(caught)]() mutable {
    done.set_value(CatchSignals(*t, std::move(caught)));
  });
  return result.get();
}

void ReleaseEndingSignals() {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  std::promise<void> done;
  std::future<void> released = done.get_future();
  net::post(t->io, [t, &done] {
    ReleaseSignals(*t);
    done.set_value();
  });
  released.wait();
}

void StopTransport() {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t] { BeginStop(*t); });
  t->thread.join();
  g_transport.reset();
}
