// The debug agent's transport on real loopback sockets: any bytes as an HTTP request, or as
// WebSocket frames after a proper handshake. The first input byte picks which. The transport
// must answer or drop the connection, never crash, hang or hand a malformed frame on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/transport.h"

namespace {

std::atomic<int> g_messages{0};

const char TARGET_ID[] = "0f8e4a3c-8d1e-4c2b-9a57-3f7c1d2e6b90";

int StartOnFreePort() {
  TransportDelegate delegate;
  delegate.sessionStarted = [](int) {};
  delegate.messageReceived = [](int, std::string message) {
    // A text message handed on is whole UTF-8 text; Beast checks it before we see it.
    if (message.size() > (1u << 24)) abort();
    g_messages++;
  };
  delegate.sessionEnded = [](int) {};
  for (int port = 39200; port < 39300; ++port) {
    if (StartTransport(port,
                       TransportTarget{TARGET_ID, "vexal", "file:///fuzz.js", "vexal/fuzz", "", ""},
                       delegate) == 0) {
      atexit(StopTransport);  // the transport's thread must be joined before exit
      return port;
    }
  }
  abort();
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
  return fd;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the transport may drop a connection at any point
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads until the transport closes, or `untilBlankLine` and the end of the headers came.
std::string Drain(int fd, bool untilBlankLine) {
  std::string got;
  char buffer[4096];
  for (int rounds = 0; rounds < 200; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;  // bounded: a silent transport ends the wait
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    if (untilBlankLine && got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int port = StartOnFreePort();
  if (size == 0) return 0;
  int fd = Connect(port);
  if (data[0] & 1) {
    std::string upgrade = std::string("GET /") + TARGET_ID +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    SendAll(fd, reinterpret_cast<const uint8_t*>(upgrade.data()), upgrade.size());
    std::string answer = Drain(fd, true);
    if (answer.rfind("HTTP/1.1 101", 0) != 0) abort();  // a proper handshake must succeed
  }
  SendAll(fd, data + 1, size - 1);
  shutdown(fd, SHUT_WR);
  std::string answer = Drain(fd, false);
  // Whatever came back to a plain request is HTTP.
  if (!(data[0] & 1) && !answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    fprintf(stderr, "answer: %s\n", answer.c_str());
    abort();
  }
  close(fd);
  return 0;
}
