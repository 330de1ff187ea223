// The fork server. vexal-test starts one vexal with VEXAL_FORK_SERVER=<descriptor> in its
// environment (the runner's own, so the same the runs have) and one end of a SOCK_SEQPACKET
// socket pair at that descriptor. By then the exec has loaded the program and its libraries,
// the dynamic linker has bound every relocation of the engine library (its share of a short
// run's start-up is the largest), and the libraries' static initialisers have run. The server
// takes over in a constructor that runs before the program's own static initialisers, so
// before the standard streams, the ending signals' handlers, setlocale, the log (whose file
// sink reads the process id when it is made) or the engine exist; it stays single-threaded (it
// checks /proc/self/task before it says it is ready) and never writes to a stdio stream but for
// its last words on standard error. For each scenario the runner sends the state a fresh
// `vexal` would start with (host/fork_protocol.h); the server forks, the child takes that state
// on, returns from the constructor into the program's static initialisers and main(), which
// takes the job's arguments first thing.
//
// What a forked child takes on, and how:
//
//   state                         a fresh exec                 the forked child
//   process id                    its own                      its own (fork); the log's file
//                                                              sink, which reads it for the
//                                                              prefix, is made after the fork
//   the program's static          run at the start             run after the state below is
//   initialisers                                               taken on, as after an exec
//   process group                 the leader of its own        setpgid(0, 0) before it answers
//                                 (the runner's spawn)         kForkStarted, so the runner's
//                                                              kill of the group reaches it
//   arguments                     the job's                    the job's texts, main()'s argv
//                                                              (TakeForkedArguments); also
//                                                              program_invocation_name
//   environment                   the runner's                 replaced whole by the job's list
//                                                              before the program reads any
//                                                              (locale, POSIXLY_CORRECT, cache
//                                                              and plug-in variables)
//   working folder                the runner's                 fchdir to the runner's own
//                                                              folder, passed as a descriptor
//                                                              (the same folder even if renamed)
//   standard streams              /dev/null, two pipes         the runner's three descriptors,
//                                                              passed with SCM_RIGHTS, on 0-2
//   other descriptors             the runner's inherited ones  the server's: it inherited the
//                                 without close-on-exec        same from the runner; its socket
//                                                              and signalfd are closed
//   umask                         the runner's                 the runner's, sent
//   resource limits               the runner's                 the runner's, sent; set where
//                                                              they differ from the server's
//   signal mask                   empty (the runner's spawn)   the mask sent (empty); SIGCHLD,
//                                                              which the server blocks, too
//   signal dispositions           default, or ignored where    ignored where the runner's
//                                 the runner's parent made     spawn would leave them ignored,
//                                 them so                      default elsewhere; handlers that
//                                                              the sanitizers install at load
//                                                              stay, as an exec installs them
//   parent-death signal           none                         none (fork clears it; the server
//                                                              has SIGKILL for the runner's)
//   exit status                   the runner's waitpid         kForkEnded from the server's
//                                                              waitid (WNOWAIT); reaped on
//                                                              kForkRelease
//
// What is not as after an exec:
// - The parent is the server, not the runner (getppid); the runner learns the status from the
//   server, and is the child subreaper, so a run outlives a server that dies and its status is
//   still the runner's to collect.
// - /proc/<pid>/cmdline and the auxiliary vector are the server's (vexal with no arguments):
//   nothing in vexal reads them, and rewriting them needs a privilege.
// - The address space is a copy of the server's: every run has the same layout (ASLR is drawn
//   once per suite, not once per run), and what the shared libraries' static initialisers
//   computed at load (libstdc++, ICU, OpenSSL, the engine library) is the server's.
// - What was read from the environment while the libraries loaded is the server's. Breakpoints
//   on getenv and secure_getenv from the first instruction to main() show one reader of the
//   engine library's tree: libcrypto's processor-feature set-up, OPENSSL_ia32cap. The dynamic
//   linker and glibc read the LD_ variables, GLIBC_TUNABLES and the MALLOC_ aliases of the
//   tunables from the environment block directly, and a sanitizer build's runtime reads its
//   *SAN_OPTIONS. The runner starts the server with its own environment, which its runs have,
//   and starts a run directly should its environment differ in any of these
//   (runner/fork_client.cc).
// - CPU times and the other counters of getrusage start at the fork, as they do at an exec.
//
// If the server cannot serve (too many threads, a failed call), it says why on standard error
// and ends; the runner then starts each scenario directly. It ends by itself when the runner's
// end of the socket closes, and with SIGKILL when the runner dies (PR_SET_PDEATHSIG).
#include "host/fork_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/exit_status.h"
#include "host/fork_protocol.h"

extern char** environ;

// The job's texts live as long as the process, as an exec's would, reachable from these, so a
// leak checker does not count them (the environment's also after a setenv has moved environ
// elsewhere). Not of this file alone: the compiler may leave out a store to a variable of the
// file's own that nothing reads back.
char** g_arguments = nullptr;
char** g_environment = nullptr;

namespace {

static_assert(FORK_LIMIT_COUNT == RLIMIT_NLIMITS, "a kForkStart carries every resource limit");

// The descriptors that come with a kForkStart.
constexpr int START_DESCRIPTORS = 4;  // input, output, error, working folder

[[noreturn]] void Fail(const char* what, int code) {
  fprintf(stderr, "vexal: fork server: %s: %s\n", what, strerror(code));
  exit(1);
}

int SendReply(int socket, uint32_t kind, uint32_t job, int32_t pid, int32_t value) {
  ForkReply reply = {kind, job, pid, value};
  ssize_t sent;
  do {
    sent = send(socket, &reply, sizeof reply, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

int CountThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// One packet and the descriptors that came with it (close-on-exec). Returns 0, or the errno
// value; an empty *bytes is the end of the stream.
int Receive(int socket, std::vector<char>* bytes, std::vector<int>* fds) {
  ssize_t size;
  do {
    size = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size < 0) return errno;
  bytes->assign(static_cast<size_t>(size), '\0');
  struct iovec part = {bytes->data(), bytes->size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * START_DESCRIPTORS)];
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  bytes->resize(static_cast<size_t>(got));
  fds->clear();
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds->push_back(fd);
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) fds->push_back(-1);  // counted as malformed
  return 0;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

struct Job {
  ForkStart head = {};
  std::vector<std::string> arguments, environment;
};

// The kForkStart's record and texts; false when the packet is not one.
bool ParseStart(const std::vector<char>& bytes, Job* job) {
  if (bytes.size() < sizeof(ForkStart)) return false;
  memcpy(&job->head, bytes.data(), sizeof job->head);
  size_t at = sizeof(ForkStart);
  size_t wanted = static_cast<size_t>(job->head.argumentCount) + job->head.environmentCount;
  for (size_t i = 0; i < wanted; ++i) {
    const void* end = memchr(bytes.data() + at, '\0', bytes.size() - at);
    if (end == nullptr) return false;
    size_t length = static_cast<const char*>(end) - (bytes.data() + at);
    std::string text(bytes.data() + at, length);
    at += length + 1;
    (i < job->head.argumentCount ? job->arguments : job->environment).push_back(std::move(text));
  }
  return at == bytes.size() && !job->arguments.empty();
}

// A null-terminated array of copies of `texts`, as argv and environ are.
char** CopyTexts(const std::vector<std::string>& texts) {
  char** copies = new char*[texts.size() + 1];
  for (size_t i = 0; i < texts.size(); ++i) copies[i] = strdup(texts[i].c_str());
  copies[texts.size()] = nullptr;
  return copies;
}

// In the child: descriptors, folder, umask, limits, environment, signals. Returns 0 or the
// errno value of the step that failed.
int TakeOnJob(const Job& job, const std::vector<int>& fds) {
  // Moved above the standard numbers first, so that no dup2 overwrites a descriptor still to
  // be moved.
  int high[START_DESCRIPTORS];
  for (int i = 0; i < START_DESCRIPTORS; ++i) {
    high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) return errno;
    close(fds[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(high[i], i) < 0) return errno;  // the new descriptor is not close-on-exec
    close(high[i]);
  }
  if (fchdir(high[3]) != 0) return errno;
  close(high[3]);
  umask(static_cast<mode_t>(job.head.umask));
  for (int resource = 0; resource < FORK_LIMIT_COUNT; ++resource) {
    struct rlimit now;
    struct rlimit wanted = {job.head.limits[resource][0], job.head.limits[resource][1]};
    if (getrlimit(resource, &now) != 0) continue;  // a limit this kernel does not have
    if (now.rlim_cur == wanted.rlim_cur && now.rlim_max == wanted.rlim_max) continue;
    if (setrlimit(resource, &wanted) != 0) return errno;
  }
  g_environment = CopyTexts(job.environment);
  environ = g_environment;
  g_arguments = CopyTexts(job.arguments);
  program_invocation_name = g_arguments[0];
  const char* slash = strrchr(program_invocation_name, '/');
  program_invocation_short_name =
      slash != nullptr ? const_cast<char*>(slash + 1) : program_invocation_name;
  for (int signal = 1; signal <= FORK_SIGNAL_COUNT; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction now;
    if (sigaction(signal, nullptr, &now) != 0) continue;  // one the C library keeps for itself
    bool ignore = (job.head.ignored >> (signal - 1) & 1) != 0;
    bool ignored = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
    if (ignore == ignored) continue;
    struct sigaction wanted = {};
    wanted.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&wanted.sa_mask);
    if (sigaction(signal, &wanted, nullptr) != 0) return errno;
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal = 1; signal <= FORK_SIGNAL_COUNT; ++signal) {
    if ((job.head.blocked >> (signal - 1) & 1) != 0) sigaddset(&mask, signal);
  }
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return errno;
  return 0;
}

struct Server {
  int socket = -1;
  int childSignals = -1;  // signalfd for SIGCHLD
  struct Child {
    pid_t pid;
    bool reported;
  };
  std::vector<Child> children;
};

// A kForkStart: forks. Returns true in the child, which has taken the job on; false in the server.
bool Fork(Server* server, const std::vector<char>& bytes, const std::vector<int>& fds) {
  Job job;
  if (fds.size() != START_DESCRIPTORS || !ParseStart(bytes, &job)) {
    CloseAll(fds);
    SendReply(server->socket, kForkFailed, job.head.job, 0, EPROTO);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int code = errno;
    CloseAll(fds);
    SendReply(server->socket, kForkFailed, job.head.job, 0, code);
    return false;
  }
  if (pid > 0) {
    CloseAll(fds);
    server->children.push_back({pid, false});
    return false;
  }
  close(server->childSignals);
  setpgid(0, 0);
  int code = TakeOnJob(job, fds);
  if (code != 0) {
    SendReply(server->socket, kForkFailed, job.head.job, 0, code);
    _exit(127);
  }
  // The run goes on whether or not the runner still listens: a runner that is gone has its
  // runs' output pipes closed, and the run ends as an exec'd one would.
  SendReply(server->socket, kForkStarted, job.head.job, getpid(), 0);
  close(server->socket);
  return true;
}

int WaitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
  }
  return 0;
}

// Tells the runner of every child that has ended since the last look, leaving each a zombie.
void ReportEnded(Server* server) {
  struct signalfd_siginfo taken;
  while (read(server->childSignals, &taken, sizeof taken) == sizeof taken) {
  }
  for (Server::Child& child : server->children) {
    if (child.reported) continue;
    siginfo_t info = {};
    if (waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    if (info.si_pid != child.pid) continue;
    child.reported = true;
    SendReply(server->socket, kForkEnded, 0, child.pid, WaitStatusOf(info));
  }
}

void Release(Server* server, pid_t pid) {
  for (size_t i = 0; i < server->children.size(); ++i) {
    if (server->children[i].pid != pid || !server->children[i].reported) continue;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    server->children.erase(server->children.begin() + static_cast<long>(i));
    return;
  }
}

// The socket the variable names, checked and made close-on-exec; -1 if it names none.
int TakeSocket(const char* text) {
  char* end = nullptr;
  errno = 0;
  long number = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < 0 || number > 1 << 20) return -1;
  int fd = static_cast<int>(number);
  struct stat info;
  int type = 0, domain = 0;
  socklen_t length = sizeof type;
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
    return -1;
  }
  length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void SendHello(int socket, int threads) {
  ForkHello hello = {};
  hello.kind = kForkHello;
  hello.pid = getpid();
  hello.threads = static_cast<uint32_t>(threads);
  ssize_t length = readlink("/proc/self/exe", hello.executable, sizeof hello.executable - 1);
  if (length > 0) hello.executable[length] = '\0';
  if (send(socket, &hello, sizeof hello, MSG_NOSIGNAL) < 0) exit(0);  // the runner is gone
}

// Priority 101, the first a program may use: before the default-priority static initialisers
// of every file of the program (the libraries' ran when each was loaded, before this).
__attribute__((constructor(101))) void ServeForksIfAsked() {
  const char* text = getenv(FORK_SERVER_VARIABLE);
  if (text == nullptr) return;
  std::string value = text;
  unsetenv(FORK_SERVER_VARIABLE);
  Server server;
  server.socket = TakeSocket(value.c_str());
  if (server.socket < 0) {
    fprintf(stderr,
            "vexal: %s=%s names no socket of vexal-test's (the variable is for the fork server "
            "that vexal-test starts)\n",
            FORK_SERVER_VARIABLE, value.c_str());
    exit(EXIT_USAGE_ERROR);
  }
  // A runner gone before this call has closed its end already: the first read ends the server.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail("parent-death signal", errno);
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &childSignal, nullptr) != 0) Fail("signal mask", errno);
  server.childSignals = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (server.childSignals < 0) Fail("signalfd", errno);
  int threads = CountThreads();
  if (threads != 1) {
    fprintf(stderr, "vexal: fork server: %d threads where fork needs one\n", threads);
    exit(1);
  }
  SendHello(server.socket, threads);
  std::vector<char> bytes;
  std::vector<int> fds;
  for (;;) {
    struct pollfd polled[2] = {{server.socket, POLLIN, 0}, {server.childSignals, POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll", errno);
    }
    if (polled[1].revents != 0) ReportEnded(&server);
    if (polled[0].revents == 0) continue;
    if (int code = Receive(server.socket, &bytes, &fds); code != 0) {
      if (code == ECONNRESET) exit(0);
      Fail("receive", code);
    }
    if (bytes.empty()) exit(0);  // the runner has closed its end
    uint32_t kind = 0;
    if (bytes.size() >= sizeof kind) memcpy(&kind, bytes.data(), sizeof kind);
    if (kind == kForkStart) {
      if (Fork(&server, bytes, fds)) return;
    } else if (kind == kForkRelease && bytes.size() == sizeof(ForkReply)) {
      CloseAll(fds);
      ForkReply release;
      memcpy(&release, bytes.data(), sizeof release);
      Release(&server, release.pid);
    } else {
      CloseAll(fds);
      SendReply(server.socket, kForkFailed, 0, 0, EPROTO);
    }
  }
}

}  // namespace

void TakeForkedArguments(int* argc, char*** argv) {
  if (g_arguments == nullptr) return;
  int count = 0;
  while (g_arguments[count] != nullptr) ++count;
  *argc = count;
  *argv = g_arguments;
}
