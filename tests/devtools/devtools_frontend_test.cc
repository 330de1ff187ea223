// The real DevTools front end against the agent: the front end that Chromium bundles, served by
// headless Chromium's own remote-debugging server, opened on a vexal run's target and driven
// through Chromium's remote-debugging protocol with the project's own client. The steps run in
// the front end's page through its own models (those its panels use), so what is checked is
// what DevTools shows: the scenario listed at "Break on start", a breakpoint in an included
// file, the call stack and scopes there, a Console evaluation, a step, and the run's end.
//
// Chromium comes from VEXAL_CHROMIUM or from `chromium` on PATH; without it the test is
// skipped (tests/devtools/run.sh installs Debian's package first).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_client.h"
#include "support/harness.h"

namespace {

// The Chromium to run: VEXAL_CHROMIUM, else `chromium` on PATH; empty when there is none.
std::string FindChromium() {
  if (const char* set = getenv("VEXAL_CHROMIUM"); set != nullptr && *set != '\0') {
    return access(set, X_OK) == 0 ? set : "";
  }
  std::stringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    std::string candidate = (folder.empty() ? "." : folder) + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Headless Chromium with its remote-debugging server on a port of its choosing, in a profile of
// its own inside the test's tree; the whole process group is ended with the test.
struct Chromium {
  pid_t pid = -1;
  int port = 0;

  ~Chromium() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        kill(-pid, SIGKILL);  // helpers that outlived the browser
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Starts Chromium; false (with a failure) when it does not open its server in time.
bool StartChromium(const std::string& binary, const TempTree& tree, Chromium* chromium) {
  std::string profile = tree.root + "/chromium-profile";
  std::string logPath = tree.root + "/chromium.log";
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0"};
  // Chromium refuses to start as root with its sandbox on; users are not root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (none >= 0) dup2(none, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  chromium->pid = pid;
  // Chromium writes the port it took, then its browser path, to DevToolsActivePort.
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream active(profile + "/DevToolsActivePort");
    int port = 0;
    if (active >> port && port > 0) {
      chromium->port = port;
      return true;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      chromium->pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "Chromium did not open its remote-debugging port; its output:\n"
                << tree.Read(logPath);
  return false;
}

// The front end's modules, its debugger model for the one target, and a bounded wait (45 s,
// below the client's own limit), for every step that runs in the front end's page.
const char* FRONT_END_PRELUDE = R"JS(
  const SDK = await import('./core/sdk/sdk.js');
  const Workspace = await import('./models/workspace/workspace.js');
  const UI = await import('./ui/legacy/legacy.js');
  const until = async (what, test) => {
    for (let i = 0; i < 900; ++i) {
      const value = test();
      if (value) return value;
      await new Promise(r => setTimeout(r, 50));
    }
    throw new Error('timed out waiting for ' + what);
  };
  const target = await until('the target', () => SDK.TargetManager.TargetManager.instance().rootTarget());
  const debuggerModel = target.model(SDK.DebuggerModel.DebuggerModel);
  const pausedAt = () => {
    const details = debuggerModel.debuggerPausedDetails();
    const top = details.callFrames[0];
    return details.reason + ' ' + top.script.sourceURL + ':' + top.location().lineNumber;
  };
  // The Console's evaluation, in the selected context: the command as its prompt enters it,
  // and the result that it then shows.
  const evaluateInConsole = async text => {
    const context = await until('the console context',
        () => UI.Context.Context.instance().flavor(SDK.RuntimeModel.ExecutionContext));
    const console = target.model(SDK.ConsoleModel.ConsoleModel);
    const command = new SDK.ConsoleModel.ConsoleMessage(context.runtimeModel, 'javascript', null,
        text, {type: SDK.ConsoleModel.FrontendMessageType.Command});
    command.setExecutionContextId(context.id);
    console.addMessage(command);
    const evaluated = new Promise(resolve => console.addEventListener(
        SDK.ConsoleModel.Events.CommandEvaluated, event => resolve(event.data)));
    await console.evaluateCommandInConsole(context, command, text, false);
    const {result, exceptionDetails} = await evaluated;
    return exceptionDetails ? 'threw' : result.description;
  };
)JS";

// Runs `body` (the statements of an async function, after the prelude) in the front end's page;
// returns its result, which the body makes a string, or "<error: ...>".
std::string InFrontEnd(DevToolsClient* page, const std::string& body) {
  std::string expression = std::string("(async () => {") + FRONT_END_PRELUDE + body + "\n})()";
  Json reply = Call(
      page, "Runtime.evaluate",
      "{\"expression\":" + Quote(expression) + ",\"awaitPromise\":true,\"returnByValue\":true}");
  if (reply.get_child_optional("result.exceptionDetails")) {
    return "<error: " +
           reply.get<std::string>("result.exceptionDetails.exception.description",
                                  reply.get<std::string>("result.exceptionDetails.text", "?")) +
           ">";
  }
  return reply.get<std::string>("result.result.value", "<no value>");
}

TEST(DevToolsFrontEnd, DebugsARunFromBreakOnStartToTheEnd) {
  std::string binary = FindChromium();
  if (binary.empty()) {
    GTEST_SKIP() << "Chromium is not installed (neither VEXAL_CHROMIUM nor chromium on PATH); "
                    "tests/devtools/run.sh installs Debian's chromium and runs this test";
  }
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(
      &d, {{"scenario.js",
            "Include(\"lib/add.js\");\nvar total = add(2, 3);\n_Log(\"total \" + total);\n"},
           {"lib/add.js", "function add(a, b) {\n  var sum = a + b;\n  return sum;\n}\n"}}));
  Chromium chromium;
  ASSERT_TRUE(StartChromium(binary, d.tree, &chromium));

  // A page of its own, opened on the front end that Chromium serves, with the target's address
  // as devtoolsFrontendUrl gives it.
  HttpReply created =
      SendHttp(chromium.port, "PUT /json/new?about:blank HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(chromium.port) + "\r\n\r\n");
  Json page;
  ASSERT_TRUE(ParseJson(created.body, &page)) << created.status << " " << created.body;
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, chromium.port, "devtools/page/" + page.get<std::string>("id", "")));
  std::string frontEnd = "http://127.0.0.1:" + std::to_string(chromium.port) +
                         "/devtools/js_app.html?experiments=true&v8only=true&ws=" + d.Host() + "/" +
                         d.targetId;
  Call(&client, "Page.navigate", "{\"url\":" + Quote(frontEnd) + "}");

  // Break on start, with the scenario already among the front end's files.
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    await until('the first pause', () => debuggerModel.isPaused());
    const files = Workspace.Workspace.WorkspaceImpl.instance().uiSourceCodes().map(u => u.url());
    return debuggerModel.debuggerPausedDetails().reason + ' ' +
        files.filter(url => url.startsWith('file://')).join(' ');
  )JS"),
            "Break on start " + d.Url("scenario.js"));

  // A breakpoint in the included file, which has not run yet (set by URL, as the front end
  // restores its breakpoints), then resume: the run stops there, in add, called from the
  // scenario.
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    await debuggerModel.setBreakpointByURL(')JS" +
                                    d.Url("lib/add.js") + R"JS(', 1);
    debuggerModel.resume();
    await until('the breakpoint', () => debuggerModel.isPaused() &&
        debuggerModel.debuggerPausedDetails().reason !== 'Break on start');
    return pausedAt();
  )JS"),
            "other " + d.Url("lib/add.js") + ":1");

  // The call stack and the scopes of the top frame, as the Sources panel lists them.
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    const frames = debuggerModel.debuggerPausedDetails().callFrames;
    const stack = frames.map(f => (f.functionName || '(anonymous)') + '@' +
        f.script.sourceURL.replace(/.*\//, '') + ':' + f.location().lineNumber);
    const scopes = [];
    for (const scope of frames[0].scopeChain()) {
      const {properties} = await scope.object().getAllProperties(false, false);
      const names = scope.type() === 'local' ?
          properties.map(p => p.name + '=' + p.value.description).sort() : [];
      scopes.push(scope.type() + (names.length ? '(' + names.join(',') + ')' : ''));
    }
    return stack.join(' ') + ' | ' + scopes.join(' ');
  )JS"),
            "add@add.js:1 (anonymous)@scenario.js:1 | local(a=2,b=3,sum=undefined) global");

  // The Console's evaluation, in the selected frame.
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    return await evaluateInConsole('a * 10 + b');
  )JS"),
            "23");

  // A step over the line, then resume to the end of the run.
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    debuggerModel.stepOver();
    await until('the step', () => debuggerModel.isPaused() &&
        debuggerModel.debuggerPausedDetails().callFrames[0].location().lineNumber === 2);
    const stepped = pausedAt();
    debuggerModel.resume();
    return stepped;
  )JS"),
            "other " + d.Url("lib/add.js") + ":2");

  // The run's end waits for the front end, whose Console still reads the scenario's globals.
  ASSERT_TRUE(WaitForError(d.run.get(), END_WAIT_LINE)) << d.run->err;
  EXPECT_EQ(d.run->out, d.notice + "total 5\n");
  EXPECT_EQ(InFrontEnd(&client, R"JS(
    const shown = await evaluateInConsole('total * 2');
    return (debuggerModel.isPaused() ? 'paused ' : '') + shown;
  )JS"),
            "10");

  // The front end leaves with its page, and the run ends with its own status.
  HttpReply closed =
      SendHttp(chromium.port, "GET /json/close/" + page.get<std::string>("id", "") +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(chromium.port) +
                                  "\r\n\r\n");
  EXPECT_EQ(closed.status, 200) << closed.body;
  ASSERT_TRUE(WaitForExit(d.run.get()));
  EXPECT_EQ(d.run->out, d.notice + "total 5\n");
  EXPECT_EQ(d.run->err, END_WAIT_LINE);
  EXPECT_EQ(d.run->status, 0);
}

}  // namespace
