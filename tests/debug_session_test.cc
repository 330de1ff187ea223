// The debugger as clients meet it, through the project's DevTools-protocol client: the
// scenario listed before the first pause, pausing on exceptions in its four modes, the run's
// error reports in the clients' consoles, the quiet answers to the front end's start-up
// commands, the time-out's clock stopped while paused, a run that a client stops, and Node.js's
// own command-line debugger.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_client.h"
#include "support/harness.h"

namespace {

// Attaches with Runtime and Debugger enabled, leaving every message in the inbox.
void Attach(const DebuggedRun& d, DevToolsClient* client) {
  ASSERT_TRUE(Connect(client, d.port, d.targetId));
  Call(client, "Runtime.enable");
  Call(client, "Debugger.enable");
}

// Resumes every pause until the run is at its end, noting each as "reason uncaught url:line"
// (zero-based line; the url of the top frame's script, "" for snippets and fixed statements),
// and then leaves, so that the run ends.
std::vector<std::string> ResumeToTheEnd(DevToolsClient* client, BackgroundRun* run) {
  std::vector<std::string> pauses;
  for (int i = 0; i < 20; ++i) {
    Json paused = WaitForEventOrRunEnd(client, run, "Debugger.paused");
    if (paused.empty()) break;
    std::string reason = paused.get<std::string>("params.reason", "");
    if (reason != "Break on start") {
      pauses.push_back(reason + " " + paused.get<std::string>("params.data.uncaught", "-") + " " +
                       client->scriptUrls[TopFrame(paused, "location.scriptId")] + ":" +
                       TopFrame(paused, "location.lineNumber"));
    }
    Send(client, "Debugger.resume");
  }
  Disconnect(client);
  return pauses;
}

// The log's statements without the agent's own (listening, sessions), which a run without a
// debugger does not have.
std::vector<std::string> RunStatements(const TempTree& tree) {
  std::vector<std::string> statements = Statements(ReadLog(tree));
  statements.erase(
      std::remove_if(statements.begin(), statements.end(),
                     [](const std::string& s) { return s.find("Debugger ") != std::string::npos; }),
      statements.end());
  return statements;
}

// ---------------------------------------------------------------------------------------------
// The scenario at the first pause.

TEST(DebugSession, ScenarioIsListedBeforeTheFirstPauseAndItsBreakpointsHitThere) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
      &d, {{"scenario.js", "function twice(x) {\n  return x * 2;\n}\n_Log(twice(21));\n"}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
  Json listed = WaitForEvent(&client, "Debugger.scriptParsed", [&](const Json& e) {
    return e.get<std::string>("params.url", "") == d.Url("scenario.js");
  });
  ASSERT_FALSE(listed.empty()) << Transcript(client);
  std::string scriptId = listed.get<std::string>("params.scriptId", "");

  // Inside a function that has not been compiled yet: resolved at once, in the listed script.
  Json set = Call(&client, "Debugger.setBreakpointByUrl",
                  "{\"url\":" + Quote(d.Url("scenario.js")) + ",\"lineNumber\":1}");
  std::vector<Json> locations = Elements(set, "result.locations");
  ASSERT_EQ(locations.size(), 1u) << Transcript(client);
  EXPECT_EQ(locations[0].get<std::string>("scriptId", ""), scriptId);

  Call(&client, "Runtime.runIfWaitingForDebugger");
  Json start = WaitForEvent(&client, "Debugger.paused");
  EXPECT_EQ(start.get<std::string>("params.reason", ""), "Break on start");
  Send(&client, "Debugger.resume");
  Json hit = WaitForEvent(&client, "Debugger.paused");
  EXPECT_EQ(TopFrame(hit, "location.scriptId"), scriptId) << Transcript(client);
  EXPECT_EQ(TopFrame(hit, "location.lineNumber"), "1");
  EXPECT_EQ(TopFrame(hit, "functionName"), "twice");
  Send(&client, "Debugger.resume");
  ExpectCleanEnd(&client, &d, "42\n", "");

  // The run compiled nothing else under the scenario's name, and logged what a run without
  // a debugger logs.
  int named = 0;
  for (const auto& [id, url] : client.scriptUrls) named += url == d.Url("scenario.js");
  EXPECT_EQ(named, 1) << Transcript(client);
  TempTree plain;
  plain.Write("scenario.js", "function twice(x) {\n  return x * 2;\n}\n_Log(twice(21));\n");
  RunResult undebugged = RunVexal(plain, {"scenario.js"});
  EXPECT_EQ(undebugged.out, "42\n");
  std::vector<std::string> expected = RunStatements(plain);
  for (std::string& s : expected) {
    size_t at = s.find(plain.work);
    if (at != std::string::npos) s.replace(at, plain.work.size(), d.tree.work);
  }
  std::vector<std::string> debugged = RunStatements(d.tree);
  // The command lines differ by the debugger's options; everything after them is the same.
  ASSERT_FALSE(debugged.empty());
  EXPECT_EQ(std::vector<std::string>(debugged.begin() + 1, debugged.end()),
            std::vector<std::string>(expected.begin() + 1, expected.end()));
}

TEST(DebugSession, ScenarioWithASyntaxErrorIsReportedOnceAndNotListed) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js", "_Log(1);\nvar = ;\n"}}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty());
  // Before the first pause nothing of the scenario was listed, as parsed or as failed.
  for (const std::string& m : client.received) {
    EXPECT_EQ(m.find("scenario.js"), std::string::npos) << m;
  }
  Send(&client, "Debugger.resume");
  EXPECT_EQ(ResumeToTheEnd(&client, d.run.get()), std::vector<std::string>());
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice);
  EXPECT_EQ(d.run->err,
            d.tree.work + "/scenario.js(2): SyntaxError: Unexpected token '='\n" + END_WAIT_LINE);
  EXPECT_EQ(d.run->status, 0);
}

// ---------------------------------------------------------------------------------------------
// Pausing on exceptions.

// Throws where the run reports it (a snippet, an included file, the scenario) and where the
// scenario catches it itself.
const char* SCENARIO_THAT_THROWS =
    "try { throw new Error(\"own\"); } catch (e) { _Log(\"caught \" + e.message); }\n"
    "Include(\"lib.js\");\n"
    "_Log(\"after lib\");\n"
    "throw \"last\";\n";
const char* LIB_THAT_THROWS = "_Log(\"lib\");\nnull.x;\n";

TEST(DebugSession, PausesOnExceptionsInEachModeAndTheRunGoesOnAsReported) {
  struct Case {
    const char* state;
    std::vector<std::string> pauses;  // "reason uncaught url:line", urls relative to the tree
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"uncaught",
       {"exception true :0", "exception true lib.js:1", "exception true scenario.js:3"}},
      {"caught", {"exception false scenario.js:0"}},
      {"all",
       {"exception true :0", "exception false scenario.js:0", "exception true lib.js:1",
        "exception true scenario.js:3"}},
  };
  const std::string out = "caught own\nlib\nafter lib\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(
        StartDebuggedRun(&d, {{"scenario.js", SCENARIO_THAT_THROWS}, {"lib.js", LIB_THAT_THROWS}},
                         {"-e", "throw new RangeError(\"snippet\")"}));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
    Json chosen = Call(&client, "Debugger.setPauseOnExceptions",
                       std::string("{\"state\":\"") + c.state + "\"}");
    EXPECT_TRUE(chosen.get_child_optional("result")) << Transcript(client);
    Call(&client, "Runtime.runIfWaitingForDebugger");
    std::vector<std::string> pauses = ResumeToTheEnd(&client, d.run.get());
    for (std::string& p : pauses) {
      size_t at = p.find(d.Url(""));
      if (at != std::string::npos) p.erase(at, d.Url("").size());
    }
    EXPECT_EQ(pauses, c.pauses) << Transcript(client);
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice + out);
    EXPECT_EQ(d.run->err,
              "(1): RangeError: snippet\n" + d.tree.work +
                  "/lib.js(2): TypeError: Cannot read properties of null (reading 'x')\n" +
                  d.tree.work + "/scenario.js(4): last\n" + END_WAIT_LINE);
    EXPECT_EQ(d.run->status, 0);
  }

  // Without a debugger the run is the same.
  TempTree plain;
  plain.Write("scenario.js", SCENARIO_THAT_THROWS);
  plain.Write("lib.js", LIB_THAT_THROWS);
  RunResult r = RunVexal(plain, {"-e", "throw new RangeError(\"snippet\")", "scenario.js"});
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "(1): RangeError: snippet\n" + plain.work +
                       "/lib.js(2): TypeError: Cannot read properties of null (reading 'x')\n" +
                       plain.work + "/scenario.js(4): last\n");
}

TEST(DebugSession, PauseOnExceptionsChoicesTheInspectorRefusesChangeNothing) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(
      StartDebuggedRun(&d, {{"scenario.js", "_Log(\"a\");\nthrow new Error(\"x\");\n"}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, d.port, d.targetId));
  // Before Debugger.enable, and with a state nobody knows: errors, as the inspector gives them.
  EXPECT_TRUE(Call(&client, "Debugger.setPauseOnExceptions", R"({"state":"caught"})")
                  .get_child_optional("error"))
      << Transcript(client);
  Call(&client, "Debugger.enable");
  EXPECT_TRUE(Call(&client, "Debugger.setPauseOnExceptions", R"({"state":"sometimes"})")
                  .get_child_optional("error"));
  Call(&client, "Runtime.runIfWaitingForDebugger");
  EXPECT_EQ(ResumeToTheEnd(&client, d.run.get()), std::vector<std::string>());
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice + "a\n");
  EXPECT_EQ(d.run->err, d.tree.work + "/scenario.js(2): Error: x\n" + END_WAIT_LINE);
}

// ---------------------------------------------------------------------------------------------
// Error reports in the clients' consoles.

TEST(DebugSession, EveryErrorReportIsAnExceptionThrownWithItsPlaceAndStack) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
      &d,
      {{"scenario.js", "Include(\"lib.js\");\nPromise.reject(new Error(\"unhandled\"));\n"},
       {"lib.js", "function fail() {\n  throw new Error(\"boom\");\n}\nfail();\n"}},
      {"-e", "var = 1"}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
  Send(&client, "Runtime.runIfWaitingForDebugger");
  EXPECT_EQ(ResumeToTheEnd(&client, d.run.get()), std::vector<std::string>());
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->err, "(1): SyntaxError: Unexpected token '='\n" + d.tree.work +
                            "/lib.js(2): Error: boom\n" + d.tree.work +
                            "/scenario.js(2): Error: unhandled\n" + END_WAIT_LINE);

  struct Expected {
    std::string url;
    std::string line;  // zero-based
    std::string description;
    std::string topFunction;  // of the stack trace, "" for none
  };
  const std::vector<Expected> expected = {
      {"", "0", "SyntaxError: Unexpected token '='", ""},
      {d.Url("lib.js"), "1", "Error: boom", "fail"},
      {d.Url("scenario.js"), "1", "Error: unhandled", ""},
  };
  std::vector<Json> thrown;
  for (const std::string& m : client.received) {
    Json json;
    if (ParseJson(m, &json) && json.get<std::string>("method", "") == "Runtime.exceptionThrown") {
      thrown.push_back(json.get_child("params.exceptionDetails"));
    }
  }
  ASSERT_EQ(thrown.size(), expected.size()) << Transcript(client);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(thrown[i].get<std::string>("text", ""), "Uncaught");
    EXPECT_EQ(thrown[i].get<std::string>("url", ""), expected[i].url);
    EXPECT_EQ(thrown[i].get<std::string>("lineNumber", ""), expected[i].line);
    EXPECT_EQ(
        thrown[i].get<std::string>("exception.description", "").rfind(expected[i].description, 0),
        0u)
        << thrown[i].get<std::string>("exception.description", "");
    std::vector<Json> frames = Elements(thrown[i], "stackTrace.callFrames");
    if (!expected[i].topFunction.empty()) {
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames[0].get<std::string>("functionName", ""), expected[i].topFunction);
      EXPECT_EQ(frames[0].get<std::string>("url", ""), d.Url("lib.js"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What DevTools' front end asks as it starts, and what Node.js's targets list.

TEST(DebugSession, FrontEndStartUpCommandsAndTheTargetList) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js", "_Log(\"ran\");\n"}}));
  HttpReply list = HttpGet(d.port, "/json/list", d.Host());
  Json json;
  ASSERT_TRUE(ParseJson(list.body, &json)) << list.body;
  std::vector<Json> targets = Elements(json, "");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].get<std::string>("description", ""), "vexal instance");
  EXPECT_EQ(targets[0].get<std::string>("devtoolsFrontendUrlCompat", ""),
            "devtools://devtools/bundled/inspector.html?experiments=true&v8only=true&ws=" +
                d.Host() + "/" + d.targetId);

  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, d.port, d.targetId));
  for (const char* quiet : {"Network.enable", "Network.setAttachDebugStack",
                            "Network.setBlockedURLs", "Network.overrideNetworkState"}) {
    SCOPED_TRACE(quiet);
    Json reply = Call(&client, quiet, R"({"enabled":true})");
    EXPECT_TRUE(reply.get_child_optional("result")) << Transcript(client);
    EXPECT_FALSE(reply.get_child_optional("error"));
  }
  // Commands that return data are still refused, as is anything unknown.
  for (const char* refused :
       {"Network.emulateNetworkConditionsByRule", "Page.getResourceTree", "Network.enabled"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(Call(&client, refused).get_child_optional("error")) << Transcript(client);
  }
  Call(&client, "Runtime.runIfWaitingForDebugger");
  EXPECT_TRUE(LeaveAtRunEnd(&client, d.run.get()));
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice + "ran\n");
}

// ---------------------------------------------------------------------------------------------
// The run's end: a client still attached is waited for with the context alive, and the run ends
// as it would have without the wait once the client leaves, a signal comes or the limit passes.

// Lets the run go on and waits for its end, attached with Runtime and Debugger enabled.
void RunToTheEnd(DebuggedRun* d, DevToolsClient* client) {
  ASSERT_NO_FATAL_FAILURE(Attach(*d, client));
  Call(client, "Runtime.runIfWaitingForDebugger");
  ASSERT_FALSE(WaitForEvent(client, "Debugger.paused").empty()) << Transcript(*client);
  Send(client, "Debugger.resume");
  ASSERT_TRUE(WaitForRunEnd(client, d->run.get())) << d->run->err << Transcript(*client);
}

TEST(DebugSession, RunsEndWaitsForTheClientWhoseConsoleStillReadsTheScenario) {
  const std::string lateReport = "/late.js(1): Error: late\n";
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    std::string evaluation;  // the client's, at the end: its value is "42"
    std::string err;         // the run's own standard error, "<work>" for the work folder
    std::string clientErr;   // what the client's evaluation reports, after the wait's line
    int status;
  } cases[] = {
      {"a run that went well", "var answer = 6 * 7;\n_Log('ran');\n", {}, "answer", "", "", 0},
      {"a failed run under --fail-on-error",
       "var answer = 42;\n_Log('ran');\nnull.x;\n",
       {"--fail-on-error"},
       "answer",
       "<work>/scenario.js(3): TypeError: Cannot read properties of null (reading 'x')\n",
       "",
       3},
      {"the client's own failure is not the run's",
       "var answer = 42;\n_Log('ran');\n",
       {"--fail-on-error"},
       "Include('late.js'); answer",
       "",
       "<work>" + lateReport,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
        &d, {{"scenario.js", c.scenario}, {"late.js", "throw new Error('late');\n"}}, c.args));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(&d, &client));
    // As the Console sends it: awaited, in replMode, which settles in a promise job.
    Json value = Call(
        &client, "Runtime.evaluate",
        "{\"expression\":" + Quote(c.evaluation) + ",\"replMode\":true,\"awaitPromise\":true}");
    EXPECT_EQ(value.get<std::string>("result.result.value", ""), "42") << Transcript(client);
    Disconnect(&client);
    ASSERT_TRUE(WaitForExit(d.run.get()));
    auto inWork = [&](std::string text) {
      for (size_t at = text.find("<work>"); at != std::string::npos; at = text.find("<work>"))
        text.replace(at, 6, d.tree.work);
      return text;
    };
    EXPECT_EQ(d.run->out, d.notice + "ran\n");
    EXPECT_EQ(d.run->err, inWork(c.err) + END_WAIT_LINE + inWork(c.clientErr));
    EXPECT_EQ(d.run->status, c.status);
  }
}

// The first SIGINT or SIGTERM ends the wait as if the client had left, and the run's status
// stays its own (not the signal's 128 + n).
TEST(DebugSession, SignalAtTheEndEndsOnlyTheWait) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(
        StartDebuggedRun(&d, {{"scenario.js", "_Log('ran');\nnull.x;\n"}}, {"--fail-on-error"}));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(&d, &client));
    kill(d.run->pid, signal);
    EXPECT_TRUE(WaitForClose(&client));
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice + "ran\n");
    EXPECT_EQ(d.run->err, d.tree.work +
                              "/scenario.js(2): TypeError: Cannot read properties of null (reading "
                              "'x')\n" +
                              END_WAIT_LINE);
    EXPECT_EQ(d.run->status, 3);
  }
}

// --timeout bounds the end's wait with a clock of its own: at the limit the agent ends it as if
// the client had left (its endless evaluation terminated, its pause ended), and the run ends
// with its own status and statements, no time-out's.
TEST(DebugSession, TimeOutBoundsTheEndsWaitAndLeavesTheStatusAlone) {
  enum class Holds { kNothing, kAnEndlessEvaluation, kAPause };
  for (Holds holds : {Holds::kNothing, Holds::kAnEndlessEvaluation, Holds::kAPause}) {
    SCOPED_TRACE(static_cast<int>(holds));
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js", "_Log('ran');\n"}},
                                             {"--timeout", "1", "--fail-on-error"}));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(&d, &client));
    int evaluation = 0;
    if (holds == Holds::kAnEndlessEvaluation) {
      evaluation = Send(&client, "Runtime.evaluate", R"({"expression":"while (true) {}"})");
    } else if (holds == Holds::kAPause) {
      Call(&client, "Debugger.pause");
      evaluation = Send(&client, "Runtime.evaluate", R"({"expression":"1 + 1"})");
      ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty()) << Transcript(client);
    }
    // The evaluation is answered, stopped, before the session closes.
    if (evaluation != 0) {
      EXPECT_FALSE(WaitForReply(&client, evaluation).empty()) << Transcript(client);
    }
    EXPECT_TRUE(WaitForClose(&client)) << Transcript(client);
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice + "ran\n");
    EXPECT_EQ(d.run->err, END_WAIT_LINE);
    EXPECT_EQ(d.run->status, 0);
    std::vector<std::string> log = RunStatements(d.tree);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& s) {
                              return s.find("Scenario stopped") != std::string::npos;
                            }),
              0);
  }
}

// A Debugger.pause with nothing running pauses the next evaluation, as V8 has it; the pause works
// as during the run (an evaluation inside it is relayed), and neither a resume nor a leave inside
// it holds the run's end.
TEST(DebugSession, PauseAtTheEndPausesTheNextEvaluationAndNothingHangs) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "left while paused");
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js", "var answer = 42;\n"}}));
    DevToolsClient client;
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(&d, &client));
    EXPECT_TRUE(Call(&client, "Debugger.pause").get_child_optional("result"));
    int evaluation = Send(&client, "Runtime.evaluate", R"({"expression":"answer + 1"})");
    ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty()) << Transcript(client);
    Json inside = Call(&client, "Runtime.evaluate", R"({"expression":"answer"})");
    EXPECT_EQ(inside.get<std::string>("result.result.value", ""), "42") << Transcript(client);
    if (resume) {
      Send(&client, "Debugger.resume");
      EXPECT_EQ(WaitForReply(&client, evaluation).get<std::string>("result.result.value", ""), "43")
          << Transcript(client);
    }
    Disconnect(&client);
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice);
    EXPECT_EQ(d.run->err, END_WAIT_LINE);
    EXPECT_EQ(d.run->status, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// node inspect, as a user drives it at its prompt: nothing that it sends is refused (it sends
// no Origin), and it sees the scenario, the pause, the frame and the end.

// The full path of `name` on PATH, or empty.
std::string FindOnPath(const std::string& name) {
  std::stringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(DebugSession, NodeInspectDebugsARunAtItsPrompt) {
  std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "Node.js is not installed";
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
      &d, {{"scenario.js", "var x = 41;\ndebugger;\n_Log(\"x is \" + (x + 1));\n"}}));
  BackgroundRun inspect;
  StartProgram(node, d.tree, {"inspect", d.Host()}, &inspect);
  // Each step waits for what node inspect prints once it has done the one before.
  const struct {
    std::string command;
    std::string shows;
  } steps[] = {
      {"", "Break on start"},
      {"scripts\n", "scenario.js"},  // named relative to its working directory, the tree's
      {"cont\n", "break in scenario.js:2"},
      {"exec 'x=' + x\n", "x=41"},
  };
  for (const auto& step : steps) {
    if (!step.command.empty()) WriteInput(&inspect, step.command);
    ASSERT_TRUE(WaitForOutput(&inspect, step.shows))
        << "after " << step.command << ": " << inspect.out << inspect.err;
  }
  WriteInput(&inspect, "cont\n");
  // The run waits for it at its end, where its console still reads the scenario's globals.
  ASSERT_TRUE(WaitForError(d.run.get(), END_WAIT_LINE));
  WriteInput(&inspect, "exec 'end x=' + x\n");
  ASSERT_TRUE(WaitForOutput(&inspect, "end x=41")) << inspect.out << inspect.err;
  WriteInput(&inspect, ".exit\n");
  EXPECT_TRUE(WaitForExit(&inspect)) << inspect.out;
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice + "x is 42\n");
  EXPECT_EQ(d.run->err, END_WAIT_LINE);
  EXPECT_EQ(d.run->status, 0);
}

// ---------------------------------------------------------------------------------------------
// --timeout counts script time, not the time a debugger holds the run.

TEST(DebugSession, TimeOutClockStopsWhileADebuggerHoldsTheRunPaused) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
      &d, {{"scenario.js", "_Log(\"one\");\ndebugger;\n_Log(\"two\");\n"}}, {"--timeout", "2"}));
  DevToolsClient client;
  ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
  Call(&client, "Runtime.runIfWaitingForDebugger");
  ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty());  // Break on start
  Send(&client, "Debugger.resume");
  ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty());  // debugger;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Send(&client, "Debugger.resume");
  EXPECT_TRUE(LeaveAtRunEnd(&client, d.run.get()));
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice + "one\ntwo\n");
  EXPECT_EQ(d.run->status, 0);
}

// A client that leaves while its evaluation in a pause blocks in a native call (_ReadKey waits for
// input) cannot be seen by the blocked main thread. Once no client holds the pause, the clock
// runs again all the same, and the time-out's hard stop ends the run as for the scenario's own
// blocking call. A client still there holds the pause, and the clock stays stopped with it.
TEST(DebugSession, TimeOutClockRunsAgainOnceNoClientHoldsThePause) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "another client holds the pause" : "the only client leaves");
    DebuggedRun d;
    ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
        &d, {{"scenario.js", "_Log(\"one\");\ndebugger;\n_Log(\"two\");\n"}}, {"--timeout", "2"}));
    DevToolsClient holder, leaver;
    if (held) {
      ASSERT_NO_FATAL_FAILURE(Attach(d, &holder));
    }
    ASSERT_NO_FATAL_FAILURE(Attach(d, &leaver));
    Call(&leaver, "Runtime.runIfWaitingForDebugger");
    ASSERT_FALSE(WaitForEvent(&leaver, "Debugger.paused").empty());  // Break on start
    Send(&leaver, "Debugger.resume");
    ASSERT_FALSE(WaitForEvent(&leaver, "Debugger.paused").empty());  // debugger;
    Send(&leaver, "Runtime.evaluate", "{\"expression\":\"_ReadKey()\"}");
    Disconnect(&leaver);
    if (!held) {
      ASSERT_TRUE(WaitForExit(d.run.get()));
      EXPECT_EQ(d.run->out, d.notice + "one\n");
      EXPECT_EQ(WithoutLineNumbers(d.run->err), "[vexal]: [Main:#]: Scenario stopped after 2 s\n");
      EXPECT_EQ(d.run->status, 124);
      continue;
    }
    // Past the limit and the hard stop's second: still paused, then it goes on as usual.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(HasEnded(d.run.get())) << d.run->err;
    WriteInput(d.run.get(), "k");
    Send(&holder, "Debugger.resume");
    EXPECT_TRUE(LeaveAtRunEnd(&holder, d.run.get()));
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice + "one\ntwo\n");
    EXPECT_EQ(d.run->status, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime.terminateExecution of the run itself is a stop on purpose: no error report, one
// statement, and an incomplete run for --fail-on-error. Stopping an evaluation is none of that,
// and a time-out's stop stays the time-out's.

TEST(DebugSession, RunStoppedFromTheDebuggerIsAStoppedRunAndNoErrorReport) {
  enum class Stop { kWhileRunning, kWhilePaused, kEvaluationInAPause, kTimeOut };
  const std::string loop = "_Log(\"start\");\nwhile (true) {}\n_Log(\"ran\");\n";
  const std::string pausing = "_Log(\"start\");\ndebugger;\n_Log(\"ran\");\n";
  const std::string stopped = "[vexal]: [Main:#]: Scenario stopped from the debugger\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    Stop stop;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"the scenario", {{"scenario.js", loop}}, {}, Stop::kWhileRunning, "start\n", stopped, 3},
      {"an included file",
       {{"scenario.js", "_Log(\"start\");\nInclude(\"loop.js\");\n_Log(\"ran\");\n"},
        {"loop.js", "while (true) {}\n"}},
       {},
       Stop::kWhileRunning,
       "start\n",
       stopped,
       3},
      {"a snippet, after which the scenario runs",
       {{"scenario.js", "_Log(\"ran\");\n"}},
       {"-e", "_Log(\"start\"); while (true) {}"},
       Stop::kWhileRunning,
       "start\nran\n",
       stopped,
       3},
      {"the scenario while paused, on resume",
       {{"scenario.js", pausing}},
       {},
       Stop::kWhilePaused,
       "start\n",
       stopped,
       3},
      {"an evaluation in a pause",
       {{"scenario.js", pausing}},
       {},
       Stop::kEvaluationInAPause,
       "start\nran\n",
       "",
       0},
      {"a time-out",
       {{"scenario.js", loop}},
       {"--timeout", "1"},
       Stop::kTimeOut,
       "start\n",
       "[vexal]: [Main:#]: Scenario stopped after 1 s\n",
       124},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebuggedRun d;
    std::vector<std::string> args = {"--fail-on-error"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, c.files, args));
    DevToolsClient client;
    const bool pauses = c.stop == Stop::kWhilePaused || c.stop == Stop::kEvaluationInAPause;
    if (pauses) {
      ASSERT_NO_FATAL_FAILURE(Attach(d, &client));
    } else {
      ASSERT_TRUE(Connect(&client, d.port, d.targetId));
    }
    Call(&client, "Runtime.runIfWaitingForDebugger");
    if (c.stop == Stop::kWhileRunning) {
      ASSERT_TRUE(WaitForOutput(d.run.get(), "start\n"));
      EXPECT_TRUE(Call(&client, "Runtime.terminateExecution").get_child_optional("result"))
          << Transcript(client);
    } else if (pauses) {
      ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty());  // Break on start
      Send(&client, "Debugger.resume");
      ASSERT_FALSE(WaitForEvent(&client, "Debugger.paused").empty()) << Transcript(client);
      if (c.stop == Stop::kEvaluationInAPause) {
        int evaluation = Send(&client, "Runtime.evaluate", R"({"expression":"while (true) {}"})");
        EXPECT_TRUE(Call(&client, "Runtime.terminateExecution").get_child_optional("result"));
        EXPECT_FALSE(WaitForReply(&client, evaluation).empty()) << Transcript(client);
      } else {
        Send(&client, "Runtime.terminateExecution");
      }
      Send(&client, "Debugger.resume");
    }
    // A run that the time-out stopped does not wait for its client at its end; the others do.
    const bool waits = c.stop != Stop::kTimeOut;
    if (waits) {
      EXPECT_TRUE(LeaveAtRunEnd(&client, d.run.get())) << d.run->err;
    } else {
      EXPECT_TRUE(WaitForClose(&client));
    }
    ASSERT_TRUE(WaitForExit(d.run.get()));
    EXPECT_EQ(d.run->out, d.notice + c.out);
    EXPECT_EQ(WithoutLineNumbers(d.run->err), c.err + (waits ? END_WAIT_LINE : ""));
    EXPECT_EQ(d.run->status, c.status);
    std::vector<std::string> log = RunStatements(d.tree);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Warning|Scenario stopped from the debugger"),
              c.err == stopped ? 1 : 0);
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& s) { return s.find("n/a>") != std::string::npos; }),
        0);
  }
}

}  // namespace
