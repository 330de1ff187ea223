// Faults in the platform layer's system-call table (g_syscalls), for every suite that tests an
// error path: which call fails, which of its calls, with what, and on which files. While a
// ScopedSyscallFault lives, every entry of the table is a wrapper that counts the calls of the
// faulty kind and makes the chosen ones fail; the others run the call the table held before.
// The table is put back when the holder goes, so no case leaves a fault to the next.
//
// A fault can be kept to some files (`paths`): then only the calls on a path that begins with
// one of them, and on the descriptors that the table's open gave for such a path, are counted
// and faulted, so that the log file, written through the same table, stays whole.
#ifndef VEXAL_TESTS_SUPPORT_SYSCALL_FAULTS_H_
#define VEXAL_TESTS_SUPPORT_SYSCALL_FAULTS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"

enum class SyscallKind {
  kNone,  // nothing fails; the holder only watches (or trickles, or fills the disk)
  kOpen,
  kRead,
  kWrite,
  kClose,
  kFstat,
  kFlock,
  kFtruncate,
  kPread,
  kFcntl,
  kStat,
  kRename,
  kUnlink,
  kMkdir,
  kFchmod,
  kFchown,
  kPipe2,
  kOpenAt,
  kFstatAt,
  kMkdirAt,
  kRenameAt,
  kLinkAt,
  kUnlinkAt,
  kFutimens,
};

// What a faulty read or write does instead of failing, in place of an errno value.
inline constexpr int SYSCALL_NOTHING = 0;   // a read (or pread) at the end of the file; a write
                                            // of nothing
inline constexpr int SYSCALL_TRICKLE = -1;  // one byte, for real

struct SyscallFault {
  SyscallKind call = SyscallKind::kNone;
  int error = 0;     // the errno to fail with (or SYSCALL_NOTHING, SYSCALL_TRICKLE)
  int pass = 0;      // calls of the kind that run for real before the first faulty one
  int fail = 0;      // faulty calls after those; 0: every one after them
  size_t chunk = 0;  // reads and writes that run for real take at most this many bytes; 0: all
  long room = -1;    // bytes the disk has room for: a write beyond them takes what fits, then
                     // fails with ENOSPC; -1: no limit
  std::vector<std::string> paths{};  // the files the fault is kept to; empty: every call
  void (*beforeWrite)() = nullptr;   // called before each watched write, faulty or not
};

// The fault of the present holder, the calls counted, and the calls that run for real.
struct SyscallFaultState {
  SyscallFault fault;
  Syscalls real{};
  std::vector<int> fds;  // descriptors opened from the watched paths
  int calls = 0;         // calls of the faulty kind on watched files
};
inline SyscallFaultState g_syscallFault;

// Whether calls on `path`, or on the descriptor `fd`, are counted and faulted.
inline bool WatchesPath(const char* path) {
  const std::vector<std::string>& paths = g_syscallFault.fault.paths;
  if (paths.empty()) return true;
  std::string_view name(path);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return name.substr(0, p.size()) == p; });
}
inline bool WatchesDescriptor(int fd) {
  if (g_syscallFault.fault.paths.empty()) return true;
  const std::vector<int>& fds = g_syscallFault.fds;
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

// Counts a watched call of `kind` and tells whether it must fail.
inline bool SyscallFails(SyscallKind kind, bool watched) {
  const SyscallFault& f = g_syscallFault.fault;
  if (!watched || f.call != kind) return false;
  int n = ++g_syscallFault.calls;
  if (n <= f.pass) return false;
  return f.fail == 0 || n <= f.pass + f.fail;
}

// The result of a faulty call of the kinds that return -1 and set errno.
inline int FailCall() {
  errno = g_syscallFault.fault.error;
  return -1;
}

namespace syscall_faults {

inline size_t Chunked(size_t count) {
  size_t chunk = g_syscallFault.fault.chunk;
  return chunk != 0 && count > chunk ? chunk : count;
}

inline int Open(const char* path, int flags, mode_t mode) {
  bool watched = WatchesPath(path);
  if (SyscallFails(SyscallKind::kOpen, watched)) return FailCall();
  int fd = g_syscallFault.real.open(path, flags, mode);
  if (fd >= 0 && watched) g_syscallFault.fds.push_back(fd);
  return fd;
}

inline ssize_t Read(int fd, void* buffer, size_t count) {
  if (SyscallFails(SyscallKind::kRead, WatchesDescriptor(fd))) {
    int error = g_syscallFault.fault.error;
    if (error == SYSCALL_NOTHING) return 0;
    if (error == SYSCALL_TRICKLE) return g_syscallFault.real.read(fd, buffer, count < 1 ? 0 : 1);
    return FailCall();
  }
  return g_syscallFault.real.read(fd, buffer, WatchesDescriptor(fd) ? Chunked(count) : count);
}

inline ssize_t Write(int fd, const void* buffer, size_t count) {
  bool watched = WatchesDescriptor(fd);
  SyscallFault& f = g_syscallFault.fault;
  if (watched && f.beforeWrite != nullptr) f.beforeWrite();
  if (SyscallFails(SyscallKind::kWrite, watched)) {
    if (f.error == SYSCALL_NOTHING) return 0;
    if (f.error == SYSCALL_TRICKLE) return g_syscallFault.real.write(fd, buffer, count < 1 ? 0 : 1);
    return FailCall();
  }
  if (!watched) return g_syscallFault.real.write(fd, buffer, count);
  count = Chunked(count);
  if (f.room >= 0) {
    if (f.room == 0 && count > 0) {
      errno = ENOSPC;
      return -1;
    }
    count = std::min(count, static_cast<size_t>(f.room));
  }
  ssize_t written = g_syscallFault.real.write(fd, buffer, count);
  if (written > 0 && f.room >= 0) f.room -= written;
  return written;
}

inline int Close(int fd) {
  if (SyscallFails(SyscallKind::kClose, WatchesDescriptor(fd))) {
    g_syscallFault.real.close(fd);  // the descriptor is released all the same, as Linux does
    return FailCall();
  }
  return g_syscallFault.real.close(fd);
}

inline int Fstat(int fd, struct stat* info) {
  if (SyscallFails(SyscallKind::kFstat, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.fstat(fd, info);
}

inline int Flock(int fd, int operation) {
  if (SyscallFails(SyscallKind::kFlock, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.flock(fd, operation);
}

inline int Ftruncate(int fd, off_t length) {
  if (SyscallFails(SyscallKind::kFtruncate, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.ftruncate(fd, length);
}

inline ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
  if (SyscallFails(SyscallKind::kPread, WatchesDescriptor(fd))) {
    return g_syscallFault.fault.error == SYSCALL_NOTHING ? 0 : FailCall();
  }
  return g_syscallFault.real.pread(fd, buffer, count, offset);
}

inline int Fcntl(int fd, int command, int argument) {
  if (SyscallFails(SyscallKind::kFcntl, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.fcntl(fd, command, argument);
}

inline int Stat(const char* path, struct stat* info) {
  if (SyscallFails(SyscallKind::kStat, WatchesPath(path))) return FailCall();
  return g_syscallFault.real.stat(path, info);
}

inline int Rename(const char* from, const char* to) {
  if (SyscallFails(SyscallKind::kRename, WatchesPath(from) || WatchesPath(to))) return FailCall();
  return g_syscallFault.real.rename(from, to);
}

inline int Unlink(const char* path) {
  if (SyscallFails(SyscallKind::kUnlink, WatchesPath(path))) return FailCall();
  return g_syscallFault.real.unlink(path);
}

inline int Mkdir(const char* path, mode_t mode) {
  if (SyscallFails(SyscallKind::kMkdir, WatchesPath(path))) return FailCall();
  return g_syscallFault.real.mkdir(path, mode);
}

inline int Fchmod(int fd, mode_t mode) {
  if (SyscallFails(SyscallKind::kFchmod, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.fchmod(fd, mode);
}

inline int Fchown(int fd, uid_t owner, gid_t group) {
  if (SyscallFails(SyscallKind::kFchown, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.fchown(fd, owner, group);
}

inline int Pipe2(int ends[2], int flags) {
  if (SyscallFails(SyscallKind::kPipe2, true)) return FailCall();
  return g_syscallFault.real.pipe2(ends, flags);
}

// The calls relative to a folder's descriptor are watched by the name they are given.
inline int OpenAt(int folder, const char* name, int flags, mode_t mode) {
  bool watched = WatchesPath(name);
  if (SyscallFails(SyscallKind::kOpenAt, watched)) return FailCall();
  int fd = g_syscallFault.real.openat(folder, name, flags, mode);
  if (fd >= 0 && watched) g_syscallFault.fds.push_back(fd);
  return fd;
}

inline int FstatAt(int folder, const char* name, struct stat* info, int flags) {
  if (SyscallFails(SyscallKind::kFstatAt, WatchesPath(name))) return FailCall();
  return g_syscallFault.real.fstatat(folder, name, info, flags);
}

inline int MkdirAt(int folder, const char* name, mode_t mode) {
  if (SyscallFails(SyscallKind::kMkdirAt, WatchesPath(name))) return FailCall();
  return g_syscallFault.real.mkdirat(folder, name, mode);
}

inline int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) {
  if (SyscallFails(SyscallKind::kRenameAt, WatchesPath(from) || WatchesPath(to))) {
    return FailCall();
  }
  return g_syscallFault.real.renameat(fromFolder, from, toFolder, to);
}

inline int LinkAt(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  if (SyscallFails(SyscallKind::kLinkAt, WatchesPath(from) || WatchesPath(to))) return FailCall();
  return g_syscallFault.real.linkat(fromFolder, from, toFolder, to, flags);
}

inline int UnlinkAt(int folder, const char* name, int flags) {
  if (SyscallFails(SyscallKind::kUnlinkAt, WatchesPath(name))) return FailCall();
  return g_syscallFault.real.unlinkat(folder, name, flags);
}

inline int Futimens(int fd, const struct timespec times[2]) {
  if (SyscallFails(SyscallKind::kFutimens, WatchesDescriptor(fd))) return FailCall();
  return g_syscallFault.real.futimens(fd, times);
}

}  // namespace syscall_faults

// A new entry of the table needs its wrapper here, or its faults would never be tested.
static_assert(sizeof(Syscalls) == 23 * sizeof(void (*)()), "an entry of g_syscalls has no wrapper");

// Puts `fault` into the table for as long as it lives.
struct ScopedSyscallFault {
  explicit ScopedSyscallFault(SyscallFault fault) {
    namespace f = syscall_faults;
    g_syscallFault = SyscallFaultState();
    g_syscallFault.fault = std::move(fault);
    g_syscallFault.real = g_syscalls;
    Syscalls& t = g_syscalls;
    t.open = f::Open;
    t.read = f::Read;
    t.write = f::Write;
    t.close = f::Close;
    t.fstat = f::Fstat;
    t.flock = f::Flock;
    t.ftruncate = f::Ftruncate;
    t.pread = f::Pread;
    t.fcntl = f::Fcntl;
    t.stat = f::Stat;
    t.rename = f::Rename;
    t.unlink = f::Unlink;
    t.mkdir = f::Mkdir;
    t.fchmod = f::Fchmod;
    t.fchown = f::Fchown;
    t.pipe2 = f::Pipe2;
    t.openat = f::OpenAt;
    t.fstatat = f::FstatAt;
    t.mkdirat = f::MkdirAt;
    t.renameat = f::RenameAt;
    t.linkat = f::LinkAt;
    t.unlinkat = f::UnlinkAt;
    t.futimens = f::Futimens;
  }
  ScopedSyscallFault(const ScopedSyscallFault&) = delete;
  ScopedSyscallFault& operator=(const ScopedSyscallFault&) = delete;
  ~ScopedSyscallFault() { g_syscalls = g_syscallFault.real; }
  // The calls of the faulty kind made on watched files so far.
  int calls() const { return g_syscallFault.calls; }
};

// The fault for the nth call of a kind (counting from 1), or for every call (nth 0).
inline SyscallFault NthCallFails(SyscallKind call, int nth, int error) {
  SyscallFault fault;
  fault.call = call;
  fault.error = error;
  fault.pass = nth == 0 ? 0 : nth - 1;
  fault.fail = nth == 0 ? 0 : 1;
  return fault;
}

#endif  // VEXAL_TESTS_SUPPORT_SYSCALL_FAULTS_H_
