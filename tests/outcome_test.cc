// What a CI script reads of a run: the exit status with --fail-on-error and --timeout, the
// reports of promise rejections nobody handled, and --backtrace's stack traces. Each case runs
// the real binary in a fresh tree and checks the status, standard output and error, and the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// The cases fill this by position, so the order of the members matters. The last two have defaults
// and may be left out; a case that sets dep must still write {} for log to reach it.
struct OutcomeCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::vector<std::string> args;
  int status;
  std::string out;                 // exact standard output
  // Compared after WithoutLineNumbers has run on the real output, so messages that name a source
  // line of the program are written with # here, as in "[Main:#]". Script positions such as
  // t.js(1) stay exact.
  std::string err;                 // exact standard error; {cwd} is the working directory
  // Each entry is the severity, a bar and the text, as in "Debug|ok". Other statements may stand
  // between them, and an empty list checks nothing.
  std::vector<std::string> log{};  // statements that must appear in this order
  // Checked in both directions: where this is false, the file must not exist.
  bool dep = false;                // t.js.dep exists after the run
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const TempTree& tree) {
  // Each round replaces the first mark, five characters long, and searches again from the start.
  // This ends because the working directory's own path does not contain the mark.
  for (size_t at; (at = text.find("{cwd}")) != std::string::npos;) text.replace(at, 5, tree.work);
  return text;
}

class Outcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, Runs) {
  const OutcomeCase& c = GetParam();
  TempTree tree;
  for (const auto& [path, content] : c.files) tree.Write(path, content);
  auto started = std::chrono::steady_clock::now();
  RunResult r = RunVexal(tree, c.args);
  // Also gives the NotReached case its point: with a limit of 30 s and a quick script, the process
  // must end with the script and not sit out the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, Expand(c.out, tree));
  EXPECT_EQ(WithoutLineNumbers(r.err), Expand(c.err, tree));
  std::vector<std::string> statements = Statements(ReadLog(tree));
  // The position only moves forward, and past each match, so a statement wanted twice must be
  // logged twice. With A, B, C in the log, wanting B and then A fails at A. Once a statement is
  // not found the position stays at the end, and everything wanted after it is reported too.
  size_t at = 0;
  for (const std::string& wanted : c.log) {
    std::string expected = Expand(wanted, tree);
    while (at < statements.size() && statements[at] != expected) ++at;
    EXPECT_LT(at, statements.size()) << "missing or out of order: " << expected;
    if (at < statements.size()) ++at;
  }
  EXPECT_EQ(fs::exists(tree.work + "/t.js.dep"), c.dep);
}

std::string CaseName(const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; }

// Holds the limit as given on the command line, so it fits only the cases that pass 0.5.
const char STOPPED[] = "[vexal]: [Main:#]: Scenario stopped after 0.5 s\n";

// Status 3 stands for an error that reached the top of a script, even if the run went on
// afterwards: the scenario survives a throwing include, and t.js still runs after a faulty
// snippet. An exception caught in the script leaves 0. The .dep file follows the scenario and not
// the status: it is there after the throwing include, which ends with 3, but not when the scenario
// itself threw. A snippet has no file name, so its report begins with "(1)".
INSTANTIATE_TEST_SUITE_P(
    FailOnError, Outcome,
    testing::Values(OutcomeCase{"WithoutTheOptionAThrowStillExitsZero",
                                {{"t.js", "throw 'x'"}},
                                {"t.js"},
                                0,
                                "",
                                "{cwd}/t.js(1): x\n"},
                    OutcomeCase{"CleanRunPasses",
                                {{"t.js", "_Log('ok')"}},
                                {"--fail-on-error", "-s", "t.js"},
                                0,
                                "ok\n",
                                "",
                                {},
                                true},
                    OutcomeCase{"CaughtExceptionPasses",
                                {{"t.js", "try { throw 1 } catch (e) {} _Log('ok')"}},
                                {"--fail-on-error", "t.js"},
                                0,
                                "ok\n",
                                ""},
                    OutcomeCase{"ThrowInTheScenario",
                                {{"t.js", "throw 'x'"}},
                                {"--fail-on-error", "-s", "t.js"},
                                3,
                                "",
                                "{cwd}/t.js(1): x\n"},
                    OutcomeCase{
                        "ThrowInAnIncludedFileTheScenarioSurvives",
                        {{"t.js", "Include('i.js'); _Log('goes on')"}, {"i.js", "throw 'inner'"}},
                        {"--fail-on-error", "-s", "t.js"},
                        3,
                        "goes on\n",
                        "{cwd}/i.js(1): inner\n",
                        {},
                        true},
                    OutcomeCase{"SyntaxErrorInASnippet",
                                {{"t.js", "_Log('ran')"}},
                                {"--fail-on-error", "-e", "this is wrong", "t.js"},
                                3,
                                "ran\n",
                                "(1): SyntaxError: Unexpected identifier\n"},
                    OutcomeCase{"IncludeThatCannotBeRead",
                                {{"t.js", "_Log(Include('nope.js'))"}},
                                {"--fail-on-error", "t.js"},
                                3,
                                "false\n",
                                "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                                "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                                "[vexal]: [Main:#]: Failed to read {cwd}/nope.js\n"}),
    CaseName);

// A rejection is judged once the script has ended, not when it happens. The first case shows it by
// the log, where "b" precedes the report, and HandlerAddedLaterInTheSameScript by its status 0,
// since the handler arrives after the rejection but in time. The report still names the line of
// the rejection: i.js starts with an empty line, hence i.js(2).
INSTANTIATE_TEST_SUITE_P(
    Rejections, Outcome,
    testing::Values(
        OutcomeCase{"PromiseRejectIsReportedOnce",
                    {{"t.js", "_Log('a');\nPromise.reject(new Error('nobody'));\n_Log('b')"}},
                    {"t.js"},
                    0,
                    "a\nb\n",
                    "{cwd}/t.js(2): Error: nobody\n",
                    {"Debug|b", "Debug|{cwd}/t.js(2): Error: nobody"}},
        OutcomeCase{"AsyncFunctionThatThrows",
                    {{"t.js", "async function f() {\n  throw new TypeError('in async');\n}\nf();"}},
                    {"--fail-on-error", "t.js"},
                    3,
                    "",
                    "{cwd}/t.js(2): TypeError: in async\n"},
        OutcomeCase{"ThrowAfterAnAwait",
                    {{"t.js", "(async function () { await null;\n throw 'later'; })();"}},
                    {"t.js"},
                    0,
                    "",
                    "{cwd}/t.js(2): later\n"},
        OutcomeCase{
            "HandlerAddedLaterInTheSameScript",
            {{"t.js", "var p = Promise.reject(1); _Log('between'); p.catch(function () {});"}},
            {"--fail-on-error", "t.js"},
            0,
            "between\n",
            ""},
        OutcomeCase{
            "RejectionInsideAnIncludedFile",
            {{"t.js", "Include('i.js'); _Log('after')"}, {"i.js", "\nPromise.reject('inner');"}},
            {"t.js"},
            0,
            "after\n",
            "{cwd}/i.js(2): inner\n"},
        OutcomeCase{"RejectionInASnippet",
                    {{"t.js", "_Log('ran')"}},
                    {"-e", "Promise.reject('snippet')", "t.js"},
                    0,
                    "ran\n",
                    "(1): snippet\n"}),
    CaseName);

// Positions are line and column, both counted from 1. In "function b() { throw new Error('deep');
// }" the throw begins at column 16 and "new" at 22, and the frame gives 22, where the error object
// was made. A thrown string records no place of its own, so its frame gives the throw statement:
// column 2, after one blank. Frames run from the innermost call outwards.
INSTANTIATE_TEST_SUITE_P(
    Backtrace, Outcome,
    testing::Values(
        OutcomeCase{
            "WithoutTheOptionOneLine",
            {{"t.js", "function a() { b(); }\nfunction b() { throw new Error('deep'); }\na();"}},
            {"t.js"},
            0,
            "",
            "{cwd}/t.js(2): Error: deep\n"},
        OutcomeCase{
            "FramesFollowTheReport",
            {{"t.js", "function a() { b(); }\nfunction b() { throw new Error('deep'); }\na();"}},
            {"--backtrace", "t.js"},
            0,
            "",
            "{cwd}/t.js(2): Error: deep\n"
            "    at b ({cwd}/t.js:2:22)\n"
            "    at a ({cwd}/t.js:1:16)\n"
            "    at <anonymous> ({cwd}/t.js:3:1)\n",
            {"Debug|{cwd}/t.js(2): Error: deep", "Debug|    at b ({cwd}/t.js:2:22)"}},
        OutcomeCase{"AThrownStringHasFramesToo",
                    {{"t.js", "(function named() {\n throw 's'; })()"}},
                    {"--backtrace", "t.js"},
                    0,
                    "",
                    "{cwd}/t.js(2): s\n    at named ({cwd}/t.js:2:2)\n"
                    "    at <anonymous> ({cwd}/t.js:2:15)\n"}),
    CaseName);

// The time-out stops the script without a report of its own: a stopped script is no error.
INSTANTIATE_TEST_SUITE_P(
    Timeout, Outcome,
    testing::Values(
        OutcomeCase{
            "EndlessLoop",
            {{"t.js", "_Log('started'); for (;;) {}"}},
            {"--timeout", "0.5", "-s", "t.js"},
            124,
            "started\n",
            STOPPED,
            {"Debug|started", "Error|Scenario stopped after 0.5 s", "Debug|Script result: "}},
        OutcomeCase{"EndlessLoopInASnippetSkipsTheRest",
                    {{"t.js", "_Log('never')"}},
                    {"--timeout=0.5", "-e", "for (;;) {}", "-e", "_Log('never')", "t.js"},
                    124,
                    "",
                    STOPPED},
        OutcomeCase{"WinsOverFailOnError",
                    {{"t.js", "Include('nope.js'); for (;;) {}"}},
                    {"--fail-on-error", "--timeout", "0.5", "t.js"},
                    124,
                    "",
                    "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                    "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                    "[vexal]: [Main:#]: Failed to read {cwd}/nope.js\n" +
                        std::string(STOPPED)},
        OutcomeCase{"NotReached",
                    {{"t.js", "_Log('quick')"}},
                    {"--timeout", "30", "t.js"},
                    0,
                    "quick\n",
                    ""},
        // The result's text and the .dep's text are the run's last script work, and bounded too.
        OutcomeCase{"ResultWhoseTextNeverEnds",
                    {{"t.js", "_Log('ran'); ({toString: function () { for (;;) {} }})"}},
                    {"--timeout", "0.5", "-s", "t.js"},
                    124,
                    "ran\n",
                    STOPPED,
                    {"Error|Scenario stopped after 0.5 s", "Debug|Script result: "}},
        OutcomeCase{"DependencyTextThatNeverEnds",
                    {{"t.js", "_dependencies.x = {toJSON: function () { for (;;) {} }}"}},
                    {"--timeout", "0.5", "-s", "t.js"},
                    124,
                    "",
                    STOPPED,
                    {"Error|Scenario stopped after 0.5 s", "Debug|Script result: "}}),
    CaseName);

// A failing status asked for must never be answered with a passing one for what did not run:
// no scenario, or all but the last of several operands, is a refused command line.
TEST(FailOnError, RefusesNoScenarioAndSeveral) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // The third case has an operand before the option and two after it, and all three are counted,
  // so the place of the option makes no difference.
  const Case cases[] = {
      {{"--fail-on-error"}, ": '--fail-on-error' needs a scenario to run\n"},
      {{"--fail-on-error", "a.js", "b.js"},
       ": '--fail-on-error' runs one scenario, and 2 were given (vexal-test runs a suite, each "
       "scenario in a vexal of its own)\n"},
      {{"a.js", "--fail-on-error", "b.js", "c.js"},
       ": '--fail-on-error' runs one scenario, and 3 were given (vexal-test runs a suite, each "
       "scenario in a vexal of its own)\n"},
  };
  for (const Case& c : cases) {
    // The number of arguments is 1, 3 or 4, which is enough to tell the cases apart in a failure.
    SCOPED_TRACE(c.args.size());
    TempTree tree;
    for (const char* name : {"a.js", "b.js", "c.js"}) tree.Write(name, "_Log('ran')");
    RunResult r = RunVexal(tree, c.args);
    // A refused command line has a status of its own, apart from 3 for a failed script and 124 for
    // the time-out.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, VexalBinary() + c.diagnostic);
    // Standard output is not empty here because the usage text goes there, so the test looks for
    // the scripts' output in it instead of expecting nothing.
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
  // Without the option the design's rules stay: the usage text, or the last operand run.
  TempTree tree;
  tree.Write("a.js", "_Log('a')");
  tree.Write("b.js", "_Log('b')");
  RunResult none = RunVexal(tree, {});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("Usage:"), std::string::npos);
  RunResult several = RunVexal(tree, {"a.js", "b.js"});
  EXPECT_EQ(several.status, 0);
  // The exact output shows that a.js was not run at all; its "a" would stand before the "b".
  EXPECT_EQ(several.out, "b\n");
}

// A time-out that is not a positive decimal number of seconds is a refused command line.
TEST(Timeout, BadArgumentsAreRefused) {
  // Several of these would pass a plain strtod: "1e3", "inf", "nan" and "0x10" are numbers to it,
  // and it reads "1s" as 1 and stops. The empty string is still an argument of its own, so the
  // script's name after it is not taken as the limit.
  for (const char* bad : {"abc", "0", "-1", "1e3", "inf", "1s", "", "0x10", ".", "nan"}) {
    SCOPED_TRACE(bad);
    TempTree tree;
    tree.Write("t.js", "_Log('ran')");
    RunResult r = RunVexal(tree, {"--timeout", bad, "t.js"});
    EXPECT_EQ(r.status, 2);
    // The refused text is quoted unchanged, so the empty argument appears as two quotes with
    // nothing between them.
    EXPECT_EQ(r.err, VexalBinary() + ": invalid time-out '" + bad +
                         "' for '--timeout' (a positive number of seconds)\n");
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
}

// The time-out is read with "." as its point also where the locale writes "0,5".
TEST(Timeout, ThePointIsAPointInEveryLocale) {
  // Only asks whether the locale is installed, and frees it at once. The test process keeps its
  // own locale; the one under test is handed to the child through the options.
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (german == nullptr)
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup.sh makes it)";
  freelocale(german);
  TempTree tree;
  tree.Write("t.js", "for (;;) {}");
  RunOptionsForTest options;
  options.locale = "de_DE.UTF-8";
  RunResult r = RunVexal(tree, {"--timeout", "0.5", "t.js"}, options);
  EXPECT_EQ(r.status, 124);
  // The message must also say "0.5 s" with a point, so the locale may affect neither the reading
  // of the limit nor its printing.
  EXPECT_EQ(WithoutLineNumbers(r.err), STOPPED);
}

// A port nobody listens on, for an agent that then waits in vain.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero from the initialiser, which makes the kernel choose a free one;
  // getsockname then reads back which one it was.
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  // Closed before the number is handed out, so that the started process can take the port itself.
  close(s);
  return ntohs(address.sin_port);
}

TEST(Timeout, BoundsTheWaitForADebugger) {
  TempTree tree;
  tree.Write("t.js", "_Log('never')");
  const int port = FreePort();
  RunResult r = RunVexal(tree, {"-d", "-p", std::to_string(port), "--timeout", "0.5", "t.js"});
  EXPECT_EQ(r.status, 124);
  // The port line is all there is: the script waits for the debugger and never logs, so the limit
  // must already be running before the first script statement.
  EXPECT_EQ(r.out, "Using debugger on port: " + std::to_string(port) + "\n");
  EXPECT_EQ(WithoutLineNumbers(r.err), STOPPED);
}

// A native call that blocks cannot be stopped by the engine: a second after the limit the
// process ends anyway, and the log is whole.
TEST(Timeout, EndsTheProcessWhenANativeCallBlocks) {
  TempTree tree;
  // Plug-ins are looked for beside the executable, so the binary is copied into a folder where
  // sleeps.dll is the only one. That module supplies the script's Sleep function.
  const std::string bin = tree.root + "/bin";
  fs::create_directory(bin);
  fs::copy_file(VexalBinary(), bin + "/vexal");
  fs::copy_file(fs::path(TEST_PLUGIN_DIR) / "sleeps.dll", bin + "/sleeps.dll");
  tree.Write("t.js", "_Log('sleeping'); Sleep(60); _Log('never')");
  RunOptionsForTest options;
  options.binary = bin + "/vexal";
  auto started = std::chrono::steady_clock::now();
  RunResult r = RunVexal(tree, {"--timeout", "0.5", "t.js"}, options);
  // The blocking call has to end with the process. Waiting for it to return by itself would also
  // let the script go on to log 'never'.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out, "sleeping\n");
  EXPECT_EQ(WithoutLineNumbers(r.err), STOPPED);
  std::string log = tree.Read(tree.LogPath());
  // Must come before the next line: with a shorter log the unsigned subtraction would wrap round
  // and substr would throw.
  ASSERT_GE(log.size(), 4u);
  // A whole log ends in a complete line end, which in UTF-16LE is the four bytes 0D 00 0A 00. The
  // length is given because the literal contains null bytes and would otherwise be cut after the
  // first character.
  EXPECT_EQ(log.substr(log.size() - 4), std::string("\r\0\n\0", 4));
  std::vector<std::string> statements = Statements(ReadLog(tree));
  ASSERT_GE(statements.size(), 2u);
  // The same two closing statements, in the same order, as when the engine itself can stop an
  // endless loop, so a reader of the log sees no difference between the two ways of ending.
  EXPECT_EQ(statements[statements.size() - 2], "Error|Scenario stopped after 0.5 s");
  EXPECT_EQ(statements.back(), "Debug|Script result: ");
  // The watchdog's statements carry the process's id as every other does, so a reader that
  // filters by the process keeps them.
  std::string text = FromUtf16le(log);
  std::set<std::string> ids;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    // A last line without a line end reaches to the end of the text. The step of two then carries
    // the position past the size, and the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // The id is what stands before the first comma. A line without a comma goes in whole, so a
    // damaged line also raises the count above one and fails the test.
    ids.insert(line.substr(0, line.find(',')));
    at = end + 2;
  }
  EXPECT_EQ(ids.size(), 1u) << text;
}

}  // namespace
