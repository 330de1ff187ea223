// The agent's Host check as a function, for the inputs that no HTTP parser lets through to it.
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
    EXPECT_EQ(IsAllowedHost(c.host), c.allowed) << "host of " << c.host.size() << " bytes: " << c.host;
  }
}

}  // namespace
