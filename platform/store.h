// A private store: one folder of the user's own, marked as a cache, whose files are read whole
// and replaced whole; the digests that name, check and authenticate what it holds; and the
// user's secret key that authenticates it, kept in a folder of its own.
//
// Conventions are platform.h's: 0 on success, otherwise an errno value; out-parameters are
// untouched on failure. Every call on a file, a folder or a descriptor goes through g_syscalls
// (openat, fstatat, mkdirat, renameat, linkat, unlinkat, futimens, fcntl, fchmod, flock, read,
// write, fstat, close), so tests can make any of them fail or a disk fill up. Every call on a file
// of the folder is made relative to the folder's own descriptor (openat, renameat, unlinkat): once
// the folder has passed its checks, renaming another folder into its place does not redirect the
// calls.
//
// The store's files are named by a digest's hexadecimal form (DigestHex); its temporary files
// are ".tmp.<pid>.<counter>"; beside them a store folder holds only CACHEDIR.TAG. Of a store
// folder's files, only those are ever removed, and only those the caller names are replaced.
// One file of the digest form is the store's own: the stamp, "VXLTOTAL <decimal>\n", the total
// size of the store's files as its writers keep it, so that a write need not list the folder.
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
// HMAC-SHA256 (RFC 2104) of the concatenation of `parts` under `key`.
Digest HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);
// Whether `bytes` are the digest's 32 bytes, compared in constant time.
bool DigestEquals(const Digest& digest, std::string_view bytes);
// Lower-case hexadecimal of the digest (64 characters).
std::string DigestHex(const Digest& digest);

// The Cache Directory Tagging convention's tag file, which backup tools honour; its content
// begins with CACHEDIR_TAG_SIGNATURE.
inline constexpr char CACHEDIR_TAG_NAME[] = "CACHEDIR.TAG";
inline constexpr std::string_view CACHEDIR_TAG_SIGNATURE =
    "Signature: 8a477f597d28d172789f06886806bc55";

// Opens the folder `path` (bytes, an absolute path), creating each missing component with mode
// 0700 (whatever the umask). A component is created only inside a folder that the effective
// user owns, or inside a shared scratch folder (root's, with the sticky bit, as /tmp): root
// never leaves a folder of its own in another user's home (EPERM, and nothing further is
// created). Refuses, without creating or changing
// anything beyond the missing components:
// - a last component that is a symbolic link (ELOOP) or not a folder (ENOTDIR);
// - a folder not owned by the effective user (EPERM);
// - a folder that the group or others may write (EACCES).
// On success stores a descriptor of the folder (O_DIRECTORY | O_CLOEXEC) in *folder.
int OpenPrivateFolder(const std::string& path, int* folder);

// Makes the open folder a store, or confirms that it is one. A folder whose CACHEDIR.TAG is
// this program's own, byte for byte, is one (it was given that tag when it held nothing else),
// and its names are not read. Otherwise every entry must be a file of the store's own names
// (see above) or a CACHEDIR.TAG that begins with the signature: a folder that holds anything
// else (the user's files, a tag of another form) is refused with ENOTEMPTY and left as it is,
// and a folder without the tag (new, empty, or kept from before the tag) is given this
// program's. No file is opened but the tag.
int ClaimStoreFolder(int folder);

// The stamp's name (the SHA-256 of "vexal store total" and a zero byte): of the store's own name
// form, so that the folder's check takes it, also in a version of the program without stamps.
inline constexpr char STORE_STAMP_NAME[] =
    "d0656513519f806a5e097b89942647700dd42527bcbe9141f42194987f555bd7";

// Reads the regular file `name` of the folder whole into *content. ENOENT when it is missing;
// a symbolic link gives ELOOP; a file that is not regular, not owned by the effective user,
// writable by the group or others, or with another name (a hard link) gives EPERM; a file
// larger than `maxSize` EFBIG. Only a file that passed these checks has its modification time
// set to now (best effort), so that the oldest files are the ones used least recently.
int ReadPrivateFile(int folder, const std::string& name, size_t maxSize, std::string* content);

// Replaces the file `name` of the folder with `content`: written to a new temporary file of the
// folder (mode 0600), then renamed over `name`, so a reader sees the old file or the new one
// whole, never a part. On any failure (a full disk, a folder that cannot be written) the
// temporary file is removed and `name` is left as it was. An ending signal that arrives
// meanwhile takes effect once the file is in place or the temporary removed, so no temporary
// is left behind (BeginWholeWrite). Content beyond the process's file-size limit
// (RLIMIT_FSIZE) is refused with EFBIG before anything is written, so no SIGXFSZ comes.
int ReplacePrivateFile(int folder, const std::string& name, std::string_view content);

// Removes the store's files, oldest modification first, until the sizes of the store's files
// and temporaries left add up to at most `maxTotal` bytes. Only a regular file of the user's
// own with a store name whose content begins with `magic` is removed; temporary files older
// than an hour (left by a run that ended in between) are removed first, younger ones are
// counted but left to the run writing them. Files being removed by another process at the same
// time are no failure. Returns 0, or the errno of reading the folder.
int TrimPrivateFolder(int folder, uint64_t maxTotal, std::string_view magic);

// ReplacePrivateFile, then keeps the folder within `maxTotal` without listing it: the stamp's
// total is raised by the file's growth (its new size less the one it replaced), and only a
// total beyond `maxTotal` trims the folder (TrimPrivateFolder), so it may pass the bound by at
// most one file between trims. A missing, corrupt or impossible stamp means one trim, which
// lists the folder and writes the stamp afresh. The folder's exclusive lock (flock) is held
// from before the replacement to after the stamp's, so concurrent writers add to the total one
// after the other. It is waited for a moment only (a run stopped while it holds the lock must
// not hold up the end of every other run): without it, the folder is listed and trimmed as
// when the stamp is missing. Returns the replacement's errno, or the trim's.
int ReplacePrivateFileWithinBound(int folder, const std::string& name, std::string_view content,
                                  uint64_t maxTotal, std::string_view magic);

// The user's secret key: STORE_KEY_BYTES random bytes in the file `name` of the open folder.
// Reads it into *key; when the file is missing, makes one (mode 0600, from getrandom) that
// concurrent callers all end up sharing, the first one made being kept. A key file that is a
// symbolic link (ELOOP), not regular, not the user's own, open to the group or others, or of
// another size (EPERM) is refused and left as it is.
inline constexpr size_t STORE_KEY_BYTES = 32;
int ReadOrMakeStoreKey(int folder, const std::string& name, std::string* key);
// Overwrites a key's bytes before its memory is given back.
void WipeStoreKey(std::string* key);

#endif  // VEXAL_PLATFORM_STORE_H_
