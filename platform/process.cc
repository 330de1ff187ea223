// Child processes, wake-up signals and folders on Linux.
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

// Starts child processes with captured output, collects and signals them, turns signals into a
// pipe that can be polled, and makes, lists and probes folders and files. Both ways of starting a
// child meet in Spawn, which hands the pipes' read ends to the caller; these go to WaitReadable
// together with the descriptor from WatchSignals, and ReadPipe then drains the ready ones. The
// signal handler and the normal code share two atomics: the write end of the wake-up pipe and the
// first ending signal.
extern char** environ;

namespace {

// Owns the two ends of a pipe until they are handed on.
struct PipePair {
  int ends[2] = {-1, -1};
  ~PipePair() {
    for (int fd : ends) {
      if (fd >= 0) g_syscalls.close(fd);
    }
  }
};

// Owns the spawn attributes and file actions, so every way out destroys them.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Only the read end is non-blocking: the child must see an ordinary pipe whose writes wait.
int MakeOutputPipe(PipePair* pipe) {
  // pipe2 marks both ends close-on-exec, so other children started meanwhile do not inherit them
  // and hold the stream open.
  if (g_syscalls.pipe2(pipe->ends, O_CLOEXEC) != 0) return errno;
  int flags = g_syscalls.fcntl(pipe->ends[0], F_GETFL, 0);
  if (flags < 0 || g_syscalls.fcntl(pipe->ends[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  return 0;
}

int PrepareSpawn(SpawnSetup* setup, const PipePair& out, const PipePair& err) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so those the child needs at their defaults must
  // be named here.
  for (int signal : CHILD_DEFAULT_SIGNALS) sigaddset(&defaults, signal);
  int code = posix_spawnattr_setflags(
      &setup->attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's own pid, which is what lets
  // SignalChildGroup address it as -pid.
  if (code == 0) code = posix_spawnattr_setpgroup(&setup->attributes, 0);
  if (code == 0) code = posix_spawnattr_setsigmask(&setup->attributes, &none);
  if (code == 0) code = posix_spawnattr_setsigdefault(&setup->attributes, &defaults);
  if (code == 0) {
    code = posix_spawn_file_actions_addopen(&setup->actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 lack the close-on-exec flag, so 1 and 2 survive the exec while the
  // original pipe descriptors close.
  if (code == 0) code = posix_spawn_file_actions_adddup2(&setup->actions, out.ends[1], 1);
  if (code == 0) code = posix_spawn_file_actions_adddup2(&setup->actions, err.ends[1], 2);
  return code;
}

std::atomic<int> g_endingSignal{0};
std::atomic<int> g_wakeFd{-1};

void OnWatchedSignal(int signal) {
  int saved = errno;
  // The signal is recorded before the byte is written, so whoever the byte wakes finds it. The
  // exchange succeeds only while the value is 0: after SIGTERM, a later SIGINT changes nothing.
  if (signal != SIGCHLD) {
    int none = 0;
    g_endingSignal.compare_exchange_strong(none, signal);
  }
  char byte = static_cast<char>(signal);
  int fd = g_wakeFd.load();
  // A full pipe already holds a wake-up; the byte is not needed. The handler calls the system
  // itself: no test's fault may reach into a signal handler.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  // The handler can interrupt code between a failed call and its look at errno, so the write's own
  // errno must not show.
  errno = saved;
}

PathKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::kFile;
  if (S_ISDIR(mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

}  // namespace

const int CHILD_DEFAULT_SIGNALS[6] = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT};

namespace {

// Fills *child only once posix_spawn has succeeded; on earlier returns the pairs close all four
// ends. The parent's write ends must close on success too, or ReadPipe would never see the end of
// the stream.
int Spawn(const std::vector<std::string>& argv, char* const* environment, ChildProcess* child) {
  if (argv.empty()) return EINVAL;
  PipePair out, err;
  int code = MakeOutputPipe(&out);
  if (code == 0) code = MakeOutputPipe(&err);
  if (code != 0) return code;
  SpawnSetup setup;
  code = PrepareSpawn(&setup, out, err);
  if (code != 0) return code;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  code = posix_spawn(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environment);
  if (code != 0) return code;
  child->pid = pid;
  child->outFd = out.ends[0];
  child->errFd = err.ends[0];
  out.ends[0] = err.ends[0] = -1;  // handed on; the write ends close with the pairs
  return 0;
}

}  // namespace

int StartChild(const std::vector<std::string>& argv, ChildProcess* child) {
  return Spawn(argv, environ, child);
}

int StartChildWithEnvironment(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment, ChildProcess* child) {
  std::vector<char*> entries;
  for (const std::string& entry : environment) entries.push_back(const_cast<char*>(entry.c_str()));
  entries.push_back(nullptr);
  return Spawn(argv, entries.data(), child);
}

int MakeChildPipes(ChildProcess* child, int* outWrite, int* errWrite) {
  PipePair out, err;
  int code = MakeOutputPipe(&out);
  if (code == 0) code = MakeOutputPipe(&err);
  if (code != 0) return code;
  // child->pid is not set here; the caller has to fill it in once the other process has started
  // the child.
  child->outFd = out.ends[0];
  child->errFd = err.ends[0];
  *outWrite = out.ends[1];
  *errWrite = err.ends[1];
  out.ends[0] = out.ends[1] = err.ends[0] = err.ends[1] = -1;
  return 0;
}

int CollectChild(pid_t pid, bool* ended, int* status) {
  int wstatus = 0;
  pid_t got;
  do {
    // With WNOHANG a child that is still running gives 0, which leaves *ended false and *status
    // untouched.
    got = waitpid(pid, &wstatus, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  *ended = got == pid;
  if (*ended) *status = wstatus;
  return 0;
}

// Pending SIGCHLDs merge into one, so a single wake-up may stand for several children and the loop
// runs until none is left to collect. It takes any child of the process: a later CollectChild for
// one of them gives ECHILD.
int CollectEndedChildren(std::vector<std::pair<pid_t, int>>* ended) {
  for (;;) {
    int wstatus = 0;
    pid_t got = waitpid(-1, &wstatus, WNOHANG);
    if (got > 0) {
      ended->emplace_back(got, wstatus);
      continue;
    }
    if (got == 0 || errno == ECHILD) return 0;
    if (errno != EINTR) return errno;
  }
}

int SignalChildGroup(pid_t pid, int signal) {
  // kill(0) would reach the caller's own group, and an unset pid of -1 would turn into process 1.
  if (pid <= 0) return EINVAL;
  if (kill(-pid, signal) != 0 && errno != ESRCH) return errno;
  return 0;
}

// The descriptor must be non-blocking, as the loop reads until the pipe is empty, ended or the
// limit is reached. With a limit of 100000 and a full first read of 65536 bytes, the next asks for
// 34464. Bytes appended before an error stay in *out.
int ReadPipe(int fd, size_t limit, std::string* out, bool* open) {
  char buffer[65536];
  size_t taken = 0;
  while (taken < limit) {
    size_t want = limit - taken < sizeof buffer ? limit - taken : sizeof buffer;
    ssize_t got = g_syscalls.read(fd, buffer, want);
    if (got > 0) {
      out->append(buffer, static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      *open = false;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *open = false;
    return errno;
  }
  return 0;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  if (name == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + name;
}

int WatchSignals(const std::vector<int>& signals, int* fd) {
  int ends[2];
  if (g_syscalls.pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  // Stored before any handler is installed; a signal arriving earlier would find -1 and leave no
  // wake-up byte.
  g_wakeFd.store(ends[1]);
  struct sigaction action = {};
  action.sa_handler = OnWatchedSignal;
  // SA_NOCLDSTOP keeps children that merely stop from causing wake-ups.
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) {
    if (sigaction(signal, &action, nullptr) != 0) return errno;
  }
  *fd = ends[0];
  return 0;
}

int TakeWakeUps(int fd) {
  char buffer[256];
  // Drained before the signal is loaded: one arriving after the drain leaves its byte for the next
  // wait, whereas the other order could swallow the byte and miss the signal.
  while (g_syscalls.read(fd, buffer, sizeof buffer) > 0) {
  }
  return g_endingSignal.load();
}

int WaitReadable(const std::vector<int>& fds, int milliseconds, std::vector<bool>* ready) {
  std::vector<struct pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});  // poll skips negative descriptors
  // A signal's wake-up byte ends the wait through its pipe; EINTR only means "look again".
  if (poll(polled.data(), polled.size(), milliseconds) < 0 && errno != EINTR) return errno;
  // After EINTR the revents are still 0, so every entry is false and the caller simply goes round
  // again.
  ready->assign(fds.size(), false);
  for (size_t i = 0; i < polled.size(); ++i) {
    (*ready)[i] = fds[i] >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return 0;
}

int OnlineProcessors() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int>(count);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

std::string TemporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

std::string ExecutableFile() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

PathKind KindOfPath(const std::string& path) {
  struct stat info;
  // Any failure counts as missing, including a dangling link or a parent folder that may not be
  // searched.
  if (g_syscalls.stat(path.c_str(), &info) != 0) return PathKind::kMissing;
  return KindOfMode(info.st_mode);
}

int ListFolder(const std::string& folder, std::vector<std::string>* names,
               std::vector<PathKind>* kinds) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return errno;
  std::vector<std::string> foundNames;
  std::vector<PathKind> foundKinds;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    PathKind kind = PathKind::kOther;
    if (entry->d_type == DT_REG) {
      kind = PathKind::kFile;
    } else if (entry->d_type == DT_DIR) {
      kind = PathKind::kFolder;
    } else {
      // A link, or a file system that does not tell the type: ask, following links.
      struct stat info;
      // A dangling link fails here too and is left out.
      if (g_syscalls.fstatat(dirfd(dir), name, &info, 0) != 0) continue;
      kind = KindOfMode(info.st_mode);
    }
    foundNames.push_back(name);
    foundKinds.push_back(kind);
  }
  closedir(dir);
  *names = std::move(foundNames);
  *kinds = std::move(foundKinds);
  return 0;
}

// Tries each prefix in turn: "/a/b" gives "/a", then "/a/b"; starting at 1 skips the leading
// slash. Only the last result counts, since an existing parent may refuse mkdir with an error
// other than EEXIST. The closing check is needed because EEXIST also comes from a plain file.
int MakeFolders(const std::string& folder) {
  int last = 0;
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    last = g_syscalls.mkdir(part.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
  }
  if (last != 0) return last;
  return KindOfPath(folder) == PathKind::kFolder ? 0 : ENOTDIR;
}

int MakeFreshFolder(const std::string& parent, const std::string& prefix, std::string* folder) {
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return errno;
  *folder = pattern;
  return 0;
}

int ProbeWritableFolder(const std::string& folder) {
  std::string probe = folder + "/.vexal-probe-" + std::to_string(getpid());
  // O_EXCL makes sure that the file removed below is the one made here; an existing file of that
  // name gives EEXIST.
  int fd = g_syscalls.open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  g_syscalls.close(fd);
  g_syscalls.unlink(probe.c_str());
  return 0;
}

int WriteWholeFile(const std::string& path, const std::string& bytes) {
  // The old content is gone as soon as this succeeds, so a write that fails later does not bring
  // it back.
  int fd = g_syscalls.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ScopedFd owner(fd);
  return WriteFileBytes(fd, bytes.data(), bytes.size());
}

int OpenOutputStream(const std::string& path, FILE** file) {
  int fd = g_syscalls.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    // Saved first because close may change errno. A failed fdopen leaves the descriptor with the
    // caller, so it is closed here.
    int code = errno;
    g_syscalls.close(fd);
    return code;
  }
  *file = stream;
  return 0;
}
