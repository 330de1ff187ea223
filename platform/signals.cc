// The ending signals: what must be finished or put back before SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the process; and SIGXFSZ, which must not end it at all.
//
// Everything the handler touches is a lock-free atomic or an async-signal-safe call
// (tcsetattr, sigaction, raise). The writers and the handler meet through a signal and a count
// of the writes under way (several threads may write at once: the log from the watchdog or the
// agent while the main thread replaces a file): the handler stores the signal first and then
// looks whether a write is under way; the last writer lowers the count first and then looks for
// a stored signal, so one of the two always ends the process.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace {

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> g_pendingSignal{0};
std::atomic<int> g_writes{0};

std::atomic<int> g_terminalFd{-1};
struct termios g_terminalSettings;

// Puts the terminal back and lets the signal's default action end the process.
void EndProcess(int signal) {
  int tty = g_terminalFd.exchange(-1);
  if (tty >= 0) tcsetattr(tty, TCSANOW, &g_terminalSettings);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

void OnEndingSignal(int signal) {
  g_pendingSignal.store(signal);
  if (g_writes.load() > 0) return;  // the last EndWholeWrite ends the process
  EndProcess(signal);
}

}  // namespace

void InstallEndingSignalHandlers() {
  struct sigaction handler = {};
  handler.sa_handler = OnEndingSignal;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (int signal : ENDING_SIGNALS) sigaddset(&handler.sa_mask, signal);
  for (int signal : ENDING_SIGNALS) {
    struct sigaction previous;
    if (sigaction(signal, &handler, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup, a shell's background job) stays ignored.
    if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
  }
  // The default action of SIGXFSZ ends the process in the middle of a write that crossed the
  // file-size limit, with the log record or file cut short; ignored, the write fails with
  // EFBIG and the writer deals with it as with a full disk.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

uint64_t FileSizeLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void BeginWholeWrite() { g_writes.fetch_add(1); }

void EndWholeWrite() {
  if (g_writes.fetch_sub(1) != 1) return;  // another write is still under way
  if (int signal = g_pendingSignal.load()) EndProcess(signal);
}

void SetTerminalToRestore(int fd, const struct termios* saved) {
  if (fd >= 0 && saved != nullptr) {
    g_terminalFd.store(-1);
    g_terminalSettings = *saved;
    g_terminalFd.store(fd);
  } else {
    g_terminalFd.store(-1);
  }
}
