// vexal-test, the suite runner, end to end: small suites in fresh trees through the real
// vexal-test and vexal (and, where a case needs a process that crashes, ignores SIGTERM or
// leaves a child behind, a shell script standing in for vexal), with the reports read back by
// a TAP checker of our own, python3's XML and JSON parsers, and the artefacts on disk. The fork
// server: the same suites with it and without it, its fallbacks, and its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string RunnerBinary() { return fs::path(VexalBinary()).parent_path() / "vexal-test"; }

// A suite without --artifacts makes its folder in TMPDIR: the tree's, so none is left behind.
std::string TreeTmpdir(const TempTree& tree) { return "TMPDIR=" + tree.root; }

RunResult RunRunner(const TempTree& tree, const std::vector<std::string>& args) {
  RunOptionsForTest options;
  options.binary = RunnerBinary();
  options.env = {TreeTmpdir(tree)};
  return RunVexal(tree, args, options);
}

// Stands in for vexal: runs the real one, unless the scenario's name asks for a process that
// does what a script cannot: end by a signal, ignore SIGTERM, leave a child holding the pipe,
// close its output, fail once, delete a file.
std::string WriteFakeVexal(const TempTree& tree) {
  std::string path = tree.root + "/fake-vexal";
  FILE* file = fopen(path.c_str(), "w");
  fprintf(
      file,
      "#!/bin/sh\n"
      "for last; do :; done\n"
      "case \"$last\" in\n"
      "  *crash*) kill -SEGV $$ ;;\n"
      "  *oom*) echo 'Out of memory: heap' >&2; exit 4 ;;\n"
      "  *ignoreterm*) trap '' TERM; touch \"$last.started\"; exec sleep 60 ;;\n"
      "  *grandchild*) sleep 60 & echo $! > \"$last.pid\"; echo from-parent; exit 0 ;;\n"
      "  *closer*) exec >&-; echo after-close >&2; exit 0 ;;\n"
      "  *flaky*) [ -e \"$last.once\" ] || { touch \"$last.once\"; echo first >&2; exit 3; } ;;\n"
      "  *deleter*) rm -f victim.test.js ;;\n"
      "esac\n"
      "exec '%s' \"$@\"\n",
      VexalBinary().c_str());
  fclose(file);
  chmod(path.c_str(), 0755);
  return path;
}

// ---------------------------------------------------------------------------------------------
// A TAP 13 checker: the version line, the plan, test lines numbered 1..N in order, YAML blocks
// between "  ---" and "  ...", comments. Anything else fails the test.
struct TapTest {
  bool ok = false;
  std::string description, directive;
  std::map<std::string, std::string> yaml;  // top-level "key: value" entries of its block
};

std::vector<TapTest> ParseTap(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::vector<TapTest> tests;
  EXPECT_GE(lines.size(), 2u);
  if (lines.size() < 2) return tests;
  EXPECT_EQ(lines[0], "TAP version 13");
  size_t planned = 0;
  EXPECT_EQ(sscanf(lines[1].c_str(), "1..%zu", &planned), 1) << lines[1];
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("#", 0) == 0) continue;
    if (line == "  ---") {
      EXPECT_FALSE(tests.empty());
      for (++i; i < lines.size() && lines[i] != "  ..."; ++i) {
        size_t colon = lines[i].find(": ");
        if (lines[i].rfind("    ", 0) == 0 || colon == std::string::npos) continue;
        tests.back().yaml[lines[i].substr(2, colon - 2)] = lines[i].substr(colon + 2);
      }
      EXPECT_LT(i, lines.size()) << "YAML block not ended";
      continue;
    }
    TapTest test;
    test.ok = line.rfind("ok ", 0) == 0;
    EXPECT_TRUE(test.ok || line.rfind("not ok ", 0) == 0) << "not a TAP line: " << line;
    std::string rest = line.substr(test.ok ? 3 : 7);
    std::string number = std::to_string(tests.size() + 1);
    EXPECT_EQ(rest.rfind(number + " - ", 0), 0u) << line;
    rest = rest.substr(std::min(rest.size(), number.size() + 3));
    size_t hash = rest.find(" # ");
    test.description = rest.substr(0, hash);
    if (hash != std::string::npos) test.directive = rest.substr(hash + 3);
    tests.push_back(test);
  }
  EXPECT_EQ(tests.size(), planned);
  return tests;
}

std::map<std::string, TapTest> ByName(const std::vector<TapTest>& tests) {
  std::map<std::string, TapTest> named;
  for (const TapTest& test : tests) {
    EXPECT_EQ(named.count(test.description), 0u) << test.description << " reported twice";
    named[test.description] = test;
  }
  return named;
}

// Runs a python3 program on a file and gives its standard output.
std::string Python(const TempTree& tree, const std::string& program, const std::string& file) {
  tree.Write("check.py", program);
  RunOptionsForTest options;
  options.binary = "/usr/bin/python3";
  RunResult r = RunVexal(tree, {"check.py", file}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// ---------------------------------------------------------------------------------------------
// Discovery.

TEST(RunnerDiscovery, FindsByPatternSortedSkippingHiddenAndNodeModules) {
  TempTree tree;
  for (const char* name : {"b.test.js", "a_test.js", "z/c-test.js", "z/test-d.js", "z/test_e.js",
                           "y/deep/f.test.js", ".git/g.test.js", "z/.cache/h.test.js",
                           "node_modules/pkg/i.test.js", "helper.js", "test.json", "x.test.jsx"}) {
    tree.Write(name, "_Log(1);");
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--list"},
       "a_test.js\nb.test.js\ny/deep/f.test.js\nz/c-test.js\nz/test-d.js\nz/test_e.js\n"},
      {{"--list", "z/", "helper.js"}, "helper.js\nz/c-test.js\nz/test-d.js\nz/test_e.js\n"},
      {{"--list", "--pattern", "*.jsx", "--pattern", "helper*"}, "helper.js\nx.test.jsx\n"},
      {{"--list", "--pattern", "y/*.js", "."}, "y/deep/f.test.js\n"},
      {{"--list", "b.test.js", "./b.test.js", "b.test.js"}, "./b.test.js\nb.test.js\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunRunner(tree, c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
}

TEST(RunnerDiscovery, NothingToRunIsRefused) {
  TempTree tree;
  tree.Write("lib/helper.js", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{},
       "vexal-test: no scenario found in . (file names searched for: *.test.js *_test.js "
       "*-test.js test-*.js test_*.js)\n"},
      {{"--list", "lib"},
       "vexal-test: no scenario found in lib (file names searched for: "
       "*.test.js *_test.js *-test.js test-*.js test_*.js)\n"},
      {{"missing"}, "vexal-test: missing: no such file or folder\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunRunner(tree, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunnerDiscovery, RefusesBadOptions) {
  TempTree tree;
  tree.Write("a.test.js", "");
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-j", "0"},
                                             {"--timeout", "-1"},
                                             {"--timeout", "2,5"},
                                             {"--shard", "4/3"},
                                             {"--shard", "1"},
                                             {"--retries", "x"},
                                             {"--reporter", "xml"},
                                             {"--frobnicate"},
                                             {"--vexal", "nowhere"}}) {
    RunResult r = RunRunner(tree, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("vexal-test: "), std::string::npos) << args[0] << r.err;
  }
}

// 10,000 files in 100 folders: found, sorted, listed.
TEST(RunnerDiscovery, TenThousandScenarios) {
  TempTree tree;
  std::vector<std::string> expected;
  for (int folder = 0; folder < 100; ++folder) {
    for (int file = 0; file < 100; ++file) {
      char name[64];
      snprintf(name, sizeof name, "s%02d/t%03d.test.js", 99 - folder, file);
      tree.Write(name, "");
      expected.push_back(name);
    }
  }
  std::sort(expected.begin(), expected.end());
  std::string listing;
  for (const std::string& name : expected) listing += name + "\n";
  RunResult r = RunRunner(tree, {"--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == listing) << "the listing differs";
}

// Shard k of n takes the entries k-1, k-1+n, ... of the sorted list: together the whole list,
// each entry once.
TEST(RunnerDiscovery, ShardsPartitionTheSortedList) {
  TempTree tree;
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) {
    all.push_back("t" + std::to_string(i) + ".test.js");
    tree.Write(all.back(), "");
  }
  for (int count : {1, 3, 7, 9}) {
    std::multiset<std::string> seen;
    for (int index = 1; index <= count; ++index) {
      RunResult r = RunRunner(
          tree, {"--list", "--shard", std::to_string(index) + "/" + std::to_string(count)});
      EXPECT_EQ(r.status, 0);
      std::string expected;
      for (size_t i = static_cast<size_t>(index - 1); i < all.size(); i += count) {
        expected += all[i] + "\n";
        seen.insert(all[i]);
      }
      EXPECT_EQ(r.out, expected) << index << "/" << count;
    }
    EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end())) << count;
  }
}

// ---------------------------------------------------------------------------------------------
// Results by kind, as TAP carries them.

struct KindCase {
  const char* name;  // the scenario file
  std::string content;
  std::string status;       // the YAML block's status; "" for a pass without a block
  std::string messagePart;  // found in the spec reporter's text below the result
};

TEST(RunnerResults, EachKindOfOutcome) {
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  const KindCase cases[] = {
      {"pass.test.js", "_Log('fine');", "", ""},
      {"fail.test.js", "_Log('before');\nthrow new Error('boom');", "fail",
       "fail.test.js(2): Error: boom"},
      {"rejected.test.js", "Promise.reject(new Error('nobody'));", "fail", "Error: nobody"},
      {"timeout.test.js", "for (;;) {}", "timeout", "timed out after 1 s"},
      {"big.test.js", std::string(1100000, ' '), "unreadable", "File is too big"},
      {"crash.test.js", "", "crash", "killed by SIGSEGV"},
      {"oom.test.js", "", "out-of-memory", "Out of memory: heap"},
      {"closer.test.js", "", "", ""},
      // Standard input is empty and Include resolves against the runner's working folder.
      {"input.test.js",
       "if (_ReadKey() !== '\\uffff') throw new Error('input');\n"
       "if (Include('lib/x.js') !== 42) throw new Error('include');",
       "", ""},
  };
  for (const KindCase& c : cases) tree.Write(c.name, c.content);
  tree.Write("lib/x.js", "40 + 2");
  RunResult r = RunRunner(tree, {"--vexal", fake, "--timeout", "1", "--artifacts", "../art",
                                 "--reporter", "tap", "--reporter", "spec:../spec.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, TapTest> tests = ByName(ParseTap(r.out));
  std::string spec = tree.Read("spec.txt");
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tests.count(c.name), 1u);
    TapTest& test = tests[c.name];
    EXPECT_EQ(test.ok, c.status.empty());
    if (!c.status.empty()) {
      EXPECT_EQ(test.yaml["status"], c.status);
    }
    EXPECT_NE(spec.find(c.messagePart), std::string::npos) << spec;
  }
  EXPECT_EQ(tests["crash.test.js"].yaml["signal"], std::to_string(SIGSEGV));
  EXPECT_EQ(tests["timeout.test.js"].yaml["exit_status"], "124");
  EXPECT_NE(spec.find("9 scenarios: 3 passed, 4 failed, 1 timed out, 1 crashed in "),
            std::string::npos)
      << spec;
  // The stand-in is a wrapper, which every run must go through: no fork server.
  EXPECT_EQ(r.err, "vexal-test: no fork server (" + fake + " is not vexal itself but starts " +
                       fs::canonical(VexalBinary()).string() +
                       "); each scenario starts vexal directly\n");
  // The artefacts: each run's streams under its path, and its own log; none in ../vexal.log.
  EXPECT_EQ(tree.Read("art/fail.test.js.stdout"), "before\n");
  EXPECT_NE(tree.Read("art/fail.test.js.stderr").find("Error: boom"), std::string::npos);
  EXPECT_EQ(tree.Read("art/closer.test.js.stderr"), "after-close\n");
  EXPECT_NE(FromUtf16le(tree.Read("art/pass.test.js.log")).find("fine"), std::string::npos);
  EXPECT_FALSE(fs::exists(tree.LogPath()));
}

// Options after -- reach every run; one that vexal refuses makes each run "refused".
TEST(RunnerResults, OptionsAfterDoubleDash) {
  TempTree tree;
  tree.Write("a.test.js", "if (typeof X === 'undefined') throw new Error('no X');");
  RunResult passed = RunRunner(tree, {"--", "-e", "var X = 1;"});
  EXPECT_EQ(passed.status, 0) << passed.out;
  EXPECT_TRUE(ParseTap(passed.out).at(0).ok);
  RunResult refused = RunRunner(tree, {"--", "--no-such-option"});
  EXPECT_EQ(refused.status, 1);
  std::vector<TapTest> tests = ParseTap(refused.out);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].yaml["status"], "refused");
  EXPECT_EQ(tests[0].yaml["exit_status"], "2");
}

TEST(RunnerResults, RetriesFlagFlakyScenarios) {
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  tree.Write("flaky.test.js", "_Log('second time');");
  tree.Write("broken.test.js", "throw new Error('always');");
  RunResult r = RunRunner(tree, {"--vexal", fake, "--retries", "2", "--artifacts", "../art",
                                 "--reporter", "tap", "--reporter", "junit:../j.xml", "--reporter",
                                 "json:../j.json", "--reporter", "spec:../spec.txt"});
  EXPECT_EQ(r.status, 1);
  std::map<std::string, TapTest> tests = ByName(ParseTap(r.out));
  EXPECT_TRUE(tests["flaky.test.js"].ok);
  EXPECT_EQ(tests["flaky.test.js"].yaml["flaky"], "true");
  EXPECT_EQ(tests["flaky.test.js"].yaml["attempts"], "2");
  EXPECT_FALSE(tests["broken.test.js"].ok);
  EXPECT_EQ(tests["broken.test.js"].yaml["attempts"], "3");
  EXPECT_EQ(Python(tree,
                   "import json, sys\n"
                   "for s in json.load(open(sys.argv[1]))['scenarios']:\n"
                   "    print(s['path'], s['status'], s['attempts'], s['flaky'])\n",
                   "../j.json"),
            "broken.test.js fail 3 False\nflaky.test.js pass 2 True\n");
  EXPECT_EQ(Python(tree,
                   "import sys, xml.etree.ElementTree as E\n"
                   "for c in E.parse(sys.argv[1]).iter('testcase'):\n"
                   "    print(c.get('name'), [e.tag for e in c if e.tag.endswith('ailure')])\n",
                   "../j.xml"),
            "broken.test.js ['failure']\nflaky.test.js ['flakyFailure']\n");
  EXPECT_NE(tree.Read("spec.txt").find("flaky.test.js ("), std::string::npos);
  EXPECT_NE(tree.Read("spec.txt").find("flaky: passed on attempt 2"), std::string::npos);
  EXPECT_NE(tree.Read("spec.txt").find("1 passed (1 flaky), 1 failed"), std::string::npos);
  // Each attempt keeps its own artefacts.
  EXPECT_EQ(tree.Read("art/flaky.test.js.stderr"), "first\n");
  EXPECT_EQ(tree.Read("art/flaky.test.js.retry1.stdout"), "second time\n");
}

// ---------------------------------------------------------------------------------------------
// The reports as their consumers read them.

// The TAP report as a CI system's consumer reads it: tap-parser (installed by the set-up in
// deps/npm) sees every scenario, the failures with their status, and no parse error.
TEST(RunnerReports, TapAsTapParserReadsIt) {
  const std::string parser = TAP_PARSER_DIR;
  if (!fs::exists(parser + "/package.json")) {
    GTEST_SKIP() << "tap-parser is not in deps/npm (scripts/setup.sh installs it)";
  }
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  tree.Write("a/pass.test.js", "_Log('fine');");
  tree.Write("a/fail.test.js", "throw new Error('boom: \"quoted\" # not a directive');");
  tree.Write("b/timeout.test.js", "for (;;) {}");
  tree.Write("b/crash.test.js", "");
  tree.Write("b/flaky.test.js", "_Log('second time');");
  RunResult r = RunRunner(tree, {"--vexal", fake, "--timeout", "1", "--retries", "1", "--artifacts",
                                 "../art", "--reporter", "tap:../out.tap"});
  EXPECT_EQ(r.status, 1) << r.err;
  tree.Write("read.js",
             "const {Parser} = require(process.argv[2]);\n"
             "const p = new Parser(result => {\n"
             "  console.log(result.ok, result.count, result.pass, result.fail);\n"
             "  // in the order the runs finished: sorted here\n"
             "  const lines = result.failures.map(f => `${f.tapError || f.name} ${f.diag && "
             "f.diag.status}`);\n"
             "  for (const line of lines.sort()) console.log(line);\n"
             "});\n"
             "require('fs').createReadStream(process.argv[3]).pipe(p);\n");
  RunOptionsForTest options;
  options.binary = "/usr/bin/env";
  RunResult read = RunVexal(tree, {"node", "read.js", parser, "../out.tap"}, options);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "false 5 2 3\n"
            "a/fail.test.js fail\n"
            "b/crash.test.js crash\n"
            "b/timeout.test.js timeout\n");
}

TEST(RunnerReports, JunitAsXml) {
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  tree.Write("ok.test.js", "_Log('a < b & \"c\"');");
  tree.Write("suite/login/fail.test.js",
             "_Log('bad \\u0001 char \\ufffe');\nthrow new Error('x <y>');");
  tree.Write("suite/crash.test.js", "");
  RunResult r = RunRunner(tree, {"--vexal", fake, "--reporter", "junit:../out/junit.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("3 scenarios: 1 passed, 1 failed, 0 timed out, 1 crashed in "),
            std::string::npos);
  std::string checked = Python(
      tree,
      "import sys, xml.etree.ElementTree as E\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "s = root.find('testsuite')\n"
      "print(root.tag, s.get('tests'), s.get('failures'), s.get('errors'), s.get('skipped'))\n"
      "for c in s.findall('testcase'):\n"
      "    float(c.get('time'))\n"
      "    f = c.find('failure')\n"
      "    print(c.get('name'), c.get('classname'), f is not None and f.get('type'),\n"
      "          f is not None and f.get('message'), repr(c.find('system-out').text))\n",
      "../out/junit.xml");
  EXPECT_EQ(
      checked,
      "testsuites 3 2 0 0\n"
      "ok.test.js scenarios False False 'a < b & \"c\"\\n'\n"
      "suite/crash.test.js suite crash killed by SIGSEGV None\n"
      "suite/login/fail.test.js suite.login fail " +
          tree.work +
          "/suite/login/fail.test.js(2): Error: x <y> 'bad \xEF\xBF\xBD char \xEF\xBF\xBD\\n'\n");
}

TEST(RunnerReports, JsonRecords) {
  TempTree tree;
  tree.Write("a.test.js", "_Log('out');");
  tree.Write("b.test.js", "throw new Error('first');");
  RunResult r =
      RunRunner(tree, {"--artifacts", "../art", "--reporter", "json", "--", "--backtrace"});
  EXPECT_EQ(r.status, 1);
  tree.Write("report.json", r.out);
  EXPECT_EQ(Python(tree,
                   "import json, sys\n"
                   "d = json.load(open(sys.argv[1]))\n"
                   "for s in d['scenarios']:\n"
                   "    print(s['path'], s['status'], s['exitStatus'], s['signal'], s['errors'],\n"
                   "          s['stdout'], s['log'], type(s['seconds']).__name__)\n"
                   "m = d['summary']\n"
                   "print(m['total'], m['passed'], m['failed'], m['artifacts'])\n",
                   "report.json"),
            "a.test.js pass 0 None [] ../art/a.test.js.stdout ../art/a.test.js.log float\n"
            "b.test.js fail 3 None ['" +
                tree.work +
                "/b.test.js(1): Error: first', '    at "
                "<anonymous> (" +
                tree.work +
                "/b.test.js:1:7)'] ../art/b.test.js.stdout "
                "../art/b.test.js.log float\n"
                "2 1 1 ../art\n");
}

TEST(RunnerReports, SpecAndExitStatus) {
  TempTree tree;
  tree.Write("a.test.js", "_Log(1);");
  tree.Write("b.test.js", "_Log(2);");
  RunResult r = RunRunner(tree, {"--reporter", "spec", "-j", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("PASS    a.test.js (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nPASS    b.test.js ("), std::string::npos);
  EXPECT_NE(r.out.find("\n2 scenarios: 2 passed, 0 failed, 0 timed out, 0 crashed in "),
            std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a progress line off a terminal";
  // The default summary names a fresh artefacts folder in the temporary folder (TMPDIR).
  size_t at = r.out.find("; artefacts in ");
  ASSERT_NE(at, std::string::npos);
  std::string folder = r.out.substr(at + 15, r.out.size() - at - 16);
  EXPECT_EQ(folder.rfind(tree.root + "/vexal-test-", 0), 0u) << folder;
  EXPECT_TRUE(fs::exists(folder + "/a.test.js.stdout")) << folder;
}

// ---------------------------------------------------------------------------------------------
// Robustness.

TEST(RunnerRobustness, ArtefactsFolderThatCannotBeWrittenIsRefusedFirst) {
  TempTree tree;
  tree.Write("a.test.js", "_Log(1);");
  tree.Write("in-the-way", "");
  std::vector<std::string> folders = {"../work/in-the-way/art"};
  if (geteuid() != 0) {  // root writes a read-only folder all the same
    fs::create_directory(tree.root + "/ro");
    chmod((tree.root + "/ro").c_str(), 0555);
    folders.push_back("../ro");
  }
  for (const std::string& folder : folders) {
    RunResult r = RunRunner(tree, {"--artifacts", folder});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing may have run";
    EXPECT_EQ(r.err.rfind("vexal-test: artefacts folder " + folder + ": ", 0), 0u) << r.err;
  }
}

TEST(RunnerRobustness, FloodingOutputIsCutInTheMiddle) {
  TempTree tree;
  tree.Write("flood.test.js",
             "_Log('first line');\nvar s = 'x'.repeat(999);\n"
             "for (var i = 0; i < 3000; i++) _Log(s);\n_Log('last line');");
  RunResult r = RunRunner(tree, {"--artifacts", "../art", "--reporter", "junit:../j.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = tree.Read("art/flood.test.js.stdout");
  EXPECT_LT(out.size(), 1100000u);
  EXPECT_EQ(out.rfind("first line\n", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 10), "last line\n");
  uint64_t total = 11 + 3000 * 1000 + 10;
  std::string cut = "[vexal-test: " + std::to_string(total - 1024 * 1024) + " of " +
                    std::to_string(total) + " bytes cut here]";
  EXPECT_NE(out.find(cut), std::string::npos);
  EXPECT_NE(tree.Read("j.xml").find(cut), std::string::npos);
}

// A process started by the scenario that keeps the output pipe open neither hangs the runner
// nor hides the result.
TEST(RunnerRobustness, GrandchildHoldingThePipe) {
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  tree.Write("grandchild.test.js", "");
  auto started = Clock::now();
  RunResult r = RunRunner(tree, {"--vexal", fake, "--artifacts", "../art"});
  auto took = Clock::now() - started;
  std::string pid = tree.Read(tree.work + "/grandchild.test.js.pid");
  if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(30)) << "waited for the grandchild's sleep 60";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree.Read("art/grandchild.test.js.stdout"), "from-parent\n");
  EXPECT_NE(r.out.find("still held open by a process it started"), std::string::npos) << r.out;
}

TEST(RunnerRobustness, ScenarioDeletedDuringTheRun) {
  TempTree tree;
  std::string fake = WriteFakeVexal(tree);
  tree.Write("a-deleter.test.js", "");
  tree.Write("victim.test.js", "_Log(1);");
  RunResult r = RunRunner(tree, {"--vexal", fake, "-j", "1"});
  EXPECT_EQ(r.status, 1);
  std::map<std::string, TapTest> tests = ByName(ParseTap(r.out));
  EXPECT_TRUE(tests["a-deleter.test.js"].ok);
  EXPECT_EQ(tests["victim.test.js"].yaml["status"], "unreadable");
}

// A runner started in the background, its standard output a pipe the test reads.
struct Background {
  pid_t pid = -1;
  int outFd = -1;
  std::string out;
};

// Standard error goes to `errFile` when one is named, else to the test's own.
Background StartRunner(const TempTree& tree, const std::vector<std::string>& args,
                       const std::string& errFile = "") {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildExec exec(RunnerBinary(), args, ChildEnvironment("C.UTF-8", {TreeTmpdir(tree)}));
  Background runner;
  runner.pid = fork();
  if (runner.pid == 0) {
    dup2(out[1], 1);
    if (!errFile.empty()) dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    exec.Exec(tree.work);
  }
  close(out[1]);
  runner.outFd = out[0];
  return runner;
}

// Reads until `text` has appeared or the stream ends or the deadline passes.
bool ReadUntil(Background* runner, const std::string& text, Clock::time_point deadline) {
  char buffer[4096];
  while (runner->out.find(text) == std::string::npos && Clock::now() < deadline) {
    struct pollfd fd = {runner->outFd, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    ssize_t got = read(runner->outFd, buffer, sizeof buffer);
    if (got <= 0) break;
    runner->out.append(buffer, static_cast<size_t>(got));
  }
  return runner->out.find(text) != std::string::npos;
}

// Reaps the runner within the deadline (killing it past that); its wait status.
int Reap(Background* runner, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(runner->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(runner->pid, SIGKILL);
      waitpid(runner->pid, &status, 0);
      ADD_FAILURE() << "the runner did not end";
      break;
    }
    ReadUntil(runner, "\n# never printed", Clock::now() + std::chrono::milliseconds(100));
  }
  ReadUntil(runner, "\n# never printed", Clock::now() + std::chrono::milliseconds(200));
  close(runner->outFd);
  return status;
}

// Ctrl-C mid-suite: the finished scenario keeps its result, the running ones (one of which
// ignores SIGTERM and needs SIGKILL) and those not yet started are "not run", the status 130.
TEST(RunnerRobustness, InterruptedSuite) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempTree tree;
    std::string fake = WriteFakeVexal(tree);
    tree.Write("a-quick.test.js", "_Log(1);");
    tree.Write("b-hangs.test.js", "for (;;) {}");
    tree.Write("c-ignoreterm.test.js", "");
    tree.Write("d-later.test.js", "_Log(2);");
    tree.Write("e-later.test.js", "_Log(3);");
    // Two at a time: once the quick one is done, the hanging one and the one that ignores
    // SIGTERM run, and the last two wait.
    Background runner = StartRunner(tree, {"--vexal", fake, "-j", "2", "--artifacts", "../art",
                                           "--reporter", "tap", "--reporter", "junit:../j.xml"});
    auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(ReadUntil(&runner, "ok 1 - a-quick.test.js\n", deadline)) << runner.out;
    while (!fs::exists(tree.work + "/c-ignoreterm.test.js.started") && Clock::now() < deadline) {
      usleep(20000);
    }
    kill(runner.pid, signal);
    int status = Reap(&runner, deadline);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    std::map<std::string, TapTest> tests = ByName(ParseTap(runner.out));
    EXPECT_TRUE(tests["a-quick.test.js"].ok);
    for (const char* name :
         {"b-hangs.test.js", "c-ignoreterm.test.js", "d-later.test.js", "e-later.test.js"}) {
      EXPECT_EQ(tests[name].directive.rfind("SKIP not run: stopped by SIG", 0), 0u) << name;
    }
    EXPECT_NE(runner.out.find(", 4 not run in "), std::string::npos) << runner.out;
    EXPECT_NE(tree.Read("j.xml").find("skipped=\"4\""), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// The fork server.

// What a suite leaves behind: the runner's streams and status, and every file of the artefacts
// and reports folders and every .dep, each with its mode, times and process ids masked.
struct Leftovers {
  std::string out, err;
  int status = -1;
  std::map<std::string, std::string> files;
  std::set<std::string> logPids;  // the process ids of the logs' prefixes
  size_t logs = 0;
};

// Times as the reports write them: durations, seconds, the start's timestamp.
std::string WithoutTimes(const std::string& text) {
  static const std::regex times(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d|\d+\.\d+|duration_ms: \d+|\d+ ms\b)");
  return std::regex_replace(text, times, "#");
}

// A log as its statements, the prefix's process id and time left out; the ids in *pids.
std::string LogStatements(const std::string& utf16le, std::set<std::string>* pids) {
  std::string text = FromUtf16le(utf16le);
  static const std::regex prefix(R"(\[vexal\.(\d+), )");
  for (std::sregex_iterator at(text.begin(), text.end(), prefix), end; at != end; ++at) {
    pids->insert((*at)[1]);
  }
  std::string statements;
  for (const LogLine& line : ParseLog(utf16le))
    statements += line.severity + "|" + line.text + "\n";
  return WithoutTimes(statements);
}

// Runs the suite through `shell` (a sh script whose "$0" "$@" is the runner's command line)
// with or without the fork server, reads what it left, and removes it for the next run.
Leftovers RunAndCollect(const TempTree& tree, const std::string& shell,
                        std::vector<std::string> args, const RunOptionsForTest& base, bool server) {
  args.insert(args.begin(), {"--artifacts", "../art", "--reporter", "tap", "--reporter",
                             "junit:../reports/junit.xml", "--reporter", "json:../reports/r.json"});
  if (!server) args.insert(args.begin(), "--no-fork-server");
  args.insert(args.begin(), {"-c", shell, RunnerBinary()});
  RunOptionsForTest options = base;
  options.binary = "/bin/sh";
  RunResult r = RunVexal(tree, args, options);
  Leftovers left;
  left.out = WithoutTimes(r.out);
  left.err = r.err;
  left.status = r.status;
  for (const std::string& folder : {tree.root + "/art", tree.root + "/reports", tree.work}) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      std::string path = entry.path().string();
      if (!entry.is_regular_file() || (folder == tree.work && entry.path().extension() != ".dep"))
        continue;
      char mode[16];
      snprintf(mode, sizeof mode, "%04o\n", static_cast<unsigned>(entry.status().permissions()));
      std::string bytes = tree.Read(path);
      bool log = entry.path().extension() == ".log";
      if (log) ++left.logs;
      left.files[path.substr(tree.root.size())] =
          mode + (log ? LogStatements(bytes, &left.logPids) : WithoutTimes(bytes));
      if (folder == tree.work) fs::remove(path);
    }
  }
  fs::remove_all(tree.root + "/art");
  fs::remove_all(tree.root + "/reports");
  return left;
}

// Ten --eval snippets of 120,000 bytes each, for the runner's options.
std::vector<std::string> LargeArguments() {
  std::vector<std::string> args = {"-j", "1", "--timeout", "1", "--"};
  for (char name = 'A'; name < 'K'; ++name) {
    args.push_back("-e");
    args.push_back(std::string("var ") + name + " = '" + std::string(120000, name) + "';");
  }
  return args;
}

// Every kind of run, each with and without the server: the same output, status, reports,
// artefacts, log statements, .dep files and modes, each run in a process of its own.
TEST(RunnerForkServer, SameRunsWithAndWithout) {
  TempTree tree;
  std::string plugins = tree.root + "/plugins";
  fs::create_directory(plugins);
  fs::copy_file(fs::path(TEST_PLUGIN_DIR) / "process.dll", plugins + "/process.dll");
  const std::pair<const char*, std::string> scenarios[] = {
      {"pass.test.js", "_Log('fine');\nconsole.log('out');\nconsole.error('err');"},
      {"fail.test.js", "_Log('before');\nthrow new Error('boom');"},
      {"timeout.test.js", "for (;;) {}"},
      {"big.test.js", std::string(1100000, ' ')},
      {"crash.test.js", "_Log('going');\nRaise(10);"},  // SIGUSR1
      // Ignored by the runner's parent, so by the run too.
      {"ignored.test.js", "Raise(12);\n_Log('still here');"},
      // The process as the run sees it: its group, umask, folder, descriptors, signals, limits.
      {"state.test.js", "_Log(ProcessState());"},
      // The runner's environment, and nothing of the server's.
      {"env.test.js", "_Log(GetEnv('VEXAL_TEST_SETTING') + ' ' + GetEnv('VEXAL_FORK_SERVER'));"},
      // Relative to the working folder; a missing one is a failure that names the folder.
      {"include.test.js", "_Log(Include('lib/x.js'));\nInclude('lib/missing.js');"},
      // Written in the locale's character set.
      {"locale.test.js", "_Log('caf\\u00e9 \\u20ac');"},
  };
  for (const auto& [name, content] : scenarios) tree.Write(name, content);
  tree.Write("lib/x.js", "40 + 2");
  struct Case {
    const char* what;
    std::string shell;
    std::string locale;
    std::vector<std::string> args;
  } cases[] = {
      {"every kind",
       "trap '' USR2; exec \"$0\" \"$@\"",
       "C.UTF-8",
       {"-j", "1", "--timeout", "1", "--", "--scandeps"}},
      {"another umask, limits and locale, retries",
       "umask 027; ulimit -c 0; ulimit -n 512; trap '' USR2; exec \"$0\" \"$@\"",
       "en_US.iso88591",
       {"-j", "1", "--timeout", "1", "--retries", "1", "--", "--scandeps", "--backtrace"}},
      {"refused", "exec \"$0\" \"$@\"", "C.UTF-8", {"-j", "1", "--", "--no-such-option"}},
      // Texts beyond what one packet to the server carries (1.2 MB): these runs are spawned.
      {"large arguments", "exec \"$0\" \"$@\"", "C.UTF-8", LargeArguments()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptionsForTest options;
    options.locale = c.locale;
    options.env = {"VEXAL_PLUGIN_PATH=" + plugins, "VEXAL_TEST_SETTING=from the runner"};
    Leftovers with = RunAndCollect(tree, c.shell, c.args, options, true);
    Leftovers without = RunAndCollect(tree, c.shell, c.args, options, false);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    EXPECT_EQ(with.err.find("fork server"), std::string::npos) << with.err;
    ASSERT_EQ(with.files.size(), without.files.size());
    for (const auto& [path, content] : without.files) {
      EXPECT_EQ(with.files[path], content) << path;
    }
    // One log per run (a retry's too), each under a process id of its own.
    EXPECT_GE(with.logs, std::size(scenarios));
    EXPECT_EQ(with.logPids.size(), with.logs);
  }
  // What the cases are about did happen.
  RunOptionsForTest options;
  options.locale = cases[1].locale;
  options.env = {"VEXAL_PLUGIN_PATH=" + plugins, "VEXAL_TEST_SETTING=from the runner"};
  Leftovers seen = RunAndCollect(tree, cases[1].shell, cases[1].args, options, true);
  std::map<std::string, TapTest> tests = ByName(ParseTap(seen.out));
  EXPECT_EQ(tests["crash.test.js"].yaml["signal"], std::to_string(SIGUSR1));
  EXPECT_EQ(tests["crash.test.js"].yaml["attempts"], "2");
  EXPECT_EQ(seen.files["/art/crash.test.js.retry1.stdout"], "0640\ngoing\n");
  EXPECT_EQ(tests["timeout.test.js"].yaml["status"], "timeout");
  EXPECT_EQ(tests["big.test.js"].yaml["status"], "unreadable");
  EXPECT_TRUE(tests["ignored.test.js"].ok);
  EXPECT_EQ(seen.files["/art/env.test.js.stdout"], "0640\nfrom the runner undefined\n");
  EXPECT_EQ(seen.files["/art/locale.test.js.stdout"], "0640\ncaf\xE9 ?\n");
  EXPECT_NE(seen.files["/art/state.test.js.stdout"].find("leader=yes umask=027 cwd=" + tree.work +
                                                         " fds=0,1,2,"),
            std::string::npos)
      << seen.files["/art/state.test.js.stdout"];
  EXPECT_NE(
      seen.files["/art/state.test.js.stdout"].find(" blocked=[ ] ignored=[ 12 25 ] nofile=512/"),
      std::string::npos);
  EXPECT_NE(seen.files["/work/pass.test.js.dep"], "");
}

// A --vexal that cannot serve: the runner says so once, and every run is started directly.
TEST(RunnerForkServer, FallsBackToStartingEachRun) {
  const std::string vexal = VexalBinary();
  struct Case {
    const char* what;
    std::string wrapper;
    std::string line;
  } cases[] = {
      {"fails in server mode",
       "#!/bin/sh\n"
       "[ -z \"$VEXAL_FORK_SERVER\" ] || { echo 'not here' >&2; exit 3; }\n"
       "exec '" +
           vexal + "' \"$@\"\n",
       "vexal-test: no fork server (it ended before it was ready: exit status 3: not here); "
       "each scenario starts vexal directly\n"},
      {"a wrapper that starts vexal", "#!/bin/sh\n'" + vexal + "' \"$@\"\n",
       " is not vexal itself but starts " + fs::canonical(vexal).string() +
           "); each scenario starts vexal directly\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    std::string wrapper = tree.root + "/wrapper";
    std::ofstream(wrapper) << c.wrapper;
    chmod(wrapper.c_str(), 0755);
    for (const char* name : {"a.test.js", "b.test.js", "c.test.js"}) tree.Write(name, "_Log(1);");
    RunResult r = RunRunner(tree, {"--vexal", wrapper, "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ParseTap(r.out).size(), 3u);
    EXPECT_EQ(r.err.rfind("vexal-test: no fork server (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

// A file of /proc, whole (its size says 0).
std::string ProcFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The one child of a runner that uses a fork server: the server (it has the variable in the
// environment it was started with). -1 if there is none.
pid_t ForkServerOf(pid_t runner) {
  std::ifstream children("/proc/" + std::to_string(runner) + "/task/" + std::to_string(runner) +
                         "/children");
  pid_t pid;
  while (children >> pid) {
    std::string environment = ProcFile("/proc/" + std::to_string(pid) + "/environ");
    if (environment.find("VEXAL_FORK_SERVER=") != std::string::npos) return pid;
  }
  return -1;
}

size_t Threads(pid_t pid) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The process's state letter in /proc (R, S, Z...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  std::string text = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits, a bounded number of times (30 s at the most), until the process is gone or a zombie.
bool Gone(pid_t pid) {
  for (int i = 0; i < 1500; ++i) {
    char state = ProcessState(pid);
    if (state == 0 || state == 'Z') return true;
    usleep(20000);
  }
  return false;
}

// The server's children that are not zombies: the runs under way.
std::vector<pid_t> LiveRuns(pid_t server) {
  std::ifstream children("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) +
                         "/children");
  std::vector<pid_t> runs;
  for (pid_t run; children >> run;) {
    if (ProcessState(run) != 'Z') runs.push_back(run);
  }
  return runs;
}

// The server killed while runs are under way: the runs it started keep their results, the rest
// are started directly, and the runner says so once.
TEST(RunnerForkServer, KilledServerLosesNoResult) {
  TempTree tree;
  tree.Write("a-quick.test.js", "_Log('quick');");
  const char* const slow[] = {"b", "c", "d", "e", "f", "g"};
  for (const char* name : slow) {
    tree.Write(std::string(name) + ".test.js", "Sleep(1500);\n_Log('" + std::string(name) + "');");
  }
  // Three at a time: once the quick one is done, two slow ones are under way.
  Background runner = StartRunner(tree, {"-j", "3", "--artifacts", "../art"}, tree.root + "/err");
  auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(ReadUntil(&runner, "ok 1 - a-quick.test.js\n", deadline)) << runner.out;
  pid_t server = ForkServerOf(runner.pid);
  ASSERT_GT(server, 0);
  EXPECT_EQ(Threads(server), 1u);
  kill(server, SIGKILL);
  int status = Reap(&runner, deadline);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << runner.out;
  std::map<std::string, TapTest> tests = ByName(ParseTap(runner.out));
  for (const char* name : slow) {
    std::string file = std::string(name) + ".test.js";
    EXPECT_TRUE(tests[file].ok) << file;
    EXPECT_EQ(tree.Read("art/" + file + ".stdout"), std::string(name) + "\n");
  }
  std::string err = tree.Read("err");
  EXPECT_EQ(err,
            "vexal-test: the fork server ended (its socket closed, killed by SIGKILL); the "
            "scenarios still to start start vexal directly\n");
}

// Ctrl-C or SIGTERM mid-suite with forked runs: each run's group is stopped, the runs that
// were under way and those not yet started are "not run", and no run is left behind.
TEST(RunnerForkServer, InterruptedSuiteStopsTheForkedRuns) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempTree tree;
    tree.Write("a-quick.test.js", "_Log(1);");
    tree.Write("b-hangs.test.js", "for (;;) {}");
    tree.Write("c-sleeps.test.js", "Sleep(60000);");  // in a native call
    tree.Write("d-later.test.js", "_Log(2);");
    // Two at a time: once the quick one is done, the two long ones run and the last waits.
    Background runner = StartRunner(tree, {"-j", "2", "--artifacts", "../art"});
    auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(ReadUntil(&runner, "ok 1 - a-quick.test.js\n", deadline)) << runner.out;
    pid_t server = ForkServerOf(runner.pid);
    ASSERT_GT(server, 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < 3000 && runs.size() != 2; ++i) {
      runs = LiveRuns(server);
      usleep(10000);
    }
    ASSERT_EQ(runs.size(), 2u) << "the two long runs under way";
    kill(runner.pid, signal);
    int status = Reap(&runner, deadline);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    std::map<std::string, TapTest> tests = ByName(ParseTap(runner.out));
    EXPECT_TRUE(tests["a-quick.test.js"].ok);
    for (const char* name : {"b-hangs.test.js", "c-sleeps.test.js", "d-later.test.js"}) {
      EXPECT_EQ(tests[name].directive.rfind("SKIP not run: stopped by SIG", 0), 0u) << name;
    }
    for (pid_t run : runs) EXPECT_TRUE(Gone(run)) << "run " << run << " left behind";
    EXPECT_TRUE(Gone(server));
  }
}

// A runner that is killed takes its server with it; one that ends leaves none.
TEST(RunnerForkServer, ServerEndsWithTheRunner) {
  TempTree tree;
  tree.Write("a.test.js", "_Log(1);");
  tree.Write("b.test.js", "Sleep(60000);");
  Background runner = StartRunner(tree, {"-j", "2"});
  auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(ReadUntil(&runner, "ok 1 - a.test.js\n", deadline)) << runner.out;
  pid_t server = ForkServerOf(runner.pid);
  ASSERT_GT(server, 0);
  // The long run: the server's child, in a group of its own.
  std::vector<pid_t> runs;
  for (int i = 0; i < 3000 && runs.empty(); ++i) {
    runs = LiveRuns(server);
    usleep(10000);
  }
  ASSERT_EQ(runs.size(), 1u);
  for (pid_t run : runs) EXPECT_EQ(getpgid(run), run);
  kill(runner.pid, SIGKILL);
  Reap(&runner, deadline);
  EXPECT_TRUE(Gone(server)) << "the server outlived its runner";
  for (pid_t run : runs) kill(-run, SIGKILL);  // the long one outlives the runner, as spawned
}

// The variable is the runner's alone: vexal refuses one that names no socket, and a runner
// started with it in its environment runs its suites as ever.
TEST(RunnerForkServer, TheVariableIsTheRunnersAlone) {
  TempTree tree;
  tree.Write("a.test.js", "_Log(GetEnv('VEXAL_FORK_SERVER'));");
  RunOptionsForTest options;
  for (const char* value : {"0", "banana", "99"}) {
    options.env = {std::string("VEXAL_FORK_SERVER=") + value};
    RunResult vexal = RunVexal(tree, {"a.test.js"}, options);
    EXPECT_EQ(vexal.status, 2) << value;
    EXPECT_EQ(vexal.out, "");
    EXPECT_EQ(vexal.err, std::string("vexal: VEXAL_FORK_SERVER=") + value +
                             " names no socket of vexal-test's (the variable is for the fork "
                             "server that vexal-test starts)\n");
  }
  options.binary = RunnerBinary();
  options.env = {"VEXAL_FORK_SERVER=0"};
  RunResult runner = RunVexal(tree, {"--artifacts", "../art"}, options);
  EXPECT_EQ(runner.status, 0) << runner.out << runner.err;
  EXPECT_EQ(runner.err, "");
  EXPECT_EQ(tree.Read("art/a.test.js.stdout"), "undefined\n");
}

}  // namespace
