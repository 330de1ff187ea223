// One JSON document at the end: a record per scenario, in the suite's order, and the summary.
#include <cstdio>

#include "platform/process.h"
#include "runner/runner.h"

namespace {

// Lets a reader tell a missing artefact, written as a bare null, from a path, which is quoted.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

void WriteRecord(FILE* file, const ScenarioResult& result, bool last) {
  fprintf(file, "    {\"path\": %s, \"status\": \"%s\", ", JsonString(result.path).c_str(),
          OutcomeName(result.outcome));
  // A negative status means that no exit status was recorded. It becomes null, so that it can't be
  // mistaken for a real one such as 0.
  if (result.exitStatus >= 0) {
    fprintf(file, "\"exitStatus\": %d, ", result.exitStatus);
  } else {
    fprintf(file, "\"exitStatus\": null, ");
  }
  // The temporary string behind c_str() lives until the whole fprintf call has ended, so the
  // pointer stays valid while it is printed.
  fprintf(file, "\"signal\": %s, ",
          result.signal != 0 ? JsonString(SignalName(result.signal)).c_str() : "null");
  fprintf(file, "\"seconds\": %.3f, \"attempts\": %d, \"flaky\": %s,\n", result.seconds,
          result.attempts, result.flaky ? "true" : "false");
  std::string errors;
  // A pass can carry a message too; it is dropped here, so errors is an empty array for each pass.
  // A failure's message "a\nb" becomes the two elements "a" and "b".
  for (const std::string& line : Lines(result.outcome == Outcome::kPass ? "" : result.message)) {
    errors += (errors.empty() ? "" : ", ") + JsonString(line);
  }
  fprintf(file, "     \"errors\": [%s],\n", errors.c_str());
  fprintf(file, "     \"stdout\": %s, \"stderr\": %s, \"log\": %s}%s\n",
          JsonOrNull(result.stdoutFile).c_str(), JsonOrNull(result.stderrFile).c_str(),
          JsonOrNull(result.logFile).c_str(), last ? "" : ",");
}

void WriteDocument(FILE* file, const Suite& suite) {
  fprintf(file, "{\n  \"scenarios\": [\n");
  for (size_t i = 0; i < suite.results.size(); ++i) {
    // JSON allows no comma after the last element, so the final record has to know its place. An
    // empty suite skips the loop and leaves a valid empty array.
    WriteRecord(file, suite.results[i], i + 1 == suite.results.size());
  }
  Counts c = CountResults(suite);
  // The arguments must keep the order of the keys in the format. The "Z" that marks UTC is added
  // here, because startedAt is stored without it.
  fprintf(file,
          "  ],\n  \"summary\": {\"total\": %zu, \"passed\": %zu, \"failed\": %zu, "
          "\"timedOut\": %zu, \"crashed\": %zu, \"notRun\": %zu, \"flaky\": %zu, "
          "\"seconds\": %.3f, \"startedAt\": %s, \"stoppedBy\": %s, \"artifacts\": %s}\n}\n",
          c.total, c.passed, c.failed, c.timedOut, c.crashed, c.notRun, c.flaky, suite.seconds,
          JsonString(suite.startedAt + "Z").c_str(),
          suite.stopSignal != 0 ? JsonString(SignalName(suite.stopSignal)).c_str() : "null",
          JsonString(suite.artefacts).c_str());
}

// The other events write nothing, so until the suite has finished the stream holds no JSON at all,
// rather than half a document.
void HandleJson(ReportStream* stream, const Event& event) {
  if (event.kind == EventKind::kSuiteFinished) WriteDocument(stream->file, *event.suite);
}

}  // namespace

const ReporterKind JSON_REPORTER = {"json", HandleJson};
