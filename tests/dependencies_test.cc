// The dependency scan end to end: the .dep file of a --scandeps run, byte for byte, for the
// records the run makes, the keys scripts add or take away, the runs that write no file, and
// the serialisations that fail. Each case runs the real binary in a fresh tree; expected paths
// come from this run's working directory and executable. The record keys are checked on their
// own first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "script/script.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Record keys: the 31-hash over the path's UTF-16 units, "H" and upper-case hexadecimal.

struct KeyCase {
  std::u16string path;
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key; }

class RecordKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(RecordKeyTest, Hashes) { EXPECT_EQ(RecordKey(GetParam().path), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(
    Keys, RecordKeyTest,
    testing::Values(KeyCase{u"", "H0"},
                    KeyCase{u"abc",
                            "H17862"},  // no leading zeros
                                        // Windows paths, for which the format was first made: the
                                        // hash wraps at 2^32, and backslashes count.
                    KeyCase{u"C:\\tools\\v8.dll", "H658E03FE"},
                    KeyCase{u"C:\\work\\test.js", "H4BF16DBF"},
                    KeyCase{u"C:\\work\\lib\\util.js", "H46DEDCF8"},
                    KeyCase{u"/home/user/work/test.js", "H3CD080AA"},
                    // Units, not bytes or code points: é is one unit, U+1F600 two.
                    KeyCase{u"\u00E9", "HE9"}, KeyCase{u"\U0001F600", "H1B0D63"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.key); });

// ---------------------------------------------------------------------------------------------
// The expected .dep text.

// A string as JSON.stringify writes it.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string Key(const std::string& path) { return RecordKey(BytesToWide(CharSet::kUtf8, path)); }

// Standard error without the console copies of log statements ("[vexal]: ..."), which other
// parts of the run (such as the plug-in scan) may make: what is left are the script reports.
std::string Reports(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 9, "[vexal]: ") != 0) out.append(err, at, end - at);
    at = end;
  }
  return out;
}

struct FileRecord {
  std::string name;
  std::string path;   // as recorded; "{cwd}" stands for the working directory
  std::string extra;  // further members of the record, each line as it is written
};

// What the host sets on the graph and what a --scandeps run then writes.
class DependencyTest : public testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::canonical(tree_.work).string();
    executable_ = fs::canonical(VexalBinary()).string();
    library_ = fs::path(executable_).parent_path().string() + "/v8.dll";
  }

  std::string Expand(std::string text) const {
    for (size_t at; (at = text.find("{cwd}")) != std::string::npos;) text.replace(at, 5, cwd_);
    return text;
  }

  RunResult Run(const std::vector<std::string>& args, const RunOptionsForTest& options = {}) {
    std::vector<std::string> expanded;
    for (const std::string& arg : args) expanded.push_back(Expand(arg));
    return RunVexal(tree_, expanded, options);
  }

  // The file's content, or "<missing>" when there is none.
  std::string Dep(const std::string& name) const {
    std::string path = Expand(name);
    if (path[0] != '/') path = tree_.work + "/" + path;
    if (!fs::exists(path)) return "<missing>";
    return tree_.Read(path);
  }

  // The startup record and the engine library's record, as they open every .dep file.
  std::string Head(const std::string& scenario, const std::vector<std::string>& snippets) const {
    std::string arguments = "[]";
    if (!snippets.empty()) {
      arguments = "[";
      for (size_t i = 0; i < snippets.size(); ++i) {
        arguments += (i ? ",\n\t\t\t" : "\n\t\t\t") + Json(snippets[i]);
      }
      arguments += "\n\t\t]";
    }
    return "{\n"
           "\t\"startup\": {\n"
           "\t\t\"name\": " +
           Json(Expand(scenario)) +
           ",\n"
           "\t\t\"currentDirectory\": " +
           Json(cwd_) +
           ",\n"
           "\t\t\"executable\": " +
           Json(executable_) +
           ",\n"
           "\t\t\"entryPoint\": " +
           Json(Expand(scenario)) +
           ",\n"
           "\t\t\"arguments\": " +
           arguments +
           "\n"
           "\t},\n" +
           Record({"v8.dll", library_, ""});
  }

  std::string Record(const FileRecord& record) const {
    std::string path = Expand(record.path);
    return "\t\"" + Key(path) +
           "\": {\n"
           "\t\t\"name\": " +
           Json(record.name) +
           ",\n"
           "\t\t\"path\": " +
           Json(path) + record.extra +
           "\n"
           "\t}";
  }

  // A whole .dep file: the head, the file records, then `tail` (further members of the graph,
  // each line as it is written, starting with its separating comma).
  std::string Render(const std::string& scenario, const std::vector<std::string>& snippets,
                     const std::vector<FileRecord>& records, const std::string& tail = "") const {
    std::string text = Head(scenario, snippets);
    for (const FileRecord& record : records) text += ",\n" + Record(record);
    return text + tail + "\n}";
  }

  // The log statements of the scan's end: the writer's entry, then the serialised text, then
  // the scenario's result.
  void ExpectLoggedText(const std::string& text) {
    std::vector<std::string> statements = Statements(ReadLog(tree_));
    std::vector<std::string> tail;
    for (const std::string& s : statements) {
      if (s == "Informational|WriteFileCP" || s.rfind("Debug|_dependencies:", 0) == 0 ||
          s.rfind("Debug|Script result: ", 0) == 0) {
        tail.push_back(s.rfind("Debug|Script result: ", 0) == 0 ? "Debug|Script result: " : s);
      }
    }
    std::vector<std::string> expected{"Informational|WriteFileCP", "Debug|_dependencies:" + text,
                                      "Debug|Script result: "};
    EXPECT_EQ(tail, expected);
  }

  TempTree tree_;
  std::string cwd_;
  std::string executable_;
  std::string library_;
};

// The reference run of the format, on this machine: -s, one snippet, and a scenario that
// includes lib\util.js (twice; the second time replaces the record in its place). Only "/"
// joins the working directory to an argument and the recorded path is not normalised, so the
// backslash stays in the record, doubled by JSON.
TEST_F(DependencyTest, WritesTheExampleByteForByte) {
  tree_.Write("test.js", "Include('lib\\\\util.js');\nInclude('lib\\\\util.js');\n");
  tree_.Write("lib/util.js", "var util = 1;\n");
  RunResult r = Run({"-s", "-e", "x = 1", "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Reports(r.err), "");

  // The machine's paths, escaped as JSON escapes them (they rarely need it).
  auto Escaped = [](const std::string& text) {
    return Json(text).substr(1, Json(text).size() - 2);
  };
  const std::string cwd = Escaped(cwd_);
  const std::string expected =
      "{\n"
      "\t\"startup\": {\n"
      "\t\t\"name\": \"test.js\",\n"
      "\t\t\"currentDirectory\": \"" +
      cwd +
      "\",\n"
      "\t\t\"executable\": \"" +
      Escaped(executable_) +
      "\",\n"
      "\t\t\"entryPoint\": \"test.js\",\n"
      "\t\t\"arguments\": [\n"
      "\t\t\t\"x = 1\"\n"
      "\t\t]\n"
      "\t},\n"
      "\t\"" +
      Key(library_) +
      "\": {\n"
      "\t\t\"name\": \"v8.dll\",\n"
      "\t\t\"path\": \"" +
      Escaped(library_) +
      "\"\n"
      "\t},\n"
      "\t\"" +
      Key(cwd_ + "/test.js") +
      "\": {\n"
      "\t\t\"name\": \"test.js\",\n"
      "\t\t\"path\": \"" +
      cwd +
      "/test.js\"\n"
      "\t},\n"
      "\t\"" +
      Key(cwd_ + "/lib\\util.js") +
      "\": {\n"
      "\t\t\"name\": \"util.js\",\n"
      "\t\t\"path\": \"" +
      cwd +
      "/lib\\\\util.js\"\n"
      "\t}\n"
      "}";
  EXPECT_EQ(Dep("test.js.dep"), expected);
  EXPECT_EQ(Render("test.js", {"x = 1"},
                   {{"test.js", "{cwd}/test.js", ""}, {"util.js", "{cwd}/lib\\util.js", ""}}),
            expected)
      << "the renderer of the other cases does not agree with the example";
  ExpectLoggedText(expected);
}

// ---------------------------------------------------------------------------------------------
// The records of a run, in the order their files' runs begin.

std::string LongScenarioPath() {
  std::string path;
  while (path.size() <= 300) path += "folder-with-a-long-name/";
  return path + "test.js";
}

struct GraphCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the working directory
  std::vector<std::string> args;             // "{cwd}" stands for the working directory
  std::string depFile;                       // relative to the working directory, or absolute
  std::string scenario;                      // the startup record's name and entryPoint
  std::vector<std::string> snippets;
  std::vector<FileRecord> records;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class GraphTest : public DependencyTest, public testing::WithParamInterface<GraphCase> {};

TEST_P(GraphTest, Records) {
  const GraphCase& c = GetParam();
  for (const auto& [path, content] : c.files) tree_.Write(path, content);
  RunResult r = Run(c.args);
  EXPECT_EQ(r.status, 0);
  const std::string expected = Render(c.scenario, c.snippets, c.records);
  EXPECT_EQ(Dep(c.depFile), expected) << "stderr: " << r.err;
  ExpectLoggedText(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, GraphTest,
    testing::Values(
        // No snippet: an empty array. A file included again under the same joined path
        // replaces its record in its first place.
        GraphCase{"SameFileTwiceIsOneRecordInItsFirstPlace",
                  {{"test.js", "Include('lib/util.js'); Include('b.js'); Include('lib/util.js');"},
                   {"lib/util.js", "1"},
                   {"b.js", "2"}},
                  {"-s", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""},
                   {"util.js", "{cwd}/lib/util.js", ""},
                   {"b.js", "{cwd}/b.js", ""}}},
        GraphCase{"SlashAndBackslashAreTwoRecords",
                  {{"test.js", "Include('lib/util.js'); Include('lib\\\\util.js');"},
                   {"lib/util.js", "1"}},
                  {"--scandeps", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""},
                   {"util.js", "{cwd}/lib/util.js", ""},
                   {"util.js", "{cwd}/lib\\util.js", ""}}},
        // The argument ends at its first U+0000, for the record as for the read.
        GraphCase{"ArgumentEndsAtZero",
                  {{"test.js", "Include('lib/util.js\\u0000zz');"}, {"lib/util.js", "1"}},
                  {"-s", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""}, {"util.js", "{cwd}/lib/util.js", ""}}},
        // Include resolves against the working directory, not the including file's folder.
        GraphCase{"ScenarioInAFolder",
                  {{"scripts/test.js", "Include('lib/util.js');"}, {"lib/util.js", "1"}},
                  {"-s", "scripts/test.js"},
                  "scripts/test.js.dep",
                  "scripts/test.js",
                  {},
                  {{"test.js", "{cwd}/scripts/test.js", ""}, {"util.js", "{cwd}/lib/util.js", ""}}},
        // "\\" separates the scenario path for the .dep file as for the read: the file lands
        // beside the scenario. The startup record and the recorded path keep the path as given.
        GraphCase{"BackslashesInTheScenarioPath",
                  {{"scripts/test.js", "1"}},
                  {"-s", "scripts\\test.js"},
                  "scripts/test.js.dep",
                  "scripts\\test.js",
                  {},
                  {{"test.js", "{cwd}/scripts\\test.js", ""}}},
        // An absolute path is its own joined path, and the .dep file lands beside it.
        GraphCase{"AbsoluteScenarioPath",
                  {{"test.js", "1"}},
                  {"-s", "{cwd}/test.js"},
                  "{cwd}/test.js.dep",
                  "{cwd}/test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""}}},
        // Far beyond the 260 characters of a Windows path buffer: the file is still written.
        GraphCase{"ScenarioPathLongerThan260Characters",
                  {{LongScenarioPath(), "1"}},
                  {"-s", LongScenarioPath()},
                  LongScenarioPath() + ".dep",
                  LongScenarioPath(),
                  {},
                  {{"test.js", "{cwd}/" + LongScenarioPath(), ""}}},
        // Snippets in command-line order, JSON-escaped; files they include come before the
        // scenario.
        GraphCase{"SnippetsAndTheirIncludesComeFirst",
                  {{"test.js", "Include('a.js');"}, {"first.js", "1"}, {"a.js", "2"}},
                  {"-s", "-e", "Include('first.js')", "--eval", "y = \"\\t\"", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {"Include('first.js')", "y = \"\\t\""},
                  {{"first.js", "{cwd}/first.js", ""},
                   {"test.js", "{cwd}/test.js", ""},
                   {"a.js", "{cwd}/a.js", ""}}},
        // A file's record comes before those of the files it includes, and those before the
        // files its includer includes afterwards.
        GraphCase{"IncludesInDepthFirstPreOrder",
                  {{"test.js", "Include('a.js'); Include('c.js');"},
                   {"a.js", "Include('b.js');"},
                   {"b.js", "1"},
                   {"c.js", "2"}},
                  {"-s", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""},
                   {"a.js", "{cwd}/a.js", ""},
                   {"b.js", "{cwd}/b.js", ""},
                   {"c.js", "{cwd}/c.js", ""}}},
        // Only a file that was read is recorded; one that then fails to compile still is.
        GraphCase{
            "RecordsWhatWasRead",
            {{"test.js", "Include('missing.js'); Include('bad.js'); 1"}, {"bad.js", "var = ;"}},
            {"-s", "test.js"},
            "test.js.dep",
            "test.js",
            {},
            {{"test.js", "{cwd}/test.js", ""}, {"bad.js", "{cwd}/bad.js", ""}}},
        // While the global holds no object nothing is recorded; once it holds one again,
        // recording goes on.
        GraphCase{"RecordingStopsWhileTheGraphIsNotAnObject",
                  {{"test.js",
                    "var saved = _dependencies; _dependencies = 5; Include('a.js');\n"
                    "_dependencies = saved; Include('b.js');"},
                   {"a.js", "1"},
                   {"b.js", "2"}},
                  {"-s", "test.js"},
                  "test.js.dep",
                  "test.js",
                  {},
                  {{"test.js", "{cwd}/test.js", ""}, {"b.js", "{cwd}/b.js", ""}}}),
    [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// A new object in the global collects the later records, and only those.
TEST_F(DependencyTest, NewObjectCollectsTheLaterRecords) {
  tree_.Write("test.js", "_dependencies = {}; Include('a.js');");
  tree_.Write("a.js", "1");
  RunResult r = Run({"-s", "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Dep("test.js.dep"), "{\n" + Record({"a.js", "{cwd}/a.js", ""}) + "\n}");
}

// The graph exists, with the startup and engine-library records, before the first snippet.
TEST_F(DependencyTest, GraphIsThereBeforeTheFirstSnippet) {
  tree_.Write("test.js", "1");
  const std::string snippet = "_Log(JSON.stringify(_dependencies))";
  RunResult r = Run({"-s", "-e", snippet, "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"startup\":{\"name\":\"test.js\",\"currentDirectory\":" + Json(cwd_) +
                       ",\"executable\":" + Json(executable_) +
                       ",\"entryPoint\":\"test.js\",\"arguments\":[" + Json(snippet) + "]},\"" +
                       Key(library_) + "\":{\"name\":\"v8.dll\",\"path\":" + Json(library_) +
                       "}}\n");
}

// An existing file longer than the new text holds exactly the new text afterwards.
TEST_F(DependencyTest, ReplacesALongerFileWithoutLeftovers) {
  tree_.Write("test.js", "1");
  tree_.Write("test.js.dep", std::string(20000, '#'));
  RunResult r = Run({"-s", "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Dep("test.js.dep"), Render("test.js", {}, {{"test.js", "{cwd}/test.js", ""}}));
}

// Keys that begin with "parent", and keys "rule", are left out at every depth with all below
// them; look-alike keys stay.
TEST_F(DependencyTest, LeavesOutParentAndRuleKeysAtEveryDepth) {
  tree_.Write("test.js",
              "_dependencies.parentOf = {name: 'gone'};\n"
              "_dependencies.rules = ['r'];\n"
              "_dependencies.myparent = 'kept';\n"
              "var record = _dependencies[Object.keys(_dependencies)[2]];\n"
              "record.rule = 'gone'; record.parent = 'gone';\n"
              "record.nested = {rule: 1, parentNode: {deep: 1}, rules: 2,\n"
              "                 list: [{rule: 3, myparent: 4, parent: 5}]};\n"
              "_dependencies.startup.parentProcess = 'gone';\n");
  RunResult r = Run({"-s", "test.js"});
  EXPECT_EQ(r.status, 0);
  const std::string nested =
      ",\n"
      "\t\t\"nested\": {\n"
      "\t\t\t\"rules\": 2,\n"
      "\t\t\t\"list\": [\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"myparent\": 4\n"
      "\t\t\t\t}\n"
      "\t\t\t]\n"
      "\t\t}";
  const std::string tail =
      ",\n"
      "\t\"rules\": [\n"
      "\t\t\"r\"\n"
      "\t],\n"
      "\t\"myparent\": \"kept\"";
  EXPECT_EQ(Dep("test.js.dep"), Render("test.js", {}, {{"test.js", "{cwd}/test.js", nested}}, tail))
      << "stderr: " << r.err;
}

// The file is written in the locale's set: here ISO-8859-1, one byte per character. The
// run's arguments and files are in that set too.
std::string Latin1(const std::string& utf8) {
  std::string bytes;
  for (char16_t unit : BytesToWide(CharSet::kUtf8, utf8)) bytes.push_back(static_cast<char>(unit));
  return bytes;
}

TEST_F(DependencyTest, WritesInTheLocalesSet) {
  tree_.Write("test.js", Latin1("Include('\u00E9.js');"));
  tree_.Write(Latin1("\u00E9.js"), "1");
  RunOptionsForTest latin1;
  latin1.locale = "en_US.iso88591";
  RunResult r = Run({"-s", "-e", Latin1("s = 'caf\u00E9'"), "test.js"}, latin1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      Dep("test.js.dep"),
      Latin1(Render("test.js", {"s = 'caf\u00E9'"},
                    {{"test.js", "{cwd}/test.js", ""}, {"\u00E9.js", "{cwd}/\u00E9.js", ""}})))
      << "stderr: " << r.err;
}

// ---------------------------------------------------------------------------------------------
// Runs that write no file: the scenario's result is empty, or there is no scan. An existing
// file is left as it was.

struct NoFileCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> args;
};

void PrintTo(const NoFileCase& c, std::ostream* os) { *os << c.name; }

class NoFileTest : public DependencyTest, public testing::WithParamInterface<NoFileCase> {};

TEST_P(NoFileTest, WritesNothing) {
  const NoFileCase& c = GetParam();
  tree_.Write("test.js", c.scenario);
  EXPECT_EQ(Run(c.args).status, 0);
  EXPECT_EQ(Dep("test.js.dep"), "<missing>");

  tree_.Write("test.js.dep", "previous content");
  EXPECT_EQ(Run(c.args).status, 0);
  EXPECT_EQ(Dep("test.js.dep"), "previous content");
  for (const std::string& s : Statements(ReadLog(tree_))) {
    EXPECT_NE(s, "Informational|WriteFileCP");
    EXPECT_NE(s.rfind("Debug|_dependencies:", 0), 0u) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, NoFileTest,
    testing::Values(NoFileCase{"ScenarioThrows",
                               "Include('a.js'); throw new Error('stop');",
                               {"-s", "test.js"}},
                    NoFileCase{"ScenarioDoesNotCompile", "var = ;", {"-s", "test.js"}},
                    NoFileCase{"WithoutScandeps", "1", {"test.js"}}),
    [](const testing::TestParamInfo<NoFileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Serialisations that fail: the report comes from the statement's empty script name, the file
// is created or emptied, and the log statement ends after the colon.

struct FailedSerialisationCase {
  const char* name;
  std::string scenario;
  std::string reportStart;  // the first bytes of standard error; "{cwd}" as above
};

void PrintTo(const FailedSerialisationCase& c, std::ostream* os) { *os << c.name; }

class FailedSerialisationTest : public DependencyTest,
                                public testing::WithParamInterface<FailedSerialisationCase> {};

TEST_P(FailedSerialisationTest, LeavesAnEmptyFile) {
  const FailedSerialisationCase& c = GetParam();
  tree_.Write("test.js", c.scenario);
  tree_.Write("test.js.dep", "previous content");
  RunResult r = Run({"-s", "test.js"});
  EXPECT_EQ(r.status, 0);
  const std::string reports = Reports(r.err);
  EXPECT_EQ(reports.substr(0, Expand(c.reportStart).size()), Expand(c.reportStart)) << r.err;
  EXPECT_EQ(Dep("test.js.dep"), "");
  ExpectLoggedText("");
}

INSTANTIATE_TEST_SUITE_P(
    Scans, FailedSerialisationTest,
    testing::Values(
        FailedSerialisationCase{"CyclicGraph", "_dependencies.self = _dependencies; 1",
                                "(1): TypeError: Converting circular structure to JSON"},
        FailedSerialisationCase{"GraphDeleted", "delete _dependencies; 1",
                                "(1): ReferenceError: _dependencies is not defined\n"},
        // The exception's own script and line are where toJSON threw.
        FailedSerialisationCase{"ToJsonThrows",
                                "_dependencies.x = {toJSON: function() {\n"
                                "  throw new Error('no'); }}; 1",
                                "{cwd}/test.js(2): Error: no\n"}),
    [](const testing::TestParamInfo<FailedSerialisationCase>& info) {
      return std::string(info.param.name);
    });

// A graph that JSON cannot serialise as an object: the file holds what the serialisation's
// string form is.
struct ValueCase {
  const char* name;
  std::string scenario;
  std::string content;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueTest : public DependencyTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(ValueTest, WritesTheValue) {
  const ValueCase& c = GetParam();
  tree_.Write("test.js", c.scenario);
  RunResult r = Run({"-s", "test.js"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Reports(r.err), "");
  EXPECT_EQ(Dep("test.js.dep"), c.content);
  ExpectLoggedText(c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ValueTest,
    testing::Values(ValueCase{"Function", "_dependencies = function() {}; 1", "undefined"},
                    ValueCase{"Undefined", "_dependencies = undefined; 1", "undefined"},
                    ValueCase{"Null", "_dependencies = null; 1", "null"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A .dep file that cannot be written: the warning names it as the scenario was given, the
// previous file stays whole, no temporary file is left beside it, and --fail-on-error turns
// the failure into status 3 (without the option the run's status stays 0).

enum class Unwritable { kDirectory, kDanglingLink, kFileSizeLimit };

struct UnwrittenCase {
  const char* name;
  Unwritable obstacle;
  const char* warning;  // the console copy of the writer's warning
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) { *os << c.name; }

class UnwrittenTest : public DependencyTest, public testing::WithParamInterface<UnwrittenCase> {
 protected:
  // The names in the scenario's folder, sorted.
  std::vector<std::string> FilesOfTheFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tree_.work + "/sub")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(UnwrittenTest, CountsAsAFailure) {
  const UnwrittenCase& c = GetParam();
  tree_.Write("sub/test.js", "1");
  const std::string dep = tree_.work + "/sub/test.js.dep";
  std::vector<std::string> args{"-s", "-e", "var big = '" + std::string(12000, 'x') + "'",
                                "sub\\test.js"};
  RunOptionsForTest options;
  switch (c.obstacle) {
    case Unwritable::kDirectory:
      fs::create_directory(dep);
      break;
    case Unwritable::kDanglingLink:
      fs::create_symlink(tree_.work + "/created.js", dep);
      break;
    case Unwritable::kFileSizeLimit:
      // 8 KiB: room for the run's log, not for the graph with its 12,000-character snippet.
      tree_.Write("sub/test.js.dep", "previous content");
      options.binary = "/bin/bash";
      args.insert(args.begin(), {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", VexalBinary()});
      break;
  }
  const std::vector<std::string> before = FilesOfTheFolder();
  for (bool failOnError : {false, true}) {
    SCOPED_TRACE(failOnError ? "--fail-on-error" : "without --fail-on-error");
    std::vector<std::string> run = args;
    if (failOnError) run.insert(run.end() - 1, "--fail-on-error");
    RunResult r = Run(run, options);
    EXPECT_EQ(r.status, failOnError ? 3 : 0);
    EXPECT_NE(WithoutLineNumbers(r.err).find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(FilesOfTheFolder(), before);
  }
  switch (c.obstacle) {
    case Unwritable::kDirectory:
      EXPECT_TRUE(fs::is_directory(dep));
      break;
    case Unwritable::kDanglingLink:
      EXPECT_FALSE(fs::exists(tree_.work + "/created.js"));
      break;
    case Unwritable::kFileSizeLimit:
      EXPECT_EQ(Dep("sub/test.js.dep"), "previous content");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, UnwrittenTest,
    testing::Values(UnwrittenCase{"PathIsADirectory", Unwritable::kDirectory,
                                  "[vexal]: [File:#]: sub\\test.js.dep:Is a directory\n"},
                    UnwrittenCase{
                        "DanglingLink", Unwritable::kDanglingLink,
                        "[vexal]: [File:#]: sub\\test.js.dep:Too many levels of symbolic links\n"},
                    // The previous graph survives a file-size limit (as it does a full disk).
                    UnwrittenCase{"FileSizeLimit", Unwritable::kFileSizeLimit,
                                  "[vexal]: [File:#]: sub\\test.js.dep:File too large\n"}),
    [](const testing::TestParamInfo<UnwrittenCase>& info) { return std::string(info.param.name); });

// A serialisation that the time-out stops writes nothing and counts nothing: the previous file
// stays, and the status is the time-out's.
TEST_F(DependencyTest, SerialisationStoppedByTheTimeOutWritesNothing) {
  tree_.Write("test.js", "_dependencies.x = {toJSON: function () { for (;;) {} }}; 1");
  tree_.Write("test.js.dep", "previous content");
  RunOptionsForTest options;
  options.timeoutSeconds = 30;  // the run's own limit is 1 s
  RunResult r = Run({"-s", "--fail-on-error", "--timeout", "1", "test.js"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(Reports(r.err), "");
  EXPECT_EQ(Dep("test.js.dep"), "previous content");
  for (const std::string& s : Statements(ReadLog(tree_))) {
    EXPECT_NE(s, "Informational|WriteFileCP");
    EXPECT_NE(s.rfind("Debug|_dependencies:", 0), 0u) << s;
  }
}

}  // namespace
