// A private store: one folder of the user's own whose files are read whole and replaced whole,
// and the digest that names and checks what it holds.
//
// Conventions are platform.h's: 0 on success, otherwise an errno value; out-parameters are
// untouched on failure. Data goes through g_syscalls (read, write, fstat, close), so tests can
// make a read fail or a disk fill up. Every call on a file of the folder is made relative to
// the folder's own descriptor (openat, renameat, unlinkat): once the folder has passed its
// checks, renaming another folder into its place does not redirect the calls.
#ifndef VEXAL_PLATFORM_STORE_H_
#define VEXAL_PLATFORM_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 of the concatenation of `parts`, from libcrypto.
struct Digest {
  uint8_t bytes[32];
};
Digest Sha256(std::initializer_list<std::string_view> parts);
// Lower-case hexadecimal of the digest (64 characters).
std::string DigestHex(const Digest& digest);

// Opens the folder `path` (bytes, an absolute path), creating each missing component with mode
// 0700 (less nothing: the umask is not applied to it). Refuses, without creating or changing
// anything beyond the missing components:
// - a last component that is a symbolic link (ELOOP) or not a folder (ENOTDIR);
// - a folder not owned by the effective user (EPERM);
// - a folder that the group or others may write (EACCES).
// On success stores a descriptor of the folder (O_DIRECTORY | O_CLOEXEC) in *folder.
int OpenPrivateFolder(const std::string& path, int* folder);

// Reads the regular file `name` of the folder whole into *content. ENOENT when it is missing;
// a symbolic link gives ELOOP; a file that is not regular, not owned by the effective user, or
// writable by the group or others gives EPERM; a file larger than `maxSize` EFBIG. On success
// the file's modification time is set to now (best effort), so that the oldest files are the
// ones used least recently.
int ReadPrivateFile(int folder, const std::string& name, size_t maxSize, std::string* content);

// Replaces the file `name` of the folder with `content`: written to a new temporary file of the
// folder (mode 0600), then renamed over `name`, so a reader sees the old file or the new one
// whole, never a part. On any failure (a full disk, a folder that cannot be written) the
// temporary file is removed and `name` is left as it was. Content beyond the process's file-size
// limit (RLIMIT_FSIZE) is refused with EFBIG before anything is written, so no SIGXFSZ comes.
int ReplacePrivateFile(int folder, const std::string& name, std::string_view content);

// Removes the folder's files, oldest modification first, until the sizes of those left add up
// to at most `maxTotal` bytes; temporary files of ReplacePrivateFile older than an hour (left by
// a run that ended in between) go first. Files being removed by another process at the same
// time are no failure. Returns 0, or the errno of reading the folder.
int TrimPrivateFolder(int folder, uint64_t maxTotal);

#endif  // VEXAL_PLATFORM_STORE_H_
