// For people: a line per scenario as it finishes, its reports below a failure, the summary
// line at the end; on a terminal, a progress line that each new line replaces.
#include <cstdio>

#include "runner/runner.h"

namespace {

// The progress line has no LF, so the cursor still stands on it: "\r" goes back to its start and
// "\033[K" erases to its end. The flag keeps these bytes out of output that never showed progress.
void ClearProgress(ReportStream* stream) {
  if (!stream->progressShown) return;
  fputs("\r\033[K", stream->file);
  stream->progressShown = false;
}

void ShowProgress(ReportStream* stream, const Suite& suite) {
  if (!stream->terminal) return;
  ClearProgress(stream);
  fprintf(stream->file, "[%zu/%zu done, %zu failed, %zu running, %.1f s]", suite.finished,
          suite.results.size(), suite.failedSoFar, suite.running, suite.seconds);
  stream->progressShown = true;
}

void WriteResult(ReportStream* stream, const ScenarioResult& result) {
  ClearProgress(stream);
  std::string path = PlainText(result.path);
  // The label is padded to seven characters, the width of "TIMEOUT"; the longer "UNREADABLE" is
  // not cut but pushes its path to the right.
  fprintf(stream->file, "%-7s %s (%.2f s)", OutcomeLabel(result.outcome), path.c_str(),
          result.seconds);
  if (result.flaky) fprintf(stream->file, " flaky: passed on attempt %d", result.attempts);
  fputc('\n', stream->file);
  // A pass that has a message goes on, so its text and output files are shown as for a failure.
  if (result.outcome == Outcome::kPass && result.message.empty()) return;
  for (const std::string& line : Lines(PlainText(result.message))) {
    fprintf(stream->file, "        %s\n", line.c_str());
  }
  if (!result.stderrFile.empty()) {
    fprintf(stream->file, "        (output: %s, %s; log: %s)\n", result.stdoutFile.c_str(),
            result.stderrFile.c_str(), result.logFile.c_str());
  }
}

void HandleSpec(ReportStream* stream, const Event& event) {
  const Suite& suite = *event.suite;
  switch (event.kind) {
    case EventKind::kScenarioFinished:
      // The result goes first: WriteResult erases the old progress line and ends its own text with
      // LF, so the new progress line lands below it.
      WriteResult(stream, suite.results[event.index]);
      ShowProgress(stream, suite);
      break;
    case EventKind::kTick:
      ShowProgress(stream, suite);
      break;
    case EventKind::kSuiteFinished:
      // Needed even when the loop below writes nothing, or the summary would be appended to the
      // progress line.
      ClearProgress(stream);
      for (const ScenarioResult& result : suite.results) {
        if (result.attempts == 0) WriteResult(stream, result);  // never started
      }
      // The summary holds the artefacts folder's path, so it is filtered like any other outside
      // text.
      fprintf(stream->file, "%s\n", PlainText(SummaryLine(suite)).c_str());
      break;
    default:
      break;
  }
}

}  // namespace

const ReporterKind SPEC_REPORTER = {"spec", HandleSpec};
