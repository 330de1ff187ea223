// The messages between vexal-test and the vexal it forks scenarios from (host/fork_server.h
// tells what the server is; runner/fork_client.cc is the runner's end). Both ends are built
// from one tree and run on one machine: the records are in the machine's own byte order, and
// no version is negotiated.
//
// The carrier is one end of a SOCK_SEQPACKET socket pair: each message is one packet, whole or
// not at all, in order, and the end of the stream is the other side's last close.
//
//   from    message        body                              when
//   server  kForkHello     ForkHello                         once, ready to serve
//   runner  kForkStart     ForkStart (with the runner's job  a scenario is to run
//                          number), then the texts; with
//                          four descriptors: input, output,
//                          error, working folder (O_PATH)
//   child   kForkStarted   ForkReply: job, the child's pid   it has its group and is about to
//                                                            become the run
//   server  kForkFailed    ForkReply: job, an errno value    no child for that kForkStart
//   child   kForkFailed    ForkReply: job, an errno value    it could not take on the job's
//                                                            state; it ends at once
//   server  kForkEnded     ForkReply: pid, wait status       a child ended; it is left a zombie
//   runner  kForkRelease   ForkReply: pid                    the runner has the status: the
//                                                            server may reap the zombie now
//
// The runner does not wait for the answer to a kForkStart: it may send the next ones at once,
// and the answers (kForkStarted or kForkFailed, named by the job's number) and kForkEnded come
// in any order but one: a child's kForkStarted comes before its kForkEnded. The child itself
// answers kForkStarted, so that a server that dies right after the fork still leaves the runner
// the pid of the run it has; the end of the stream therefore means that every child that will
// ever answer has answered. A zombie kept until kForkRelease keeps its process group's number
// from being reused while the runner may still signal the group.
#ifndef VEXAL_HOST_FORK_PROTOCOL_H_
#define VEXAL_HOST_FORK_PROTOCOL_H_

#include <cstdint>

// The variable that makes vexal a fork server: the number of its socket's descriptor. The
// server removes it from its environment before anything else; it is vexal-test's alone.
inline constexpr char FORK_SERVER_VARIABLE[] = "VEXAL_FORK_SERVER";

enum ForkMessageKind : uint32_t {
  kForkHello = 1,
  kForkStart = 2,
  kForkStarted = 3,
  kForkFailed = 4,
  kForkEnded = 5,
  kForkRelease = 6,
};

// The resource limits a kStart carries: every one the kernel has (RLIMIT_NLIMITS).
inline constexpr int FORK_LIMIT_COUNT = 16;
// The signals whose dispositions and mask a kStart carries: 1 to 64.
inline constexpr int FORK_SIGNAL_COUNT = 64;

struct ForkHello {
  uint32_t kind;
  int32_t pid;
  uint32_t threads;       // the server's own threads when it became ready: 1
  char executable[4096];  // its /proc/self/exe, NUL-terminated
};

struct ForkStart {
  uint32_t kind;
  uint32_t job;  // the runner's number for the run, given back in the answer
  uint32_t umask;
  uint32_t padding;
  uint64_t blocked;  // bit n-1: signal n is blocked in the run
  uint64_t ignored;  // bit n-1: signal n is ignored in the run (else its default action)
  uint64_t limits[FORK_LIMIT_COUNT][2];  // soft and hard, in the order of the RLIMIT_ numbers
  uint32_t argumentCount;
  uint32_t environmentCount;
  // Then argumentCount and environmentCount NUL-terminated texts, in that order.
};

struct ForkReply {
  uint32_t kind;
  uint32_t job;   // kForkStarted, kForkFailed
  int32_t pid;    // kForkStarted, kForkEnded, kForkRelease
  int32_t value;  // kForkFailed: the errno value; kForkEnded: the wait status
};

#endif  // VEXAL_HOST_FORK_PROTOCOL_H_
