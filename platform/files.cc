// File services on POSIX descriptors, with advisory locks for the share modes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

// Opens `path` with `flags`, retrying interruptions; stores the descriptor or returns errno.
int OpenRetrying(std::u16string_view path, int flags, int* fd) {
  std::string native = NativePath(path);
  for (;;) {
    int result = g_syscalls.open(native.c_str(), flags | O_CLOEXEC, 0666);
    if (result >= 0) {
      *fd = result;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int LockRetrying(int fd, int operation) {
  for (;;) {
    if (g_syscalls.flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Closes `fd` after a failed step and returns that step's code.
int CloseAfterFailure(int fd, int code) {
  g_syscalls.close(fd);
  return code;
}

}  // namespace

int OpenFileForReading(std::u16string_view path, int* fd, bool* regular, uint64_t* size,
                       FileStamp* stamp) {
  int opened = -1;
  // O_NONBLOCK: a FIFO without a writer must not hang the open; on regular files it changes
  // nothing.
  if (int code = OpenRetrying(path, O_RDONLY | O_NONBLOCK, &opened)) return code;
  struct stat info;
  if (g_syscalls.fstat(opened, &info) != 0) return CloseAfterFailure(opened, errno);
  if (S_ISDIR(info.st_mode)) return CloseAfterFailure(opened, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    // A pipe or FIFO is read to its end: its reads must wait for the writer's data.
    int flags = g_syscalls.fcntl(opened, F_GETFL, 0);
    if (flags == -1 || g_syscalls.fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      return CloseAfterFailure(opened, errno);
    }
  }
  if (int code = LockRetrying(opened, LOCK_SH)) return CloseAfterFailure(opened, code);
  *fd = opened;
  if (regular != nullptr) *regular = S_ISREG(info.st_mode);
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  if (stamp != nullptr) {
    stamp->device = static_cast<uint64_t>(info.st_dev);
    stamp->inode = static_cast<uint64_t>(info.st_ino);
    stamp->size = static_cast<uint64_t>(info.st_size);
    stamp->modified[0] = info.st_mtim.tv_sec;
    stamp->modified[1] = info.st_mtim.tv_nsec;
    stamp->changed[0] = info.st_ctim.tv_sec;
    stamp->changed[1] = info.st_ctim.tv_nsec;
  }
  return 0;
}

int OpenFileForReading(std::u16string_view path, int* fd, bool* regular) {
  return OpenFileForReading(path, fd, regular, nullptr);
}

namespace {

// Opens the byte path `native` with `flags` and `mode`, retrying interruptions.
int OpenNativeRetrying(const std::string& native, int flags, mode_t mode, int* fd) {
  for (;;) {
    int result = g_syscalls.open(native.c_str(), flags | O_CLOEXEC, mode);
    if (result >= 0) {
      *fd = result;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// The file that a replacement will take the place of, when there is one: opened for writing
// (the permission an in-place write needs), never through a link, a regular file only, and held
// with the exclusive lock. *fd stays -1 when nothing is at the name yet; a missing folder shows
// when the temporary file is created.
int HoldFileToReplace(const std::string& native, int* fd, struct stat* info) {
  int opened = -1;
  // O_NONBLOCK: a FIFO without a reader is refused (ENXIO) rather than waited for.
  int code = OpenNativeRetrying(native, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, 0, &opened);
  if (code == ENOENT) return 0;
  if (code != 0) return code;
  if (g_syscalls.fstat(opened, info) != 0) return CloseAfterFailure(opened, errno);
  if (!S_ISREG(info->st_mode)) return CloseAfterFailure(opened, EPERM);
  if (int locked = LockRetrying(opened, LOCK_EX)) return CloseAfterFailure(opened, locked);
  *fd = opened;
  return 0;
}

// Creates a temporary file of its own in the folder of `native`. A name left by an earlier
// process of the same id is passed over.
int CreateTemporaryBeside(const std::string& native, mode_t mode, std::string* temp, int* fd) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : native.substr(0, slash + 1);
  int code = EEXIST;
  for (int attempt = 0; attempt < 16 && code == EEXIST; ++attempt) {
    *temp =
        folder + ".vexal-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    code = OpenNativeRetrying(*temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, fd);
  }
  return code;
}

// Gives the temporary the replaced file's owner, group and mode (the owner first: a change of
// owner clears set-id bits). Only a privileged process may set another owner, so only a failed
// change of the mode fails the replacement.
int TakeOverAttributes(int fd, const struct stat& replaced) {
  if (g_syscalls.fchown(fd, replaced.st_uid, replaced.st_gid) != 0 &&
      g_syscalls.fchown(fd, -1, replaced.st_gid) != 0) {
    // the process's own owner and group stay
  }
  return g_syscalls.fchmod(fd, replaced.st_mode & 07777) == 0 ? 0 : errno;
}

// Writes the temporary file and renames it over `native`; removes it on any failure.
int WriteAndRename(const std::string& native, std::string_view bytes, const struct stat* replaced) {
  std::string temp;
  int fd = -1;
  // A file that takes another's place starts private and then gets that one's mode.
  if (int code = CreateTemporaryBeside(native, replaced ? 0600 : 0666, &temp, &fd)) return code;
  int code = replaced ? TakeOverAttributes(fd, *replaced) : 0;
  if (code == 0) code = WriteFileBytes(fd, bytes.data(), bytes.size());
  // A file system may report a failed write only at the close (NFS does).
  int closed = CloseFile(fd);
  if (code == 0) code = closed;
  if (code == 0 && g_syscalls.rename(temp.c_str(), native.c_str()) != 0) code = errno;
  if (code != 0) g_syscalls.unlink(temp.c_str());
  return code;
}

}  // namespace

int ReplaceFileContent(std::u16string_view path, std::string_view bytes) {
  const std::string native = NativePath(path);
  ScopedFd held;
  struct stat replaced;
  if (int code = HoldFileToReplace(native, &held.fd, &replaced)) return code;
  // Refused before anything is written, so that not even a part of it becomes a file.
  if (bytes.size() > FileSizeLimit()) return EFBIG;
  BeginWholeWrite();
  int code = WriteAndRename(native, bytes, held.fd >= 0 ? &replaced : nullptr);
  EndWholeWrite();
  return code;
}

namespace {

// Whether `info` describes the file that descriptor `fd` is open on.
bool IsOpenOn(const struct stat& info, int fd) {
  struct stat open;
  return g_syscalls.fstat(fd, &open) == 0 && open.st_dev == info.st_dev &&
         open.st_ino == info.st_ino;
}

// The files a symbolic link may lead the log to: the null device, and the device that the
// run's own standard output or error is on (a terminal, behind /dev/stderr). A link to any
// other file or device, such as one planted by another user so that the log overwrites what it
// points at, stays refused.
bool IsSinkBehindALink(const struct stat& info) {
  if (!S_ISCHR(info.st_mode)) return false;
  if (major(info.st_rdev) == 1 && minor(info.st_rdev) == 3) return true;  // the null device
  return IsOpenOn(info, STDOUT_FILENO) || IsOpenOn(info, STDERR_FILENO);
}

// Opens what the link at `path` leads to when that is such a sink; ELOOP for anything else.
// The target is looked at before the open, so that no other device is even opened, and the
// opened file again, since the link may have changed in between.
int OpenSinkBehindALink(std::u16string_view path, int flags, int* fd) {
  struct stat info;
  if (g_syscalls.stat(NativePath(path).c_str(), &info) != 0 || !IsSinkBehindALink(info)) {
    return ELOOP;
  }
  int opened = -1;
  if (OpenRetrying(path, flags, &opened) != 0) return ELOOP;
  if (g_syscalls.fstat(opened, &info) != 0 || !IsSinkBehindALink(info)) {
    return CloseAfterFailure(opened, ELOOP);
  }
  *fd = opened;
  return 0;
}

}  // namespace

int OpenFileForAppending(std::u16string_view path, int* fd, bool* regular) {
  // O_NONBLOCK: a FIFO without a reader must not hang the open (it gives ENXIO). O_NOCTTY: a
  // terminal named as the file never becomes the process's controlling terminal.
  const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY;
  int opened = -1;
  int code = OpenRetrying(path, flags | O_CREAT | O_NOFOLLOW, &opened);
  if (code == ELOOP) code = OpenSinkBehindALink(path, flags, &opened);
  if (code != 0) return code;
  struct stat info;
  if (g_syscalls.fstat(opened, &info) != 0) return CloseAfterFailure(opened, errno);
  if (S_ISCHR(info.st_mode)) {
    // A device is written as a file is: a terminal's writes wait for room, never fail with
    // EAGAIN.
    int status = g_syscalls.fcntl(opened, F_GETFL, 0);
    if (status == -1 || g_syscalls.fcntl(opened, F_SETFL, status & ~O_NONBLOCK) == -1) {
      return CloseAfterFailure(opened, errno);
    }
  } else if (!S_ISREG(info.st_mode)) {
    return CloseAfterFailure(opened, EPERM);
  }
  *fd = opened;
  if (regular != nullptr) *regular = S_ISREG(info.st_mode);
  return 0;
}

namespace {

// Reads until `count` bytes have come or the file ends, retrying interruptions; `readAt(out,
// wanted, done)` makes one read of the bytes from `done` on. *got counts the bytes that came
// also when a read fails.
template <typename ReadAt>
int ReadUntilFull(void* buffer, size_t count, size_t* got, ReadAt readAt) {
  size_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = readAt(out + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return 0;
}

}  // namespace

int ReadFileBytes(int fd, void* buffer, size_t count, size_t* got) {
  return ReadUntilFull(buffer, count, got, [fd](char* out, size_t wanted, size_t) {
    return g_syscalls.read(fd, out, wanted);
  });
}

int ReadFileBytesAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* got) {
  return ReadUntilFull(buffer, count, got, [fd, offset](char* out, size_t wanted, size_t done) {
    return g_syscalls.pread(fd, out, wanted, static_cast<off_t>(offset + done));
  });
}

int WriteFileBytes(int fd, const void* buffer, size_t count, size_t* written) {
  size_t done = 0;
  const char* in = static_cast<const char*>(buffer);
  int code = 0;
  while (done < count) {
    ssize_t n = g_syscalls.write(fd, in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    if (n == 0) {  // a regular file never takes nothing; do not spin on it
      code = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return code;
}

int QueryFileSize(int fd, uint64_t* size) {
  struct stat info;
  if (g_syscalls.fstat(fd, &info) != 0) return errno;
  *size = static_cast<uint64_t>(info.st_size);
  return 0;
}

int CloseFile(int fd) {
  // POSIX leaves the descriptor's state unspecified after an interrupted close; Linux has
  // always released it, so it is never closed twice.
  return g_syscalls.close(fd) == 0 ? 0 : errno;
}
