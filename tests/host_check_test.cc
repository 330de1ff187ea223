// The agent's Host and Origin checks as functions, for the inputs that no HTTP parser lets
// through to them and for the many forms an origin takes.
#include <gtest/gtest.h>

#include <string>

#include "debug/transport.h"

namespace {

TEST(HostCheck, OnlyLoopbackStyleLiteralsAndLocalhostPass) {
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:5858", true},
      {"LOCALHOST:9229", true},
      {"[::1]:5858", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1:58x", false},
      // An address parser stops at a zero byte; what follows must not ride along.
      {std::string("127.0.0.1\0evil.example", 22), false},
      {std::string("localhost\0:80", 13), false},
      {"127.0.0.1\t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedHost(c.host), c.allowed)
        << "host of " << c.host.size() << " bytes: " << c.host;
  }
}

// What the real clients send passes: no Origin (node inspect, VS Code, protocol libraries),
// DevTools' own front end, extensions, and the front end served from a loopback address (as
// Chromium's remote-debugging server serves it). Web pages of any other host do not.
TEST(HostCheck, OriginsOnlyOfDevToolsExtensionsAndLoopbackPagesPass) {
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"devtools://devtools", true},
      {"chrome-extension://fmkadmapgofadopljbjfkapdkoienihi", true},
      {"moz-extension://4b1e8c2a-0f3d-4c5e-9a7b-1d2e3f4a5b6c", true},
      {"safari-web-extension://ABCDEF", true},
      {"http://localhost", true},
      {"http://LocalHost:8080", true},
      {"https://localhost:9222", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9222", true},
      {"http://127.12.34.56:80", true},
      {"http://[::1]", true},
      {"https://[::1]:9229", true},
      {"HTTP://127.0.0.1", true},
      {"https://evil.example", false},
      {"http://evil.example:9222", false},
      {"null", false},
      {"file://", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://10.0.0.1", false},
      {"http://0.0.0.0", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[2001:db8::1]", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},
      {"http://", false},
      {"ws://127.0.0.1", false},
      {"chrome://inspect", false},
      {"localhost", false},
      {std::string("http://127.0.0.1\0.evil.example", 30), false},
      {"http://127.0.0.1\t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedOrigin(c.origin), c.allowed)
        << "origin of " << c.origin.size() << " bytes: " << c.origin;
  }
}

}  // namespace
