// What every reporter shares: the table of reporters, the event fan-out, the counts and the
// summary line, and text made safe for each format.
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "runner/runner.h"

namespace {

// FindReporter searches this table in order, so a reporter can be chosen by name only once its
// address stands here. Holding addresses instead of copies keeps the table independent of the
// order in which the files' constants are initialised.
const ReporterKind* const REPORTERS[] = {&TAP_REPORTER, &SPEC_REPORTER, &JUNIT_REPORTER,
                                         &JSON_REPORTER};

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at text[at] and its code point, or 0 when the bytes
// there are not one (overlong forms and surrogates included).
size_t DecodeUtf8(const std::string& text, size_t at, char32_t* point) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  // The bytes 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could lead only overlong
  // forms, so all of them get length 0 and are refused as leads.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // This bound must come before the loop below, which reads text[at + i]: a sequence cut off by
  // the end of the text is refused, not read past.
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  // The shifted mask keeps the lead's payload bits. For E2 82 AC the length is 3 and the mask
  // 0x0F, so value goes from 2 to 0x82 and then to 0x20AC, the euro sign.
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length: the least code point that needs that many bytes. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong.
  static const char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *point = value;
  return length;
}

// Walks the text by characters, calling `each(point, bytes)` for every valid one and
// `each(0xFFFD, REPLACEMENT)` for every bad byte.
template <typename Each>
void ForEachCharacter(const std::string& text, Each each) {
  for (size_t at = 0; at < text.size();) {
    char32_t point = 0;
    size_t length = DecodeUtf8(text, at, &point);
    if (length == 0) {
      each(0xFFFD, std::string(REPLACEMENT));
      // Skipping one byte, not the length the lead promised, keeps what follows a broken sequence:
      // E2 followed by "A" gives one U+FFFD and then the A.
      ++at;
    } else {
      each(point, text.substr(at, length));
      at += length;
    }
  }
}

// Each outcome's name in the machine-read reports and its label for people, in the order of
// the enumeration.
struct OutcomeText {
  const char* name;
  const char* label;
};
const OutcomeText OUTCOME_TEXTS[] = {
    {"pass", "PASS"},
    {"fail", "FAIL"},
    {"timeout", "TIMEOUT"},
    {"out-of-memory", "OOM"},
    {"unreadable", "UNREADABLE"},
    {"refused", "REFUSED"},
    {"crash", "CRASH"},
    {"error", "ERROR"},
    {"not-run", "NOT RUN"},
};
// This catches a missing or extra entry, but not two entries swapped. It relies on kNotRun staying
// the last enumerator.
static_assert(sizeof OUTCOME_TEXTS / sizeof OUTCOME_TEXTS[0] ==
                  static_cast<size_t>(Outcome::kNotRun) + 1,
              "one text for each outcome, in the enumeration's order");

const OutcomeText& TextOf(Outcome outcome) { return OUTCOME_TEXTS[static_cast<size_t>(outcome)]; }

}  // namespace

const char* OutcomeName(Outcome outcome) { return TextOf(outcome).name; }

const char* OutcomeLabel(Outcome outcome) { return TextOf(outcome).label; }

Counts CountResults(const Suite& suite) {
  Counts counts;
  counts.total = suite.results.size();
  for (const ScenarioResult& result : suite.results) {
    switch (result.outcome) {
      case Outcome::kPass:
        ++counts.passed;
        counts.flaky += result.flaky ? 1 : 0;
        break;
      case Outcome::kTimeout:
        ++counts.timedOut;
        break;
      case Outcome::kCrash:
        ++counts.crashed;
        break;
      case Outcome::kNotRun:
        ++counts.notRun;
        break;
      // Whatever has no case above counts as failed, a newly added outcome too, so passed,
      // timedOut, crashed, notRun and failed together always make up total.
      default:
        ++counts.failed;
    }
  }
  return counts;
}

std::string SummaryLine(const Suite& suite) {
  Counts c = CountResults(suite);
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", suite.seconds);
  std::string line = std::to_string(c.total) + (c.total == 1 ? " scenario: " : " scenarios: ") +
                     std::to_string(c.passed) + " passed";
  if (c.flaky > 0) line += " (" + std::to_string(c.flaky) + " flaky)";
  line += ", " + std::to_string(c.failed) + " failed, " + std::to_string(c.timedOut) +
          " timed out, " + std::to_string(c.crashed) + " crashed";
  if (c.notRun > 0) line += ", " + std::to_string(c.notRun) + " not run";
  line += std::string(" in ") + seconds + " s";
  if (suite.stopSignal != 0) line += ", stopped by " + SignalName(suite.stopSignal);
  return line + "; artefacts in " + suite.artefacts;
}

// The match is exact, case included. The result points at a constant with static lifetime, so
// callers may keep it and must not free it.
const ReporterKind* FindReporter(const std::string& name) {
  for (const ReporterKind* kind : REPORTERS) {
    if (name == kind->name) return kind;
  }
  return nullptr;
}

// Each stream's kind and file start out null and must be set before the first event. Handlers run
// one after another in the caller's thread, and the flush hands each event's text to the system
// before the next reporter runs, so it outlives a later crash of the runner.
void Emit(std::vector<ReportStream>& streams, const Event& event) {
  for (ReportStream& stream : streams) {
    stream.kind->handle(&stream, event);
    fflush(stream.file);
  }
}

namespace {

// The characters a format writes as an escape of its own.
struct Escape {
  char32_t point;
  const char* text;
};
constexpr Escape JSON_ESCAPES[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
// Line ends kept as references, so that attribute values keep them too.
constexpr Escape XML_ESCAPES[] = {{'&', "&amp;"},  {'<', "&lt;"},    {'>', "&gt;"},
                                  {'"', "&quot;"}, {'\'', "&apos;"}, {'\n', "&#10;"},
                                  {'\r', "&#13;"}, {'\t', "&#9;"}};

// N is deduced from the array, so the JSON and XML tables share one search. Null means that the
// table has no escape for the character, and the caller then decides what to write.
template <size_t N>
const char* FindEscape(const Escape (&escapes)[N], char32_t point) {
  for (const Escape& escape : escapes) {
    if (escape.point == point) return escape.text;
  }
  return nullptr;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  ForEachCharacter(text, [&](char32_t point, const std::string& bytes) {
    if (const char* escape = FindEscape(JSON_ESCAPES, point)) {
      json += escape;
    } else if (point < 0x20 || point == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point));
      json += escaped;
    } else {
      json += bytes;
    }
  });
  return json + "\"";
}

std::string XmlText(const std::string& text) {
  std::string xml;
  ForEachCharacter(text, [&](char32_t point, const std::string& bytes) {
    if (const char* escape = FindEscape(XML_ESCAPES, point)) {
      xml += escape;
    } else {
      // Tab, LF and CR were escaped above, so a point below 0x20 here is one that XML 1.0 forbids.
      // Surrogates need no test, since DecodeUtf8 refuses them.
      bool allowed = point >= 0x20 && point != 0xFFFE && point != 0xFFFF;
      xml += allowed ? bytes : std::string(REPLACEMENT);
    }
  });
  return xml;
}

std::string PlainText(const std::string& text) {
  std::string plain;
  ForEachCharacter(text, [&](char32_t point, const std::string& bytes) {
    if (point == '\r') return;
    // Besides DEL, this replaces ESC and the range 0x80 to 0x9F, with which a scenario's text
    // could otherwise move a terminal's cursor or change its colours.
    bool allowed = point == '\t' || point == '\n' ||
                   (point >= 0x20 && point != 0x7F && !(point >= 0x80 && point < 0xA0));
    plain += allowed ? bytes : std::string(REPLACEMENT);
  });
  return plain;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the LF. "a\n\nb\n" gives "a", "" and "b": inner empty lines stay, while after the
    // final LF start equals the size and the loop ends. Without a final LF start passes the size
    // by one, which ends it too.
    start = end + 1;
  }
  return lines;
}
