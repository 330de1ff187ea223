// The engine console's printing methods through the real binary: the lines of log, info, debug
// and dir on standard output and of warn and error on standard error, util.format's specifiers
// and the inspection form, conversions that throw or never end, the log left alone, and the
// calls still reaching an attached debugger's console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_client.h"
#include "support/harness.h"

namespace {

// Most of the checks are table rows: a script goes into a fresh temporary tree, one shared
// parameterized test runs it, and both output streams are compared byte for byte along with an
// exit status of 0. The rows are grouped into suites that differ only in what they cover, so a
// plain new behaviour needs a row and no new code. Separate tests handle what a row can't express:
// a run stopped by its time-out, a comparison of two logs, and a run driven by a debugger client.
// The debugger tests depend on order: start the run held, connect, enable events, release the
// script, read events, let go of the client, and only then look at the finished output.
struct ConsoleCase {
  // Becomes the last part of the test's name through CaseName, so it must be unique within its
  // suite and hold only letters, digits and underscores, as googletest requires.
  const char* name;
  // Backslashes meant for the script are doubled in the C++ literals: 'a\\0b' reaches the file as
  // the escape \0, which the engine turns into a zero character, so the file itself holds no zero
  // byte.
  std::string script;
  std::string out;  // exact standard output
  std::string err;  // exact standard error
  // Comes last and has a default so that a row can stop after err. Only the row that expects
  // single-byte \xE9 output names another locale, which must be installed where the tests run.
  std::string locale = "C.UTF-8";
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConsoleCase. Without it a failing row would be described by a dump of the struct's raw bytes.
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; what a row needs is built inside the test body, so rows can run alone
// or in any order.
class Console : public testing::TestWithParam<ConsoleCase> {};

TEST_P(Console, PrintsTheLine) {
  const ConsoleCase& c = GetParam();
  TempTree tree;
  tree.Write("t.js", c.script);
  RunOptionsForTest options;
  options.locale = c.locale;
  RunResult r = RunVexal(tree, {"t.js"}, options);
  // These are EXPECT checks, not ASSERT, so a line printed on the wrong stream shows up as two
  // failures side by side: missing from one stream and surplus on the other.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // Holds for the rows that write to standard error as well: printing a warning or an error does
  // not change the exit status.
  EXPECT_EQ(r.status, 0);
}

// Gives an empty string when times is zero or negative. The long array row uses it for the 100
// items printed out of 102, each with its trailing ", ", so that "... 2 more items" follows
// directly.
std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Replaces googletest's default numbering, giving names such as
// Methods/Console.PrintsTheLine/InOrderWithLog that can be filtered on and don't shift when a row
// is inserted.
std::string CaseName(const testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; }

// Which method prints where, and the arguments without a format.
INSTANTIATE_TEST_SUITE_P(
    Methods, Console,
    testing::Values(
        ConsoleCase{"LogInfoDebugOnStandardOutput",
                    "console.log('l'); console.info('i'); console.debug('d');", "l\ni\nd\n", ""},
        ConsoleCase{"WarnAndErrorOnStandardError",
                    "console.log(1); console.warn(2); console.log(3); console.error(4);", "1\n3\n",
                    "2\n4\n"},
        ConsoleCase{"InOrderWithLog", "_Log('a'); console.log('b'); _Log('c');", "a\nb\nc\n", ""},
        ConsoleCase{"NoArgumentsIsAnEmptyLine", "console.log(); console.error();", "\n", "\n"},
        ConsoleCase{"ArgumentsAsStringFormsJoinedByBlanks",
                    "console.log('a', 1, true, null, undefined, {}, [1, 2], Symbol('s'), 5n);",
                    "a 1 true null undefined [object Object] 1,2 Symbol(s) 5\n", ""},
        ConsoleCase{"FirstArgumentNotAStringFormatsNothing", "console.log(5, '%s', 'x');",
                    "5 %s x\n", ""},
        ConsoleCase{"LoneStringIsPrintedAsWritten", "console.log('100%% %s');", "100%% %s\n", ""},
        ConsoleCase{"DirInspectsItsFirstArgumentOnly",
                    "console.dir({a: 'x', b: [1]}, {depth: 0}); console.dir('s'); console.dir();",
                    "{ a: 'x', b: [ 1 ] }\n's'\nundefined\n", ""},
        ConsoleCase{"OtherMethodsStayTheEngines",
                    "console.table([1]); console.assert(false, 'no'); console.trace('t');\n"
                    "console.group('g'); console.count(); console.time(); console.timeEnd();",
                    "", ""},
        ConsoleCase{"ReturnsUndefinedAndKeepsItsName",
                    "_Log(console.log('x') + ' ' + console.log.name + ' ' + console.warn.length);\n"
                    "try { new console.log(); } catch (e) { _Log(e.name); }",
                    "x\nundefined log 0\nTypeError\n", ""},
        ConsoleCase{"TextAfterAZeroIsDroppedAsLogDropsIt", "console.log('a\\0b', 'c');", "a\n", ""},
        ConsoleCase{"TextInTheLocalesSet", "console.log('caf\\u00e9'); console.warn('\\u00e9');",
                    "caf\xE9\n", "\xE9\n", "en_US.iso88591"}),
    CaseName);

// node's util.format specifiers.
INSTANTIATE_TEST_SUITE_P(
    Specifiers, Console,
    testing::Values(
        ConsoleCase{"StringOfStringsNumbersAndBigInts",
                    "console.log('%s|%s|%s|%s', 'a', 42.5, -0, 7n);", "a|42.5|-0|7n\n", ""},
        ConsoleCase{"StringOfObjectsInspectsOneLevel",
                    "console.log('%s %s %s', {a: {b: 1}}, [1, [2]], null);",
                    "{ a: [Object] } [ 1, [Array] ] null\n", ""},
        ConsoleCase{"StringCallsAScriptToString",
                    "console.log('%s', {toString: function () { return 'mine'; }});", "mine\n", ""},
        ConsoleCase{"Numbers", "console.log('%d %d %d %d %d', '0x10', {}, -0, 5n, Symbol());",
                    "16 NaN -0 5n NaN\n", ""},
        ConsoleCase{"IntegersAndFloatsParse",
                    "console.log('%i %i %i %f %f %f', '42.9px', 'x', 7n, '3.5e2abc', 'Infinityx', "
                    "Symbol());",
                    "42 NaN 7n 350 Infinity NaN\n", ""},
        ConsoleCase{"IntegersIgnoreAScenariosParseInt",
                    "parseInt = function () { return 1; }; console.log('%i', '99');", "99\n", ""},
        ConsoleCase{"Json",
                    "var o = {a: [1, 'x']}; var c = {}; c.c = c;\n"
                    "console.log('%j %j %j %j', o, c, undefined, 'q');",
                    "{\"a\":[1,\"x\"]} [Circular] undefined \"q\"\n", ""},
        ConsoleCase{"PercentPercentAndUnknownLetters", "console.log('%% %x %', 1);", "% %x % 1\n",
                    ""},
        ConsoleCase{"SpecifiersBeyondTheArgumentsStay", "console.log('%s %d %%', 'a');", "a %d %\n",
                    ""},
        ConsoleCase{"ExtraArgumentsAppended", "console.log('%s:', 'k', 'v', 2);", "k: v 2\n", ""},
        ConsoleCase{"CssIsDropped", "console.log('%cred', 'color: red');", "red\n", ""},
        ConsoleCase{"WarnFormatsToo", "console.warn('%s=%d', 'n', 3);", "", "n=3\n"}),
    CaseName);

// The inspection form of %O (two levels below the value), %o (four) and dir.
INSTANTIATE_TEST_SUITE_P(
    Inspection, Console,
    testing::Values(
        ConsoleCase{"Primitives",
                    "console.log('%O', [1, -0, NaN, 5n, true, null, undefined, Symbol('s'), 'a']);",
                    "[ 1, -0, NaN, 5n, true, null, undefined, Symbol(s), 'a' ]\n", ""},
        ConsoleCase{"StringsQuotedAndEscaped",
                    "console.log('%O %O %O %O', \"it's\", 'q\"\\'', 'a\\nb\\x01\\x7f', '\\ud800');",
                    "\"it's\" `q\"'` 'a\\nb\\x01\\x7F' '\\ud800'\n", ""},
        ConsoleCase{
            "Depths",
            "var o = {a: {b: {c: {d: {e: {}}}}}};\nconsole.log('%O', o); console.log('%o', o);",
            "{ a: { b: { c: [Object] } } }\n{ a: { b: { c: { d: { e: [Object] } } } } }\n", ""},
        ConsoleCase{"KeysBareOrQuoted",
                    "console.log('%O', {a_1: 1, 'b-c': 2, 3: 3, [Symbol('k')]: 4});",
                    "{ '3': 3, a_1: 1, 'b-c': 2, [Symbol(k)]: 4 }\n", ""},
        ConsoleCase{"Circular", "var o = {n: 1}; o.self = o; console.log('%O', o);",
                    "{ n: 1, self: [Circular] }\n", ""},
        ConsoleCase{"GettersAreNotCalled",
                    "console.log('%O', {get g() { throw 1; }, set s(v) {}, get b() { return 1; }, "
                    "set b(v) {}});",
                    "{ g: [Getter], s: [Setter], b: [Getter/Setter] }\n", ""},
        ConsoleCase{"ProxiesShowTheirTarget",
                    "console.log('%O', new Proxy({a: 1}, {ownKeys: function () { throw 2; }}));",
                    "{ a: 1 }\n", ""},
        ConsoleCase{"BuiltInKinds",
                    "console.log('%O', [new Map([['k', 1]]), new Set([2]), new Date(0), /x/gi,\n"
                    "  function f() {}, function () {}, new Uint8Array(2)]);",
                    "[ Map(1) { 'k' => 1 }, Set(1) { 2 }, 1970-01-01T00:00:00.000Z, /x/gi, "
                    "[Function: f], [Function (anonymous)], Uint8Array(2) [ 0, 0 ] ]\n",
                    ""},
        ConsoleCase{"ClassInstancesNamed",
                    "class Point { constructor() { this.x = 1; } }\n"
                    "console.log('%O %O', new Point(), new (class Empty {})());",
                    "Point { x: 1 } Empty {}\n", ""},
        ConsoleCase{
            "ArraysWithHolesAndManyItems",
            "var a = [1, , , 4]; a.k = 'v'; console.log('%O', a);\n"
            "var b = []; for (var i = 0; i < 102; i++) b.push(0);\n"
            "console.log('%O', b);",
            "[ 1, <2 empty items>, 4, k: 'v' ]\n[ " + Repeated("0, ", 100) + "... 2 more items ]\n",
            ""},
        ConsoleCase{
            "ErrorsShowTheirStack",
            "var e = new Error('x'); e.stack = 'Error: x\\n    at here'; console.log('%O', e);",
            "Error: x\n    at here\n", ""}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Conversions that throw or never end.

TEST(ConsoleConversion, AThrowingConversionPrintsNothingAndThrowsToTheCaller) {
  TempTree tree;
  // Three caught throws, then one uncaught. In the first, 'a' converts well before bad throws, so
  // its absence from the output shows that a line is written whole or not at all. The %d case
  // throws the bare number 3, and logging it as 3 shows that the script's own value arrives
  // unwrapped.
  tree.Write(
      "t.js",
      "var bad = {toString: function () { throw new Error('inner'); }};\n"
      "try { console.log('a', bad); } catch (e) { _Log('caught ' + e.message); }\n"
      "try { console.log('%j', {toJSON: function () { throw new TypeError('tj'); }}); }\n"
      "catch (e) { _Log('caught ' + e.name); }\n"
      "try { console.log('%d', {valueOf: function () { throw 3; }}); } catch (e) { _Log(e); }\n"
      "console.warn(bad);\n");
  RunResult r = RunVexal(tree, {"t.js"});
  EXPECT_EQ(r.out, "caught inner\ncaught TypeError\n3\n");
  // Uncaught, it is reported where it was thrown.
  EXPECT_EQ(r.err, tree.work + "/t.js(1): Error: inner\n");
  // Even the uncaught error from the last statement leaves the status at 0.
  EXPECT_EQ(r.status, 0);
}

TEST(ConsoleConversion, AConversionThatNeverEndsIsStoppedByTheTimeOut) {
  // One endless loop for each route into script code during a conversion: the plain string form of
  // an argument, toJSON under %j, and toString under %s.
  const char* scripts[] = {
      "console.log({toString: function () { for (;;) {} }});",
      "console.log('%j', {toJSON: function () { for (;;) {} }});",
      "console.log('%s', {toString: function () { for (;;) {} }});",
  };
  for (const char* script : scripts) {
    // Names the script in a failure message, since the three passes share the same checks.
    SCOPED_TRACE(script);
    TempTree tree;
    // The extra _Log would print if the script carried on after its conversion was cut off, so the
    // empty output below rules out both a partial line and a resumed script.
    tree.Write("t.js", std::string(script) + "\n_Log('after');\n");
    RunResult r = RunVexal(tree, {"--timeout", "1", "t.js"});
    EXPECT_EQ(r.out, "");
    // Tells a stopped run from one that finished, which would give 0.
    EXPECT_EQ(r.status, 124);
  }
}

// ---------------------------------------------------------------------------------------------
// The log and OnMessageLogged are _Log's.

TEST(ConsoleLog, CallsAreNotLoggedNorOfferedToTheHook) {
  // The hook writes to standard output itself, so if a console call were offered to it, a "hooked"
  // line would appear in the exact output checked below.
  const std::string hook = "function OnMessageLogged(m) { _Log('hooked ' + m); }\n";
  TempTree tree;
  // Both scripts end in the expression 1; so that their final value is the same with and without
  // the console calls.
  tree.Write("t.js", hook + "console.log('a'); console.warn('w'); console.dir(1);\n1;\n");
  RunResult with = RunVexal(tree, {"t.js"});
  EXPECT_EQ(with.out, "a\n1\n");
  EXPECT_EQ(with.err, "w\n");
  std::vector<std::string> withConsole = Statements(ReadLog(tree));

  // The same run without the calls logs the same statements.
  TempTree plain;
  plain.Write("t.js", hook + "1;\n");
  RunResult without = RunVexal(plain, {"t.js"});
  EXPECT_EQ(without.out, "");
  std::vector<std::string> expected = Statements(ReadLog(plain));
  for (std::string& s : expected) {
    // The two runs live in different directories, so paths in the expected statements are
    // rewritten from the plain tree to the first one before comparing. The search starts again
    // from the beginning after each replacement, so it ends only because the new path does not
    // contain the old one.
    for (size_t at; (at = s.find(plain.work)) != std::string::npos;) {
      s.replace(at, plain.work.size(), tree.work);
    }
  }
  EXPECT_EQ(withConsole, expected);
}

// ---------------------------------------------------------------------------------------------
// An attached debugger.

TEST(ConsoleDebugger, EveryCallStillReachesTheDebuggersConsoleWithItsArguments) {
  DebuggedRun d;
  // A fatal failure inside a helper returns from the helper alone; the macro stops this test too,
  // before it uses a port and target that were never filled in.
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js",
                                                 "console.log('n=%d', 7, {k: 1});\n"
                                                 "console.warn('careful');\n"
                                                 "console.dir([1]);\n"
                                                 "console.error(false);\n"
                                                 "console.info('i');\n"
                                                 "console.debug();\n"}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, d.port, d.targetId));
  // Events are enabled while the script is still held, and the next call releases it. The other
  // way round, the first console calls could run before this client was listening.
  Call(&client, "Runtime.enable");
  Call(&client, "Runtime.runIfWaitingForDebugger");

  struct Expected {
    const char* type;
    std::vector<std::string> args;  // each "type:value or description"
  };
  // The debugger gets the arguments as passed, not the formatted line: 'n=%d', 7 and the object
  // arrive as three values. console.warn is reported under the type "warning". The script's last
  // call, console.debug(), has no entry because it raises no event.
  const Expected expected[] = {
      {"log", {"string:n=%d", "number:7", "object:Object"}},
      {"warning", {"string:careful"}},
      {"dir", {"object:Array(1)"}},
      {"error", {"boolean:false"}},
      {"info", {"string:i"}},
  };
  // The protocol counts lines from 0, and the script has one call per line in the order of the
  // table, so the counter doubles as the expected line. A call added to the script needs its entry
  // at the same position.
  int line = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.type);
    Json call = WaitForEvent(&client, "Runtime.consoleAPICalled");
    // ASSERT, because after a missing event the later entries would be compared with the wrong
    // calls.
    ASSERT_FALSE(call.empty()) << Transcript(client);
    EXPECT_EQ(call.get<std::string>("params.type", ""), e.type);
    std::vector<std::string> args;
    // Objects carry a description such as Array(1), while the primitives used here carry a value.
    // Both are read as text, so the number 7 becomes "number:7" and false becomes "boolean:false".
    for (const Json& arg : Elements(call, "params.args")) {
      std::string type = arg.get<std::string>("type", "");
      args.push_back(type + ":" +
                     arg.get<std::string>(type == "object" ? "description" : "value", ""));
    }
    EXPECT_EQ(args, e.args);
    // The call's place is the script's line, not this native method.
    std::vector<Json> frames = Elements(call, "params.stackTrace.callFrames");
    // Guards the two reads of frames[0] below, which would be out of bounds on an empty list.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].get<std::string>("lineNumber", ""), std::to_string(line++));
    EXPECT_EQ(frames[0].get<std::string>("url", ""), d.Url("scenario.js"));
  }
  // The engine's console passes a call without arguments over, as it always has.
  EXPECT_TRUE(WaitForEventOrRunEnd(&client, d.run.get(), "Runtime.consoleAPICalled").empty())
      << Transcript(client);
  Disconnect(&client);  // the run's end waits for the client
  ASSERT_TRUE(WaitForExit(d.run.get()));
  // The same calls as printed: %d takes 7 and the leftover object is appended in its string form,
  // dir inspects its array, and the final empty line is console.debug(), which prints although the
  // debugger was told nothing.
  EXPECT_EQ(d.run->out, d.notice + "n=7 [object Object]\n[ 1 ]\ni\n\n");
  // The waiting line comes last because the run reaches its end with the client still attached.
  EXPECT_EQ(d.run->err, std::string("careful\nfalse\n") + END_WAIT_LINE);
  EXPECT_EQ(d.run->status, 0);
}

// A client's own evaluation of console.log prints as the scenario's does; the front end's eager
// preview (an evaluation that must have no side effect) is refused and prints nothing.
TEST(ConsoleDebugger, AClientsEvaluationPrintsButItsSideEffectFreePreviewDoesNot) {
  DebuggedRun d;
  ASSERT_NO_FATAL_FAILURE(StartDebuggedRun(&d, {{"scenario.js", "_Log('ran');\n"}}));
  DevToolsClient client;
  ASSERT_TRUE(Connect(&client, d.port, d.targetId));
  Call(&client, "Runtime.enable");
  // The refusal comes back as the evaluation's own result, an EvalError object, so the call itself
  // still gets an answer to inspect.
  Json preview = Call(&client, "Runtime.evaluate",
                      "{\"expression\":\"console.log('preview')\",\"throwOnSideEffect\":true}");
  EXPECT_EQ(preview.get<std::string>("result.result.className", ""), "EvalError")
      << Transcript(client);
  Json typed = Call(&client, "Runtime.evaluate", "{\"expression\":\"console.log('typed')\"}");
  EXPECT_EQ(typed.get<std::string>("result.result.type", ""), "undefined") << Transcript(client);
  // The first event read has to be the typed call; had the preview reached the debugger's console,
  // its argument would turn up here instead.
  Json call = WaitForEvent(&client, "Runtime.consoleAPICalled");
  std::vector<Json> args = Elements(call, "params.args");
  ASSERT_EQ(args.size(), 1u) << Transcript(client);
  EXPECT_EQ(args[0].get<std::string>("value", ""), "typed");
  // Released only now, so the scenario's 'ran' must follow 'typed' in the output, and both
  // evaluations are shown to work before the script has run.
  Call(&client, "Runtime.runIfWaitingForDebugger");
  EXPECT_TRUE(LeaveAtRunEnd(&client, d.run.get()));
  ASSERT_TRUE(WaitForExit(d.run.get()));
  // An exact match, so a "preview" line anywhere would fail it.
  EXPECT_EQ(d.run->out, d.notice + "typed\nran\n");
  EXPECT_EQ(d.run->status, 0);
}

}  // namespace
