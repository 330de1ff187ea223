/*
 * Runs a program as a child process in a temporary directory tree, captures what it prints, and
 * turns its UTF-16LE log into lines a test can compare. For a run, the argument and environment
 * vectors are built before fork, three pipes replace the child's standard streams, Exchange moves
 * data until both outputs end or the deadline passes, and the exit status is collected last. For
 * the log, the bytes are decoded to UTF-8, split at CR LF and matched against the statement
 * prefix, after which Statements strips the source locations. The children's cache folder is
 * process-wide state and affects only environments built after it is set.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "vexal-test-XXXXXX").string();
  // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = pattern;
  work = root + "/work";
  fs::create_directory(work);
}

TempTree::~TempTree() {
  // The error_code overloads keep the filesystem calls from throwing out of the destructor.
  std::error_code ignored;
  // Restore permissions that a test may have taken away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // A folder is visited before the iterator descends into it, so its permissions are back by the
    // time its entries are listed.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root, ignored);
}

std::string TempTree::Write(const std::string& relative, const std::string& content) const {
  // The relative path must not start with a slash: operator/ would then discard work and use that
  // path alone.
  fs::path path = fs::path(work) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path.string();
}

std::string TempTree::Read(const std::string& path) const {
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(root) / path;
  std::ifstream in(full, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment variable wins at run time over the path compiled in as VEXAL_BINARY_PATH.
std::string VexalBinary() {
  const char* fromEnv = getenv("VEXAL_BINARY");
  return fromEnv != nullptr ? fromEnv : VEXAL_BINARY_PATH;
}

namespace {

// Drains both pipes while writing the input, until the child has closed its ends.
void Exchange(int inFd, int outFd, int errFd, const std::string& input, RunResult* result,
              std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  // Completion of the input is otherwise noticed only after a write, so empty input is closed here
  // to give the child its end of file at once.
  if (inFd >= 0 && input.empty()) {
    close(inFd);
    inFd = -1;
  }
  char buffer[65536];
  // Only the two outputs keep the loop going. Input still unwritten when both have ended is
  // dropped, and its descriptor is closed below.
  while (outFd >= 0 || errFd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    // The poll array is packed afresh on each pass because descriptors drop out as they close; an
    // index of -1 marks one that is not in it.
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outFd >= 0) {
      fds[n] = {outFd, POLLIN, 0};
      outIndex = n++;
    }
    if (errFd >= 0) {
      fds[n] = {errFd, POLLIN, 0};
      errIndex = n++;
    }
    if (inFd >= 0) {
      fds[n] = {inFd, POLLOUT, 0};
      inIndex = n++;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result->timedOut = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0) {
      // An interrupted poll starts the pass again, which recomputes the time left, so signals do
      // not extend the deadline.
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, int& fd, std::string& into) {
      // POLLHUP counts as readable: once the writer is gone, remaining data still has to be read,
      // and the read that returns 0 is what closes the descriptor.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    };
    drain(outIndex, outFd, result->out);
    drain(errIndex, errFd, result->err);
    if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A failed write, such as EPIPE when the child has closed its input, ends only the input;
      // output is still collected.
      if (put < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

}  // namespace

namespace {
// Read anew at each ChildEnvironment call, and keeps its value from one test to the next until it
// is set again.
std::string g_childCodeCacheFolder = "off";

// Whether `entry` (NAME=value) sets a variable that one of `entries` sets too.
bool NameIn(const char* entry, const std::vector<std::string>& entries) {
  const char* equals = strchr(entry, '=');
  // The length includes the equals sign, so FOO=1 compares the four characters "FOO=" and matches
  // FOO=2 but not FOOBAR=2.
  size_t length = equals == nullptr ? strlen(entry) : static_cast<size_t>(equals - entry) + 1;
  for (const std::string& other : entries) {
    if (other.size() >= length && other.compare(0, length, entry, length) == 0) return true;
  }
  return false;
}
}  // namespace

void SetChildCodeCacheFolder(const std::string& folder) { g_childCodeCacheFolder = folder; }

std::vector<std::string> ChildEnvironment(const std::string& locale,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The LANG test has no equals sign, so it removes LANGUAGE as well.
    if (strncmp(*e, "LC_", 3) == 0 || strncmp(*e, "LANG", 4) == 0 ||
        strncmp(*e, "POSIXLY_CORRECT=", 16) == 0 || strncmp(*e, "VEXAL_CODE_CACHE_DIR=", 21) == 0 ||
        strncmp(*e, "XDG_CACHE_HOME=", 15) == 0 || strncmp(*e, "VEXAL_PLUGIN_PATH=", 18) == 0 ||
        NameIn(*e, extra)) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back("LC_ALL=" + locale);
  if (!NameIn("VEXAL_CODE_CACHE_DIR=", extra)) {
    env.push_back("VEXAL_CODE_CACHE_DIR=" + g_childCodeCacheFolder);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ChildExec::ChildExec(std::string binary, const std::vector<std::string>& args,
                     std::vector<std::string> env)
    : binary_(std::move(binary)), args_(args), env_(std::move(env)) {
  // These pointers lead into the strings this object owns, so binary_, args_ and env_ must not
  // change after this, and copying is deleted. execve needs the null pointer that ends each
  // vector.
  argv_.push_back(binary_.data());
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ChildExec::Exec(const std::string& cwd) {
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be flushed a second time in the child.
  if (chdir(cwd.c_str()) != 0) _exit(126);
  execve(binary_.c_str(), argv_.data(), envp_.data());
  _exit(127);
}

RunResult RunVexal(const TempTree& tree, const std::vector<std::string>& args,
                   const RunOptionsForTest& options) {
  std::string binary = options.binary.empty() ? VexalBinary() : options.binary;
  ChildExec exec(binary, args, ChildEnvironment(options.locale, options.env));

  int in[2], out[2], err[2];
  // Close-on-exec removes the original pipe ends from the executed program, while the copies made
  // by dup2 stay open. Without it the child would hold the write end of its own input and never
  // see end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Lets a write to a child that has closed its input fail with EPIPE instead of killing the test
  // process. The setting stays in force after the run, and an ignored signal remains ignored
  // across execve, so the child starts with it too.
  signal(SIGPIPE, SIG_IGN);
  std::string cwd = options.cwd.empty() ? tree.work : options.cwd;

  pid_t child = fork();
  if (child == 0) {
    if (options.closeInput) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    if (options.closeOutput) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    if (options.closeError) {
      close(2);
    } else {
      dup2(err[1], 2);
    }
    setsid();  // no controlling terminal: --wait must not wait
    exec.Exec(cwd);
  }
  // The parent has to give up its copies of the child's ends: while it held a write end, the reads
  // would not reach end of file and Exchange would last until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  // With closeInput the comma expression closes the unused write end and passes -1, which Exchange
  // takes as no input.
  Exchange(options.closeInput ? (close(in[1]), -1) : in[1], out[0], err[0], options.input, &result,
           deadline);
  if (result.timedOut) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // An exit code is passed through as it is; a child killed by SIGKILL after a timeout gives 128 +
  // 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string Utf16le(const std::string& utf8) {
  std::string bytes;
  auto put = [&](char32_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the mask
    // 0x0F, giving 2, then 0x82, then 0x20AC, which is stored as AC 20. The input is expected to
    // be well-formed UTF-8.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
      // give 0xD83D and whose low ten bits give 0xDE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return bytes;
}

std::string FromUtf16le(const std::string& bytes) {
  std::u16string wide;
  // An odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  // Lone surrogates are kept visible rather than thrown on.
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // The inverse of the split in Utf16le: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The increment consumes the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// Consumes `literal` at `at`.
bool Take(const std::string& text, size_t& at, const char* literal) {
  size_t n = strlen(literal);
  // A text that ends inside the literal does not match, and `at` then stays put. It must not lie
  // beyond the end of the text, where compare throws.
  if (text.compare(at, n, literal) != 0) return false;
  at += n;
  return true;
}

// Consumes a run of digits, at least `minimum` of them (exactly `minimum` when `exact`).
bool TakeDigits(const std::string& text, size_t& at, size_t minimum, bool exact) {
  size_t start = at;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) ++at;
  size_t n = at - start;
  // The whole run has been consumed by now, even on failure, so an exact count also rejects longer
  // runs: five digits do not pass for a four-digit year.
  return exact ? n == minimum : n >= minimum;
}

// Parses "[vexal.<tid>, YYYY-MM-DD HH:MM:SS.mmm; <Severity>]: " and returns the severity.
bool ParsePrefix(const std::string& line, std::string* severity, size_t* textStart) {
  size_t at = 0;
  if (!Take(line, at, "[vexal.") || !TakeDigits(line, at, 1, false) || !Take(line, at, ", "))
    return false;
  const size_t date[] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    if (!TakeDigits(line, at, date[i], true) || !Take(line, at, i < 2 ? "-" : " ")) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!TakeDigits(line, at, 2, true) || !Take(line, at, i < 2 ? ":" : ".")) return false;
  }
  if (!TakeDigits(line, at, 3, true) || !Take(line, at, "; ")) return false;
  size_t end = line.find("]: ", at);
  if (end == std::string::npos) return false;
  *severity = line.substr(at, end - at);
  // The search may have found a "]: " that belongs to later text; requiring letters only rejects
  // such a line, since the piece would contain spaces or punctuation.
  for (char c : *severity) {
    if (!isalpha(static_cast<unsigned char>(c))) return false;
  }
  *textStart = end + 3;
  return true;
}

}  // namespace

std::vector<LogLine> ParseLog(const std::string& utf16leBytes) {
  std::string text = FromUtf16le(utf16leBytes);
  std::vector<LogLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without CR LF is still kept, and a final CR LF adds no empty line. A bare LF
    // does not split, so it stays inside its statement.
    at = end == std::string::npos ? text.size() : end + 2;
    std::string severity;
    size_t textStart = 0;
    if (ParsePrefix(line, &severity, &textStart)) {
      lines.push_back({severity, line.substr(textStart)});
    } else {
      lines.push_back({"?", line});
    }
  }
  return lines;
}

// A missing log reads as empty and so gives no lines.
std::vector<LogLine> ReadLog(const TempTree& tree) { return ParseLog(tree.Read(tree.LogPath())); }

std::string WithoutLocation(const std::string& text) {
  for (const char* source : {"[Main:", "[File:"}) {
    // Starts over for each source, because a failed attempt may already have moved the position.
    size_t at = 0;
    if (!Take(text, at, source) || !TakeDigits(text, at, 1, false) || !Take(text, at, "]: "))
      continue;
    return text.substr(at);
  }
  return text;
}

std::string WithoutLineNumbers(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = std::string::npos;
    // npos is the largest value, so a source that is not found loses to one that is.
    for (const char* source : {"[Main:", "[File:"}) next = std::min(next, text.find(source, at));
    if (next == std::string::npos) break;
    // Both source markers are six characters long; another marker of a different length would need
    // its own offset here.
    size_t digits = next + 6;
    size_t end = digits;
    TakeDigits(text, end, 1, false);
    out.append(text, at, digits - at);
    // "[File:34]: x" becomes "[File:#]: x", while a marker without digits or without "]: " after
    // them is copied unchanged.
    if (end > digits && text.compare(end, 3, "]: ") == 0) {
      out.append("#");
    } else {
      out.append(text, digits, end - digits);
    }
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::vector<std::string> Statements(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  // Gives for example "Error|text"; lines that ParseLog could not match appear as "?|" and the
  // line.
  for (const LogLine& line : lines) out.push_back(line.severity + "|" + WithoutLocation(line.text));
  return out;
}
