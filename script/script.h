// Script services: running script text with error reports, Include, the console host
// functions, and the dependency graph of a --scandeps run.
//
// Everything here runs on the main thread inside the run's one context, which must be entered.
// Script exceptions never leave ExecuteString: it reports them (standard error and the log)
// and gives an empty handle. Host functions are V8 callbacks; an unset result is `undefined`.
#ifndef VEXAL_SCRIPT_SCRIPT_H_
#define VEXAL_SCRIPT_SCRIPT_H_

#include <v8.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Execution and error reports.

// Compiles and runs `source` in the current context under the script name `name`, with one
// TryCatch. Returns the completion value, or an empty handle after a compile error or an
// uncaught exception, which has then been reported: "%s(%d): %s\n" (resource name, line,
// exception text) on standard error, and the same text at debug in the log.
v8::Local<v8::Value> ExecuteString(v8::Local<v8::String> source, v8::Local<v8::Value> name);
// The exact characters of a script file's source: Latin-1, one byte per character, when
// `oneByte`, else UTF-16 units.
struct SourceText {
  bool oneByte = false;
  std::string_view latin1;
  std::u16string_view wide;
  size_t size() const { return oneByte ? latin1.size() : wide.size(); }
};
// ExecuteString for the text of a script file, compiled through the code cache (code_cache.h):
// `nameText` and `text` are the exact characters of `name` and `source`. A file run while no
// script runs (the scenario) is compiled whole, a file that a script includes function by
// function.
v8::Local<v8::Value> ExecuteScriptFile(v8::Local<v8::String> source, v8::Local<v8::String> name,
                                       std::u16string_view nameText, const SourceText& text);
// The report of a failed ExecuteString call of the script compiled under `scriptName`. A
// terminated execution (TerminateExecution) is not reported.
void ReportException(v8::TryCatch* tryCatch, v8::Local<v8::Value> scriptName);
// The report of one exception nobody caught, with the engine's message for it (which may be
// empty); `scriptName` stands in for a message without a resource name.
void ReportError(v8::Local<v8::Value> exception, v8::Local<v8::Message> message,
                 v8::Local<v8::Value> scriptName);
// Reports, like uncaught exceptions and once each, the promises rejected with no handler that
// still have none. ExecuteString calls it when the outermost script has ended and its promise
// jobs have run.
void ReportUnhandledRejections();

// What the run asks of the reports, set before the first script runs: `backtraces` adds the
// engine's stack trace of the exception after each report line, one frame a line, as
// "    at <function> (<resource name>:<line>:<column>)", also logged. It also starts the
// tracking of promise rejections.
void SetReportOptions(bool backtraces);

// What failed during the run, for a caller that turns failures into an exit status.
struct ScriptFailures {
  int errorReports = 0;     // compile errors, uncaught exceptions, unhandled rejections
  int unreadableFiles = 0;  // Include calls (the scenario's own run among them) that read nothing
  int stoppedRuns = 0;      // scripts stopped on purpose from the debugger, left incomplete
  int unwrittenFiles = 0;   // outputs of the run (the .dep) that could not be written whole
  int Total() const { return errorReports + unreadableFiles + stoppedRuns + unwrittenFiles; }
};
const ScriptFailures& GetScriptFailures();
void CountUnreadableFile();
void CountStoppedRun();
void CountUnwrittenFile();

// Told of every error report: the exception, its message (may be empty) and the report line
// without its line end. For a debugger that shows errors in its own console.
typedef void (*ErrorReportObserver)(v8::Local<v8::Value> exception, v8::Local<v8::Message> message,
                                    std::u16string_view report);
void SetErrorReportObserver(ErrorReportObserver observer);

// Asked before a script file is compiled (ExecuteScriptFile): a script already compiled from
// exactly `text` under the name `name` in the current context, which then runs in its place, or
// an empty handle. For a debugger that lists a file before it runs.
typedef v8::MaybeLocal<v8::Script> (*CompiledScriptSource)(std::u16string_view name,
                                                           std::u16string_view text);
void SetCompiledScriptSource(CompiledScriptSource source);

// Makes the catchers of ExecuteString, those on the stack and those to come, verbose or not
// (they are not until told). The engine's catch prediction passes over a verbose catcher, so a
// debugger that pauses on uncaught exceptions sees the ones the run reports as uncaught; their
// messages go to a listener that drops them, and the reports stay as they are. For a debugged
// run only: the engine also converts a thrown object that is no Error to a string for the
// listener, which calls the object's own toString once more.
void SetCatchersVerbose(bool verbose);

// A value's string conversion as UTF-16, or "(null)" on the console for a conversion that
// throws: `ok` tells which.
struct ScriptText {
  std::u16string text;
  bool ok = false;
};
ScriptText ValueToText(v8::Isolate* isolate, v8::Local<v8::Value> value);
// The same into *out, whose buffer is reused (for the paths that run on every call).
void ValueToText(v8::Isolate* isolate, v8::Local<v8::Value> value, ScriptText* out);

// ---------------------------------------------------------------------------------------------
// Include.

// The shared buffer into which every Include reads a file whose text needs UTF-16 (UTF-16 units,
// terminator included); a text of Latin-1 characters only is read into a block of its own and
// leaves the buffer as it was. Its content is valid only until the next read.
inline constexpr size_t SCRIPT_BUFFER_CAPACITY = 0x100000;
extern char16_t g_scriptBuffer[SCRIPT_BUFFER_CAPACITY];

// Include(path): runs the file in the same context. Returns its completion value, `false` when
// it cannot be read, `undefined` when compiling or running it failed.
void IncludeCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
// Resolves `path` (up to its first U+0000) against the working directory (a path beginning with
// "/" is absolute), reads it with the UTF-8 reader or else the locale's-set reader, records it
// in _dependencies when recording is on, and runs it under its full path. Returns what Include
// returns. A relative path while the working directory cannot be read is a file that cannot be
// read: the system error (with the path), "Failed to read ", and `false`.
v8::Local<v8::Value> IncludeFile(std::u16string_view path);
// Where IncludeFile reads `path` (up to its first U+0000): *joined is the working directory and
// the path joined with one "/" (a path beginning with "/" stands alone), *full its lexical
// normal form. Returns 0; or, for a relative path while the working directory cannot be read,
// getcwd's errno, with *joined empty and *full the path's own normal form (for messages).
int ResolveScriptPath(std::u16string_view path, std::u16string* joined, std::u16string* full);
// Turns the recording of included files in _dependencies on or off (off until the run says).
void SetDependencyRecording(bool on);

// ---------------------------------------------------------------------------------------------
// Console built-ins.

// _Log(message): prints the message and a line feed on standard output (flushed), logs it at
// debug, offers it to a global OnMessageLogged function, and returns true.
void LogCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
// Calls the global OnMessageLogged, when it is a function, with `text` and a fresh receiver.
// Its exception, or that of a throwing getter, is left pending for the caller.
void CallMessageLoggedHook(v8::Isolate* isolate, std::u16string_view text);
// Makes console.log, info, debug and dir of the context's engine console print one line on
// standard output, and warn and error on standard error (node's util.format of the arguments,
// flushed), before each calls the engine's own method, which reaches an attached debugger's
// console. Nothing is logged. Called once per context, before any script runs in it.
void InstallConsoleMethods(v8::Local<v8::Context> context);
// _ReadKey(): the next UTF-16 unit of standard input as a one-character string, the empty
// string for U+0000, U+FFFF at the end of input.
void ReadKeyCallback(const v8::FunctionCallbackInfo<v8::Value>& info);

// ---------------------------------------------------------------------------------------------
// Dependency graph.

// The global _dependencies when it holds an object: stores it in *graph and returns true. A
// throwing getter gives false, its exception left to the caller's catcher (which records
// nothing then).
bool FindDependencyGraph(v8::Local<v8::Context> context, v8::Local<v8::Object>* graph);
// The record key of a path: h = h * 31 + unit over its UTF-16 units, modulo 2^32, written
// "H" + upper-case hexadecimal without leading zeros.
std::string RecordKey(std::u16string_view path);
// Sets the file record {name, path} on `dependencies` under the key of `path`.
void AddDependency(v8::Local<v8::Object> dependencies, std::u16string_view name,
                   std::u16string_view path);
// Sets the startup record and the engine library's record ("v8.dll" beside the executable).
void RecordStartup(v8::Local<v8::Object> dependencies, v8::Local<v8::String> scenarioPath,
                   const std::vector<std::u16string>& snippets);
// Serialises _dependencies as tab-indented JSON into *text (script work: a toJSON runs). Returns
// false, with *text untouched, when the serialisation was stopped (TerminateExecution): there is
// nothing to write then, and nothing is counted or logged.
bool SerialiseDependencies(ScriptText* text);
// Writes the serialised graph to scenarioPath + ".dep" and logs it. The file is the one beside
// the scenario as the run resolves its path ("\" separates); a file that cannot be written is
// counted (CountUnwrittenFile).
void WriteDependencyFile(std::u16string_view scenarioPath, const ScriptText& text);

// ---------------------------------------------------------------------------------------------
// Engine strings.

// The engine string of UTF-16 units, for every text the host gives to scripts; a text longer
// than the engine's longest string gives the empty string.
v8::Local<v8::String> NewScriptString(v8::Isolate* isolate, std::u16string_view text);
// The engine string of a Latin-1 text, one byte per character; a text longer than the engine's
// longest string gives the empty string. (A copy in the engine's heap, not an external string
// on the reader's block: the engine's collector does not count an external string's memory, so
// the sources of repeated Includes would pile up between collections.)
v8::Local<v8::String> NewLatin1ScriptString(v8::Isolate* isolate, std::string_view text);

// Runs a host function's own work (never a call into script: an exception must not cross the
// engine's frames). An allocation that fails in it becomes a RangeError ("Out of memory")
// thrown into the calling script, which may catch it, and the result is false.
template <typename Body>
bool GuardAllocations(v8::Isolate* isolate, Body body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    isolate->ThrowException(
        v8::Exception::RangeError(v8::String::NewFromUtf8Literal(isolate, "Out of memory")));
    return false;
  }
}

#endif  // VEXAL_SCRIPT_SCRIPT_H_
