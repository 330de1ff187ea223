// The debug agent end to end: the real binary with -d on a free loopback port, driven by the
// DevTools-protocol client of debug_client.h. Every run is brought to its end (or killed) by
// the test that started it; every wait is bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug_client.h"
#include "support/harness.h"

namespace {

const std::string MARK = "\xEF\xBB\xBF";

// A run of `vexal -d -p <port> scenario.js`, waiting for a debugger.
using AgentRun = DebuggedRun;

// Writes `files` and starts the run; returns once the agent lists this run's target.
void StartAgent(AgentRun* a, const std::map<std::string, std::string>& files) {
  StartDebuggedRun(a, files, {});
}

// Lets a waiting run go on and checks that it ends cleanly with `out` after the port notice.
void FinishRun(AgentRun* a, const std::string& out) {
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a->port, a->targetId));
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&client, a, out, "");
}

std::string ValueOf(const Json& reply) {
  return reply.get<std::string>("result.result.value", "<none>");
}

// The URL of the top frame's script. V8 leaves the frames' own (deprecated) url empty; clients
// take it from Debugger.scriptParsed.
std::string TopFrameUrl(const DevToolsClient& client, const Json& paused) {
  auto it = client.scriptUrls.find(TopFrame(paused, "location.scriptId"));
  return it == client.scriptUrls.end() ? "<unknown script>" : it->second;
}

// Attaches with the debugger enabled, lets the run go and returns at its Break on start.
void AttachAndBreakOnStart(AgentRun* a, DevToolsClient* client) {
  ASSERT_TRUE(Connect(client, a->port, a->targetId));
  Call(client, "Debugger.enable");
  Call(client, "Runtime.runIfWaitingForDebugger");
  Json paused = WaitForEvent(client, "Debugger.paused");
  ASSERT_EQ(paused.get<std::string>("params.reason", ""), "Break on start") << Transcript(*client);
}

const char* FINISHING_SCENARIO = "_Log(\"ran\");\n";

// ---------------------------------------------------------------------------------------------
// Discovery.

TEST(DebugAgent, DiscoveryListsOneTargetForTheScenario) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));

  HttpReply version = HttpGet(a.port, "/json/version", a.Host());
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(version.headers["cache-control"], "no-cache");
  EXPECT_EQ(version.headers["content-length"], std::to_string(version.body.size()));
  Json versionJson;
  ASSERT_TRUE(ParseJson(version.body, &versionJson)) << version.body;
  EXPECT_EQ(versionJson.get<std::string>("Browser", "").rfind("vexal/", 0), 0u) << version.body;
  EXPECT_EQ(versionJson.get<std::string>("Protocol-Version", ""), "1.3");

  // The target's WebSocket address follows the Host header, or the bound address without one.
  struct HostCase {
    std::string path;
    std::optional<std::string> host;
    std::string address;
  };
  const std::vector<HostCase> cases = {
      {"/json/list", a.Host(), a.Host()},
      {"/json", a.Host(), a.Host()},
      {"/json/list?for_tab", a.Host(), a.Host()},
      {"/json/list", "localhost:" + std::to_string(a.port), "localhost:" + std::to_string(a.port)},
      {"/json/list", std::nullopt, a.Host()},
      {"/json/list", "", a.Host()},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.path + " with Host " + c.host.value_or("(none)"));
    HttpReply list = HttpGet(a.port, c.path, c.host);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.headers["content-type"], "application/json; charset=UTF-8");
    EXPECT_EQ(list.headers["cache-control"], "no-cache");
    EXPECT_EQ(list.headers["content-length"], std::to_string(list.body.size()));
    Json json;
    ASSERT_TRUE(ParseJson(list.body, &json)) << list.body;
    std::vector<Json> targets = Elements(json, "");
    ASSERT_EQ(targets.size(), 1u) << list.body;
    const Json& t = targets[0];
    EXPECT_EQ(t.get<std::string>("id", ""), a.targetId);
    EXPECT_EQ(t.get<std::string>("type", ""), "node");
    EXPECT_EQ(t.get<std::string>("title", ""), "vexal");
    EXPECT_EQ(t.get<std::string>("url", ""), a.Url("scenario.js"));
    EXPECT_EQ(t.get<std::string>("webSocketDebuggerUrl", ""),
              "ws://" + c.address + "/" + a.targetId);
    EXPECT_EQ(t.get<std::string>("devtoolsFrontendUrl", ""),
              "devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=" +
                  c.address + "/" + a.targetId);
    EXPECT_TRUE(t.get_optional<std::string>("faviconUrl")) << list.body;
  }

  // A version 4 UUID: 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
  const std::string& id = a.targetId;
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-'
                     : isxdigit(static_cast<unsigned char>(id[i])) && !isupper(id[i]))
        << id;
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;

  AgentRun other;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&other, {{"scenario.js", FINISHING_SCENARIO}}));
  EXPECT_NE(other.targetId, a.targetId);

  FinishRun(&other, "ran\n");
  FinishRun(&a, "ran\n");
}

// Protocol libraries (chrome-remote-interface) build their API from /json/protocol: it lists the
// engine's own domains, those Schema.getDomains names and the deprecated Console, which the
// engine serves and Schema leaves out; every command in it that has a required parameter is one
// the engine knows (sent without parameters, it is refused for them, not as unknown). Commands
// without one are not sent, they would change the run, but for Console's one that does nothing.
TEST(DebugAgent, ProtocolDescriptionIsTheEnginesOwn) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  HttpReply reply = HttpGet(a.port, "/json/protocol", a.Host());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
  Json protocol;
  ASSERT_TRUE(ParseJson(reply.body, &protocol)) << reply.body.substr(0, 200);
  EXPECT_EQ(protocol.get<std::string>("version.major", "") + "." +
                protocol.get<std::string>("version.minor", ""),
            "1.3");

  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a.port, a.targetId));
  EXPECT_TRUE(Call(&client, "Console.clearMessages").get_child_optional("result"));
  std::vector<std::string> served = {"Console"};
  for (const Json& domain : Elements(Call(&client, "Schema.getDomains"), "result.domains")) {
    served.push_back(domain.get<std::string>("name", ""));
  }
  std::vector<std::string> described;
  int checked = 0;
  for (const Json& domain : Elements(protocol, "domains")) {
    const std::string name = domain.get<std::string>("domain", "");
    described.push_back(name);
    for (const Json& command : Elements(domain, "commands")) {
      std::vector<Json> parameters = Elements(command, "parameters");
      if (std::none_of(parameters.begin(), parameters.end(), [](const Json& p) {
            return p.get<std::string>("optional", "false") != "true";
          })) {
        continue;
      }
      const std::string method = name + "." + command.get<std::string>("name", "");
      SCOPED_TRACE(method);
      Json answer = Call(&client, method);
      EXPECT_TRUE(answer.get_child_optional("error")) << Transcript(client);
      EXPECT_NE(answer.get<std::string>("error.code", ""), "-32601") << Transcript(client);
      ++checked;
    }
  }
  std::sort(served.begin(), served.end());
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, served);
  EXPECT_GT(checked, 30);
  Disconnect(&client);
  FinishRun(&a, "ran\n");
}

// Pages of other sites reach 127.0.0.1 through DNS rebinding with their own Host name: only
// IP literals and localhost pass, on discovery and on the upgrade alike.
TEST(DebugAgent, HostHeaderCheck) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  const std::string port = std::to_string(a.port);
  struct HostCase {
    std::optional<std::string> host;
    bool allowed;
    bool upgradable = true;  // the WebSocket handshake itself requires a Host field
  };
  const std::vector<HostCase> cases = {
      {std::nullopt, true, false},
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"10.20.30.40:80", true},
      {"[::1]", true},
      {"[::1]:" + port, true},
      {"localhost", true},
      {"LocalHost:" + port, true},
      {"example.com", false},
      {"example.com:" + port, false},
      {"localhost.example.com:" + port, false},
      {"127.0.0.1.nip.io", false},
      {"[example.com]", false},
      {"[::1", false},
      {"::1", false},
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"localhost:" + port + "x", false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE("Host " + c.host.value_or("(none)"));
    EXPECT_EQ(HttpGet(a.port, "/json", c.host).status, c.allowed ? 200 : 400);
    EXPECT_EQ(SendHttp(a.port, UpgradeRequest("/" + a.targetId, c.host)).status,
              c.allowed && c.upgradable ? 101 : 400);
  }
  FinishRun(&a, "ran\n");
}

// A web page may open a WebSocket to 127.0.0.1 under a Host that passes; its Origin names it.
// The upgrade is refused for pages of other sites (as by the Host check), and kept for the
// origins that real clients send. Discovery is not concerned: a page cannot read its answer.
TEST(DebugAgent, OriginCheckOnTheUpgrade) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  auto withFields = [&](const std::string& fields) {
    std::string request = UpgradeRequest("/" + a.targetId, a.Host());
    return request.insert(request.find("\r\n") + 2, fields);
  };
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"", 101},
      {"Origin: devtools://devtools\r\n", 101},
      {"Origin: chrome-extension://fmkadmapgofadopljbjfkapdkoienihi\r\n", 101},
      {"Origin: http://127.0.0.1:9222\r\n", 101},
      {"Origin: http://localhost\r\n", 101},
      {"Origin: https://evil.example\r\n", 400},
      {"Origin: null\r\n", 400},
      {"Origin: http://localhost.evil.example\r\n", 400},
      {"Origin: devtools://devtools\r\nOrigin: https://evil.example\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    HttpReply reply = SendHttp(a.port, withFields(c.fields));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "Origin not allowed\n");
    }
  }
  EXPECT_EQ(SendHttp(a.port, "GET /json/list HTTP/1.1\r\nHost: " + a.Host() +
                                 "\r\nOrigin: https://evil.example\r\n\r\n")
                .status,
            200);
  FinishRun(&a, "ran\n");
}

TEST(DebugAgent, UnknownRequestsGet400WithAText) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  const std::string host = "Host: " + a.Host() + "\r\n";
  const std::string otherId = "0f3b1c2d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::vector<std::string> requests = {
      "GET /json/new HTTP/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\n" + host + "\r\n",
      "POST /json/list HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
      "GET /" + a.targetId + " HTTP/1.1\r\n" + host + "\r\n",
      UpgradeRequest("/" + otherId, a.Host()),
      UpgradeRequest("/", a.Host()),
      UpgradeRequest("/json/list", a.Host()),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    HttpReply reply = SendHttp(a.port, request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.headers["content-type"].rfind("text/plain", 0), 0u);
  }
  FinishRun(&a, "ran\n");
}

// ---------------------------------------------------------------------------------------------
// Waiting for a debugger.

TEST(DebugAgent, WaitsBeforeTheFirstStatementUntilAClientAsksToRun) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", "_Log(\"marker\");\n"}}));
  CollectOutput(a.run.get());
  EXPECT_EQ(a.run->out, a.notice);  // discovery alone lets nothing run

  // "g_debug = false;" is the first statement: while it has not run, nothing else has.
  DevToolsClient first;
  ASSERT_TRUE(Connect(&first, a.port, a.targetId));
  Call(&first, "Runtime.enable");
  EXPECT_EQ(ValueOf(Call(&first, "Runtime.evaluate", R"({"expression":"typeof g_debug"})")),
            "undefined")
      << Transcript(first);
  Disconnect(&first);

  DevToolsClient second;
  ASSERT_TRUE(Connect(&second, a.port, a.targetId));
  EXPECT_EQ(ValueOf(Call(&second, "Runtime.evaluate", R"({"expression":"typeof g_debug"})")),
            "undefined")
      << Transcript(second);
  CollectOutput(a.run.get());
  EXPECT_EQ(a.run->out, a.notice);

  Call(&second, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&second, &a, "marker\n", "");
}

// ---------------------------------------------------------------------------------------------
// Debugging.

TEST(DebugAgent, BreakOnStartBreakpointByUrlEvaluateAndBusyLoop) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(
      StartAgent(&a, {{"scenario.js", MARK + "_Log(\"scenario start\");\n"
                                             "Include(\"lib dir/\xC3\xBCn\xC3\xAF#1.js\");\n"
                                             "_Log(twice(21));\n"
                                             "_Log(\"busy\");\n"
                                             "while (!globalThis.released) {}\n"
                                             "_Log(\"scenario end\");\n"},
                      {"lib dir/\xC3\xBCn\xC3\xAF#1.js",
                       "function twice(x) {\n  var doubled = x * 2;\n  return doubled;\n}\n"}}));
  const std::string libUrl = a.Url("lib%20dir/%C3%BCn%C3%AF%231.js");

  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a.port, a.targetId));
  Call(&client, "Runtime.enable");
  Json created = WaitForEvent(&client, "Runtime.executionContextCreated");
  EXPECT_EQ(created.get<std::string>("params.context.id", ""), "1") << Transcript(client);
  EXPECT_EQ(created.get<std::string>("params.context.name", ""), "vexal");
  EXPECT_EQ(created.get<std::string>("params.context.auxData.isDefault", ""), "true");
  Call(&client, "Debugger.enable");
  Call(&client, "Runtime.runIfWaitingForDebugger");

  Json start = WaitForEvent(&client, "Debugger.paused");
  EXPECT_EQ(start.get<std::string>("params.reason", ""), "Break on start") << Transcript(client);
  EXPECT_EQ(TopFrame(start, "location.lineNumber"), "0");
  EXPECT_EQ(TopFrameUrl(client, start), "");
  Json source = Call(&client, "Debugger.getScriptSource",
                     "{\"scriptId\":" + Quote(TopFrame(start, "location.scriptId")) + "}");
  EXPECT_EQ(source.get<std::string>("result.scriptSource", ""), "g_debug = false;");

  Json breakpoint = Call(&client, "Debugger.setBreakpointByUrl",
                         "{\"lineNumber\":2,\"url\":" + Quote(libUrl) + "}");
  std::string breakpointId = breakpoint.get<std::string>("result.breakpointId", "");
  ASSERT_FALSE(breakpointId.empty()) << Transcript(client);
  Call(&client, "Debugger.resume");

  Json hit = WaitForEvent(&client, "Debugger.paused");
  std::vector<Json> hits = Elements(hit, "params.hitBreakpoints");
  ASSERT_EQ(hits.size(), 1u) << Transcript(client);
  EXPECT_EQ(hits[0].data(), breakpointId);
  EXPECT_EQ(TopFrameUrl(client, hit), libUrl);
  EXPECT_EQ(TopFrame(hit, "location.lineNumber"), "2");
  EXPECT_EQ(TopFrame(hit, "functionName"), "twice");
  Json value = Call(&client, "Debugger.evaluateOnCallFrame",
                    "{\"callFrameId\":" + Quote(TopFrame(hit, "callFrameId")) +
                        ",\"expression\":\"doubled + 1\"}");
  EXPECT_EQ(ValueOf(value), "43") << Transcript(client);
  Call(&client, "Debugger.resume");

  // The scenario spins until this very evaluation sets the flag.
  ASSERT_TRUE(WaitForOutput(a.run.get(), "busy\n"));
  Json released = Call(&client, "Runtime.evaluate",
                       R"({"expression":"globalThis.released = true; 'released'"})");
  EXPECT_EQ(ValueOf(released), "released") << Transcript(client);

  // The end of the run waits for the client, whose context is still there to evaluate in.
  ASSERT_TRUE(WaitForRunEnd(&client, a.run.get())) << a.run->err;
  EXPECT_TRUE(
      WaitForEventOrRunEnd(&client, a.run.get(), "Runtime.executionContextDestroyed").empty())
      << Transcript(client);
  EXPECT_EQ(ValueOf(Call(&client, "Runtime.evaluate", R"({"expression":"released"})")), "true")
      << Transcript(client);
  ExpectCleanEnd(&client, &a, "scenario start\n42\nbusy\nscenario end\n", "");
}

TEST(DebugAgent, ClientThatLeavesWhilePausedLetsTheRunComplete) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", "_Log(\"after the pause\");\n"}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
  Disconnect(&client);
  ASSERT_TRUE(WaitForExit(a.run.get()));
  EXPECT_EQ(a.run->out, a.notice + "after the pause\n");
  EXPECT_EQ(a.run->err, "");
  EXPECT_EQ(a.run->status, 0);
}

// A client may leave while the engine is still inside one of its own commands: an evaluation
// that paused, or one that still runs. Its session must outlive that command.
TEST(DebugAgent, ClientThatLeavesInsideItsOwnEvaluationIsClosedAfterIt) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  {
    DevToolsClient pausing;
    ASSERT_TRUE(Connect(&pausing, a.port, a.targetId));
    Call(&pausing, "Debugger.enable");
    Send(&pausing, "Runtime.evaluate", R"({"expression":"debugger; 'after'"})");
    EXPECT_EQ(WaitForEvent(&pausing, "Debugger.paused").get<std::string>("params.reason", ""),
              "other")
        << Transcript(pausing);
    Disconnect(&pausing);
  }
  {
    DevToolsClient spinning;
    ASSERT_TRUE(Connect(&spinning, a.port, a.targetId));
    Send(&spinning, "Runtime.evaluate",
         R"({"expression":"while (!globalThis.stop) {} 'stopped'"})");
    Disconnect(&spinning);
  }
  DevToolsClient last;
  ASSERT_TRUE(Connect(&last, a.port, a.targetId));
  EXPECT_EQ(ValueOf(Call(&last, "Runtime.evaluate", R"({"expression":"globalThis.stop = 'yes'"})")),
            "yes")
      << Transcript(last);
  // The run still waits: neither evaluation let it start.
  EXPECT_EQ(ValueOf(Call(&last, "Runtime.evaluate", R"({"expression":"typeof g_debug"})")),
            "undefined");
  Call(&last, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&last, &a, "ran\n", "");
}

// A leaving client's evaluation is terminated; what other clients send meanwhile must not be
// terminated with it. Here the leave and the next client's command reach the engine together:
// the evaluation is blocked in `_ReadKey` until both have arrived. The engine looks at its
// interrupts when a function is entered (a loop's back edge does so only now and then), and the
// second key lets the termination land.
TEST(DebugAgent, CommandArrivingWithTheLeaveOfAnEvaluatingClientIsAnswered) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  {
    DevToolsClient leaving;
    ASSERT_TRUE(Connect(&leaving, a.port, a.targetId));
    Send(&leaving, "Runtime.evaluate",
         R"js({"expression":"_Log('reading'); for (;;) { _ReadKey(); (function () {})(); }"})js");
    ASSERT_TRUE(WaitForOutput(a.run.get(), "reading\n"));
    Disconnect(&leaving);
  }
  DevToolsClient next;
  ASSERT_TRUE(Connect(&next, a.port, a.targetId));
  int answer = Send(&next, "Runtime.evaluate", R"({"expression":"6 * 7"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for it to reach the agent
  WriteInput(a.run.get(), "kk");
  EXPECT_EQ(ValueOf(WaitForReply(&next, answer)), "42") << Transcript(next);
  Call(&next, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&next, &a, "reading\nran\n");
}

// A leaving client's evaluation that another client holds paused is terminated when that pause
// ends, and not before: the commands of the client that holds the pause, evaluations on its
// call frames included, are answered meanwhile.
TEST(DebugAgent, PauseThatALeavingClientsEvaluationCausedStaysUsable) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  DevToolsClient holder;
  ASSERT_TRUE(Connect(&holder, a.port, a.targetId));
  Call(&holder, "Debugger.enable");
  Json paused;
  {
    DevToolsClient leaving;  // never enables the debugger: its leave cannot resume the pause
    ASSERT_TRUE(Connect(&leaving, a.port, a.targetId));
    Send(&leaving, "Runtime.evaluate", R"({"expression":"debugger; while (true) {}"})");
    paused = WaitForEvent(&holder, "Debugger.paused");
    ASSERT_FALSE(paused.empty()) << Transcript(holder);
    Disconnect(&leaving);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the leave to reach it
  const std::string frame = "{\"callFrameId\":" + Quote(TopFrame(paused, "callFrameId"));
  EXPECT_EQ(
      ValueOf(Call(&holder, "Debugger.evaluateOnCallFrame", frame + ",\"expression\":\"6 * 7\"}")),
      "42")
      << Transcript(holder);
  EXPECT_EQ(ValueOf(Call(&holder, "Runtime.evaluate", R"({"expression":"'still paused'"})")),
            "still paused")
      << Transcript(holder);
  EXPECT_EQ(ValueOf(Call(&holder, "Debugger.evaluateOnCallFrame",
                         frame + ",\"expression\":\"'twice'\"}")),
            "twice")
      << Transcript(holder);
  Call(&holder, "Debugger.resume");
  // The endless rest of the evaluation is terminated, and the run still waits for its word.
  EXPECT_EQ(ValueOf(Call(&holder, "Runtime.evaluate", R"({"expression":"'free'"})")), "free")
      << Transcript(holder);
  Call(&holder, "Runtime.runIfWaitingForDebugger");
  EXPECT_EQ(WaitForEvent(&holder, "Debugger.paused").get<std::string>("params.reason", ""),
            "Break on start");
  Call(&holder, "Debugger.resume");
  ExpectCleanEnd(&holder, &a, "ran\n");
}

// DevTools previews console input as it is typed with evaluations that carry a time-out, which
// the inspector enforces from one of the platform's worker threads.
TEST(DebugAgent, EvaluationTimeOutEndsTheEvaluationAndNotTheRun) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a.port, a.targetId));
  Json reply = Call(&client, "Runtime.evaluate",
                    R"({"expression":"while (true) {}","throwOnSideEffect":true,"timeout":50})");
  EXPECT_EQ(reply.get<std::string>("error.message", ""), "Execution was terminated")
      << Transcript(client);
  EXPECT_EQ(ValueOf(Call(&client, "Runtime.evaluate", R"({"expression":"6 * 7"})")), "42");
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&client, &a, "ran\n", "");
}

TEST(DebugAgent, SecondClientAttachesAfterTheFirstLeft) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(
      &a, {{"scenario.js", "_Log(\"looping\");\nwhile (!globalThis.go) {}\n_Log(\"went\");\n"}}));
  {
    DevToolsClient first;
    ASSERT_TRUE(Connect(&first, a.port, a.targetId));
    Call(&first, "Runtime.runIfWaitingForDebugger");
    ASSERT_TRUE(WaitForOutput(a.run.get(), "looping\n"));
    Disconnect(&first);
  }
  DevToolsClient second;
  ASSERT_TRUE(Connect(&second, a.port, a.targetId));
  Call(&second, "Runtime.enable");
  EXPECT_FALSE(WaitForEvent(&second, "Runtime.executionContextCreated").empty())
      << Transcript(second);
  EXPECT_EQ(ValueOf(Call(&second, "Runtime.evaluate", R"({"expression":"globalThis.go = 'yes'"})")),
            "yes");
  ExpectCleanEnd(&second, &a, "looping\nwent\n", "");
}

TEST(DebugAgent, TwoClientsAtOnceBothBreakOnStart) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  DevToolsClient first, second;
  ASSERT_TRUE(Connect(&first, a.port, a.targetId));
  ASSERT_TRUE(Connect(&second, a.port, a.targetId));
  Call(&first, "Debugger.enable");
  Call(&second, "Debugger.enable");
  Call(&first, "Runtime.runIfWaitingForDebugger");
  for (DevToolsClient* client : {&first, &second}) {
    Json paused = WaitForEvent(client, "Debugger.paused");
    EXPECT_EQ(paused.get<std::string>("params.reason", ""), "Break on start")
        << Transcript(*client);
  }
  Call(&second, "Debugger.resume");
  for (DevToolsClient* client : {&first, &second}) {
    EXPECT_FALSE(WaitForEvent(client, "Debugger.resumed").empty()) << Transcript(*client);
  }
  // The run waits for the last of them.
  EXPECT_TRUE(LeaveAtRunEnd(&first, a.run.get()));
  ExpectCleanEnd(&second, &a, "ran\n", "");
}

// Text crosses as UTF-8 on the wire and as UTF-16 in the engine: a character outside the BMP
// and accented ones must come through whole both ways.
TEST(DebugAgent, NonAsciiTextBothWays) {
  const std::string greeting =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x98\x83 \xF0\x9D\x84\x9E";  // Grüße ☃ 𝄞
  const std::string sent =
      "\xC3\x87"
      "a va \xE2\x80\x94 \xF0\x9D\x84\x9E";  // Ça va — 𝄞
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(
      &a, {{"scenario.js",
            MARK + "var greeting = \"" + greeting + "\";\ndebugger;\n_Log(greeting);\n"}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
  Call(&client, "Debugger.resume");
  Json paused = WaitForEvent(&client, "Debugger.paused");
  ASSERT_EQ(TopFrameUrl(client, paused), a.Url("scenario.js")) << Transcript(client);
  std::string frame = Quote(TopFrame(paused, "callFrameId"));

  EXPECT_EQ(ValueOf(Call(&client, "Debugger.evaluateOnCallFrame",
                         "{\"callFrameId\":" + frame + ",\"expression\":\"greeting\"}")),
            greeting)
      << Transcript(client);
  // Ten UTF-16 units, printed by the scenario's own _Log, and handed back unchanged.
  const std::string expression =
      "_Log(" + Quote(sent) + "); " + Quote(sent) + ".length + ' ' + " + Quote(sent);
  EXPECT_EQ(
      ValueOf(Call(&client, "Debugger.evaluateOnCallFrame",
                   "{\"callFrameId\":" + frame + ",\"expression\":" + Quote(expression) + "}")),
      "10 " + sent)
      << Transcript(client);
  Call(&client, "Debugger.resume");
  ExpectCleanEnd(&client, &a, sent + "\n" + greeting + "\n");
}

TEST(DebugAgent, ScriptSourceOfAboutOneMegabyteComesBackWhole) {
  std::string big;
  for (int line = 0; big.size() < 1000000; ++line) {
    big += "// line " + std::to_string(line) + " abcdefghijklmnopqrstuvwxyz 0123456789\n";
  }
  big += "debugger;\n";
  ASSERT_LT(big.size(), 1048576u);
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(
      &a, {{"scenario.js", "Include(\"big.js\");\n_Log(\"after big\");\n"}, {"big.js", big}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
  Call(&client, "Debugger.resume");
  Json paused = WaitForEvent(&client, "Debugger.paused");
  ASSERT_EQ(TopFrameUrl(client, paused), a.Url("big.js")) << Transcript(client);
  Json source = Call(&client, "Debugger.getScriptSource",
                     "{\"scriptId\":" + Quote(TopFrame(paused, "location.scriptId")) + "}");
  std::string got = source.get<std::string>("result.scriptSource", "");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  Call(&client, "Debugger.resume");
  ExpectCleanEnd(&client, &a, "after big\n");
}

// VS Code's JavaScript debugger evaluates these in context 1 right after it attaches, and
// repeats the first for as long as `process` is undefined.
TEST(DebugAgent, VsCodeProbesSeeAProcessThatScenariosDoNot) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", "_Log(typeof process);\n"}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a.port, a.targetId));
  Json telemetry =
      Call(&client, "Runtime.evaluate",
           "{\"contextId\":1,\"returnByValue\":true,\"expression\":" +
               Quote("typeof process === 'undefined' || process.pid === undefined ? 'process not "
                     "defined' : ({ processId: process.pid, nodeVersion: process.version, "
                     "architecture: process.arch })\n//# sourceURL=eval-1.cdp\n") +
               "}");
  EXPECT_EQ(telemetry.get<std::string>("result.result.value.processId", ""),
            std::to_string(a.run->pid))
      << Transcript(client);
  EXPECT_EQ(telemetry.get<std::string>("result.result.value.architecture", ""), "x64");
  EXPECT_EQ(telemetry.get<std::string>("result.result.value.nodeVersion", "").substr(0, 1), "v");
  Json environment =
      Call(&client, "Runtime.evaluate",
           R"({"contextId":1,"returnByValue":true,)"
           R"("expression":"Object.assign(process.env, {\"NODE_OPTIONS\":\"x\"}) && 'set'"})");
  EXPECT_EQ(ValueOf(environment), "set") << Transcript(client);
  EXPECT_FALSE(environment.get_child_optional("result.exceptionDetails"));
  // Taken back afterwards: the name is absent from an evaluation that does not ask for it.
  EXPECT_EQ(
      ValueOf(Call(
          &client, "Runtime.evaluate",
          R"js({"expression":"Object.getOwnPropertyNames(globalThis).indexOf('proc' + 'ess')"})js")),
      "-1");
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ExpectCleanEnd(&client, &a, "undefined\n");
}

// ---------------------------------------------------------------------------------------------
// Without the agent.

TEST(DebugAgent, RunWithoutTheOptionOpensNoSocket) {
  TempTree tree;
  tree.Write("scenario.js", "_Log(\"ready\");\n_ReadKey();\n_Log(\"done\");\n");
  int port = FreePort();
  BackgroundRun run;
  StartVexal(tree, {"-p", std::to_string(port), "scenario.js"}, &run);
  ASSERT_TRUE(WaitForOutput(&run, "ready\n")) << run.err;
  for (const std::string& kind : OpenDescriptors(run.pid)) {
    EXPECT_EQ(kind.rfind("socket:", 0), std::string::npos) << kind;
  }
  EXPECT_EQ(HttpGet(port, "/json/list", "127.0.0.1").status, 0);
  WriteInput(&run, "x");
  ASSERT_TRUE(WaitForExit(&run));
  EXPECT_EQ(run.out, "Using debugger on port: " + std::to_string(port) + "\nready\ndone\n");
  EXPECT_EQ(run.status, 0);
}

// A port that cannot be bound: a warning names the port and the reason, and the run goes on
// at once without the agent.
TEST(DebugAgent, PortThatCannotBeBoundIsWarnedAndRunGoesOn) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string taken = std::to_string(holder.local_endpoint().port());
  struct PortCase {
    std::string port;
    std::string reason;
  };
  for (const PortCase& c : {PortCase{taken, ":Address already in use"},
                            PortCase{"70000", ": the port is not between 1 and 65535"}}) {
    SCOPED_TRACE(c.port);
    TempTree tree;
    tree.Write("scenario.js", FINISHING_SCENARIO);
    RunResult r = RunVexal(tree, {"-d", "-p", c.port, "scenario.js"});
    const std::string warning = "Unable to listen for a debugger on port " + c.port + c.reason;
    EXPECT_EQ(r.out, "Using debugger on port: " + c.port + "\nran\n");
    EXPECT_EQ(WithoutLineNumbers(r.err), "[vexal]: [Main:#]: " + warning + "\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = Statements(ReadLog(tree));
    EXPECT_NE(std::find(log.begin(), log.end(), "Warning|" + warning), log.end());
  }
}

// ---------------------------------------------------------------------------------------------
// Runaway evaluations, floods and hostile clients: the run always goes on.

// The scenario pauses at its `debugger;` for a client that enabled the debugger.
const char* PAUSING_SCENARIO = "_Log(\"start\");\ndebugger;\n_Log(\"ran\");\n";
const char* ENDLESS = R"({"expression":"while (true) {}"})";

// An evaluation that never ends, started while the run waits for a debugger, while it is
// paused (on a call frame, or globally), or while the scenario itself runs, and then stopped:
// by Runtime.terminateExecution (also after the client has already asked the run to go on), or
// by its client leaving, which ends only what that client started.
TEST(DebugAgent, EndlessEvaluationCanAlwaysBeStopped) {
  enum class Start { kWaiting, kPaused, kPausedGlobally, kScenarioRunning };
  enum class Stop { kTerminate, kGoOnThenTerminate, kLeave };
  struct Case {
    const char* name;
    Start start;
    Stop stop;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"waiting, terminate", Start::kWaiting, Stop::kTerminate, "start\nran\n"},
      {"waiting, run, terminate", Start::kWaiting, Stop::kGoOnThenTerminate, "start\nran\n"},
      {"waiting, leave", Start::kWaiting, Stop::kLeave, "start\nran\n"},
      {"paused, terminate", Start::kPaused, Stop::kTerminate, "start\nran\n"},
      {"paused, resume, terminate", Start::kPaused, Stop::kGoOnThenTerminate, "start\nran\n"},
      {"paused, leave", Start::kPaused, Stop::kLeave, "start\nran\n"},
      {"paused globally, terminate", Start::kPausedGlobally, Stop::kTerminate, "start\nran\n"},
      {"paused globally, resume, terminate", Start::kPausedGlobally, Stop::kGoOnThenTerminate,
       "start\nran\n"},
      {"paused globally, leave", Start::kPausedGlobally, Stop::kLeave, "start\nran\n"},
      {"scenario running, leave", Start::kScenarioRunning, Stop::kLeave, "start\nran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun a;
    const char* scenario = c.start == Start::kScenarioRunning
                               ? "_Log(\"start\");\nwhile (!globalThis.go) {}\n_Log(\"ran\");\n"
                               : PAUSING_SCENARIO;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", scenario}}));
    auto client = std::make_unique<DevToolsClient>();
    ASSERT_TRUE(Connect(client.get(), a.port, a.targetId));
    int evaluation = 0;
    switch (c.start) {
      case Start::kWaiting:
        evaluation = Send(client.get(), "Runtime.evaluate", ENDLESS);
        break;
      case Start::kPaused:
      case Start::kPausedGlobally: {
        Call(client.get(), "Debugger.enable");
        Call(client.get(), "Runtime.runIfWaitingForDebugger");
        ASSERT_FALSE(WaitForEvent(client.get(), "Debugger.paused").empty());  // Break on start
        Call(client.get(), "Debugger.resume");
        Json paused = WaitForEvent(client.get(), "Debugger.paused");
        ASSERT_EQ(paused.get<std::string>("params.reason", ""), "other") << Transcript(*client);
        evaluation = c.start == Start::kPaused
                         ? Send(client.get(), "Debugger.evaluateOnCallFrame",
                                "{\"callFrameId\":" + Quote(TopFrame(paused, "callFrameId")) +
                                    ",\"expression\":\"while (true) {}\"}")
                         : Send(client.get(), "Runtime.evaluate", ENDLESS);
        break;
      }
      case Start::kScenarioRunning:
        Call(client.get(), "Runtime.runIfWaitingForDebugger");
        ASSERT_TRUE(WaitForOutput(a.run.get(), "start\n"));
        evaluation = Send(client.get(), "Runtime.evaluate", ENDLESS);
        break;
    }
    const bool paused = c.start == Start::kPaused || c.start == Start::kPausedGlobally;
    if (c.stop == Stop::kLeave && paused) {
      // The pause it held goes on, and so does the run once the evaluation has gone.
      Disconnect(client.get());
      ASSERT_TRUE(WaitForExit(a.run.get())) << a.run->err;
      EXPECT_EQ(a.run->out, a.notice + c.out);
      EXPECT_EQ(a.run->status, 0);
      continue;
    }
    if (c.stop == Stop::kLeave) {
      Disconnect(client.get());
      client = std::make_unique<DevToolsClient>();
      ASSERT_TRUE(Connect(client.get(), a.port, a.targetId));
      // The endless evaluation goes, and a command of this client that arrives while it
      // unwinds waits for that: it is answered, not terminated with it.
      EXPECT_EQ(ValueOf(Call(client.get(), "Runtime.evaluate", R"({"expression":"6 * 7"})")), "42")
          << Transcript(*client);
      Call(client.get(), "Runtime.evaluate", R"({"expression":"globalThis.go = true"})");
      Call(client.get(), "Runtime.runIfWaitingForDebugger");
    } else {
      if (c.stop == Stop::kGoOnThenTerminate) {
        Send(client.get(), paused ? "Debugger.resume" : "Runtime.runIfWaitingForDebugger");
      }
      Json terminated =
          WaitForReply(client.get(), Send(client.get(), "Runtime.terminateExecution"));
      EXPECT_TRUE(terminated.get_child_optional("result")) << Transcript(*client);
      Json reply = WaitForReply(client.get(), evaluation);
      EXPECT_FALSE(reply.empty()) << Transcript(*client);
      if (paused) Send(client.get(), "Debugger.resume");
      Call(client.get(), "Runtime.runIfWaitingForDebugger");
    }
    ExpectCleanEnd(client.get(), &a, c.out);
  }
}

// While paused, what runs script is passed on from inside an evaluation on the top frame (so that
// it can be stopped); it must still answer as a global evaluation would, and leave no trace.
TEST(DebugAgent, ScriptThatClientsRunWhilePausedRunsGlobally) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(
      StartAgent(&a, {{"scenario.js",
                       "function inner() {\n  var local = 'frame';\n  debugger;\n}\ninner();\n"
                       "while (!globalThis.released) {}\n_Log(relayed);\n"}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
  Call(&client, "Debugger.resume");
  Json paused = WaitForEvent(&client, "Debugger.paused");
  ASSERT_EQ(TopFrame(paused, "functionName"), "inner") << Transcript(client);
  auto evaluate = [&](const std::string& expression) {
    return Call(&client, "Runtime.evaluate", "{\"expression\":" + Quote(expression) + "}");
  };
  struct Case {
    std::string expression;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"typeof local", "undefined"},  // the frame's variables are not in scope
      {"var relayed = 'kept'; relayed", "kept"},
      {"let lexical = 'script'; lexical", "script"},
      {"lexical", "script"},  // a script's lexical declarations outlive it
      {"typeof this", "object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueOf(evaluate(c.expression)), c.value) << c.expression << "\n"
                                                        << Transcript(client);
  }
  Json thrown = evaluate("throw new Error('boom')");
  EXPECT_EQ(thrown.get<std::string>("result.exceptionDetails.exception.description", "")
                .rfind("Error: boom", 0),
            0u)
      << Transcript(client);
  std::string object = evaluate("({a: 1})").get<std::string>("result.result.objectId", "");
  ASSERT_FALSE(object.empty()) << Transcript(client);
  Json called = Call(&client, "Runtime.callFunctionOn",
                     "{\"objectId\":" + Quote(object) +
                         ",\"functionDeclaration\":\"function () { return this.a + 1; }\"}");
  EXPECT_EQ(called.get<std::string>("result.result.value", ""), "2") << Transcript(client);
  // The frame is still there, and every script that clients were told of is one of theirs.
  EXPECT_EQ(ValueOf(Call(&client, "Debugger.evaluateOnCallFrame",
                         "{\"callFrameId\":" + Quote(TopFrame(paused, "callFrameId")) +
                             ",\"expression\":\"local\"}")),
            "frame");
  for (const std::string& m : client.received) {
    Json message;
    if (!ParseJson(m, &message) ||
        message.get<std::string>("method", "") != "Debugger.scriptParsed")
      continue;
    Json source =
        Call(&client, "Debugger.getScriptSource",
             "{\"scriptId\":" + Quote(message.get<std::string>("params.scriptId", "")) + "}");
    EXPECT_EQ(source.get<std::string>("result.scriptSource", "").find("__vexal"), std::string::npos)
        << source.get<std::string>("result.scriptSource", "");
  }
  Call(&client, "Debugger.resume");
  EXPECT_EQ(
      ValueOf(evaluate(
          "Object.getOwnPropertyNames(globalThis).filter(n => n.startsWith('__vexal')).length")),
      "0");
  evaluate("globalThis.released = true");
  ExpectCleanEnd(&client, &a, "kept\n");
}

// The relay of a command sent while paused runs inside an evaluation of another client's session
// (one whose debugger holds the pause). That client may stop carrying it while the command still
// runs: by leaving, or by turning its debugger off; the command and the run go on undisturbed.
TEST(DebugAgent, ClientCarryingARelayedCommandMayLeaveOrTurnItsDebuggerOff) {
  enum class Drop { kLeave, kDisable };
  for (Drop drop : {Drop::kLeave, Drop::kDisable}) {
    SCOPED_TRACE(drop == Drop::kLeave ? "leave" : "Debugger.disable");
    AgentRun a;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", PAUSING_SCENARIO}}));
    DevToolsClient holder;
    ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &holder));
    Call(&holder, "Debugger.resume");
    ASSERT_EQ(WaitForEvent(&holder, "Debugger.paused").get<std::string>("params.reason", ""),
              "other")
        << Transcript(holder);
    DevToolsClient other;  // its debugger is off: its evaluation goes through the holder's session
    ASSERT_TRUE(Connect(&other, a.port, a.targetId));
    int evaluation =
        Send(&other, "Runtime.evaluate",
             R"({"expression":"_Log('evaluating'); while (!globalThis.stop) {} 'stopped'"})");
    ASSERT_TRUE(WaitForOutput(a.run.get(), "start\nevaluating\n"));
    if (drop == Drop::kLeave) {
      Disconnect(&holder);
      // The holder has nothing of its own on the stack: the agent ends its session at once.
      ASSERT_TRUE(WaitForSessionsClosed(&a, 1)) << Transcript(other);
    } else {
      // Answered once the agent has handled it.
      EXPECT_TRUE(Call(&holder, "Debugger.disable").get_child_optional("result"))
          << Transcript(holder);
    }
    EXPECT_EQ(
        ValueOf(Call(&other, "Runtime.evaluate", R"({"expression":"globalThis.stop = 'yes'"})")),
        "yes")
        << Transcript(other);
    EXPECT_EQ(ValueOf(WaitForReply(&other, evaluation)), "stopped") << Transcript(other);
    // The pause had no debugger left to hold it.
    if (drop == Drop::kDisable) {
      EXPECT_TRUE(LeaveAtRunEnd(&holder, a.run.get()));
    }
    ExpectCleanEnd(&other, &a, "start\nevaluating\nran\n", "");
  }
}

// A scenario may bind the relay's name itself, anywhere the paused frame can see it: the relay
// must neither call the scenario's function nor stop relaying (an endless evaluation can still be
// stopped).
TEST(DebugAgent, RelayIgnoresTheScenariosOwnBindingsOfItsName) {
  struct Case {
    const char* name;
    std::string scenario;
  };
  const std::string own = "function () { _Log('the scenario\\'s own'); }";
  const std::vector<Case> cases = {
      {"lexical", "let __vexalRelay = " + own + ";\ndebugger;\n_Log(typeof __vexalRelay);\n"},
      {"parameter",
       "(function (__vexalRelay) {\n  debugger;\n  _Log(typeof __vexalRelay);\n})(" + own + ");\n"},
      {"global variable",
       "var __vexalRelay = " + own + ";\ndebugger;\n_Log(typeof __vexalRelay);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun a;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", c.scenario}}));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
    Call(&client, "Debugger.resume");
    ASSERT_EQ(WaitForEvent(&client, "Debugger.paused").get<std::string>("params.reason", ""),
              "other")
        << Transcript(client);
    EXPECT_EQ(ValueOf(Call(&client, "Runtime.evaluate", R"({"expression":"6 * 7"})")), "42")
        << Transcript(client);
    int endless = Send(&client, "Runtime.evaluate", ENDLESS);
    EXPECT_TRUE(Call(&client, "Runtime.terminateExecution").get_child_optional("result"))
        << Transcript(client);
    EXPECT_FALSE(WaitForReply(&client, endless).empty()) << Transcript(client);
    Call(&client, "Debugger.resume");
    ExpectCleanEnd(&client, &a, "function\n");
  }
}

// A leaving client's command may pause before its termination lands. A pause that no remaining
// client would hold (the leaving client's debugger was the only one on, or the other one skips
// all pauses) ends at once, as it does when that client leaves while paused; the command is then
// terminated and the run goes on.
TEST(DebugAgent, PauseOfALeavingClientsCommandEndsWhenNoRemainingDebuggerHoldsIt) {
  enum class When { kBeforeThePause, kDuringThePause };
  struct Case {
    const char* name;
    When when;
    bool otherSkipsPauses;
  };
  const std::vector<Case> cases = {
      {"leave during the pause, the other client skips pauses", When::kDuringThePause, true},
      {"leave before the pause", When::kBeforeThePause, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun a;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
    DevToolsClient other;
    ASSERT_TRUE(Connect(&other, a.port, a.targetId));
    if (c.otherSkipsPauses) {
      Call(&other, "Debugger.enable");
      EXPECT_TRUE(Call(&other, "Debugger.setSkipAllPauses", R"({"skip":true})")
                      .get_child_optional("result"))
          << Transcript(other);
    }
    {
      DevToolsClient leaving;
      ASSERT_TRUE(Connect(&leaving, a.port, a.targetId));
      Call(&leaving, "Debugger.enable");
      if (c.when == When::kBeforeThePause) {
        // Blocked in _ReadKey until the leave has arrived; the call that follows lets the leave
        // in (the engine looks at its interrupts when a function is entered), and the debugger
        // statement comes before the termination can land.
        Send(
            &leaving, "Runtime.evaluate",
            R"js({"expression":"_Log('reading'); _ReadKey(); (function () {})(); debugger; while (true) {}"})js");
        ASSERT_TRUE(WaitForOutput(a.run.get(), "reading\n"));
        Disconnect(&leaving);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for it to reach the agent
        WriteInput(a.run.get(), "k");
      } else {
        Send(&leaving, "Runtime.evaluate", R"({"expression":"debugger; while (true) {}"})");
        EXPECT_FALSE(WaitForEvent(&leaving, "Debugger.paused").empty()) << Transcript(leaving);
        Disconnect(&leaving);
      }
    }
    EXPECT_EQ(ValueOf(Call(&other, "Runtime.evaluate", R"({"expression":"6 * 7"})")), "42")
        << Transcript(other);
    Call(&other, "Runtime.runIfWaitingForDebugger");
    ExpectCleanEnd(&other, &a, (c.when == When::kBeforeThePause ? "reading\nran\n" : "ran\n"));
  }
}

// A script heap that fills up ends a debugged run as it ends any run: one "Out of memory"
// line and status 4. The inspector's own near-heap-limit callback, which a client's
// Debugger.enable adds, would grow the heap to four times its limit and end with the engine's
// trace of its last collections instead. The address space is bounded so that a fault shows
// within it.
TEST(DebugAgent, ScriptHeapThatFillsUpEndsTheRunQuietly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const char* filling = "var a = []; for (;;) a.push(new Array(1e7).fill(0.5));";
  const struct {
    const char* name;
    std::string scenario;
    bool evaluate;  // the filling runs as a client's evaluation in the scenario's pause
  } cases[] = {
      {"an evaluation in a pause", PAUSING_SCENARIO, true},
      {"the scenario", std::string("_Log(\"start\");\n") + filling + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun a;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", c.scenario}}));
    const rlimit space = {rlim_t{3} << 30, RLIM_INFINITY};
    ASSERT_EQ(prlimit(a.run->pid, RLIMIT_AS, &space, nullptr), 0) << strerror(errno);
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(AttachAndBreakOnStart(&a, &client));
    Send(&client, "Debugger.resume");
    if (c.evaluate) {
      ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty()) << Transcript(client);
      Send(&client, "Runtime.evaluate", "{\"expression\":" + Quote(filling) + "}");
    }
    ASSERT_TRUE(WaitForExit(a.run.get()));
    EXPECT_EQ(a.run->out, a.notice + "start\n");
    EXPECT_EQ(WithoutLineNumbers(a.run->err).rfind("[vexal]: [Main:#]: Out of memory: ", 0), 0u)
        << a.run->err;
    EXPECT_EQ(std::count(a.run->err.begin(), a.run->err.end(), '\n'), 1) << a.run->err;
    EXPECT_EQ(a.run->status, 4);
  }
}

// Clients that keep connecting, enabling the debugger, evaluating and leaving, four at once, for
// as long as the run lasts: the scenario still gets through all of its lines.
TEST(DebugAgent, FloodOfClientsDoesNotStarveTheRun) {
  std::string scenario;
  std::string expected;
  for (int line = 1; line <= 20; ++line) {
    scenario +=
        "for (var i = 0; i < 300000; i++) {}\n_Log(\"line " + std::to_string(line) + "\");\n";
    expected += "line " + std::to_string(line) + "\n";
  }
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", scenario}}));
  // The run goes first: clients that enabled the debugger before would hold it at Break on
  // start, as designed.
  DevToolsClient starter;
  ASSERT_TRUE(Connect(&starter, a.port, a.targetId));
  Call(&starter, "Runtime.runIfWaitingForDebugger");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back([&] {
      for (int round = 0; round < 100000 && !stop; ++round) {
        DevToolsClient client;
        if (!Connect(&client, a.port, a.targetId)) continue;  // refused while others leave
        Call(&client, "Debugger.enable");
        Call(&client, "Runtime.evaluate", R"({"expression":"1 + 1"})");
        Disconnect(&client);
        ++rounds;
      }
    });
  }
  // At the run's end the flood stops, so that its clients do not keep the end waiting.
  bool atEnd = WaitForRunEnd(&starter, a.run.get());
  stop = true;
  for (std::thread& t : flood) t.join();
  Disconnect(&starter);
  ASSERT_TRUE(atEnd) << a.run->out;
  ASSERT_TRUE(WaitForExit(a.run.get())) << a.run->out;
  EXPECT_EQ(a.run->out, a.notice + expected);
  EXPECT_EQ(a.run->status, 0);
  EXPECT_GT(rounds.load(), 0);
}

// A Debugger.pause and a resume, over and over: every round trip is short (no write waits for
// the client's delayed acknowledgement), so thousands of pauses do not hold the run for long.
TEST(DebugAgent, PauseAndResumeRoundTripsDoNotCrawl) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js",
                                           "function step(n) { return n + 1; }\n"
                                           "var n = 0;\n"
                                           "while (!globalThis.done) { n = step(n); }\n"
                                           "_Log(\"done\");\n"}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, a.port, a.targetId));
  Call(&client, "Debugger.enable");
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty());
  Call(&client, "Debugger.resume");
  const int PAUSES = 2000;
  int paused = 0;
  for (int i = 0; i < PAUSES; ++i) {
    Call(&client, "Debugger.pause");
    if (WaitForEvent(&client, "Debugger.paused").empty()) break;
    ++paused;
    client.inbox.clear();  // scriptParsed and resumed notifications are not needed
    Call(&client, "Debugger.resume");
  }
  EXPECT_EQ(paused, PAUSES) << Transcript(client).substr(0, 4000);
  Call(&client, "Runtime.evaluate", R"({"expression":"globalThis.done = true"})");
  ExpectCleanEnd(&client, &a, "done\n");
}

// A copy of the run's socket whose peer is the socket `clientFd`, or -1.
int RunSocketFacing(pid_t pid, int clientFd) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (getsockname(clientFd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int found = -1;
  for (int fd = 0; fd < 64 && found < 0; ++fd) {
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    if (copy < 0) continue;
    sockaddr_in peer{};
    length = sizeof peer;
    if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_port == mine.sin_port) {
      found = copy;
    } else {
      close(copy);
    }
  }
  close(process);
  return found;
}

// A client's text frame, masked with a zero key (which leaves the payload as it is).
std::string MaskedTextFrame(const std::string& payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + std::string(4, '\0') + payload;
}

// Reads one WebSocket frame header from a raw socket: FIN, opcode and payload length.
bool ReadFrameHeader(int fd, bool* fin, int* opcode, uint64_t* length) {
  auto readExactly = [fd](unsigned char* into, size_t n) {
    for (size_t got = 0; got < n;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(WAIT_LIMIT.count() * 1000)) <= 0) return false;
      ssize_t r = recv(fd, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char head[2];
  if (!readExactly(head, 2)) return false;
  *fin = (head[0] & 0x80) != 0;
  *opcode = head[0] & 0x0F;
  *length = head[1] & 0x7F;
  int extra = *length == 126 ? 2 : *length == 127 ? 8 : 0;
  unsigned char more[8];
  if (extra > 0 && !readExactly(more, static_cast<size_t>(extra))) return false;
  if (extra > 0) *length = 0;
  for (int i = 0; i < extra; ++i) *length = (*length << 8) | more[i];
  return true;
}

// A raw WebSocket session on `port`: the upgrade sent and its 101 read. -1 on failure.
int OpenRawSession(const AgentRun& a) {
  int ws = ConnectRaw(a.port);
  if (ws < 0) return -1;
  const std::string upgrade = UpgradeRequest("/" + a.targetId, a.Host());
  send(ws, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && recv(ws, &c, 1, 0) == 1) answer += c;
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    close(ws);
    return -1;
  }
  return ws;
}

// Sockets are TCP_NODELAY, and a message larger than any buffer leaves as one frame.
TEST(DebugAgent, EachMessageIsOneFrameOnANoDelaySocket) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  int http = ConnectRaw(a.port);
  ASSERT_GE(http, 0);
  const std::string get = "GET /json/version HTTP/1.1\r\nHost: " + a.Host() + "\r\n\r\n";
  ASSERT_EQ(send(http, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));

  int ws = OpenRawSession(a);
  ASSERT_GE(ws, 0);

  for (int client : {http, ws}) {
    int server = RunSocketFacing(a.run->pid, client);
    ASSERT_GE(server, 0) << "no access to the run's sockets (pidfd_getfd)";
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1) << (client == http ? "HTTP" : "WebSocket");
    close(server);
  }

  // A masked text frame from the client asking for a 100,000-character answer.
  const std::string command =
      R"js({"id":1,"method":"Runtime.evaluate","params":{"expression":"'x'.repeat(100000)"}})js";
  std::string frame = MaskedTextFrame(command);
  ASSERT_EQ(send(ws, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  bool fin = false;
  int opcode = 0;
  uint64_t length = 0;
  ASSERT_TRUE(ReadFrameHeader(ws, &fin, &opcode, &length));
  EXPECT_TRUE(fin);
  EXPECT_EQ(opcode, 1);
  EXPECT_GT(length, 100000u);
  close(http);
  close(ws);
  FinishRun(&a, "ran\n");
}

// Connections beyond the limit are told so and closed; HTTP connections that send no whole
// request are closed after a while, which makes room again.
TEST(DebugAgent, ConnectionLimitAndIdleTimeOut) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js", FINISHING_SCENARIO}}));
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectRaw(a.port);
    ASSERT_GE(fd, 0);
    const std::string partial = "GET /json/list HTTP/1.1\r\n";  // and never the rest
    send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // The agent has seen all eight once a ninth is refused.
  HttpReply refused;
  for (int attempt = 0; attempt < 100; ++attempt) {
    refused = HttpGet(a.port, "/json/list", a.Host());
    if (refused.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many connections\n");
  DevToolsClient turnedAway;
  EXPECT_FALSE(Connect(&turnedAway, a.port, a.targetId));

  for (int fd : idle) {
    EXPECT_TRUE(WaitForPeerClose(fd));
    close(fd);
  }
  EXPECT_EQ(HttpGet(a.port, "/json/list", a.Host()).status, 200);
  FinishRun(&a, "ran\n");
}

enum class LimitedStart { kWarned, kListening, kEnded };

// Starts `-d` under a descriptor limit and tells how the agent fared: the bind warning, a
// listening socket (a connection completes), or a run that ended first.
LimitedStart StartUnderLimit(const TempTree& tree, int limit, int port, BackgroundRun* run) {
  StartVexal(tree, {"-d", "-p", std::to_string(port), "scenario.js"}, run, limit);
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    CollectOutput(run);
    if (run->err.find("Unable to listen") != std::string::npos) return LimitedStart::kWarned;
    if (HasEnded(run)) return LimitedStart::kEnded;
    int fd = ConnectRaw(port);
    if (fd >= 0) {
      close(fd);
      return LimitedStart::kListening;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return LimitedStart::kEnded;
}

// At the descriptor limit every accept fails while the connection waits in the listen queue:
// the agent must wait rather than spin, and serve it once descriptors are free again.
TEST(DebugAgent, AcceptAtTheDescriptorLimitBacksOff) {
  TempTree tree;
  tree.Write("scenario.js", FINISHING_SCENARIO);
  // The smallest limit with which the agent starts leaves it no descriptor for a connection.
  for (int limit = 4; limit <= 32; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    int port = FreePort();
    BackgroundRun run;
    if (StartUnderLimit(tree, limit, port, &run) != LimitedStart::kListening) {
      ASSERT_TRUE(WaitForExit(&run));
      ASSERT_LT(run.status, 128) << run.err;
      continue;
    }
    int fd = ConnectRaw(port);  // the kernel completes it; the agent cannot take it
    ASSERT_GE(fd, 0);
    const std::string get = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double before = CpuSeconds(run.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double used = CpuSeconds(run.pid) - before;
    EXPECT_LT(used, 1.0) << "processor seconds in 2 s at the limit";

    struct rlimit raised;
    ASSERT_EQ(prlimit(run.pid, RLIMIT_NOFILE, nullptr, &raised), 0);
    raised.rlim_cur = static_cast<rlim_t>(limit + 16);
    ASSERT_EQ(prlimit(run.pid, RLIMIT_NOFILE, &raised, nullptr), 0);
    char buffer[16] = {};
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(WAIT_LIMIT.count() * 1000)), 1);
    ASSERT_GT(recv(fd, buffer, sizeof buffer - 1, 0), 0);
    EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 200", 0), 0u) << buffer;
    close(fd);
    DevToolsClient client;
    ASSERT_TRUE(Connect(&client, port,
                        Elements(
                            [&] {
                              Json list;
                              ParseJson(HttpGet(port, "/json/list", "127.0.0.1").body, &list);
                              return list;
                            }(),
                            "")[0]
                            .get<std::string>("id", "")));
    Call(&client, "Runtime.runIfWaitingForDebugger");
    EXPECT_TRUE(LeaveAtRunEnd(&client, &run));
    ASSERT_TRUE(WaitForExit(&run));
    EXPECT_EQ(run.status, 0);
    return;
  }
  FAIL() << "the agent never started";
}

// Without descriptors for its event queue or socket, the agent is a warning and the run goes
// on without it, as for a port that cannot be bound.
TEST(DebugAgent, AgentThatCannotStartForWantOfDescriptorsIsAWarning) {
  TempTree tree;
  tree.Write("scenario.js", FINISHING_SCENARIO);
  int warned = 0;
  for (int limit = 4; limit <= 32; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    int port = FreePort();
    BackgroundRun run;
    LimitedStart start = StartUnderLimit(tree, limit, port, &run);
    if (start == LimitedStart::kListening) break;  // higher limits only start it too
    ASSERT_TRUE(WaitForExit(&run));
    EXPECT_LT(run.status, 128) << run.err;  // too few to read the scenario is exit 1; never a crash
    if (start == LimitedStart::kWarned) {
      EXPECT_EQ(WithoutLineNumbers(run.err),
                "[vexal]: [Main:#]: Unable to listen for a debugger on port " +
                    std::to_string(port) + ":Too many open files\n");
      EXPECT_EQ(run.out, "Using debugger on port: " + std::to_string(port) + "\nran\n");
      ++warned;
    }
  }
  EXPECT_GT(warned, 0);
}

// A client that never reads while the scenario floods the console with 600 MB: its session is
// closed once 32 MiB wait for it, memory stays bounded, and the run goes on to its end. The flood
// is console.table's, which reaches the debugger without printing a line.
TEST(DebugAgent, ClientThatNeverReadsIsClosedAndTheRunGoesOn) {
#if defined(__SANITIZE_THREAD__)
  // The flood's garbage collection runs V8's platform job workers, whose synchronisation
  // ThreadSanitizer cannot see in the uninstrumented libnode: it reports races inside V8 alone.
  // The normal and AddressSanitizer suites run this test.
  GTEST_SKIP() << "V8's own job workers under ThreadSanitizer";
#endif
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&a, {{"scenario.js",
                                           "var line = 'x'.repeat(2000);\n"
                                           "for (var i = 0; i < 300000; i++) console.table(line);\n"
                                           "_Log(\"flooded\");\n"
                                           "_ReadKey();\n"
                                           "_Log(\"ended\");\n"}}));
  long long start = PeakResidentBytes(a.run->pid);
  int mute = OpenRawSession(a);  // a session that is never read after this
  ASSERT_GE(mute, 0);
  std::string frame = MaskedTextFrame(R"({"id":1,"method":"Runtime.enable"})");
  send(mute, frame.data(), frame.size(), MSG_NOSIGNAL);

  DevToolsClient starter;
  ASSERT_TRUE(Connect(&starter, a.port, a.targetId));
  Call(&starter, "Runtime.runIfWaitingForDebugger");
  Disconnect(&starter);
  ASSERT_TRUE(WaitForOutput(a.run.get(), "flooded\n")) << a.run->err;
  long long grown = PeakResidentBytes(a.run->pid) - start;
  // Without the bound it grows by about 2 GB; AddressSanitizer's quarantine adds some 450 MB.
  EXPECT_LT(grown, 1ll << 30) << "bytes; 600 MB of messages were sent";
  EXPECT_TRUE(WaitForPeerClose(mute));
  close(mute);
  WriteInput(a.run.get(), "k");
  ASSERT_TRUE(WaitForExit(a.run.get()));
  EXPECT_EQ(a.run->out, a.notice + "flooded\nended\n");
  EXPECT_EQ(a.run->status, 0) << a.run->err;
}

// A message above 8 MiB, and messages that pile up beyond 16 MiB while the run cannot listen
// (a _ReadKey that waits), close the session with the protocol's codes; the run goes on.
TEST(DebugAgent, OversizedOrPiledUpMessagesCloseTheSession) {
  AgentRun a;
  ASSERT_NO_FATAL_FAILURE(
      StartAgent(&a, {{"scenario.js", "_Log(\"reading\");\n_ReadKey();\n_Log(\"read\");\n"}}));
  auto evaluation = [](size_t bytes) {
    return "{\"expression\":\"'" + std::string(bytes, 'y') + "'.length\"}";
  };
  {
    DevToolsClient client;
    ASSERT_TRUE(Connect(&client, a.port, a.targetId));
    Send(&client, "Runtime.evaluate", evaluation(9u << 20));
    EXPECT_TRUE(WaitForClose(&client));
    EXPECT_EQ(client.closeCode, 1009);
  }
  DevToolsClient starter;
  ASSERT_TRUE(Connect(&starter, a.port, a.targetId));
  Call(&starter, "Runtime.runIfWaitingForDebugger");
  ASSERT_TRUE(WaitForOutput(a.run.get(), "reading\n"));
  {
    DevToolsClient client;
    ASSERT_TRUE(Connect(&client, a.port, a.targetId));
    for (int i = 0; i < 3 && client.open; ++i)
      Send(&client, "Runtime.evaluate", evaluation(7u << 20));
    EXPECT_TRUE(WaitForClose(&client));
    EXPECT_EQ(client.closeCode, 1008);
  }
  WriteInput(a.run.get(), "k");
  ExpectCleanEnd(&starter, &a, "reading\nread\n");
}

}  // namespace
