// The system-call table. SQLite routes its system calls through such a table so that they may
// be overridden at run time to test the error paths; this one serves the same purpose.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
}  // namespace

Syscalls DefaultSyscalls() {
  return Syscalls{OpenCall, ::read, ::write, ::close, ::fstat, ::flock, ::ftruncate, ::pread};
}

Syscalls g_syscalls = DefaultSyscalls();
