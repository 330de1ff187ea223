// The runner's end of the fork server (host/fork_server.cc; the messages: host/fork_protocol.h):
// starting it, a run started through it with the state a spawned vexal would have, its news,
// and its end.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "host/fork_protocol.h"
#include "platform/process.h"
#include "runner/runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

static_assert(FORK_LIMIT_COUNT == RLIMIT_NLIMITS, "a kForkStart carries every resource limit");

// The socket's send buffer (the kernel doubles it, within the system's bound): room for the
// environments and argument lists of ordinary runs; a run whose texts do not fit in one packet
// is started directly.
constexpr int SEND_BUFFER_BYTES = 512 * 1024;

// The variables read while the program's libraries load (host/fork_server.cc): a run whose
// environment differs from the server's in any of them is started directly.
bool ReadAtLoad(const char* entry) {
  const char* equals = strchr(entry, '=');
  std::string name(entry, equals == nullptr ? strlen(entry) : static_cast<size_t>(equals - entry));
  auto endsWith = [&](const char* tail) {
    size_t length = strlen(tail);
    return name.size() >= length && name.compare(name.size() - length, length, tail) == 0;
  };
  return name.rfind("LD_", 0) == 0 || name.rfind("MALLOC_", 0) == 0 || name == "GLIBC_TUNABLES" ||
         name.rfind("OPENSSL_", 0) == 0 || endsWith("SAN_OPTIONS");
}

std::string LoadTimeEnvironment(char** environment) {
  std::string read;
  for (char** entry = environment; *entry != nullptr; ++entry) {
    if (ReadAtLoad(*entry)) read.append(*entry).push_back('\0');
  }
  return read;
}

int SendPacket(int fd, const void* bytes, size_t size, const int* fds, size_t fdCount) {
  struct iovec part = {const_cast<void*>(bytes), size};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  if (fdCount > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
  }
  // A server that takes nothing (its buffer full) is waited for a bounded time only.
  auto deadline = Clock::now() + std::chrono::seconds(FORK_SERVER_ANSWER_SECONDS);
  for (;;) {
    if (sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return EAGAIN;
    struct pollfd polled = {fd, POLLOUT, 0};
    poll(&polled, 1, static_cast<int>(left.count()));
  }
}

// Waits up to the deadline for one packet of at most `size` bytes. Returns its length, 0 at
// the end of the stream, or -1 with *why set.
ssize_t ReceivePacket(int fd, void* bytes, size_t size, Clock::time_point deadline,
                      std::string* why) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *why = "it did not answer within " + std::to_string(FORK_SERVER_ANSWER_SECONDS) + " s";
      return -1;
    }
    struct pollfd polled = {fd, POLLIN, 0};
    int ready = poll(&polled, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      *why = std::string("poll: ") + strerror(errno);
      return -1;
    }
    if (ready <= 0) continue;
    ssize_t got = recv(fd, bytes, size, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) return 0;
    *why = std::string("receive: ") + strerror(errno);
    return -1;
  }
}

// The first line of what the server wrote on standard error, if anything.
std::string LastWords(int errFd) {
  if (errFd < 0) return "";
  std::string text;
  bool open = true;
  ReadPipe(errFd, 4096, &text, &open);
  text = text.substr(0, text.find('\n'));
  return text;
}

std::string WaitStatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by " + SignalName(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

uint64_t IgnoredSignals() {
  uint64_t ignored = 0;
  for (int signal = 1; signal <= FORK_SIGNAL_COUNT; ++signal) {
    bool reset = false;
    for (int defaulted : CHILD_DEFAULT_SIGNALS) reset = reset || defaulted == signal;
    struct sigaction now;
    if (reset || sigaction(signal, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
      ignored |= uint64_t{1} << (signal - 1);
    }
  }
  return ignored;
}

}  // namespace

bool StartForkServer(const std::string& vexal, ForkServer* server, std::string* why) {
  char real[PATH_MAX];
  if (realpath(vexal.c_str(), real) == nullptr) {
    *why = vexal + ": " + strerror(errno);
    return false;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    *why = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  int size = SEND_BUFFER_BYTES;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);  // capped by the system
  // The server's end is inherited by the spawn alone: nothing else is started meanwhile.
  fcntl(ends[1], F_SETFD, 0);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(FORK_SERVER_VARIABLE) + "=" + std::to_string(ends[1]));
  ChildProcess child;
  int code = StartChildWithEnvironment({vexal}, environment, &child);
  close(ends[1]);
  if (code != 0) {
    close(ends[0]);
    *why = vexal + ": " + strerror(code);
    return false;
  }
  server->pid = child.pid;
  server->fd = ends[0];
  server->outFd = child.outFd;  // kept open, so that a write there cannot end it
  server->errFd = child.errFd;
  server->loadTimeEnvironment = LoadTimeEnvironment(environ);
  ForkHello hello = {};
  auto deadline = Clock::now() + std::chrono::seconds(FORK_SERVER_ANSWER_SECONDS);
  ssize_t got = ReceivePacket(server->fd, &hello, sizeof hello, deadline, why);
  if (got == static_cast<ssize_t>(sizeof hello) && hello.kind == kForkHello) {
    hello.executable[sizeof hello.executable - 1] = '\0';
    if (strcmp(hello.executable, real) == 0) return true;
    // A wrapper: its own work would be skipped for every run forked from what it started.
    *why = vexal + " is not vexal itself but starts " + hello.executable;
    StopForkServer(server);
    return false;
  }
  std::string ended = StopForkServer(server);
  if (got >= 0) *why = "it ended before it was ready" + (ended.empty() ? "" : ": " + ended);
  return false;
}

ServerStart SendToServer(ForkServer* server, const std::vector<std::string>& argv, uint32_t job,
                         ChildProcess* child, int* code, std::string* why) {
  if (LoadTimeEnvironment(environ) != server->loadTimeEnvironment) return ServerStart::kDirect;
  ForkStart head = {};
  head.kind = kForkStart;
  head.job = job;
  mode_t mask = umask(0);
  umask(mask);
  head.umask = mask;
  head.blocked = 0;  // as StartChild's children: every signal unblocked
  head.ignored = IgnoredSignals();
  for (int resource = 0; resource < FORK_LIMIT_COUNT; ++resource) {
    struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(resource, &limit);
    head.limits[resource][0] = limit.rlim_cur;
    head.limits[resource][1] = limit.rlim_max;
  }
  head.argumentCount = static_cast<uint32_t>(argv.size());
  for (char** entry = environ; *entry != nullptr; ++entry) ++head.environmentCount;
  std::string packet(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::string& argument : argv) packet.append(argument).push_back('\0');
  for (char** entry = environ; *entry != nullptr; ++entry) packet.append(*entry).push_back('\0');

  ChildProcess started;
  int outWrite = -1, errWrite = -1;
  if (int failed = MakeChildPipes(&started, &outWrite, &errWrite); failed != 0) {
    *code = failed;
    return ServerStart::kFailed;
  }
  int fds[4] = {open("/dev/null", O_RDONLY | O_CLOEXEC), outWrite, errWrite,
                open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  // Without its input or folder to hand on, the run is spawned, as is one too large to send.
  bool complete = fds[0] >= 0 && fds[3] >= 0;
  int sent = complete ? SendPacket(server->fd, packet.data(), packet.size(), fds, 4) : 0;
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (complete && sent == 0) {
    *child = started;  // the pid comes with the answer
    return ServerStart::kSent;
  }
  close(started.outFd);
  close(started.errFd);
  if (!complete || sent == EMSGSIZE || sent == ENOBUFS) return ServerStart::kDirect;
  *why = sent == EAGAIN
             ? "it took no request for " + std::to_string(FORK_SERVER_ANSWER_SECONDS) + " s"
             : std::string("send: ") + strerror(sent);
  return ServerStart::kGone;
}

bool TakeServerNews(ForkServer* server, std::vector<ForkReply>* news, std::string* why) {
  for (;;) {
    ForkReply reply = {};
    ssize_t got = recv(server->fd, &reply, sizeof reply, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof reply)) {
      if (reply.kind == kForkStarted || reply.kind == kForkFailed || reply.kind == kForkEnded) {
        news->push_back(reply);
      }
      continue;
    }
    if (got > 0) continue;  // not a message of the server's
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    *why = got == 0 || errno == ECONNRESET ? "its socket closed"
                                           : std::string("receive: ") + strerror(errno);
    return false;
  }
}

void ReleaseChild(ForkServer* server, pid_t pid) {
  ForkReply release = {kForkRelease, 0, pid, 0};
  SendPacket(server->fd, &release, sizeof release, nullptr, 0);  // a gone server reaps nothing
}

std::string StopForkServer(ForkServer* server) {
  if (server->fd >= 0) close(server->fd);
  server->fd = -1;
  std::string how;
  if (server->pid > 0) {
    // It ends at the end of its socket; one that does not is killed.
    auto deadline = Clock::now() + std::chrono::seconds(FORK_SERVER_END_SECONDS);
    int status = 0;
    pid_t got;
    while ((got = waitpid(server->pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      usleep(2000);
    }
    if (got == 0) {
      kill(server->pid, SIGKILL);
      got = waitpid(server->pid, &status, 0);
    }
    how = got == server->pid ? WaitStatusText(status) : "";
    server->pid = -1;
  } else {
    how = server->endedHow;
  }
  std::string words = LastWords(server->errFd);
  for (int* fd : {&server->outFd, &server->errFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!words.empty()) how += (how.empty() ? "" : ": ") + words;
  return how;
}
