// JUnit XML as Jenkins, GitLab and GitHub's test reporters read it: one testsuite, one testcase
// per scenario (its path the name, its folder the classname), written whole at the end.
#include <unistd.h>

#include <cstdio>

#include "runner/runner.h"

namespace {

// "tests/login/a.test.js" -> "tests.login": the reporters show dotted names as packages.
std::string ClassName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "scenarios";
  std::string name = path.substr(0, slash);
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

// fail, timeout, crash and out of memory are failures of the scenario; a scenario that could
// not be read or a refused command line are errors of the set-up.
const char* ElementFor(Outcome outcome) {
  return outcome == Outcome::kUnreadable || outcome == Outcome::kRefused ||
                 outcome == Outcome::kError
             ? "error"
             : "failure";
}

void WriteCase(FILE* file, const ScenarioResult& result) {
  fprintf(file, "    <testcase name=\"%s\" classname=\"%s\" time=\"%.3f\">\n",
          XmlText(result.path).c_str(), XmlText(ClassName(result.path)).c_str(), result.seconds);
  std::string message = XmlText(result.message);
  std::string firstLine = XmlText(result.message.substr(0, result.message.find('\n')));
  if (result.outcome == Outcome::kNotRun) {
    fprintf(file, "      <skipped message=\"%s\"/>\n", message.c_str());
  } else if (result.outcome != Outcome::kPass) {
    const char* element = ElementFor(result.outcome);
    fprintf(file, "      <%s type=\"%s\" message=\"%s\">%s</%s>\n", element,
            OutcomeName(result.outcome), firstLine.c_str(), message.c_str(), element);
  }
  // Surefire's form for a test that failed and then passed on a rerun.
  for (const std::string& earlier : result.earlierMessages) {
    if (result.outcome != Outcome::kPass) break;
    fprintf(file, "      <flakyFailure message=\"%s\">%s</flakyFailure>\n",
            XmlText(earlier.substr(0, earlier.find('\n'))).c_str(), XmlText(earlier).c_str());
  }
  if (result.attempts > 0) {
    fprintf(file, "      <system-out>%s</system-out>\n", XmlText(result.out).c_str());
    fprintf(file, "      <system-err>%s</system-err>\n", XmlText(result.err).c_str());
  }
  fprintf(file, "    </testcase>\n");
}

void WriteSuite(FILE* file, const Suite& suite) {
  size_t failures = 0, errors = 0, skipped = 0;
  for (const ScenarioResult& result : suite.results) {
    if (result.outcome == Outcome::kPass) continue;
    if (result.outcome == Outcome::kNotRun) {
      ++skipped;
    } else if (ElementFor(result.outcome)[0] == 'e') {
      ++errors;
    } else {
      ++failures;
    }
  }
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  fprintf(file,
          "<testsuites name=\"vexal-test\" tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" "
          "skipped=\"%zu\" time=\"%.3f\">\n",
          suite.results.size(), failures, errors, skipped, suite.seconds);
  fprintf(file,
          "  <testsuite name=\"vexal-test\" tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" "
          "skipped=\"%zu\" time=\"%.3f\" timestamp=\"%s\" hostname=\"%s\">\n",
          suite.results.size(), failures, errors, skipped, suite.seconds, suite.startedAt.c_str(),
          XmlText(host).c_str());
  for (const ScenarioResult& result : suite.results) WriteCase(file, result);
  fprintf(file, "  </testsuite>\n</testsuites>\n");
}

void HandleJunit(ReportStream* stream, const Event& event) {
  if (event.kind == EventKind::kSuiteFinished) WriteSuite(stream->file, *event.suite);
}

}  // namespace

const ReporterKind JUNIT_REPORTER = {"junit", HandleJunit};
