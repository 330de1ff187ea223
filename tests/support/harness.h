// Test support: temporary trees, running the real binary, and reading the diagnostics log.
#ifndef VEXAL_TESTS_SUPPORT_HARNESS_H_
#define VEXAL_TESTS_SUPPORT_HARNESS_H_

#include <string>
#include <vector>

// A fresh temporary tree: `root` with the working directory `work` below it, so the log file
// "../vexal.log" of a run lands in root/vexal.log. Removed with everything in it at the end.
struct TempTree {
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `content` to work/<relative>, creating folders on the way. Returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;
  // Reads root-relative or absolute files whole; empty when missing.
  std::string Read(const std::string& path) const;
  std::string LogPath() const { return root + "/vexal.log"; }

  std::string root;
  std::string work;
};

struct RunOptionsForTest {
  std::string input;               // standard input; closed after it is written
  bool closeInput = false;         // no standard input at all
  bool closeOutput = false;        // no standard output at all
  bool closeError = false;         // no standard error at all
  std::string locale = "C.UTF-8";  // LC_ALL of the run
  std::vector<std::string> env;    // further NAME=value entries
  std::string cwd;                 // working directory; the tree's work folder if empty
  std::string binary;              // the program to run; build/vexal if empty
  int timeoutSeconds = 60;         // the run is killed after this
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
};

// The path of the vexal binary under test.
std::string VexalBinary();

// This process's environment for a child: without the locale and POSIXLY_CORRECT variables,
// the code cache's (VEXAL_CODE_CACHE_DIR, XDG_CACHE_HOME), the plug-in search path
// (VEXAL_PLUGIN_PATH) and those that `extra` sets, then
// LC_ALL=<locale>, VEXAL_CODE_CACHE_DIR=<the folder below> unless `extra` sets it, and the
// `extra` NAME=value entries.
std::vector<std::string> ChildEnvironment(const std::string& locale,
                                          const std::vector<std::string>& extra = {});
// The code cache folder of the children that ChildEnvironment describes: "off" unless a test
// sets another, so that no run of the suite writes to the user's own cache.
void SetChildCodeCacheFolder(const std::string& folder);

// The vectors of one child run of a program, made before fork, so that the child between fork
// and exec only moves descriptors and calls what allocates nothing.
class ChildExec {
 public:
  ChildExec(std::string binary, const std::vector<std::string>& args, std::vector<std::string> env);
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;
  // In the child: changes to `cwd` and executes; exits 126 when `cwd` cannot be entered and 127
  // when the program cannot be executed.
  [[noreturn]] void Exec(const std::string& cwd);

 private:
  std::string binary_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Runs vexal with `args` (argv[0] is the binary) in the tree's working directory.
RunResult RunVexal(const TempTree& tree, const std::vector<std::string>& args,
                   const RunOptionsForTest& options = RunOptionsForTest());

// One statement of the log file.
struct LogLine {
  std::string severity;  // "Debug", "Informational", "Warning", "Error", "Emergency"
  std::string text;      // the statement text as UTF-8, location prefix included
};

// Parses a log file: UTF-16LE, each statement "[vexal.<tid>, <date time>; <severity>]: <text>"
// ended by CR LF. Lines that do not have this form come back with severity "?".
std::vector<LogLine> ParseLog(const std::string& utf16leBytes);
std::vector<LogLine> ReadLog(const TempTree& tree);

// The statement texts with their location prefix "[Main:12]: " removed, as "Severity|text".
std::vector<std::string> Statements(const std::vector<LogLine>& lines);

// A statement text without its location prefix "[Main:12]: " or "[File:34]: ".
std::string WithoutLocation(const std::string& text);
// Replaces the line of every "[Main:12]: " or "[File:34]: " in `text` with "#", for checks of
// console copies that should not move with the source.
std::string WithoutLineNumbers(const std::string& text);

// UTF-8 to UTF-16LE bytes and back, for fixtures and checks.
std::string Utf16le(const std::string& utf8);
std::string FromUtf16le(const std::string& bytes);

#endif  // VEXAL_TESTS_SUPPORT_HARNESS_H_
