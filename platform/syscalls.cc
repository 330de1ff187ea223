// The system-call table: the platform layer's calls go through it so that a test can make any of
// them fail, and the error paths are run for real rather than assumed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace {
// The calls whose C declarations are variadic or overloaded get a wrapper of the table's type.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FcntlCall(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int StatCall(const char* path, struct stat* info) { return ::stat(path, info); }
int OpenAtCall(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}
int FstatAtCall(int folder, const char* name, struct stat* info, int flags) {
  return ::fstatat(folder, name, info, flags);
}
}  // namespace

Syscalls DefaultSyscalls() {
  // In the order of the table's entries.
  return Syscalls{OpenCall,    ::read,     ::write,   ::close,    ::fstat,    ::flock,
                  ::ftruncate, ::pread,    FcntlCall, StatCall,   ::rename,   ::unlink,
                  ::mkdir,     ::fchmod,   ::fchown,  ::pipe2,    OpenAtCall, FstatAtCall,
                  ::mkdirat,   ::renameat, ::linkat,  ::unlinkat, ::futimens};
}

Syscalls g_syscalls = DefaultSyscalls();
