// The debug agent's transport on Boost.Beast: one thread, one io_context, no strands needed.
#include "debug/transport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long StopTransport waits for clients to answer the close frame.
constexpr std::chrono::seconds CLOSE_WAIT{2};

// One accepted connection: HTTP requests first, then possibly a WebSocket session.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  int id = 0;  // also the session number once upgraded
  beast::tcp_stream stream;
  std::optional<websocket::stream<beast::tcp_stream>> ws;  // engaged from the upgrade on
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::deque<std::string> outbox;
  bool writing = false;
  bool started = false;  // the delegate knows of the session
  bool closing = false;  // a close frame has been asked for
};

struct Transport {
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer closeTimer{io};
  TransportTarget target;
  TransportDelegate delegate;
  std::string boundHost;  // "127.0.0.1:<port>"
  std::thread thread;

  // The transport's thread only.
  std::map<int, std::shared_ptr<Connection>> connections;
  int lastId = 0;
  bool stopping = false;
};

std::unique_ptr<Transport> g_transport;

using ConnectionPtr = std::shared_ptr<Connection>;

int ErrorNumber(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() && ec.value() != 0 ? ec.value() : EIO;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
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
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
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
         "  \"devtoolsFrontendUrl\": " +
         JsonString("devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=" +
                    address) +
         ",\n"
         "  \"faviconUrl\": \"\",\n"
         "  \"id\": " + JsonString(t.target.id) + ",\n"
         "  \"title\": " + JsonString(t.target.title) + ",\n"
         "  \"type\": \"node\",\n"
         "  \"url\": " + JsonString(t.target.url) + ",\n"
         "  \"webSocketDebuggerUrl\": " + JsonString("ws://" + address) + "\n"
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
  CloseSocket(c);
  if (c.started && !t.stopping) t.delegate.sessionEnded(c.id);
  if (t.stopping && t.connections.empty()) t.closeTimer.cancel();
}

void Respond(Transport& t, const ConnectionPtr& c, http::status status, std::string contentType,
             std::string body, bool keepAlive) {
  auto response = std::make_shared<http::response<http::string_body>>(status, c->parser->get().version());
  response->set(http::field::content_type, contentType);
  response->set(http::field::cache_control, "no-cache");
  response->keep_alive(keepAlive);
  response->body() = std::move(body);
  response->prepare_payload();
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
  c->ws.emplace(std::move(c->stream));
  c->buffer.consume(c->buffer.size());
  c->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws->text(true);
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
  if (!IsAllowedHost(host)) return Refuse(t, c, "Host not allowed\n");
  if (websocket::is_upgrade(request)) {
    if (path != "/" + t.target.id) return Refuse(t, c, "Unknown debugging target\n");
    return Upgrade(t, c);
  }
  if (request.method() == http::verb::get) {
    const char* json = "application/json; charset=UTF-8";
    if (path == "/json/version") {
      return Respond(t, c, http::status::ok, json, VersionJson(t), request.keep_alive());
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
  http::async_read(c->stream, c->buffer, *c->parser, [&t, c](beast::error_code ec, size_t) {
    if (ec || t.stopping) {
      Drop(t, *c);
      return;
    }
    HandleRequest(t, c);
  });
}

void ReadMessage(Transport& t, const ConnectionPtr& c) {
  c->ws->async_read(c->buffer, [&t, c](beast::error_code ec, size_t) {
    if (ec) {
      Drop(t, *c);
      return;
    }
    if (c->ws->got_text() && !t.stopping) {
      t.delegate.messageReceived(c->id, beast::buffers_to_string(c->buffer.data()));
    }
    c->buffer.consume(c->buffer.size());
    ReadMessage(t, c);
  });
}

void CloseSession(Transport& t, const ConnectionPtr& c) {
  if (c->closing) return;
  c->closing = true;
  // The pending read sees the client's answer and drops the connection.
  c->ws->async_close(websocket::close_code::going_away, [&t, c](beast::error_code ec) {
    if (ec) Drop(t, *c);
  });
}

void WriteNext(Transport& t, const ConnectionPtr& c) {
  if (c->outbox.empty()) {
    c->writing = false;
    if (t.stopping) CloseSession(t, c);
    return;
  }
  c->writing = true;
  c->ws->async_write(net::buffer(c->outbox.front()), [&t, c](beast::error_code ec, size_t) {
    if (ec) {
      c->writing = false;
      Drop(t, *c);
      return;
    }
    c->outbox.pop_front();
    WriteNext(t, c);
  });
}

void Accept(Transport& t) {
  t.acceptor.async_accept([&t](beast::error_code ec, tcp::socket socket) {
    if (t.stopping || ec == net::error::operation_aborted) return;
    if (!ec) {
      auto c = std::make_shared<Connection>(std::move(socket));
      c->id = ++t.lastId;
      t.connections[c->id] = c;
      ReadRequest(t, c);
    }
    Accept(t);
  });
}

void BeginStop(Transport& t) {
  t.stopping = true;
  beast::error_code ignored;
  t.acceptor.close(ignored);
  std::map<int, ConnectionPtr> open = t.connections;
  for (auto& [id, c] : open) {
    if (c->started) {
      if (!c->writing) CloseSession(t, c);  // otherwise once the outbox is empty
    } else {
      CloseSocket(*c);  // its pending operation ends and drops it
    }
  }
  if (t.connections.empty()) return;
  t.closeTimer.expires_after(CLOSE_WAIT);
  t.closeTimer.async_wait([&t](beast::error_code ec) {
    if (ec) return;
    for (auto& [id, c] : t.connections) CloseSocket(*c);
  });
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

int StartTransport(int port, const TransportTarget& target, TransportDelegate delegate) {
  if (g_transport) return EBUSY;
  if (port < 1 || port > 65535) return EINVAL;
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
  raw->thread = std::thread([raw] { raw->io.run(); });
  g_transport = std::move(t);
  return 0;
}

void SendToSession(int session, std::string message) {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t, session, message = std::move(message)]() mutable {
    auto it = t->connections.find(session);
    if (it == t->connections.end() || !it->second->started || it->second->closing) return;
    ConnectionPtr c = it->second;
    c->outbox.push_back(std::move(message));
    if (!c->writing) WriteNext(*t, c);
  });
}

void StopTransport() {
  if (!g_transport) return;
  Transport* t = g_transport.get();
  net::post(t->io, [t] { BeginStop(*t); });
  t->thread.join();
  g_transport.reset();
}
