// The Linux layer: every operating-system service the program uses, as plain functions.
//
// Conventions:
// - Functions that can fail return an int: 0 on success, otherwise the errno value of the
//   system call that failed. Out-parameters are untouched on failure unless stated.
// - Wide text is UTF-16 (char16_t). Paths are wide and become bytes in the locale's set here.
// - The "ANSI code page" of the program is the character set of the process locale
//   (LC_CTYPE after setlocale(LC_ALL, "")); when that set is plain ASCII it is UTF-8.
// - Calls that can be interrupted are retried on EINTR.
// - The calls on files, folders and descriptors go through g_syscalls, so tests can make any
//   of them fail.
#ifndef VEXAL_PLATFORM_PLATFORM_H_
#define VEXAL_PLATFORM_PLATFORM_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// System-call table. Tests swap entries to inject faults; production code never changes it.
// Every call of this layer on a file, a folder or a descriptor goes through it; the calls that
// only ask (getcwd, readlink, isatty, the terminal's settings, directory listings) and those on
// processes (spawn, wait, kill, poll, a signal handler's wake-up) do not.
struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  int (*fcntl)(int fd, int command, int argument);  // the commands that take an int or nothing
  int (*stat)(const char* path, struct stat* info);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*pipe2)(int ends[2], int flags);
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*fstatat)(int folder, const char* name, struct stat* info, int flags);
  int (*mkdirat)(int folder, const char* name, mode_t mode);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*unlinkat)(int folder, const char* name, int flags);
  int (*futimens)(int fd, const struct timespec times[2]);
};
extern Syscalls g_syscalls;
// The table as the program starts with it.
Syscalls DefaultSyscalls();

// ---------------------------------------------------------------------------------------------
// Character sets.
enum class CharSet {
  kUtf8,    // UTF-8
  kLocale,  // the locale's set (UTF-8 in the C locale)
};

// Decodes `bytes` up to their first zero byte (or their end). Malformed input never fails:
// bad bytes become U+FFFD. Gives at most one UTF-16 unit per input byte for UTF-8 and for
// single-byte sets.
std::u16string BytesToWide(CharSet set, std::string_view bytes);
// Encodes `text` up to its first U+0000 (or its end). Characters the set cannot hold become
// the set's fallback (look-alike) where ICU has one, otherwise its substitution character;
// unpaired surrogates become U+FFFD in UTF-8.
std::string WideToBytes(CharSet set, std::u16string_view text);
// The same, appended to *out (which keeps what it held before).
void AppendWideAsBytes(CharSet set, std::u16string_view text, std::string* out);
// Decodes UTF-16 `bytes` in the given byte order up to their first U+0000 unit (or their end).
// Malformed input never fails: an unpaired surrogate and an odd byte at the end become U+FFFD.
enum class ByteOrder { kLittleEndian, kBigEndian };
std::u16string Utf16BytesToWide(std::string_view bytes, ByteOrder order);
// The ICU name of the locale's set, as the conversions use it ("UTF-8" in the C locale).
const char* LocaleCharSetName();
// Forgets the converter of the locale's set, so the next conversion looks at the locale again.
// For tests that switch locales; the program sets its locale once.
void ResetLocaleCharSet();

// The byte form of a wide path, in the locale's set.
std::string NativePath(std::u16string_view path);

// The text up to its first U+0000, or all of it: what a zero-terminated string holds.
std::u16string_view UpToFirstZero(std::u16string_view text);

// Appends the decimal digits of an integer ("-" first for a negative one) to *out.
template <typename Integer>
void AppendDecimal(std::u16string* out, Integer value) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, end);
}
// The decimal digits of an integer as wide text.
template <typename Integer>
std::u16string DecimalText(Integer value) {
  std::u16string text;
  AppendDecimal(&text, value);
  return text;
}
// Appends the two lower-case hexadecimal digits of a byte to *out.
inline void AppendHexByte(std::string* out, unsigned char byte) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out->push_back(DIGITS[byte >> 4]);
  out->push_back(DIGITS[byte & 0xF]);
}
// An ASCII upper-case letter as its lower-case one; any other unit as it is (no locale).
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char16_t LowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// ---------------------------------------------------------------------------------------------
// Files. All descriptors are opened with O_CLOEXEC.

// Opens an existing file for reading and holds a shared advisory lock on it, so that writers
// that take the exclusive lock are kept out while it is open. A directory is refused with
// EISDIR, a file locked by a writer with EWOULDBLOCK. A symbolic link is followed. The open
// itself never waits (a FIFO without a writer opens at once); reads from the descriptor do
// wait for data. On success stores the descriptor in *fd and, when `regular` is given, whether
// the file is a regular one (rather than a pipe, FIFO, terminal or device).
int OpenFileForReading(std::u16string_view path, int* fd, bool* regular = nullptr);
// What tells one content of a file from another without reading it: the file (device and
// inode), its size, and its modification and status-change times, as a stat shows them. An
// in-place rewrite of the same size within the clock's granularity keeps the same stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified[2] = {0, 0};  // seconds, nanoseconds
  int64_t changed[2] = {0, 0};
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified[0] == other.modified[0] && modified[1] == other.modified[1] &&
           changed[0] == other.changed[0] && changed[1] == other.changed[1];
  }
};
// The same, also storing the file's size in bytes as the open found it in *size, so that a
// reader needs no second stat, and, when `stamp` is given, the file's stamp from the same stat.
int OpenFileForReading(std::u16string_view path, int* fd, bool* regular, uint64_t* size,
                       FileStamp* stamp = nullptr);
// The writers below never write through a symbolic link and write only regular files: a link
// as the last component gives ELOOP, any other file that is not a regular one (a FIFO, a
// device, a socket) EPERM, a FIFO without a reader ENXIO, and nothing is created or changed.
//
// Replaces the content of the file at `path` with `bytes` in one step: they are written to a
// new temporary file in the same folder (".vexal-<pid>-<n>.tmp"), which is then renamed over
// `path`, so that the name always holds the old content or the new one whole. An existing file
// must be one this process may write (else EACCES, as an in-place write would be refused); its
// mode is kept, and its owner and group where the process may set them. A new file gets mode
// 0666 less the umask. The existing file is held with the exclusive advisory lock from the
// check until the rename: a lock held by a reader or writer gives EWOULDBLOCK, and while the
// replacement is made no one else takes a lock on the file at the name. Content longer than
// the file-size limit (RLIMIT_FSIZE) gives EFBIG before anything is written. On any failure
// (a folder that cannot be written, a full disk, a failed close) the temporary file is removed
// and `path` is left as it was. The ending signals are held (BeginWholeWrite) from the
// temporary's creation to its rename or removal, so that none can leave it behind.
int ReplaceFileContent(std::u16string_view path, std::string_view bytes);
// Opens (creating if missing, mode 0666 less the umask) a file to which every write appends,
// also when other processes append in between. Unlike the other writers it takes a character
// device too (/dev/null, a terminal) and writes it as a file, its writes waiting for room; and
// it follows a symbolic link at the name only to the null device or to the device that standard
// output or error is on (/dev/stderr on a terminal), any other link giving ELOOP. A FIFO, pipe,
// socket, directory or block device stays refused. When `regular` is given, it receives whether
// the file is a regular one.
int OpenFileForAppending(std::u16string_view path, int* fd, bool* regular = nullptr);
// Reads up to `count` bytes, as many as the file has, into `buffer`; stores the number read in
// *got. Fewer than `count` only at the end of the file, or when a read fails: *got then counts
// the bytes that came before it.
int ReadFileBytes(int fd, void* buffer, size_t count, size_t* got);
// Reads up to `count` bytes at `offset` without moving the file position; stores the number
// read in *got.
int ReadFileBytesAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* got);
// Writes all `count` bytes, or fails. When `written` is given it receives the number of bytes
// that did reach the file, also on failure (a full disk may take part of them).
int WriteFileBytes(int fd, const void* buffer, size_t count, size_t* written = nullptr);
// The size in bytes of the open file, from the descriptor itself.
int QueryFileSize(int fd, uint64_t* size);
int CloseFile(int fd);

// Owns a descriptor and closes it on every way out.
struct ScopedFd {
  int fd = -1;
  ScopedFd() = default;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) CloseFile(fd);
  }
};

// ---------------------------------------------------------------------------------------------
// Paths.

// Stores the working directory in *directory, without a trailing "/" except at the root.
// Returns 0, or getcwd's errno (ENOENT when the directory has been removed), and then leaves
// *directory empty.
int ReadWorkingDirectory(std::u16string* directory);
// The working directory as ReadWorkingDirectory gives it; empty if it cannot be read.
std::u16string WorkingDirectoryOrEmpty();
// The full path of the running executable. Empty if it cannot be read.
std::u16string GetExecutablePath();
// The working directory and `argument` joined with one "/"; an argument that begins with "/"
// is absolute and is its own joined path. Nothing is normalised.
std::u16string JoinWorkingPath(std::u16string_view workingDirectory, std::u16string_view argument);
// Both "\\" and "/" separate the parts of a script's path, as on the system the paths were
// first written for.
inline bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
// The part of `path` after its last run of separators that is followed by another character; a
// suffix of `path` (trailing separators stay part of the name).
std::u16string_view GetFileNamePart(std::u16string_view path);
// Lexical normalisation of a path: "\" and "/" both separate and are written "/", runs of
// separators collapse, "." and ".." resolve (".." at the root stays there), a trailing
// separator stays. Symbolic links are not resolved. A relative path stays relative.
std::u16string NormalizePath(std::u16string_view path);

// ---------------------------------------------------------------------------------------------
// System error texts.

// Stores in *text the system's text for an errno value and returns true; returns false for a
// value that has no text of its own.
bool SystemErrorText(int code, std::u16string* text);

// ---------------------------------------------------------------------------------------------
// Console.

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later can take one of their numbers and receive console output. Returns 0, or
// the errno of the first one that cannot be opened (that one and those after it stay closed).
int OpenClosedStandardStreams();

// Writes `text` to the stream as bytes in the locale's set. Nothing is flushed.
void ConsoleWrite(FILE* stream, std::u16string_view text);
// Writes bytes that are already in the locale's set.
void ConsoleWriteBytes(FILE* stream, std::string_view bytes);
// Writes a whole line, in the locale's set with its line end, behind what the stream holds, in
// one write of the stream's descriptor: the line is out when this returns. A failed write
// loses the line, as a failed flush would.
void ConsoleWriteLine(FILE* stream, std::string_view line);
// Reads one key from the controlling terminal, with canonical mode and echo off, and restores
// the terminal afterwards, also when an ending signal (see below) arrives during the wait.
// Returns false at once when the process has no terminal.
bool ReadTerminalKey();
// The next UTF-16 unit of standard input, decoded in the locale's set: a character outside
// the BMP comes as two calls (high, then low surrogate), a CR LF pair as one "\n", and the end
// of input or a read error as 0xFFFF. On a pipe or a file the end of input stays: every later
// call gives 0xFFFF at once. On a terminal each end of input (Ctrl-D) gives one 0xFFFF, and the
// next call waits for new input.
char16_t ReadStdinUnit();

// ---------------------------------------------------------------------------------------------
// Ending signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT; and SIGXFSZ of the file-size limit.

// Installs the program's handler for each ending signal whose disposition is the default one
// (an ignored signal stays ignored). The handler restores a terminal that ReadTerminalKey has
// changed and lets a write between BeginWholeWrite and EndWholeWrite finish; then the signal's
// default action ends the process, exactly as it would have without the handler (the same
// status, a core for SIGQUIT where cores are on).
// SIGXFSZ is ignored: a write past the file-size limit (RLIMIT_FSIZE, `ulimit -f`) then fails
// with EFBIG, as a full disk fails with ENOSPC, instead of ending the process. Like every
// ignored signal it stays ignored in a program started from this one.
void InstallEndingSignalHandlers();
// The largest size in bytes that a write may take a regular file to (RLIMIT_FSIZE's soft
// limit), or UINT64_MAX when there is none.
uint64_t FileSizeLimit();
// Brackets one write that an ending signal must not tear: a signal that arrives in between
// takes effect when the last write under way ends. Any thread; writes of several threads (or
// nested ones) may overlap.
void BeginWholeWrite();
void EndWholeWrite();
// The terminal that the handler restores: `fd` and its settings before the change; -1 for none.
void SetTerminalToRestore(int fd, const struct termios* saved);

// ---------------------------------------------------------------------------------------------
// Modules: shared objects loaded at run time.

// Lists the entries of `directory` whose names end in ".dll", compared without regard to case,
// sorted by the bytes of their names (as strcmp orders them), so that the list does not depend
// on the order the file system keeps; an entry of any type matches (a directory too). On
// success stores the bare names in *names. Fails with the errno of opendir, or of readdir
// before the first match, or with ENOENT when nothing matches; a readdir failure after a match
// ends the list there (what was read is still sorted).
int ListModuleFiles(std::u16string_view directory, std::vector<std::u16string>* names);

// What tells one folder from another however it is named (links followed): its device and
// inode numbers.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};
// Stores the identity of `directory` in *identity. Needs no permission on the folder itself.
// Fails with the errno of the open (O_PATH | O_DIRECTORY): ENOENT when it does not exist,
// ENOTDIR when it is no folder, EACCES when a folder on the way cannot be searched.
int IdentifyFolder(std::u16string_view directory, FolderIdentity* identity);

// A loaded module, as dlopen gives it. Never null once loaded.
typedef void* ModuleHandle;

// Loads the shared object at the full path `path`, with RTLD_NOW | RTLD_LOCAL; a path is never
// looked up elsewhere. An object that is already loaded is shared and its count raised. On
// success stores the handle in *module and returns 0; returns 1 when the file is refused, and
// the reason is then in LastModuleError().
//
// Before the loader sees it, the file is checked, because the loader trusts what it maps: a
// segment that reaches past the end of a truncated file kills the process with SIGBUS when it
// is touched. The file, opened by the same path (links followed, as the loader follows them;
// O_NONBLOCK, so a FIFO cannot hang the open; O_NOCTTY), must be a regular file that holds an
// ELF header of this program's own class, byte order and machine, of version EV_CURRENT and
// type ET_DYN, with program headers of the native size, a program header table inside the
// file, at least one PT_LOAD entry, and the file range of every PT_LOAD entry inside the file.
// This keeps out truncated copies and files of other kinds or machines; it is no defence
// against a file made to mislead the loader. The file can still change between the check and
// the loader's own open of the path (replaced, or a copy still being written): that window
// cannot be closed, since the loader opens and maps the file itself.
int LoadModule(std::u16string_view path, ModuleHandle* module);
// The reason for LoadModule's last refusal, the check's or the loader's (dlerror), and forgets
// it; empty when there is none. The check's reads as the loader's does: the path, ": ", then
// what is wrong, such as "invalid ELF header" or "loadable segment of program header 3 (1016
// bytes at offset 24000) reaches past the end of the file (24508 bytes)". Main thread only.
std::u16string LastModuleError();
// The names of the functions a loaded module exports: the defined, global or weak function
// symbols of its dynamic symbol table, in table order, read from the image the loader mapped.
// The count comes from DT_HASH or else DT_GNU_HASH. A module without these tables, or whose
// tables do not lie within its mapped segments, gives no names; nothing outside the image is
// read.
std::vector<std::string> ReadModuleExportNames(ModuleHandle module);
// The address of the module's export `name` (dlsym), or null.
void* FindModuleFunction(ModuleHandle module, const std::string& name);
// The bytes of the data object `name` that the module itself exports, not one of the objects
// it depends on: at most `limit` of them, however large the symbol says the object is, and
// only from the image the loader mapped. Stores them in *bytes and returns true, or returns
// false, leaving *bytes untouched, when the module defines no such object.
bool ReadModuleData(ModuleHandle module, const std::string& name, size_t limit, std::string* bytes);
// Lowers the module's count (dlclose), unloading it at zero. Returns 0, or 1 when the loader
// refuses.
int UnloadModule(ModuleHandle module);

#endif  // VEXAL_PLATFORM_PLATFORM_H_
