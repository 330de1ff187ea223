// The Linux layer for programs that start other programs: child processes with captured
// output, the signals that wake a supervisor, and the folders it walks and writes.
//
// Conventions are those of platform.h: functions that can fail return 0 or the errno value of
// the call that failed, out-parameters are untouched on failure, EINTR is retried, and every
// call on a file, a pipe or a descriptor goes through g_syscalls (but the signal handler's own
// wake-up write). Unlike platform.h, paths here are byte strings as the kernel takes them: a
// supervisor passes file names along and never shows them to a script, so no conversion to wide
// text is wanted.
#ifndef VEXAL_PLATFORM_PROCESS_H_
#define VEXAL_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Child processes.

// A started child: its process id and the read ends of its standard output and error, both
// non-blocking and close-on-exec. The child is the leader of a process group of its own, so that
// SignalChildGroup reaches what it started too, and a terminal's Ctrl-C reaches only the parent.
struct ChildProcess {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// Starts `argv[0]` (a path; never looked up in PATH) with the arguments `argv`, this process's
// environment and working directory, standard input on /dev/null, standard output and error on
// two new pipes, every signal unblocked and SIGINT, SIGTERM, SIGPIPE and SIGCHLD at their
// default actions (whatever this process does with them). On success stores the child in
// *child. A program that cannot be executed fails with the errno of the exec (ENOENT, EACCES,
// ENOEXEC), and no child is left.
int StartChild(const std::vector<std::string>& argv, ChildProcess* child);
// The same with the environment `environment` (NAME=value entries) instead of this process's.
int StartChildWithEnvironment(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment, ChildProcess* child);
// The signals that StartChild's children start with at their default actions, whatever this
// process does with them; every other signal this process ignores they ignore too.
extern const int CHILD_DEFAULT_SIGNALS[6];
// The output pipes of a child that another process starts (a fork server): the read ends in
// child->outFd and child->errFd as StartChild leaves them, the write ends (close-on-exec, for
// the caller to hand on and close) in *outWrite and *errWrite.
int MakeChildPipes(ChildProcess* child, int* outWrite, int* errWrite);
// Collects the child if it has ended, without waiting. Returns 0 and sets *ended; when ended,
// *status holds the wait status (WIFEXITED, WIFSIGNALED...). Returns ECHILD for a pid that is
// not this process's child or was collected before.
int CollectChild(pid_t pid, bool* ended, int* status);
// Collects every child that has ended, without waiting, and appends each one's pid and wait
// status to *ended. No child at all is no failure.
int CollectEndedChildren(std::vector<std::pair<pid_t, int>>* ended);
// Sends `signal` to the child's process group (the child and what it started and kept in the
// group). A group that is gone already is no failure.
int SignalChildGroup(pid_t pid, int signal);
// Appends what the pipe holds now to *out, at most `limit` bytes in one call, without waiting.
// *open becomes false at the end of the stream (every writer has closed its end) and on a read
// error; it stays true when the pipe is merely empty.
int ReadPipe(int fd, size_t limit, std::string* out, bool* open);
// The name of a signal as the system spells it ("SIGSEGV"), or "signal 77" for one without.
std::string SignalName(int signal);

// ---------------------------------------------------------------------------------------------
// Waking up: a pipe that becomes readable when a watched signal arrives.

// Installs a handler for each of `signals` that records the signal and writes one byte to a
// non-blocking pipe, and stores that pipe's read end in *fd, to be polled beside the children's
// pipes: SIGCHLD then ends a wait at once instead of a wait running into its time-out. Call once.
int WatchSignals(const std::vector<int>& signals, int* fd);
// Empties the wake-up pipe and returns the first ending signal (anything watched but SIGCHLD)
// seen since the watch began, or 0. Once seen it is given on every later call.
int TakeWakeUps(int fd);

// Waits until one of `fds` is readable or has hung up, or `milliseconds` have passed (negative:
// no limit). Entries below 0 are skipped. Stores in ready[i] whether fds[i] is readable or closed.
int WaitReadable(const std::vector<int>& fds, int milliseconds, std::vector<bool>* ready);

// ---------------------------------------------------------------------------------------------
// The machine.

// The number of processors online, at least 1.
int OnlineProcessors();
// Whether the descriptor is a terminal.
bool IsTerminal(int fd);
// The folder the system keeps temporary files in: $TMPDIR when set and not empty, else /tmp.
std::string TemporaryFolder();
// The real path of the running executable (links resolved); empty if it cannot be read.
std::string ExecutableFile();

// ---------------------------------------------------------------------------------------------
// Folders and files.

// What a path names, links followed.
enum class PathKind { kMissing, kFile, kFolder, kOther };
PathKind KindOfPath(const std::string& path);
// The names of a folder's entries (not "." and ".."), in no order; each entry's kind, links
// followed, in *kinds beside it. An entry that vanishes while it is looked at is left out.
int ListFolder(const std::string& folder, std::vector<std::string>* names,
               std::vector<PathKind>* kinds);
// Makes the folder and its missing parents, mode 0777 less the umask. A folder that exists is
// no failure; a file in the way gives ENOTDIR or EEXIST.
int MakeFolders(const std::string& folder);
// Makes a new folder `<parent>/<prefix>XXXXXX` (mkdtemp) and stores its path in *folder.
int MakeFreshFolder(const std::string& parent, const std::string& prefix, std::string* folder);
// Proves that files can be made in the folder by making and removing one (".vexal-probe-<pid>").
// The errno of the attempt (EACCES, EROFS, ENOSPC...) otherwise.
int ProbeWritableFolder(const std::string& folder);
// Writes `bytes` to a new or truncated file at `path` (mode 0666 less the umask).
int WriteWholeFile(const std::string& path, const std::string& bytes);
// Opens a new or truncated file at `path` (mode 0666 less the umask) as a stdio stream for
// writing, and stores it in *file; the caller closes it with fclose.
int OpenOutputStream(const std::string& path, FILE** file);

#endif  // VEXAL_PLATFORM_PROCESS_H_
