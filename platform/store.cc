// The private store on POSIX: descriptor-relative calls, temporary file and rename, SHA-256 from
// libcrypto.
// The low-level SHA-256 calls, which OpenSSL 3 marks deprecated in favour of EVP: EVP's first
// use initialises the library's providers and reads its configuration file, about 4 M
// instructions, a 6 % longer start-up of an empty scenario; these calls need no initialisation
// and no context of their own. For the same reason HMAC is made here from them rather than by
// libcrypto's HMAC or EVP_MAC, which go through EVP (6 M instructions measured for one HMAC).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

// Temporary files are named TEMP_PREFIX + pid + "." + a counter; no file of the store begins
// with a dot otherwise.
constexpr char TEMP_PREFIX[] = ".tmp.";
constexpr time_t STALE_TEMP_SECONDS = 3600;
constexpr size_t SHA256_BLOCK_BYTES = 64;

// The tag's content: the signature, then the comment the convention suggests.
constexpr std::string_view CACHEDIR_TAG_CONTENT =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by vexal for its compiled-code cache.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";

int OpenAtRetrying(int folder, const char* name, int flags, mode_t mode, int* fd) {
  for (;;) {
    int result = g_syscalls.openat(folder, name, flags | O_CLOEXEC, mode);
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

// A file the store may read, mark or remove: a regular file of the user's own with no other
// name, so that nothing done to it reaches a file planted by a hard link.
bool IsOwnPlainFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && CheckOwnedPrivate(info) == 0;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsDigestName(std::string_view name) {
  return name.size() == 2 * sizeof(Digest::bytes) &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view prefix = TEMP_PREFIX;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  size_t dot = rest.find('.');
  return dot != std::string_view::npos && IsDigits(rest.substr(0, dot)) &&
         IsDigits(rest.substr(dot + 1));
}

std::string NewTemporaryName() {
  static std::atomic<unsigned> counter{0};
  return std::string(TEMP_PREFIX) + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Writes `content` to a new temporary file of the folder (mode 0600) and names it in *temp.
// On failure nothing is left.
int WriteTemporaryFile(int folder, std::string_view content, std::string* temp) {
  std::string name = NewTemporaryName();
  int fd = -1;
  if (int code = OpenAtRetrying(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                0600, &fd)) {
    return code;
  }
  int code = WriteFileBytes(fd, content.data(), content.size());
  if (g_syscalls.close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    g_syscalls.unlinkat(folder, name.c_str(), 0);
    return code;
  }
  *temp = std::move(name);
  return 0;
}

// Calls `visit(name)` for each entry of the folder but "." and "..". Returns readdir's errno.
template <typename Visit>
int ForEachEntry(int folder, Visit visit) {
  int copy = g_syscalls.fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    int code = errno;
    g_syscalls.close(copy);
    return code;
  }
  rewinddir(dir);  // the copy shares the folder descriptor's position
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name);
    errno = 0;
  }
  int code = errno;
  closedir(dir);
  return code;
}

// Whether the folder's tag is there (*present) and, if it is, whether it is a regular file
// that begins with the signature, and whether it is this program's own tag, byte for byte
// (*own). A tag of any other form means another program's folder.
int CheckTag(int folder, bool* present, bool* own) {
  *own = false;
  int fd = -1;
  int code = OpenAtRetrying(folder, CACHEDIR_TAG_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  *present = code != ENOENT;
  if (code == ENOENT) return 0;
  if (code != 0) return ENOTEMPTY;
  ScopedFd owner(fd);
  struct stat info;
  if (g_syscalls.fstat(fd, &info) != 0) return errno;
  // One byte more than this program's tag, so that a longer tag is not taken for it.
  char head[CACHEDIR_TAG_CONTENT.size() + 1];
  size_t got = 0;
  if (!S_ISREG(info.st_mode) || ReadFileBytes(fd, head, sizeof head, &got) != 0) return ENOTEMPTY;
  std::string_view read(head, got);
  if (read.substr(0, CACHEDIR_TAG_SIGNATURE.size()) != CACHEDIR_TAG_SIGNATURE) return ENOTEMPTY;
  *own = read == CACHEDIR_TAG_CONTENT;
  return 0;
}

// Opens the folder's file `name` for reading into *file, never through a link and never waiting
// for a FIFO's writer, and stores its status in *info. Returns 0, or the open's or fstat's errno.
int OpenStoreFile(int folder, const std::string& name, ScopedFd* file, struct stat* info) {
  int fd = -1;
  if (int code = OpenAtRetrying(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd)) {
    return code;
  }
  file->fd = fd;
  return g_syscalls.fstat(fd, info) == 0 ? 0 : errno;
}

// Whether the file `name` of the folder is one the store may remove: its own, plain, and (for
// a store file) with `magic` at its start.
bool IsRemovable(int folder, const std::string& name, std::string_view magic) {
  ScopedFd file;
  struct stat info;
  if (OpenStoreFile(folder, name, &file, &info) != 0 || !IsOwnPlainFile(info)) return false;
  std::string head(magic.size(), '\0');
  size_t got = 0;
  return ReadFileBytes(file.fd, head.data(), head.size(), &got) == 0 && got == magic.size() &&
         head == magic;
}

int ReadKeyFile(int folder, const std::string& name, std::string* key) {
  ScopedFd file;
  struct stat info;
  if (int code = OpenStoreFile(folder, name, &file, &info)) return code;
  // A key that others could read is no secret; one of another size is not this program's.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(STORE_KEY_BYTES)) {
    return EPERM;
  }
  std::string bytes(STORE_KEY_BYTES, '\0');
  size_t got = 0;
  int code = ReadFileBytes(file.fd, bytes.data(), bytes.size(), &got);
  if (code == 0 && got != bytes.size()) code = EPERM;  // cut short since the fstat
  if (code == 0) key->swap(bytes);
  WipeStoreKey(&bytes);
  return code;
}

int RandomBytes(char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(buffer + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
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

Digest HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  uint8_t block[SHA256_BLOCK_BYTES] = {};
  if (key.size() > sizeof block) {
    Digest hashed = Sha256({key});
    memcpy(block, hashed.bytes, sizeof hashed.bytes);
  } else {
    memcpy(block, key.data(), key.size());
  }
  uint8_t pad[SHA256_BLOCK_BYTES];
  Digest inner{}, outer{};
  SHA256_CTX context;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&context);
  SHA256_Update(&context, pad, sizeof pad);
  for (std::string_view part : parts) SHA256_Update(&context, part.data(), part.size());
  SHA256_Final(inner.bytes, &context);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&context);
  SHA256_Update(&context, pad, sizeof pad);
  SHA256_Update(&context, inner.bytes, sizeof inner.bytes);
  SHA256_Final(outer.bytes, &context);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&context, sizeof context);
  return outer;
}

bool DigestEquals(const Digest& digest, std::string_view bytes) {
  return bytes.size() == sizeof digest.bytes &&
         CRYPTO_memcmp(digest.bytes, bytes.data(), sizeof digest.bytes) == 0;
}

std::string DigestHex(const Digest& digest) {
  std::string text;
  text.reserve(sizeof digest.bytes * 2);
  for (uint8_t byte : digest.bytes) AppendHexByte(&text, byte);
  return text;
}

namespace {

// Whether a folder of the effective user's may be made inside the folder of `info`: one of the
// user's own, or a shared scratch folder such as /tmp (root's, with the sticky bit, where each
// user's entries are that user's alone). Never in another user's folder, where a folder that
// user cannot remove would be left (root with another user's HOME).
bool MayMakeFolderIn(const struct stat& info) {
  return info.st_uid == geteuid() || (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0);
}

// Makes the missing components of `path` with mode 0700, walking down by descriptors; an
// existing one is taken as it is (only the last is the store, and its caller checks it). A
// component is made only in a folder the effective user owns., or in a shared scratch folder (see
// above).
int MakeFolders(const std::string& path) {
  // O_PATH: an existing folder above the store may be searchable only, as mkdir needs.
  int fd = -1;
  if (int code = OpenAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, &fd)) return code;
  ScopedFd parent(fd);
  for (size_t start = 0; start < path.size();) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    start = end;
    int code = OpenAtRetrying(parent.fd, name.c_str(), O_PATH | O_DIRECTORY, 0, &fd);
    if (code == ENOENT) {
      struct stat info;
      if (g_syscalls.fstat(parent.fd, &info) != 0) return errno;
      if (!MayMakeFolderIn(info)) return EPERM;
      if (g_syscalls.mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
      code = OpenAtRetrying(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd);
      // mkdir's mode is lowered by the umask; the folders are 0700 whatever the umask.
      if (code == 0 && g_syscalls.fstat(fd, &info) == 0 && info.st_uid == geteuid()) {
        g_syscalls.fchmod(fd, 0700);
      }
    }
    if (code != 0) return code;
    g_syscalls.close(parent.fd);
    parent.fd = fd;
  }
  return 0;
}

}  // namespace

int OpenPrivateFolder(const std::string& path, int* folder) {
  if (path.empty() || path[0] != '/') return EINVAL;
  int fd = -1;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  int code = OpenAtRetrying(AT_FDCWD, path.c_str(), flags, 0, &fd);
  if (code == ENOENT) {  // only a first run pays for making the folders
    if ((code = MakeFolders(path)) != 0) return code;
    code = OpenAtRetrying(AT_FDCWD, path.c_str(), flags, 0, &fd);
  }
  if (code != 0) return code;
  struct stat info;
  if (g_syscalls.fstat(fd, &info) != 0) {
    code = errno;
    g_syscalls.close(fd);
    return code;
  }
  if ((code = CheckOwnedPrivate(info)) != 0) {
    g_syscalls.close(fd);
    return code;
  }
  *folder = fd;
  return 0;
}

int ClaimStoreFolder(int folder) {
  // A folder that holds this program's own tag was claimed by it when it held nothing but the
  // store's own, and nothing but the store removes or replaces files there: listing it again on
  // every run would make each run of a suite pay for every file the suite has cached.
  bool tagged = false, own = false;
  int code = CheckTag(folder, &tagged, &own);
  if (code != 0) return code;
  if (own) return 0;
  bool foreign = false;
  code = ForEachEntry(folder, [&](std::string_view name) {
    if (name != CACHEDIR_TAG_NAME && !IsDigestName(name) && !IsTemporaryName(name)) foreign = true;
  });
  if (code != 0) return code;
  if (foreign) return ENOTEMPTY;
  return tagged ? 0 : ReplacePrivateFile(folder, CACHEDIR_TAG_NAME, CACHEDIR_TAG_CONTENT);
}

int ReadPrivateFile(int folder, const std::string& name, size_t maxSize, std::string* content) {
  ScopedFd file;
  struct stat info;
  if (int code = OpenStoreFile(folder, name, &file, &info)) return code;
  if (!IsOwnPlainFile(info)) return EPERM;
  if (static_cast<uint64_t>(info.st_size) > maxSize) return EFBIG;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  if (int code = ReadFileBytes(file.fd, bytes.data(), bytes.size(), &got)) return code;
  bytes.resize(got);
  g_syscalls.futimens(file.fd, nullptr);  // used now: the last to be trimmed
  *content = std::move(bytes);
  return 0;
}

int ReplacePrivateFile(int folder, const std::string& name, std::string_view content) {
  // Refused before anything is written: the write would stop at the file-size limit.
  if (content.size() > FileSizeLimit()) return EFBIG;
  // A run ended in between would leave a temporary file as large as the content.
  BeginWholeWrite();
  std::string temp;
  int code = WriteTemporaryFile(folder, content, &temp);
  if (code == 0 && g_syscalls.renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    code = errno;
    g_syscalls.unlinkat(folder, temp.c_str(), 0);
  }
  EndWholeWrite();
  return code;
}

namespace {

// The stamp: STAMP_MAGIC, then the decimal total of the store's files, then a line end.
constexpr std::string_view STAMP_MAGIC = "VXLTOTAL ";
constexpr size_t STAMP_MAX_BYTES = 64;

const std::string& StampName() {
  static const std::string* name = new std::string(STORE_STAMP_NAME);  // lives until exit
  return *name;
}

// Reads the stamp's total. Any failure (missing, not the user's own plain file, not of the
// stamp's form) leaves *total as it is and returns non-zero.
int ReadStamp(int folder, uint64_t* total) {
  ScopedFd file;
  struct stat info;
  if (int code = OpenStoreFile(folder, StampName(), &file, &info)) return code;
  if (!IsOwnPlainFile(info)) return EPERM;
  char bytes[STAMP_MAX_BYTES];
  size_t got = 0;
  if (int code = ReadFileBytes(file.fd, bytes, sizeof bytes, &got)) return code;
  std::string_view text(bytes, got);
  if (text.substr(0, STAMP_MAGIC.size()) != STAMP_MAGIC || text.empty() || text.back() != '\n') {
    return EINVAL;
  }
  std::string_view digits = text.substr(STAMP_MAGIC.size(), text.size() - STAMP_MAGIC.size() - 1);
  uint64_t value = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!IsDigits(digits) || parsed.ec != std::errc() ||
      parsed.ptr != digits.data() + digits.size()) {
    return EINVAL;
  }
  *total = value;
  return 0;
}

int WriteStamp(int folder, uint64_t total) {
  return ReplacePrivateFile(folder, StampName(),
                            std::string(STAMP_MAGIC) + std::to_string(total) + "\n");
}

// How long a run waits for another's hold of the folder's lock: a write and a rename take far
// less; a holder that takes longer has been stopped or is stuck.
constexpr int FOLDER_LOCK_ATTEMPTS = 200;
constexpr useconds_t FOLDER_LOCK_PAUSE_MICROSECONDS = 1000;

// Holds the folder's exclusive lock while the stamp is read and rewritten, so that no two runs
// add to the same total and one of the two sums is lost. A run that ends releases it. Not held
// when another run keeps it beyond a moment.
struct FolderLock {
  int folder;
  bool held = false;
  explicit FolderLock(int f) : folder(f) {
    for (int attempt = 0; attempt < FOLDER_LOCK_ATTEMPTS; ++attempt) {
      if (g_syscalls.flock(folder, LOCK_EX | LOCK_NB) == 0) {
        held = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      usleep(FOLDER_LOCK_PAUSE_MICROSECONDS);
    }
  }
  ~FolderLock() {
    if (held) g_syscalls.flock(folder, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
};

// The size of the folder's file `name`, 0 when there is none (or none of the store's).
uint64_t StoreFileSize(int folder, const std::string& name) {
  struct stat info;
  if (g_syscalls.fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !IsOwnPlainFile(info)) {
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

// Lists the folder and trims it to `maxTotal`; with `stamp`, stamps the total left of its store
// files.
int ScanAndTrim(int folder, uint64_t maxTotal, std::string_view magic, bool stamp) {
  struct Entry {
    std::string name;
    uint64_t size;
    struct timespec modified;
    bool removed = false;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  time_t now = time(nullptr);
  int code = ForEachEntry(folder, [&](std::string_view name) {
    bool temporary = IsTemporaryName(name);
    if ((!temporary && !IsDigestName(name)) || name == StampName()) return;
    std::string path(name);
    struct stat info;
    if (g_syscalls.fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !IsOwnPlainFile(info)) {
      return;
    }
    // Another run may be writing a temporary file; only one left behind long ago is removed.
    if (temporary && now - info.st_mtim.tv_sec > STALE_TEMP_SECONDS) {
      g_syscalls.unlinkat(folder, path.c_str(), 0);
      return;
    }
    total += static_cast<uint64_t>(info.st_size);
    if (!temporary)
      entries.push_back(
          {std::move(path), static_cast<uint64_t>(info.st_size), info.st_mtim, false});
  });
  if (code != 0) return code;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (Entry& entry : entries) {
    if (total <= maxTotal) break;
    if (!IsRemovable(folder, entry.name, magic)) continue;
    if (g_syscalls.unlinkat(folder, entry.name.c_str(), 0) == 0) entry.removed = true;
    total -= entry.size;
  }
  // Young temporaries are left out: their runs add their files' sizes once they are in place.
  uint64_t files = 0;
  for (const Entry& entry : entries) {
    if (!entry.removed) files += entry.size;
  }
  if (stamp) WriteStamp(folder, files);  // best effort: without it the next writer scans again
  return 0;
}

}  // namespace

int TrimPrivateFolder(int folder, uint64_t maxTotal, std::string_view magic) {
  return ScanAndTrim(folder, maxTotal, magic, false);
}

int ReplacePrivateFileWithinBound(int folder, const std::string& name, std::string_view content,
                                  uint64_t maxTotal, std::string_view magic) {
  FolderLock lock(folder);
  const uint64_t before = StoreFileSize(folder, name);
  if (int code = ReplacePrivateFile(folder, name, content)) return code;
  uint64_t total = 0;
  // A stamp that cannot hold what it replaced is as wrong as a missing one.
  if (!lock.held || ReadStamp(folder, &total) != 0 || total < before) {
    return ScanAndTrim(folder, maxTotal, magic, true);
  }
  total = total - before + content.size();
  if (total > maxTotal) return ScanAndTrim(folder, maxTotal, magic, true);
  WriteStamp(folder, total);
  return 0;
}

int ReadOrMakeStoreKey(int folder, const std::string& name, std::string* key) {
  int code = ReadKeyFile(folder, name, key);
  if (code != ENOENT) return code;
  std::string fresh(STORE_KEY_BYTES, '\0');
  if ((code = RandomBytes(fresh.data(), fresh.size())) != 0) return code;
  // Linked rather than renamed into place: of runs making the key at once, the first one's
  // stays, and every run reads the same key.
  BeginWholeWrite();
  std::string temp;
  code = WriteTemporaryFile(folder, fresh, &temp);
  if (code == 0) {
    if (g_syscalls.linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) code = errno;
    g_syscalls.unlinkat(folder, temp.c_str(), 0);
  }
  EndWholeWrite();
  if (code == 0) key->swap(fresh);
  WipeStoreKey(&fresh);
  return code == EEXIST ? ReadKeyFile(folder, name, key) : code;
}

void WipeStoreKey(std::string* key) { OPENSSL_cleanse(key->data(), key->size()); }
