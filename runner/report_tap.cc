// TAP version 13: a line per scenario as it finishes, numbered in that order, with a YAML block
// for what did not pass and for a pass with something to say (flaky, or its output held open),
// the counts as comments at the end.
#include <cstdio>

#include "runner/runner.h"

namespace {

void WriteYamlBlock(FILE* file, const ScenarioResult& result) {
  fprintf(file, "  ---\n  status: %s\n", OutcomeName(result.outcome));
  if (result.exitStatus >= 0) fprintf(file, "  exit_status: %d\n", result.exitStatus);
  if (result.signal != 0) fprintf(file, "  signal: %d\n", result.signal);
  fprintf(file, "  duration_ms: %.0f\n", result.seconds * 1000);
  if (result.attempts > 1) fprintf(file, "  attempts: %d\n", result.attempts);
  if (result.flaky) fprintf(file, "  flaky: true\n");
  if (!result.message.empty()) {
    // A literal block keeps the reports' lines as they are; JSON strings are YAML strings.
    fprintf(file, "  message: |-\n");
    for (const std::string& line : Lines(PlainText(result.message))) {
      fprintf(file, "    %s\n", line.c_str());
    }
  }
  if (!result.stdoutFile.empty()) {
    fprintf(file, "  stdout: %s\n  stderr: %s\n  log: %s\n", JsonString(result.stdoutFile).c_str(),
            JsonString(result.stderrFile).c_str(), JsonString(result.logFile).c_str());
  }
  fprintf(file, "  ...\n");
}

void WriteTestLine(ReportStream* stream, const ScenarioResult& result) {
  FILE* file = stream->file;
  // "#" would start a directive in the description, so it is escaped as TAP asks.
  std::string name;
  for (char c : PlainText(result.path)) {
    if (c == '#') name += '\\';
    if (c != '\n') name += c;
  }
  size_t number = ++stream->numbered;
  if (result.outcome == Outcome::kPass) {
    fprintf(file, "ok %zu - %s\n", number, name.c_str());
    if (result.flaky || !result.message.empty()) WriteYamlBlock(file, result);
  } else if (result.outcome == Outcome::kNotRun) {
    fprintf(file, "not ok %zu - %s # SKIP %s\n", number, name.c_str(),
            PlainText(result.message.empty() ? std::string("not run") : result.message).c_str());
  } else {
    fprintf(file, "not ok %zu - %s\n", number, name.c_str());
    WriteYamlBlock(file, result);
  }
}

void WriteEnd(ReportStream* stream, const Suite& suite) {
  // The scenarios that never started come last, in the suite's order.
  for (const ScenarioResult& result : suite.results) {
    if (result.attempts == 0) WriteTestLine(stream, result);
  }
  Counts c = CountResults(suite);
  fprintf(stream->file, "# tests %zu\n# pass %zu\n# fail %zu\n# flaky %zu\n# skipped %zu\n",
          c.total, c.passed, c.total - c.passed - c.notRun, c.flaky, c.notRun);
  fprintf(stream->file, "# %s\n", PlainText(SummaryLine(suite)).c_str());
}

void HandleTap(ReportStream* stream, const Event& event) {
  const Suite& suite = *event.suite;
  switch (event.kind) {
    case EventKind::kSuiteStarted:
      fprintf(stream->file, "TAP version 13\n1..%zu\n", suite.results.size());
      break;
    case EventKind::kScenarioFinished:
      WriteTestLine(stream, suite.results[event.index]);
      break;
    case EventKind::kSuiteFinished:
      WriteEnd(stream, suite);
      break;
    default:
      break;
  }
}

}  // namespace

const ReporterKind TAP_REPORTER = {"tap", HandleTap};
