// The private store on POSIX: descriptor-relative calls, temporary file and rename, SHA-256 from
// libcrypto.
// The low-level SHA-256 calls, which OpenSSL 3 marks deprecated in favour of EVP: EVP's first
// use initialises the library's providers and reads its configuration file, about 4 M
// instructions, a 6 % longer start-up of an empty scenario; these calls need no initialisation
// and no context of their own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/platform.h"

namespace {

// Temporary files are named TEMP_PREFIX + pid + "." + a counter; no file of the store begins
// with a dot otherwise.
constexpr char TEMP_PREFIX[] = ".tmp.";
constexpr time_t STALE_TEMP_SECONDS = 3600;

int OpenAtRetrying(int folder, const char* name, int flags, mode_t mode, int* fd) {
  for (;;) {
    int result = openat(folder, name, flags | O_CLOEXEC, mode);
    if (result >= 0) {
      *fd = result;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// The ownership and permission checks shared by the folder and its files.
int CheckOwnedPrivate(const struct stat& info) {
  if (info.st_uid != geteuid()) return EPERM;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
  return 0;
}

}  // namespace

Digest Sha256(std::initializer_list<std::string_view> parts) {
  Digest digest{};
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) return digest;
  for (std::string_view part : parts) SHA256_Update(&context, part.data(), part.size());
  if (SHA256_Final(digest.bytes, &context) != 1) digest = Digest{};
  return digest;
}

std::string DigestHex(const Digest& digest) {
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(sizeof digest.bytes * 2);
  for (uint8_t byte : digest.bytes) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

namespace {

// Makes each missing component of `path` with mode 0700; an existing one is taken as it is
// (only the last is the store). *createdLast tells whether the last one was made here.
int MakeFolders(const std::string& path, bool* createdLast) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;
    if (mkdir(path.substr(0, end).c_str(), 0700) == 0) {
      *createdLast = path.find_first_not_of('/', end) == std::string::npos;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

int OpenPrivateFolder(const std::string& path, int* folder) {
  if (path.empty() || path[0] != '/') return EINVAL;
  int fd = -1;
  bool createdLast = false;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  int code = OpenAtRetrying(AT_FDCWD, path.c_str(), flags, 0, &fd);
  if (code == ENOENT) {  // only a first run pays for making the folders
    if ((code = MakeFolders(path, &createdLast)) != 0) return code;
    code = OpenAtRetrying(AT_FDCWD, path.c_str(), flags, 0, &fd);
  }
  if (code != 0) return code;
  struct stat info;
  if (g_syscalls.fstat(fd, &info) != 0) {
    code = errno;
    g_syscalls.close(fd);
    return code;
  }
  // mkdir's mode is lowered by the umask; the store is 0700 whatever the umask.
  if (createdLast && info.st_uid == geteuid() && fchmod(fd, 0700) == 0) info.st_mode = S_IFDIR | 0700;
  if ((code = CheckOwnedPrivate(info)) != 0) {
    g_syscalls.close(fd);
    return code;
  }
  *folder = fd;
  return 0;
}

int ReadPrivateFile(int folder, const std::string& name, size_t maxSize, std::string* content) {
  int fd = -1;
  if (int code = OpenAtRetrying(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd)) {
    return code;
  }
  ScopedFd owner(fd);
  struct stat info;
  if (g_syscalls.fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || CheckOwnedPrivate(info) != 0) return EPERM;
  if (static_cast<uint64_t>(info.st_size) > maxSize) return EFBIG;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  if (int code = ReadFileBytes(fd, bytes.data(), bytes.size(), &got)) return code;
  bytes.resize(got);
  futimens(fd, nullptr);  // used now: the last to be trimmed
  *content = std::move(bytes);
  return 0;
}

int ReplacePrivateFile(int folder, const std::string& name, std::string_view content) {
  // A file beyond the process's file-size limit would end the process with SIGXFSZ.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      content.size() > limit.rlim_cur) {
    return EFBIG;
  }
  static std::atomic<unsigned> counter{0};
  std::string temp = std::string(TEMP_PREFIX) + std::to_string(getpid()) + "." +
                     std::to_string(counter++);
  int fd = -1;
  if (int code = OpenAtRetrying(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                0600, &fd)) {
    return code;
  }
  int code = WriteFileBytes(fd, content.data(), content.size());
  if (g_syscalls.close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) code = errno;
  if (code != 0) unlinkat(folder, temp.c_str(), 0);
  return code;
}

int TrimPrivateFolder(int folder, uint64_t maxTotal) {
  int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    int code = errno;
    close(copy);
    return code;
  }
  struct Entry {
    std::string name;
    uint64_t size;
    struct timespec modified;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  time_t now = time(nullptr);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    if (name.compare(0, sizeof TEMP_PREFIX - 1, TEMP_PREFIX) == 0) {
      // Another run may be writing it; only one left behind long ago is removed.
      if (now - info.st_mtim.tv_sec > STALE_TEMP_SECONDS) unlinkat(folder, name.c_str(), 0);
      continue;
    }
    entries.push_back({name, static_cast<uint64_t>(info.st_size), info.st_mtim});
    total += static_cast<uint64_t>(info.st_size);
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (const Entry& entry : entries) {
    if (total <= maxTotal) break;
    unlinkat(folder, entry.name.c_str(), 0);
    total -= entry.size;
  }
  return 0;
}
