// The system-call table. SQLite routes its system calls through such a table so that they may
// be overridden at run time to test the error paths; this one serves the same purpose.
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
  Syscalls table{};
  table.open = OpenCall;
  table.read = ::read;
  table.write = ::write;
  table.close = ::close;
  table.fstat = ::fstat;
  table.flock = ::flock;
  table.ftruncate = ::ftruncate;
  table.pread = ::pread;
  table.fcntl = FcntlCall;
  table.stat = StatCall;
  table.rename = ::rename;
  table.unlink = ::unlink;
  table.mkdir = ::mkdir;
  table.fchmod = ::fchmod;
  table.fchown = ::fchown;
  table.pipe2 = ::pipe2;
  table.openat = OpenAtCall;
  table.fstatat = FstatAtCall;
  table.mkdirat = ::mkdirat;
  table.renameat = ::renameat;
  table.linkat = ::linkat;
  table.unlinkat = ::unlinkat;
  table.futimens = ::futimens;
  return table;
}

Syscalls g_syscalls = DefaultSyscalls();
