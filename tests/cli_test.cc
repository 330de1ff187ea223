// The command line, end to end: options, operands, usage text, notices and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

const char USAGE_TAIL[] =
    "Usage:\tvexal.exe [options] <scenario.js>\n"
    "\tOptions:\n"
    "\t\t-d, --debugger_agent       Starts in Debug mode and wait for debugger connection.\n"
    "\t\t-p, --debugger_port <port> Sets debugger port.\n"
    "\t\t-b, --debug-brk            Same as --debugger_agent\n"
    "\t\t-s, --scandeps             Outputs scenario dependencies to a file <scenario.js.dep>.\n"
    "\t\t-e, --eval <code>          Evaluates <code> before scenario execution.\n"
    "\t\t-w, --wait                 Pauses at end of script execution.\n"
    "\t\t-h, --help                 Prints this information.\n"
    "\t\t    --version              Prints the versions of vexal and of its engine.\n"
    "\t\t    --log-file <path>      Writes the diagnostics log to <path>, not ../vexal.log.\n"
    "\t\t    --fail-on-error        Exits with status 3 when anything failed in the run.\n"
    "\t\t    --timeout <seconds>    Stops the run after <seconds>; exit status 124.\n"
    "\t\t    --backtrace            Adds the stack trace to each error report.\n"
    "\t\t    --no-code-cache        Compiles every script file afresh, without the code cache.\n";

// The usage text: a banner line naming the program and its engine, then the fixed text.
void ExpectUsage(const std::string& out) {
  size_t banner = out.find('\n');
  ASSERT_NE(banner, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 6), "Vexal ");
  EXPECT_NE(out.substr(0, banner).find("V8 10.2"), std::string::npos) << out;
  EXPECT_EQ(out.substr(banner + 1), USAGE_TAIL);
}

TEST(CommandLine, NoArgumentsPrintsUsageAndExitsZero) {
  TempTree tree;
  RunResult r = RunVexal(tree, {});
  ExpectUsage(r.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

const std::string MARK = "\xEF\xBB\xBF";
const char PROMPT[] = "Press any key to continue . . .\n";

// Finds the next location prefix "[Main:12]: " or "[File:34]: " at or after `from`; stores
// where its digits start and end. (No std::regex: it recurses once per character, and a run's
// statements can be long.)
bool FindLocation(const std::string& text, size_t from, size_t* start, size_t* digits,
                  size_t* end) {
  for (size_t at = text.find('[', from); at != std::string::npos; at = text.find('[', at + 1)) {
    if (text.compare(at + 1, 5, "Main:") != 0 && text.compare(at + 1, 5, "File:") != 0) continue;
    size_t d = at + 6;
    size_t e = d;
    while (e < text.size() && isdigit(static_cast<unsigned char>(text[e]))) ++e;
    if (e == d || text.compare(e, 3, "]: ") != 0) continue;
    *start = at;
    *digits = d;
    *end = e + 3;
    return true;
  }
  return false;
}

// Log statements as "Severity|Source|text": the location prefix "[Main:12]: " becomes "Main|".
std::vector<std::string> Labelled(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& line : lines) {
    size_t start, digits, end;
    if (FindLocation(line.text, 0, &start, &digits, &end) && start == 0) {
      out.push_back(line.severity + "|" + line.text.substr(1, 4) + "|" + line.text.substr(end));
    } else {
      out.push_back(line.severity + "|" + line.text);
    }
  }
  return out;
}

// Standard error with the line numbers of location prefixes written as N.
std::string WithoutLines(std::string err) {
  size_t start, digits, end;
  for (size_t from = 0; FindLocation(err, from, &start, &digits, &end);) {
    err.replace(digits, end - 3 - digits, "N");
    from = digits + 4;
  }
  return err;
}

using Lines = std::vector<std::string>;

Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Lines LOADED{"Debug|Main|Vexal loaded"};

Lines Operands(std::initializer_list<std::string> operands) {
  Lines out{"Debug|Main|Script File: "};
  for (const std::string& operand : operands) out.push_back("Debug|Main|" + operand + " ");
  return out;
}

const Lines READ_UTF8{"Informational|File|ReadFileUTF8"};
const Lines READ_CP{"Informational|File|File is not UTF8", "Informational|File|ReadFileCP"};

// Both readers refuse the scenario for the same reason, logged by each, then the entry gives up.
// The readers open the path as the run resolves it but name it as given.
Lines Unreadable(const std::string& path, const std::string& reason) {
  return {"Informational|File|ReadFileUTF8", reason, "Informational|File|ReadFileCP", reason,
          "Error|Main|Failed to read " + path};
}
Lines Missing(const std::string& path) {
  return Unreadable(path, "Warning|File|" + path + ":No such file or directory");
}

std::string UnreadableErr(const std::string& path, const std::string& reason) {
  return "[vexal]: [File:N]: " + reason + "\n[vexal]: [File:N]: " + reason +
         "\n[vexal]: [Main:N]: Failed to read " + path + "\n";
}
std::string MissingErr(const std::string& path) {
  return UnreadableErr(path, path + ":No such file or directory");
}

std::string WithWorkingDirectory(std::string text, const TempTree& tree) {
  for (size_t at; (at = text.find("{cwd}")) != std::string::npos;) text.replace(at, 5, tree.work);
  return text;
}

std::string Port(int port) { return "Using debugger on port: " + std::to_string(port) + "\n"; }

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // exact; the usage text follows it when `usage` is set
  bool usage;
  std::string err;  // exact, with $0 for the binary's path and N for location lines
  int status;
  Lines log;
  std::vector<std::pair<std::string, std::string>> files{{"test.js", MARK + "1;"}};
  std::vector<std::string> env{};
  std::string locale = "C.UTF-8";
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLineTest, Runs) {
  const CliCase& c = GetParam();
  TempTree tree;
  for (const auto& [name, content] : c.files) {
    if (content == "<dir>") {
      ASSERT_EQ(mkdir((tree.work + "/" + name).c_str(), 0755), 0);
    } else {
      tree.Write(name, content);
    }
  }
  RunOptionsForTest options;
  options.env = c.env;
  options.locale = c.locale;
  RunResult r = RunVexal(tree, c.args, options);

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status);
  ASSERT_EQ(r.out.substr(0, c.out.size()), c.out);
  if (c.usage) {
    ExpectUsage(r.out.substr(c.out.size()));
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  std::string err = WithWorkingDirectory(c.err, tree);
  for (size_t at = err.find("$0"); at != std::string::npos; at = err.find("$0")) {
    err.replace(at, 2, VexalBinary());
  }
  EXPECT_EQ(WithoutLines(r.err), err);
  // A scenario that passed the pre-read runs, and the run logs on; the statements up to the
  // pre-read are this table's concern.
  Lines log = Labelled(ReadLog(tree));
  if (c.status == 0 && !c.usage && log.size() > c.log.size()) log.resize(c.log.size());
  Lines expected;
  for (const std::string& line : c.log) expected.push_back(WithWorkingDirectory(line, tree));
  EXPECT_EQ(log, expected);
}

std::vector<std::string> ManyEvals(int count) {
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back("-e");
    args.push_back("var x" + std::to_string(i) + " = " + std::to_string(i) + ";");
  }
  args.push_back("test.js");
  return args;
}

// A scenario text of `count` characters that runs without a word: one line comment.
std::string Comment(size_t count) { return "//" + std::string(count - 2, 'a'); }

const Lines RUN_TEST_JS = Join({LOADED, Operands({"test.js"}), READ_UTF8});
const std::vector<std::pair<std::string, std::string>> NO_FILES{};

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineTest,
    testing::Values(
        // Help and a command line without an operand: the usage text, exit status 0.
        CliCase{"NoArguments", {}, "", true, "", 0, LOADED},
        CliCase{"ShortHelp", {"-h"}, "", true, "", 0, LOADED},
        CliCase{"LongHelp", {"--help"}, "", true, "", 0, LOADED},
        CliCase{"AbbreviatedHelp", {"--he", "test.js"}, "", true, "", 0, LOADED},
        CliCase{"HelpBeforeWaitAndOperand", {"-w", "-h", "test.js"}, "", true, "", 0, LOADED},
        // Arguments after the help option are not looked at.
        CliCase{"HelpStopsTheScan", {"-h", "-b", "--nope"}, "", true, "", 0, LOADED},
        CliCase{"OptionsWithoutOperand", {"-w", "-d", "-s"}, "", true, "", 0, LOADED},

        // Operands: each one is logged, the last is the scenario.
        CliCase{"TwoOperands",
                {"a.js", "b.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"a.js", "b.js"}), READ_UTF8}),
                {{"b.js", MARK + "1;"}}},
        CliCase{"OnlyTheLastOperandIsRead",
                {"b.js", "a.js"},
                "",
                false,
                MissingErr("a.js"),
                1,
                Join({LOADED, Operands({"b.js", "a.js"}), Missing("a.js")}),
                {{"b.js", MARK + "1;"}}},

        // Permutation: options after the operand still count.
        CliCase{"WaitAfterTheOperand", {"test.js", "-w"}, PROMPT, false, "", 0, RUN_TEST_JS},
        CliCase{"WaitBeforeTheOperand", {"--wait", "test.js"}, PROMPT, false, "", 0, RUN_TEST_JS},
        CliCase{"Cluster", {"-sw", "test.js"}, PROMPT, false, "", 0, RUN_TEST_JS},
        CliCase{"ClusterWithAttachedCode", {"-we1;", "test.js"}, PROMPT, false, "", 0, RUN_TEST_JS},
        // With POSIXLY_CORRECT the scan stops at the first operand, and -w is the scenario.
        CliCase{"PosixlyCorrect",
                {"test.js", "-w"},
                "",
                false,
                MissingErr("-w"),
                1,
                Join({LOADED, Operands({"test.js", "-w"}), Missing("-w")}),
                {{"test.js", MARK + "1;"}},
                {"POSIXLY_CORRECT=1"}},
        // "--" ends the options: -w is the scenario, read as a file, and nobody waits.
        CliCase{"DoubleDash",
                {"--", "-w"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"-w"}), READ_UTF8}),
                {{"-w", MARK + "1;"}}},

        // Options that are accepted. The debug agent would wait for a debugger, so its
        // options go with a scenario that cannot be read: no diagnostic, and the pre-read's
        // exit status rather than the command line's.
        CliCase{"DebuggerAgent",
                {"-d", "missing.js"},
                "",
                false,
                MissingErr("missing.js"),
                1,
                Join({LOADED, Operands({"missing.js"}), Missing("missing.js")}),
                NO_FILES},
        CliCase{"DebugBrk",
                {"--debug-brk", "missing.js"},
                "",
                false,
                MissingErr("missing.js"),
                1,
                Join({LOADED, Operands({"missing.js"}), Missing("missing.js")}),
                NO_FILES},
        CliCase{"DebuggerAgentAbbreviated",
                {"--debugger_a", "missing.js"},
                "",
                false,
                MissingErr("missing.js"),
                1,
                Join({LOADED, Operands({"missing.js"}), Missing("missing.js")}),
                NO_FILES},
        CliCase{"ScanAbbreviated", {"--scan", "test.js"}, "", false, "", 0, RUN_TEST_JS},
        CliCase{"Eval",
                {"-e", "1", "--eval", "2", "--eval=3", "-e4", "test.js"},
                "",
                false,
                "",
                0,
                RUN_TEST_JS},
        CliCase{"ManyEvals", ManyEvals(150), "", false, "", 0, RUN_TEST_JS},

        // Option errors: glibc's diagnostic, the usage text, exit status 2.
        CliCase{"NoShortB", {"-b", "test.js"}, "", true, "$0: invalid option -- 'b'\n", 2, LOADED},
        CliCase{"InvalidInCluster",
                {"-wx", "test.js"},
                "",
                true,
                "$0: invalid option -- 'x'\n",
                2,
                LOADED},
        CliCase{"Unrecognized",
                {"--nope", "test.js"},
                "",
                true,
                "$0: unrecognized option '--nope'\n",
                2,
                LOADED},
        CliCase{"DebugIsAmbiguous",
                {"--debug", "test.js"},
                "",
                true,
                "$0: option '--debug' is ambiguous; possibilities: '--debugger_agent' "
                "'--debugger_port' '--debug-brk'\n",
                2,
                LOADED},
        CliCase{"DebuggerIsAmbiguous",
                {"--debugger", "test.js"},
                "",
                true,
                "$0: option '--debugger' is ambiguous; possibilities: '--debugger_agent' "
                "'--debugger_port'\n",
                2,
                LOADED},
        CliCase{"EvalWithoutCode",
                {"test.js", "-e"},
                "",
                true,
                "$0: option requires an argument -- 'e'\n",
                2,
                LOADED},
        CliCase{"LongEvalWithoutCode",
                {"test.js", "--eval"},
                "",
                true,
                "$0: option '--eval' requires an argument\n",
                2,
                LOADED},
        CliCase{"PortWithoutNumber",
                {"-p"},
                "",
                true,
                "$0: option requires an argument -- 'p'\n",
                2,
                LOADED},
        CliCase{"HelpWithArgument",
                {"--help=x"},
                "",
                true,
                "$0: option '--help' doesn't allow an argument\n",
                2,
                LOADED},
        CliCase{"WaitWithArgument",
                {"--wait=1", "test.js"},
                "",
                true,
                "$0: option '--wait' doesn't allow an argument\n",
                2,
                LOADED},
        // The long options beyond the designed ones have no short form.
        CliCase{"NoShortV", {"-v", "test.js"}, "", true, "$0: invalid option -- 'v'\n", 2, LOADED},
        CliCase{"VersionWithArgument",
                {"--version=1"},
                "",
                true,
                "$0: option '--version' doesn't allow an argument\n",
                2,
                LOADED},
        CliCase{"LogFileWithoutPath",
                {"test.js", "--log-file"},
                "",
                true,
                "$0: option '--log-file' requires an argument\n",
                2,
                LOADED},

        // The port notice, for every form of the option.
        CliCase{"PortShort", {"-p", "1234", "test.js"}, Port(1234), false, "", 0, RUN_TEST_JS},
        CliCase{"PortShortAttached", {"-p1234", "test.js"}, Port(1234), false, "", 0, RUN_TEST_JS},
        CliCase{"PortLong",
                {"--debugger_port", "1234", "test.js"},
                Port(1234),
                false,
                "",
                0,
                RUN_TEST_JS},
        CliCase{"PortLongEquals",
                {"--debugger_port=1234", "test.js"},
                Port(1234),
                false,
                "",
                0,
                RUN_TEST_JS},
        CliCase{"PortLongAbbreviated",
                {"--debugger_p=99", "test.js"},
                Port(99),
                false,
                "",
                0,
                RUN_TEST_JS},
        // Read like "%d": blanks and a sign first, anything after the digits ignored; nothing
        // positive gives the default.
        CliCase{"PortZero", {"-p", "0", "test.js"}, Port(5858), false, "", 0, RUN_TEST_JS},
        CliCase{"PortNegative", {"-p", "-3", "test.js"}, Port(5858), false, "", 0, RUN_TEST_JS},
        CliCase{"PortLetters", {"-p", "abc", "test.js"}, Port(5858), false, "", 0, RUN_TEST_JS},
        CliCase{
            "PortEmpty", {"--debugger_port=", "test.js"}, Port(5858), false, "", 0, RUN_TEST_JS},
        CliCase{"PortTrailingText", {"-p", "12ab", "test.js"}, Port(12), false, "", 0, RUN_TEST_JS},
        CliCase{
            "PortBlanksAndSign", {"-p", "  +70", "test.js"}, Port(70), false, "", 0, RUN_TEST_JS},
        CliCase{"PortAboveSixteenBits",
                {"-p", "70000", "test.js"},
                Port(70000),
                false,
                "",
                0,
                RUN_TEST_JS},
        // Each port option prints its notice; one without a number keeps the port before it.
        CliCase{"PortRepeated",
                {"-p", "1", "--debugger_port", "2", "test.js"},
                Port(1) + Port(2),
                false,
                "",
                0,
                RUN_TEST_JS},
        CliCase{"PortRepeatedKeepsTheLastNumber",
                {"-p", "12ab", "-p", "abc", "test.js"},
                Port(12) + Port(12),
                false,
                "",
                0,
                RUN_TEST_JS},
        CliCase{"PortRepeatedNotPositive",
                {"-p", "7", "-p", "-1", "test.js"},
                Port(7) + Port(5858),
                false,
                "",
                0,
                RUN_TEST_JS},
        // The notice comes while the options are read, before the usage text.
        CliCase{"PortThenHelp", {"-p", "7", "-h"}, Port(7), true, "", 0, LOADED},
        CliCase{"PortThenError",
                {"-p", "7", "-b"},
                Port(7),
                true,
                "$0: invalid option -- 'b'\n",
                2,
                LOADED},

        // The pre-read of the scenario.
        CliCase{"MissingScenario",
                {"missing.js"},
                "",
                false,
                MissingErr("missing.js"),
                1,
                Join({LOADED, Operands({"missing.js"}), Missing("missing.js")}),
                NO_FILES},
        CliCase{"MissingScenarioDoesNotWait",
                {"-w", "missing.js"},
                "",
                false,
                MissingErr("missing.js"),
                1,
                Join({LOADED, Operands({"missing.js"}), Missing("missing.js")}),
                NO_FILES},
        CliCase{
            "DirectoryScenario",
            {"dir"},
            "",
            false,
            UnreadableErr("dir", "dir:Is a directory"),
            1,
            Join({LOADED, Operands({"dir"}), Unreadable("dir", "Warning|File|dir:Is a directory")}),
            {{"dir", "<dir>"}}},
        // The pre-read opens what the run will open: "\\" separates there too.
        CliCase{"ScenarioPathWithBackslashes",
                {"scripts\\test.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"scripts\\test.js"}), READ_UTF8}),
                {{"scripts/test.js", MARK + "1;"}}},
        CliCase{
            "ScenarioWithoutMark",
            {"plain.js"},
            "",
            false,
            "",
            0,
            Join({LOADED, Operands({"plain.js"}), {"Informational|File|ReadFileUTF8"}, READ_CP}),
            {{"plain.js", "var a = 1;\r\n"}}},
        // An empty scenario is too short for UTF-8, whose reader says so on the console, and
        // is read as empty text by the other. The run reads it once more, with the same words.
        CliCase{"EmptyScenario",
                {"empty.js"},
                "",
                false,
                "[vexal]: [File:N]: Unexpected end of file\n"
                "[vexal]: [File:N]: Unexpected end of file\n",
                0,
                Join({LOADED,
                      Operands({"empty.js"}),
                      {"Informational|File|ReadFileUTF8", "Error|File|Unexpected end of file",
                       "Informational|File|ReadFileCP"}}),
                {{"empty.js", ""}}},
        // The pre-read's buffer is as large as the run's, so long scenarios pass it. A
        // scenario's size counts its mark.
        CliCase{"LongScenario",
                {"long.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"long.js"}), READ_UTF8}),
                {{"long.js", MARK + Comment(65536)}}},
        CliCase{"LargestScenario",
                {"large.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"large.js"}), READ_UTF8}),
                {{"large.js", MARK + Comment(1048572)}}},
        CliCase{"TooBigScenario",
                {"big.js"},
                "",
                false,
                UnreadableErr("big.js", "File is too big"),
                1,
                Join({LOADED, Operands({"big.js"}),
                      Unreadable("big.js", "Error|File|File is too big")}),
                {{"big.js", MARK + Comment(1048573)}}},

        // Operands outside ASCII arrive in the locale's set and are logged as UTF-16.
        CliCase{"Utf8Operand",
                {"caf\xC3\xA9.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"caf\xC3\xA9.js"}), READ_UTF8}),
                {{"caf\xC3\xA9.js", MARK + "1;"}}},
        CliCase{"Latin1Operand",
                {"caf\xE9.js"},
                "",
                false,
                "",
                0,
                Join({LOADED, Operands({"caf\xC3\xA9.js"}), READ_UTF8}),
                {{"caf\xE9.js", MARK + "1;"}},
                {},
                "en_US.iso88591"},
        CliCase{"MissingLatin1Operand",
                {"\xE9t\xE9.js"},
                "",
                false,
                MissingErr("\xE9t\xE9.js"),
                1,
                Join({LOADED, Operands({"\xC3\xA9t\xC3\xA9.js"}), Missing("\xC3\xA9t\xC3\xA9.js")}),
                NO_FILES,
                {},
                "en_US.iso88591"}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// --version: one line naming both versions and exit status 0, whatever else the command line
// holds; nothing is run.
TEST(CommandLine, VersionPrintsOneLine) {
  const std::vector<std::vector<std::string>> commandLines{
      {"--version"}, {"--vers", "test.js"}, {"test.js", "--version", "-b"}};
  for (const std::vector<std::string>& args : commandLines) {
    SCOPED_TRACE(args.front());
    TempTree tree;
    tree.Write("test.js", MARK + "_Log('ran');");
    RunResult r = RunVexal(tree, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Vexal [0-9]+\\.[0-9]+\\.[0-9]+ \\(V8 10\\.2\\.[0-9]+[^)\n]*\\)\n")))
        << r.out;
    EXPECT_EQ(Labelled(ReadLog(tree)), LOADED);
  }
}

// `text` with its tree's folders written {root} and {cwd}, to compare runs of two trees.
std::string WithFolderNames(const TempTree& tree, std::string text) {
  for (size_t at; (at = text.find(tree.work)) != std::string::npos;) {
    text.replace(at, tree.work.size(), "{cwd}");
  }
  for (size_t at; (at = text.find(tree.root)) != std::string::npos;) {
    text.replace(at, tree.root.size(), "{root}");
  }
  return text;
}

Lines RunStatements(const TempTree& tree, const std::string& logBytes) {
  Lines out;
  for (const std::string& line : Labelled(ParseLog(logBytes))) {
    out.push_back(WithFolderNames(tree, line));
  }
  return out;
}

// --log-file: every statement of the run goes to the named file, those logged before the
// command line was read too, in the same order as to ../vexal.log; ../vexal.log is not touched.
TEST(CommandLine, LogFileTakesEveryStatement) {
  const std::string scenario = MARK + "_Log('one'); Include('missing.js'); _Log('two');";
  TempTree plain;
  plain.Write("test.js", scenario);
  RunResult expected = RunVexal(plain, {"test.js"});
  Lines expectedLog = RunStatements(plain, plain.Read(plain.LogPath()));
  ASSERT_GT(expectedLog.size(), 5u);

  const std::vector<std::vector<std::string>> commandLines{
      {"--log-file", "logs/run.log", "test.js"},
      {"test.js", "--log-file=logs/run.log"},
      {"--log-f", "logs/run.log", "test.js"}};
  for (const std::vector<std::string>& args : commandLines) {
    SCOPED_TRACE(args.front());
    TempTree named;
    named.Write("test.js", scenario);
    ASSERT_EQ(mkdir((named.work + "/logs").c_str(), 0755), 0);
    RunResult r = RunVexal(named, args);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(WithFolderNames(named, WithoutLines(r.err)),
              WithFolderNames(plain, WithoutLines(expected.err)));
    EXPECT_EQ(RunStatements(named, named.Read(named.work + "/logs/run.log")), expectedLog);
    struct stat st;
    EXPECT_NE(stat(named.LogPath().c_str(), &st), 0) << "../vexal.log was created";
  }
}

// A log file the user named and that cannot be opened is said on the console; the run goes on,
// and the statements go nowhere else.
TEST(CommandLine, LogFileThatCannotBeOpenedIsReported) {
  TempTree tree;
  tree.Write("test.js", MARK + "_Log('ran');");
  RunResult r = RunVexal(tree, {"--log-file", "missing/run.log", "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(WithoutLines(r.err), "[vexal]: [Main:N]: missing/run.log:No such file or directory\n");
  struct stat st;
  EXPECT_NE(stat(tree.LogPath().c_str(), &st), 0) << "../vexal.log was created";
}

// A scenario that another process holds for writing cannot be pre-read.
TEST(CommandLine, ScenarioLockedByAWriterIsRefused) {
  TempTree tree;
  std::string path = tree.Write("test.js", MARK + "1;");
  int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  RunResult r = RunVexal(tree, {"test.js"});
  close(held);

  EXPECT_EQ(r.status, 1);
  const std::string reason = "test.js:Resource temporarily unavailable";
  EXPECT_EQ(WithoutLines(r.err), UnreadableErr("test.js", reason));
  EXPECT_EQ(Labelled(ReadLog(tree)),
            Join({LOADED, Operands({"test.js"}), Unreadable("test.js", "Warning|File|" + reason)}));
}

}  // namespace
