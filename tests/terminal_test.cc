// Runs on a terminal of their own (a pseudo-terminal): _ReadKey after the end-of-input key, and
// the terminal's settings after an ending signal during the key wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

// A run of vexal whose standard streams and controlling terminal are the slave side of a
// pseudo-terminal; the test types on the master side and keeps the slave to look at its
// settings after the run.
struct TerminalRun {
  int master = -1;
  int slave = -1;
  pid_t child = -1;
  std::string output;

  TerminalRun(const TempTree& tree, const std::vector<std::string>& args) {
    std::vector<std::string> full{VexalBinary()};
    full.insert(full.end(), args.begin(), args.end());
    ChildExec exec(VexalBinary(), full, ChildEnvironment("C.UTF-8"));
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    child = fork();
    if (child == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's default action would write one
      exec.Exec(tree.work);
    }
  }

  ~TerminalRun() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }

  void Type(const std::string& keys) const {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the run printed until `text` shows, for 30 seconds at most.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or 128 + signal; -1 when the run has not ended within 30 seconds.
  int Wait() {
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) {
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keep the terminal's output flowing, so the run never blocks on a full one.
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        if (read(master, buffer, sizeof buffer) > 0) continue;
      }
    }
    return -1;
  }
};

TEST(Terminal, ReadKeyWaitsAgainAfterTheEndOfInputKey) {
  TempTree tree;
  tree.Write("t.js",
             "var s = []; for (var i = 0; i < 5; i++) s.push(_ReadKey().charCodeAt(0));"
             " _Log('codes ' + s.join(' '))");
  TerminalRun run(tree, {"t.js"});
  ASSERT_GT(run.child, 0);
  struct termios settings;
  ASSERT_EQ(tcgetattr(run.slave, &settings), 0);
  // A line, the end-of-input key at the start of the next line, then another line.
  run.Type("a\n" + std::string(1, static_cast<char>(settings.c_cc[VEOF])) + "b\n");
  EXPECT_TRUE(run.WaitFor("codes 97 10 65535 98 10")) << run.output;
  EXPECT_EQ(run.Wait(), 0);
}

// Ctrl-C at the prompt of --wait, or a signal from elsewhere: the terminal gets its echo and
// line editing back, and the signal ends the run as it would have.
TEST(Terminal, AnEndingSignalDuringTheKeyWaitRestoresTheTerminal) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    TempTree tree;
    tree.Write("t.js", "_Log('ran')");
    TerminalRun run(tree, {"-w", "t.js"});
    ASSERT_GT(run.child, 0);
    ASSERT_TRUE(run.WaitFor("Press any key to continue . . .")) << run.output;
    // The key wait turns echo off right after the prompt: wait until it has.
    struct termios settings;
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(tcgetattr(run.slave, &settings), 0);
      if ((settings.c_lflag & ECHO) == 0) break;
      usleep(10000);
    }
    ASSERT_EQ(settings.c_lflag & ECHO, 0u) << "the key wait never started";
    if (signal == SIGINT) {
      run.Type(std::string(1, static_cast<char>(settings.c_cc[VINTR])));
    } else {
      kill(run.child, signal);
    }
    EXPECT_EQ(run.Wait(), 128 + signal);
    ASSERT_EQ(tcgetattr(run.slave, &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);
    EXPECT_NE(settings.c_lflag & ICANON, 0u);
  }
}

}  // namespace
