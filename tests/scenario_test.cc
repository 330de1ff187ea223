// Scenario runs end to end: completion values, error reports, Include, the console built-ins,
// text in the locale's set, and recursion. Each case runs the real binary in a fresh tree and
// checks standard output, standard error, the log and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

// The UTF-8 byte-order mark, three bytes long. Cases join it as std::string(MARK) + "..." because
// two character arrays cannot be added. Its length matters to the Include cases near the end: a
// file of fewer than three bytes gives "Unexpected end of file" instead of "File is not UTF8".
const char MARK[] = "\xEF\xBB\xBF";

// One row of the tables below. Rows are filled by position, so the order of the fields is part of
// the contract: a new field belongs at the end, with a default, or the existing rows would shift
// their values into the wrong members. The defaults let a row stop after the last field it needs.
struct ScenarioCase {
  const char* name = "";
  // Content given as a plain literal ends at its first zero byte when it becomes a std::string.
  // Text with zero bytes, such as UTF-16, therefore has to arrive as a std::string already, as the
  // two Utf16 helpers return it.
  std::map<std::string, std::string> files = {};  // relative to the working directory
  // Handed to the binary unchanged and in this order, so a row must name its scenario here itself;
  // writing t.js into files does not run it.
  std::vector<std::string> args = {};
  // Leaving this empty is still a check: the run must then print nothing at all.
  std::string out = "";               // exact standard output
  // Compared after WithoutLineNumbers, so a logger prefix is written with # for its number, as in
  // "[File:#]". The line in a script report is kept and does count: a.js(4) must be 4. As with
  // out, an empty value demands silence.
  std::string err = "";               // exact standard error; {cwd} is the working directory
  // Unlike out and err, an empty list checks nothing, and statements between the listed ones are
  // allowed. Each entry must equal a whole statement, not just its beginning: "Debug|Script
  // result: " matches only a result with empty text. {cwd} is replaced here too.
  std::vector<std::string> log = {};  // statements that must appear in this order ("Severity|text")
  // Input holding a zero byte needs an explicit length, as in std::string("\0z", 2); from the bare
  // literal the string would come out empty.
  std::string input = "";             // standard input
  // Being last, it can be set only by rows that also spell out log and input, which is why the
  // Latin-1 rows carry an empty list and an empty string before "en_US.iso88591".
  std::string locale = "C.UTF-8";
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// struct would be shown as a dump of its raw bytes, pointers included.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

// UTF-8 text as a file in UTF-16 with its byte-order mark, as editors save "Unicode".
std::string Utf16LittleEndianFile(const std::string& utf8) { return "\xFF\xFE" + Utf16le(utf8); }
// Builds the little-endian bytes first and then swaps each pair, so a quote stored as 27 00
// becomes 00 27.
std::string Utf16BigEndianFile(const std::string& utf8) {
  std::string bytes = Utf16le(utf8);
  // Writing the bound as i + 1 < size keeps empty text from wrapping around below zero and keeps
  // the swap inside the string.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  // The mark goes on after the swap because FE FF is already in big-endian order; swapped along
  // with the text it would announce the wrong byte order.
  return "\xFE\xFF" + bytes;
}

// Fills in the working directory, which differs from run to run and so cannot be written into the
// tables. It works on its own copy of the text and is applied to expected values only, never to
// what the program wrote.
std::string Expand(std::string text, const TempTree& tree) {
  // The 5 is the length of "{cwd}". Each search restarts at the beginning, so the loop ends only
  // because the directory put in does not itself contain "{cwd}".
  for (size_t at; (at = text.find("{cwd}")) != std::string::npos;) text.replace(at, 5, tree.work);
  return text;
}

// Checks that `wanted` appears in `statements` as a subsequence.
void ExpectInOrder(const std::vector<std::string>& statements,
                   const std::vector<std::string>& wanted, const TempTree& tree) {
  // Shared by all the wanted entries and only ever moved forward, which is what enforces the
  // order. With the log A, B, A, the list A, A matches at 0 and 2, while B, A, B runs off the end
  // looking for the second B.
  size_t at = 0;
  for (const std::string& w : wanted) {
    std::string expected = Expand(w, tree);
    while (at < statements.size() && statements[at] != expected) ++at;
    // The scan has used up the log, so the entries after this one could not match either.
    // Reporting the first miss with the whole log and returning avoids a string of follow-on
    // failures.
    if (at == statements.size()) {
      std::string all;
      for (const std::string& s : statements) all += "  " + s + "\n";
      // ADD_FAILURE marks the test as failed without leaving the function; the return after it
      // does that.
      ADD_FAILURE() << "log statement missing or out of order: " << expected << "\nlog:\n" << all;
      return;
    }
    // Steps past the match so that one statement cannot satisfy two entries.
    // MissingFileReturnsFalse relies on it: its warning is listed twice and must have been logged
    // twice, once after each reader's statement.
    ++at;
  }
}

// Runs one row from start to finish: the files are written, the binary runs on them, then the four
// results are compared. The comparisons do not stop the test, so a single run shows each mismatch
// in output, errors, status and log together.
void RunCase(const ScenarioCase& c) {
  SCOPED_TRACE(c.name);
  // Made anew for each row, so files and the log of one case cannot leak into another.
  TempTree tree;
  for (const auto& [path, content] : c.files) tree.Write(path, content);
  RunOptionsForTest options;
  options.input = c.input;
  options.locale = c.locale;
  RunResult r = RunVexal(tree, c.args, options);
  EXPECT_EQ(r.out, Expand(c.out, tree));
  // WithoutLineNumbers touches the actual text only; the expected text already has # in those
  // places. The logger's numbers are left out of the comparison because they would change with
  // edits to the program's own source.
  EXPECT_EQ(WithoutLineNumbers(r.err), Expand(c.err, tree));
  // Holds for each row, including those whose script ends in an uncaught exception or a failed
  // Include: neither changes the exit status. A case that expects another status needs a test of
  // its own, as PreRead has.
  EXPECT_EQ(r.status, 0);
  ExpectInOrder(Statements(ReadLog(tree)), c.log, tree);
}

// Carries no state; it exists so that each INSTANTIATE_TEST_SUITE_P can feed its table to the
// single test body. A row then shows up under a name such as Results/Scenario.Runs/ThrownNumber,
// which can be used as a filter.
class Scenario : public testing::TestWithParam<ScenarioCase> {};
TEST_P(Scenario, Runs) { RunCase(GetParam()); }
// Replaces googletest's numbering with the row's name. The name must be unique within its table
// and made of letters, digits and underscores only, since googletest rejects others when the tests
// are registered.
std::string CaseName(const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; }

// ---------------------------------------------------------------------------------------------
// Completion values, snippets and reports.
INSTANTIATE_TEST_SUITE_P(
    Results, Scenario,
    testing::Values(
        ScenarioCase{
            "ExpressionResult", {{"t.js", "1 + 1"}}, {"t.js"}, "", "", {"Debug|Script result: 2"}},
        ScenarioCase{"DeclarationResult",
                     {{"t.js", "function f() {}"}},
                     {"t.js"},
                     "",
                     "",
                     {"Debug|Script result: undefined"}},
        ScenarioCase{"ThrownStringNamesFileAndLine",
                     {{"a.js", "var a = 1;\n\n\nthrow 'boom';\n"}},
                     {"a.js"},
                     "",
                     "{cwd}/a.js(4): boom\n",
                     {"Debug|{cwd}/a.js(4): boom", "Debug|Script result: "}},
        ScenarioCase{"ThrownErrorObject",
                     {{"a.js", "\nthrow new TypeError('bad thing');"}},
                     {"a.js"},
                     "",
                     "{cwd}/a.js(2): TypeError: bad thing\n",
                     {"Debug|{cwd}/a.js(2): TypeError: bad thing"}},
        ScenarioCase{"ThrownNumber", {{"a.js", "throw 42"}}, {"a.js"}, "", "{cwd}/a.js(1): 42\n"},
        ScenarioCase{"SyntaxErrorInScenario",
                     {{"a.js", "var x = 1;\nvar = ;"}},
                     {"a.js"},
                     "",
                     "{cwd}/a.js(2): SyntaxError: Unexpected token '='\n"},
        ScenarioCase{"SyntaxErrorInSnippetHasNoName",
                     {{"t.js", "_Log('scenario ran')"}},
                     {"-e", "this is wrong", "-e", "_Log('next snippet ran')", "t.js"},
                     "next snippet ran\nscenario ran\n",
                     "(1): SyntaxError: Unexpected identifier\n",
                     {"Debug|(1): SyntaxError: Unexpected identifier"}},
        ScenarioCase{
            "CaughtExceptionIsNotReported",
            {{"t.js", "try { throw new Error('x') } catch (e) { _Log('caught ' + e.message) }"}},
            {"t.js"},
            "caught x\n",
            ""},
        ScenarioCase{"ThrowingToStringShowsNull",
                     {{"t.js", "throw { toString() { throw 1; } }"}},
                     {"t.js"},
                     "",
                     "{cwd}/t.js(1): (null)\n",
                     {"Debug|{cwd}/t.js(1): "}},
        ScenarioCase{"SnippetsRunInOrderBeforeTheScenario",
                     {{"t.js", "_Log('debug is ' + g_debug + ', order ' + order)"}},
                     {"-e", "var order = 'a'", "-e", "order += 'b'; g_debug = true", "t.js"},
                     "debug is true, order ab\n",
                     ""},
        ScenarioCase{"GDebugStartsFalse",
                     {{"t.js", "_Log(typeof g_debug + ' ' + g_debug)"}},
                     {"t.js"},
                     "boolean false\n",
                     ""},
        ScenarioCase{"DependenciesUndefinedWithoutScan",
                     {{"t.js", "_Log(typeof _dependencies)"}},
                     {"t.js"},
                     "undefined\n",
                     ""},
        ScenarioCase{"OptionsAfterTheScenarioStillCount",
                     {{"t.js", "_Log(x)"}},
                     {"t.js", "-e", "var x = 'late option'"},
                     "late option\n",
                     ""},
        // Texts end at their first U+0000; a report keeps its line end.
        ScenarioCase{
            "ReportTextEndsAtZeroAndKeepsItsLineEnd",
            {{"inner.js", "throw 'a\\u0000b';"}, {"t.js", "Include('inner.js'); throw 'second';"}},
            {"t.js"},
            "",
            "{cwd}/inner.js(1): a\n{cwd}/t.js(1): second\n",
            {"Debug|{cwd}/inner.js(1): a", "Debug|{cwd}/t.js(1): second"}},
        ScenarioCase{"ResultTextEndsAtZero",
                     {{"t.js", "'r\\u0000s'"}},
                     {"t.js"},
                     "",
                     "",
                     {"Debug|Script result: r"}}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Include: resolution against the working directory, results and failures.
INSTANTIATE_TEST_SUITE_P(
    Include, Scenario,
    testing::Values(
        ScenarioCase{
            "RelativePathRunsAndReportsFullPath",
            {{"t.js", "_Log(Include('lib/util.js'))"}, {"lib/util.js", "\n throw 'inner'"}},
            {"t.js"},
            "undefined\n",
            "{cwd}/lib/util.js(2): inner\n"},
        ScenarioCase{"CompletionValueIsReturned",
                     {{"t.js", "_Log(Include('lib/v.js') + 1)"}, {"lib/v.js", "41;"}},
                     {"t.js"},
                     "42\n",
                     ""},
        ScenarioCase{
            "DeclarationsBecomeGlobals",
            {{"t.js", "Include('lib/f.js'); _Log(twice(21) + ' ' + typeof Include('lib/f.js'))"},
             {"lib/f.js", "function twice(x) { return 2 * x; }"}},
            {"t.js"},
            "42 undefined\n",
            ""},
        ScenarioCase{"BackslashesSeparate",
                     {{"t.js", "_Log(Include('lib\\\\sub\\\\v.js'))"}, {"lib/sub/v.js", "'found'"}},
                     {"t.js"},
                     "found\n",
                     ""},
        ScenarioCase{"LeadingBackslashStaysBelowWorkingDirectory",
                     {{"t.js", "_Log(Include('\\\\lib\\\\v.js'))"}, {"lib/v.js", "'below'"}},
                     {"t.js"},
                     "below\n",
                     ""},
        ScenarioCase{"DotDotResolves",
                     {{"t.js", "_Log(Include('lib/../lib/./v.js'))"}, {"lib/v.js", "'resolved'"}},
                     {"t.js"},
                     "resolved\n",
                     ""},
        ScenarioCase{
            "MissingFileReturnsFalse",
            {{"t.js", "_Log(Include('nope.js'))"}},
            {"t.js"},
            "false\n",
            "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
            "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
            "[vexal]: [Main:#]: Failed to read {cwd}/nope.js\n",
            {"Informational|ReadFileUTF8", "Warning|{cwd}/nope.js:No such file or directory",
             "Informational|ReadFileCP", "Warning|{cwd}/nope.js:No such file or directory",
             "Error|Failed to read {cwd}/nope.js"}},
        ScenarioCase{"NoArgumentTriesUndefined",
                     {{"t.js", "_Log(Include())"}},
                     {"t.js"},
                     "false\n",
                     "[vexal]: [File:#]: {cwd}/undefined:No such file or directory\n"
                     "[vexal]: [File:#]: {cwd}/undefined:No such file or directory\n"
                     "[vexal]: [Main:#]: Failed to read {cwd}/undefined\n",
                     {"Error|Failed to read {cwd}/undefined"}},
        ScenarioCase{"NumberArgumentNamesAFile",
                     {{"t.js", "_Log(Include(5))"}, {"5", "'five'"}},
                     {"t.js"},
                     "five\n",
                     ""},
        ScenarioCase{"OnlyTheFirstArgumentCounts",
                     {{"t.js", "_Log(Include('a.js', 'b.js'))"}, {"a.js", "'a'"}, {"b.js", "'b'"}},
                     {"t.js"},
                     "a\n",
                     ""},
        ScenarioCase{"DirectoryFails",
                     {{"t.js", "_Log(Include('lib'))"}, {"lib/x.js", ""}},
                     {"t.js"},
                     "false\n",
                     "[vexal]: [File:#]: {cwd}/lib:Is a directory\n"
                     "[vexal]: [File:#]: {cwd}/lib:Is a directory\n"
                     "[vexal]: [Main:#]: Failed to read {cwd}/lib\n"},
        ScenarioCase{"EmptyArgumentIsTheWorkingDirectory",
                     {{"t.js", "_Log(Include(''))"}},
                     {"t.js"},
                     "false\n",
                     "[vexal]: [File:#]: {cwd}/:Is a directory\n"
                     "[vexal]: [File:#]: {cwd}/:Is a directory\n"
                     "[vexal]: [Main:#]: Failed to read {cwd}/\n"},
        ScenarioCase{"EmptyFileRunsAsEmptyScript",
                     {{"t.js", "_Log(Include('empty.js'))"}, {"empty.js", ""}},
                     {"t.js"},
                     "undefined\n",
                     "[vexal]: [File:#]: Unexpected end of file\n",
                     {"Error|Unexpected end of file", "Informational|ReadFileCP"}},
        ScenarioCase{
            "NestedIncludesReportAThrowOnce",
            {{"b.js", "_Log('b starts'); Include('c.js'); _Log('b ends')"},
             {"c.js", "_Log('c starts'); _Log('d gives ' + Include('d.js')); _Log('c ends')"},
             {"d.js", "_Log('d starts');\nthrow new Error('in d')"}},
            {"b.js"},
            "b starts\nc starts\nd starts\nd gives undefined\nc ends\nb ends\n",
            "{cwd}/d.js(2): Error: in d\n"},
        ScenarioCase{"ArgumentEndsAtZero",
                     {{"t.js", "_Log(Include('lib/u.js\\u0000zz')); Include('nope.js\\u0000zz')"},
                      {"lib/u.js", "\n\nthrow 'x'"}},
                     {"t.js"},
                     "undefined\n",
                     "{cwd}/lib/u.js(3): x\n"
                     "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                     "[vexal]: [File:#]: {cwd}/nope.js:No such file or directory\n"
                     "[vexal]: [Main:#]: Failed to read {cwd}/nope.js\n"},
        // A pipe has no size and cannot be read twice: it is read to its end once, and every
        // read of it takes that text.
        ScenarioCase{"PipeIsReadWholeOnce",
                     {{"t.js", "Include('/dev/stdin'); _Log(Include('/dev/stdin'))"}},
                     {"t.js"},
                     "from the pipe\nfrom the pipe\nagain\n",
                     "",
                     {},
                     "_Log('from the pipe'); 'again'"},
        ScenarioCase{"ScenarioFromAPipe",
                     {},
                     {"/dev/stdin"},
                     "piped scenario\n",
                     "",
                     {"Debug|Script result: true"},
                     "_Log('piped scenario')"},
        ScenarioCase{"ArgumentWhoseConversionThrows",
                     {{"t.js", "_Log(Include({ toString() { throw new Error('no'); } }))"}},
                     {"t.js"},
                     "false\n",
                     "[vexal]: [Main:#]: Failed to read (null)\n"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// _Log and its hook.
INSTANTIATE_TEST_SUITE_P(
    Log, Scenario,
    testing::Values(
        ScenarioCase{"StringIsPrintedLoggedAndOffered",
                     {{"t.js",
                       "var seen = []; OnMessageLogged = function (m) { seen.push(m); };\n"
                       "var r = _Log('hello'); _Log(r + ' ' + seen.join(','))"}},
                     {"t.js"},
                     "hello\ntrue hello\n",
                     "",
                     {"Debug|hello", "Debug|true hello"}},
        ScenarioCase{"ArgumentShapes",
                     {{"t.js",
                       "_Log(); _Log('first', 'second'); _Log(3.5); _Log({}); _Log(null);"
                       "_Log([1, 2]); _Log({ toString() { return 'custom'; } })"}},
                     {"t.js"},
                     "undefined\nfirst\n3.5\n[object Object]\nnull\n1,2\ncustom\n",
                     "",
                     {"Debug|undefined", "Debug|first", "Debug|3.5", "Debug|[object Object]"}},
        ScenarioCase{"PercentSignsArePrintedAsWritten",
                     {{"t.js", "_Log('100% %s %d %n %%')"}},
                     {"t.js"},
                     "100% %s %d %n %%\n",
                     "",
                     {"Debug|100% %s %d %n %%"}},
        ScenarioCase{"TextEndsAtZero",
                     {{"t.js",
                       "OnMessageLogged = function (m) { _Log2 = m.length; };\n"
                       "_Log('before\\u0000after'); _Log(_Log2)"}},
                     {"t.js"},
                     "before\n6\n",
                     "",
                     {"Debug|before"}},
        ScenarioCase{"HookGetsAFreshThis",
                     {{"t.js",
                       "OnMessageLogged = function (m) { this.mark = m; };\n"
                       "_Log('one'); OnMessageLogged = undefined; _Log(typeof mark)"}},
                     {"t.js"},
                     "one\nundefined\n",
                     ""},
        ScenarioCase{"HookDefinedLateTakesEffect",
                     {{"t.js",
                       "var n = 0; _Log('a'); OnMessageLogged = function () { n++; };"
                       " _Log('b'); _Log('c'); OnMessageLogged = 0; _Log(n)"}},
                     {"t.js"},
                     "a\nb\nc\n2\n",
                     ""},
        ScenarioCase{"HookThatIsNotAFunctionIsIgnored",
                     {{"t.js", "OnMessageLogged = 12; _Log('still prints')"}},
                     {"t.js"},
                     "still prints\n",
                     ""},
        ScenarioCase{"HookExceptionIsCaughtByTry",
                     {{"t.js",
                       "OnMessageLogged = function () { throw new Error('hook'); };\n"
                       "try { _Log('printed'); } catch (e) { OnMessageLogged = 0; _Log('caught ' + "
                       "e.message); }"}},
                     {"t.js"},
                     "printed\ncaught hook\n",
                     "",
                     {"Debug|printed", "Debug|caught hook"}},
        ScenarioCase{
            "UncaughtHookExceptionEndsTheScript",
            {{"t.js",
              "OnMessageLogged = function () {\n throw 'from hook'; };\n_Log('x'); _Log('never')"}},
            {"t.js"},
            "x\n",
            "{cwd}/t.js(2): from hook\n"},
        ScenarioCase{"ThrowingHookGetterActsLikeAThrowingHook",
                     {{"t.js",
                       "Object.defineProperty(this, 'OnMessageLogged', { get() { throw 'getter'; "
                       "}, configurable: true });\n"
                       "try { _Log('shown'); } catch (e) { _Log2 = e; }\n"
                       "delete this.OnMessageLogged; _Log('caught ' + _Log2)"}},
                     {"t.js"},
                     "shown\ncaught getter\n",
                     ""},
        ScenarioCase{"MessageWhoseConversionThrows",
                     {{"t.js", "_Log({ toString() { throw 1; } }); _Log('goes on')"}},
                     {"t.js"},
                     "(null)\ngoes on\n",
                     "",
                     {"Debug|(null)", "Debug|goes on"}}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// _ReadKey from redirected standard input.
INSTANTIATE_TEST_SUITE_P(
    ReadKey, Scenario,
    testing::Values(
        ScenarioCase{"LettersLineFeedThenEndRepeated",
                     {{"t.js",
                       "var s = []; for (var i = 0; i < 5; i++) s.push(_ReadKey().charCodeAt(0));"
                       " _Log(s.join(' '))"}},
                     {"t.js"},
                     "97 98 10 65535 65535\n",
                     "",
                     {},
                     "ab\n"},
        ScenarioCase{"CrLfReadsAsOneLineFeed",
                     {{"t.js",
                       "var s = []; for (var i = 0; i < 4; i++) s.push(_ReadKey().charCodeAt(0));"
                       " _Log(s.join(' '))"}},
                     {"t.js"},
                     "120 10 13 65535\n",
                     "",
                     {},
                     "x\r\n\r"},
        ScenarioCase{"MultiByteCharacterIsOneUnit",
                     {{"t.js",
                       "var a = _ReadKey(), b = _ReadKey(), c = _ReadKey();"
                       " _Log(a.length + ' ' + a.charCodeAt(0).toString(16) + ' '"
                       " + b.charCodeAt(0).toString(16) + ' ' + c.charCodeAt(0).toString(16))"}},
                     {"t.js"},
                     "1 e9 d83d de00\n",
                     "",
                     {},
                     "\xC3\xA9\xF0\x9F\x98\x80"},
        ScenarioCase{"ZeroGivesEmptyString",
                     {{"t.js", "var a = _ReadKey(); _Log(a.length + ' ' + _ReadKey())"}},
                     {"t.js"},
                     "0 z\n",
                     "",
                     {},
                     std::string("\0z", 2)},
        ScenarioCase{"EndOfAPipeStays",
                     {{"t.js",
                       "var s = []; for (var i = 0; i < 3; i++) s.push(_ReadKey().charCodeAt(0));"
                       " _Log(s.join(' '))"}},
                     {"t.js"},
                     "97 65535 65535\n",
                     "",
                     {},
                     "a"},
        ScenarioCase{"MalformedInputBecomesReplacement",
                     {{"t.js", "_Log(_ReadKey().charCodeAt(0).toString(16))"}},
                     {"t.js"},
                     "fffd\n",
                     "",
                     {},
                     "\xFF"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Text in the locale's set: files without mark are read in that set, with the mark as UTF-8;
// console output is written in that set.
INSTANTIATE_TEST_SUITE_P(
    Text, Scenario,
    testing::Values(
        ScenarioCase{"Utf8WithMarkInUtf8Locale",
                     {{"t.js", std::string(MARK) + "_Log('caf\xC3\xA9 ' + 'caf\xC3\xA9'.length)"}},
                     {"t.js"},
                     "caf\xC3\xA9 4\n",
                     "",
                     {"Debug|caf\xC3\xA9 4"}},
        ScenarioCase{"Utf8WithoutMarkInUtf8Locale",
                     {{"t.js", "_Log('caf\xC3\xA9 ' + 'caf\xC3\xA9'.length)"}},
                     {"t.js"},
                     "caf\xC3\xA9 4\n",
                     "",
                     {"Informational|File is not UTF8", "Debug|caf\xC3\xA9 4"}},
        ScenarioCase{"Utf8WithoutMarkInCLocaleIsUtf8",
                     {{"t.js", "_Log('caf\xC3\xA9 ' + 'caf\xC3\xA9'.length)"}},
                     {"t.js"},
                     "caf\xC3\xA9 4\n",
                     "",
                     {},
                     "",
                     "C"},
        ScenarioCase{"Utf8WithMarkInLatin1Locale",
                     {{"t.js", std::string(MARK) + "_Log('caf\xC3\xA9 ' + 'caf\xC3\xA9'.length)"}},
                     {"t.js"},
                     "caf\xE9 4\n",
                     "",
                     {"Debug|caf\xC3\xA9 4"},
                     "",
                     "en_US.iso88591"},
        ScenarioCase{"Utf8WithoutMarkInLatin1LocaleIsReadAsLatin1",
                     {{"t.js", "_Log('caf\xC3\xA9'.length)"}},
                     {"t.js"},
                     "5\n",
                     "",
                     {},
                     "",
                     "en_US.iso88591"},
        ScenarioCase{"ReportsAreWrittenInTheLocaleSet",
                     {{"t.js", std::string(MARK) + "throw 'na\xC3\xAFve'"}},
                     {"t.js"},
                     "",
                     "{cwd}/t.js(1): na\xEFve\n",
                     {},
                     "",
                     "en_US.iso88591"},
        ScenarioCase{"MalformedUtf8AfterMarkBecomesReplacement",
                     {{"t.js", std::string(MARK) + "_Log('a\xFFz'.charCodeAt(1).toString(16))"}},
                     {"t.js"},
                     "fffd\n",
                     ""},
        // UTF-16 files with their mark are read as UTF-16, after the UTF-8 reader has said
        // "not UTF8", in every locale.
        ScenarioCase{"Utf16FilesWithTheirMark",
                     {{"t.js", Utf16LittleEndianFile("_Log('caf\xC3\xA9 \xF0\x9F\x98\x80 ' + "
                                                     "Include('b.js'))\r\n")},
                      {"b.js", Utf16BigEndianFile("'big'")}},
                     {"t.js"},
                     "caf\xC3\xA9 \xF0\x9F\x98\x80 big\n",
                     "",
                     {"Informational|ReadFileUTF8", "Informational|File is not UTF8",
                      "Informational|ReadFileCP", "Debug|caf\xC3\xA9 \xF0\x9F\x98\x80 big"}},
        ScenarioCase{
            "Utf16FileInLatin1Locale",
            {{"t.js", Utf16LittleEndianFile("_Log('caf\xC3\xA9'.length + ' caf\xC3\xA9')")}},
            {"t.js"},
            "4 caf\xE9\n",
            "",
            {},
            "",
            "en_US.iso88591"},
        ScenarioCase{"Utf16ReportsTheRightLine",
                     {{"t.js", Utf16LittleEndianFile("var a = 1;\r\n\r\nthrow 'third'")}},
                     {"t.js"},
                     "",
                     "{cwd}/t.js(3): third\n"},
        ScenarioCase{"IntlWorks",
                     {{"t.js", "_Log(new Intl.NumberFormat('de-DE').format(1234567.5))"}},
                     {"t.js"},
                     "1.234.567,5\n",
                     ""}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Recursion ends in the engine's own RangeError, reported like any exception; nothing crashes.
INSTANTIATE_TEST_SUITE_P(Recursion, Scenario,
                         testing::Values(ScenarioCase{
                             "SelfInclude",
                             {{"r.js", "Include('r.js');"}},
                             {"r.js"},
                             "",
                             "{cwd}/r.js(1): RangeError: Maximum call stack size exceeded\n",
                             {"Debug|{cwd}/r.js(1): RangeError: Maximum call stack size exceeded",
                              "Debug|Script result: undefined"}}),
                         CaseName);

// The hook recursion prints an empty line per level, so its output is checked apart.
TEST(Recursion, IncludeCycleContinuesTheOuterFiles) {
  // Each run of a.js waits inside Include while b.js starts another a.js, so the stack grows by
  // two files a turn until the engine gives up. The innermost failure is reported and its Include
  // returns normally, so the waiting levels carry on one after another.
  TempTree tree;
  tree.Write("a.js", "Include('b.js'); _Log('a goes on');");
  tree.Write("b.js", "Include('a.js');");
  RunResult r = RunVexal(tree, {"a.js"});
  EXPECT_EQ(r.status, 0);
  // Reported once, by whichever file the stack ran out in.
  const std::string a = tree.work + "/a.js(1): RangeError: Maximum call stack size exceeded\n";
  // How deep the stack gets depends on the build and the machine, so either file may be the one
  // that hits the limit. Comparing the whole of standard error with one line also proves that the
  // error is not reported again on the way out.
  const std::string b = tree.work + "/b.js(1): RangeError: Maximum call stack size exceeded\n";
  EXPECT_TRUE(r.err == a || r.err == b) << r.err;
  // Every level's "a goes on" runs once the innermost Include has failed.
  EXPECT_GT(r.out.size(), 0u);
  // The number of lines varies with the depth, so only the end is compared. "a goes on" and its
  // line end make 10 characters.
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "a goes on\n");
}

// The hook calls _Log, which calls the hook again, until the engine throws. An exception from the
// hook passes through _Log to its caller, so it climbs through the levels to the try around the
// first call. The handler clears the hook before it logs; otherwise that last _Log would start the
// recursion again.
TEST(Recursion, HookRecursionIsCaught) {
  TempTree tree;
  tree.Write("t.js",
             "var n = 0; OnMessageLogged = function () { n++; _Log('.'); };\n"
             "try { _Log('start'); } catch (e) { OnMessageLogged = 0; _Log('caught ' + e.name); }");
  RunResult r = RunVexal(tree, {"t.js"});
  EXPECT_EQ(r.status, 0);
  // The script catches the RangeError itself, so nothing may be reported.
  EXPECT_EQ(r.err, "");
  // The first 8 characters, "start", "." and their two line ends. They show that _Log prints its
  // text before it calls the hook: printed afterwards, the innermost level would come first and
  // "start" last.
  EXPECT_EQ(r.out.substr(0, 8), "start\n.\n");
  // "caught RangeError" with its line end is 18 characters. The dots before it are not counted,
  // since there is one for each level reached.
  EXPECT_EQ(r.out.substr(r.out.size() - 18), "caught RangeError\n");
}

// A long working directory and argument overflow nothing.
TEST(Include, LongPathsWork) {
  TempTree tree;
  std::string dir;
  // Gives 40 folders of 101 characters with their slash, 4040 in all, and 4047 with "deep.js".
  // Each name stays below the usual limit of 255, and the total leaves a little room for the
  // working directory under Linux's 4096 for a path. More or longer folders could make the system
  // refuse the path, and the test would then fail for a reason of its own.
  for (int i = 0; i < 40; ++i) dir += std::string(100, 'd') + "/";
  tree.Write(dir + "deep.js", "'deep'");
  // The folder names are plain letters and slashes, so they can be pasted into the script's
  // literal without escaping.
  tree.Write("t.js", "_Log(Include('" + dir + "deep.js'))");
  RunResult r = RunVexal(tree, {"t.js"});
  // A path cut short anywhere would name a folder or nothing, and Include would give false instead
  // of the file's value.
  EXPECT_EQ(r.out, "deep\n");
  EXPECT_EQ(r.err, "");
}

// An absolute argument or scenario path is used as it stands.
TEST(Include, AbsolutePathsAreUsedAsTheyStand) {
  TempTree tree;
  // Write returns the full path of the file it made, which is what makes the argument absolute
  // here.
  std::string lib = tree.Write("lib/abs.js", "'absolute'");
  // The path is pasted between single quotes, so it relies on the tree's directory holding no
  // quote or backslash.
  std::string scenario = tree.Write("t.js", "_Log(Include('" + lib + "'))");
  // The scenario is given by its full path as well, so one run covers both the command line and
  // Include. Putting the working directory in front of either would name a file that does not
  // exist.
  RunResult r = RunVexal(tree, {scenario});
  EXPECT_EQ(r.out, "absolute\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Without a working directory (removed under the run) a relative path names nothing: it is
// never resolved against "/" or anything else. Absolute paths still work.
TEST(Include, ARemovedWorkingDirectoryFailsRelativePathsOnly) {
  TempTree tree;
  // Both files are written and their full paths kept before the run, because nothing relative can
  // be found once the working directory is gone.
  std::string lib = tree.Write("lib/abs.js", "'absolute'");
  std::string scenario =
      tree.Write("t.js", "_Log(Include('etc/passwd')); _Log(Include('" + lib + "'))");
  // An empty folder inside the tree serves as the working directory, so that it can be removed
  // while the scenario and the library stay in place. The rest of the test means nothing without
  // it, hence the ASSERT.
  ASSERT_EQ(mkdir((tree.work + "/gone").c_str(), 0755), 0);
  RunOptionsForTest options;
  // The shell takes the binary's place because the directory has to exist when the process starts
  // and be gone before the program looks at it. The shell starts in it, removes it and then
  // becomes the program.
  options.binary = "/bin/sh";
  options.cwd = tree.work + "/gone";
  // With sh -c, the arguments after the script become $0 and $1, here the real binary and the
  // scenario; quoting them keeps a path with spaces whole. The folder is named as ../gone because
  // rmdir refuses ".". If the removal fails, && keeps the program from starting, and the checks
  // below fail. With exec the program replaces the shell, so the status is its own.
  RunResult r = RunVexal(
      tree, {"-c", "rmdir ../gone && exec \"$0\" -s \"$1\"", VexalBinary(), scenario}, options);
  // A file etc/passwd does exist below "/" on the usual system, so the false shows that the
  // relative name was not tried from there. The second line shows that the same run can still
  // include by full path.
  EXPECT_EQ(r.out, "false\nabsolute\n");
  // Differs from an ordinary missing file: the message comes from Main instead of File, appears
  // once instead of once for each reader, and names the path without any directory in front.
  EXPECT_EQ(WithoutLineNumbers(r.err),
            "[vexal]: [Main:#]: etc/passwd:No such file or directory\n"
            "[vexal]: [Main:#]: Failed to read etc/passwd\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(tree.Read(scenario + ".dep").find("\"currentDirectory\": \"\","), std::string::npos);
}

// The pre-read opens the scenario where the run will, but its statements name it as the
// command line gave it: each reader's warning, then the entry's error, and status 1.
struct PreReadCase {
  const char* name;
  // Serves both as the only argument and as the text expected in the messages, character for
  // character.
  const char* scenario;
  bool denied;  // the scenario exists, in a folder no one may search
  // The system's own wording for the error, as it follows the path in the warning.
  const char* reason;
};

// These runs cannot be rows of the Scenario tables, whose runner demands status 0. An unreadable
// Include leaves the status at 0 and gives the script false, but an unreadable scenario ends the
// run with 1.
TEST(PreRead, NamesTheScenarioAsGiven) {
  // In the second case the argument is sub\..\missing.js. The message must repeat it with its
  // backslashes, neither turned into slashes nor shortened to missing.js, and without the working
  // directory in front.
  const PreReadCase cases[] = {
      {"Missing", "missing.js", false, "No such file or directory"},
      {"MissingBehindBackslashes", "sub\\..\\missing.js", false, "No such file or directory"},
      {"Denied", "sub/denied.js", true, "Permission denied"},
  };
  for (const PreReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Root could open the file in spite of the folder's mode, and the expected failure would not
    // come. The case is passed over without a note, so a run as root passes without having tested
    // it.
    if (c.denied && geteuid() == 0) continue;  // permissions do not hold for root
    TempTree tree;
    // Written for each case, not just the denied one: it also creates the folder sub that the
    // backslash case passes through. It has to come before the chmod, which would block the
    // writing too.
    tree.Write("sub/denied.js", "1");
    if (c.denied) {
      // Mode 0 on the folder takes away the right to search it, so opening sub/denied.js fails
      // although the file itself exists and was not changed.
      ASSERT_EQ(chmod((tree.work + "/sub").c_str(), 0), 0);
    }
    RunResult r = RunVexal(tree, {c.scenario});
    // Gives the folder its permissions back as soon as the run is over, since its content cannot
    // be removed without them. It stands before the checks and is harmless for the cases that
    // never took them away.
    chmod((tree.work + "/sub").c_str(), 0755);
    // The chain starts from a std::string because the scenario and the reason are plain pointers,
    // which + could not join.
    const std::string warning =
        std::string("[vexal]: [File:#]: ") + c.scenario + ":" + c.reason + "\n";
    // The warning is expected twice because both readers try the file, and the closing error once.
    EXPECT_EQ(WithoutLineNumbers(r.err),
              warning + warning + "[vexal]: [Main:#]: Failed to read " + c.scenario + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

// Reports go to standard error only, so _Log output can be redirected apart.
TEST(Reports, NothingOfAReportReachesStandardOutput) {
  TempTree tree;
  // Output on both sides of the failing Include shows that the report neither lands between the
  // two lines nor stops the outer script.
  tree.Write("t.js", "_Log('out'); Include('bad.js'); _Log('still out')");
  tree.Write("bad.js", "throw new Error('to stderr')");
  RunResult r = RunVexal(tree, {"t.js"});
  EXPECT_EQ(r.out, "out\nstill out\n");
  // A report of a script's exception has no "[vexal]" prefix and so no logger line number; it can
  // be compared without WithoutLineNumbers.
  EXPECT_EQ(r.err, tree.work + "/bad.js(1): Error: to stderr\n");
}

// An Include's statements, all of them and nothing else between the two lines around it, and
// what the file gave, for each way a file may begin: the UTF-8 reader's, then (when it refuses)
// the locale's reader's, in this order, with one open of the file serving both.
struct IncludeReadCase {
  const char* name;
  std::string content;
  // Its first line has a second use: it is also the statement expected in the log right after the
  // readers' own. For a file that logs nothing, such as "3", that line is the result logged by
  // t.js.
  std::string out;                      // what the included file logs, then its result
  // The complete list in its exact order, unlike ScenarioCase::log, which lets other statements
  // come in between.
  std::vector<std::string> statements;  // between "before" and the file's own
  std::string err = "";                 // standard error, without line numbers
};

// The script logs "before", includes the file and logs the result. The log is then cut at
// "before", and what follows must be the listed statements and, directly after them, the first
// line of the file's output. A row with the mark expects one statement, the others three.
TEST(Include, EachBeginningGivesTheStatementsOfBothReadersInTurn) {
  const std::string UTF8 = "Informational|ReadFileUTF8";
  const std::string NOT_UTF8 = "Informational|File is not UTF8";
  const std::string CP = "Informational|ReadFileCP";
  // What the UTF-8 reader says when the file ends before three bytes are read. It is an error, so
  // it also reaches standard error, while the Informational statements stay in the log only. The
  // locale's reader still reads the file afterwards.
  const std::string SHORT = "Error|Unexpected end of file";
  const std::string SHORT_REPORT = "[vexal]: [File:#]: Unexpected end of file\n";
  const std::vector<IncludeReadCase> cases = {
      {"WithTheMark", std::string(MARK) + "_Log('\u00e9'); 1", "\xC3\xA9\n1\n", {UTF8}},
      {"WithoutTheMark", "_Log('plain'); 2", "plain\n2\n", {UTF8, NOT_UTF8, CP}},
      {"ShorterThanTheMark", "3", "3\n", {UTF8, SHORT, CP}, SHORT_REPORT},
      {"Empty", "", "undefined\n", {UTF8, SHORT, CP}, SHORT_REPORT},
      {"Utf16LittleEndian",
       Utf16LittleEndianFile("_Log('le'); 4"),
       "le\n4\n",
       {UTF8, NOT_UTF8, CP}},
      {"Utf16BigEndian", Utf16BigEndianFile("_Log('be'); 5"), "be\n5\n", {UTF8, NOT_UTF8, CP}},
  };
  for (const IncludeReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.Write("i.js", c.content);
    // Reading t.js, which has no mark, logs reader statements of its own. The "before" line
    // separates those from the statements caused by the Include.
    tree.Write("t.js", "_Log('before'); _Log(Include('i.js')); _Log('after')");
    RunResult r = RunVexal(tree, {"t.js"});
    EXPECT_EQ(r.out, "before\n" + c.out + "after\n");
    EXPECT_EQ(WithoutLineNumbers(r.err), c.err);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> all = Statements(ReadLog(tree));
    auto before = std::find(all.begin(), all.end(), "Debug|before");
    // Has to stop the test: the iterators below start at before + 1, which would lie beyond the
    // end if the line were missing.
    ASSERT_NE(before, all.end());
    // Takes as many statements as the row lists, or fewer if the log ends sooner, so that a short
    // log shows up as a mismatch below and not as a read past the end. The type is given to
    // std::min because one side is an unsigned size and the other a signed distance.
    std::vector<std::string> between(
        before + 1,
        before + 1 + std::min<std::ptrdiff_t>(c.statements.size(), all.end() - before - 1));
    // Finds missing, changed and reordered statements, but not an extra one at the end, because
    // the slice is no longer than the list. The last check covers that.
    EXPECT_EQ(between, c.statements);
    // Guards the index used next; the log must hold at least one more statement after the slice.
    ASSERT_LT(static_cast<size_t>(before + 1 - all.begin()) + c.statements.size(), all.size());
    // The statement right behind the slice must already be the first line of output. For
    // WithoutTheMark with "before" at index b, the readers fill b+1 to b+3 and b+4 must be
    // "Debug|plain"; a further reader statement would stand there instead and fail the check.
    EXPECT_EQ(all[static_cast<size_t>(before + 1 - all.begin()) + c.statements.size()],
              "Debug|" + c.out.substr(0, c.out.find('\n')));
  }
}

}  // namespace
