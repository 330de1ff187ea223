// The compiled-code cache of script files: a later run of the same scenario consumes the
// engine's compiled code instead of parsing and compiling its files again.
//
// What is kept. After the run, for the scenario and every file it included, the engine's code
// cache of the file's script (ScriptCompiler::CreateCodeCache on the unbound script, so the
// functions that ran, compiled lazily, are in it). All of one scenario's files go into one cache
// file, read once at the start of its next run and written once at its end (a cache file per
// included file made the first run of many small files slower than no cache). Code is made for
// a file the second time a run compiles it: the first run records only its key, because making
// the code costs 13-20 % of a first run whatever the files' sizes, which a scenario run once
// would pay for nothing (Chrome makes its code cache on a script's second load for the same
// reason). The cache file is written only when something in it changed: a run whose files all
// came from the cache writes nothing.
//
// The key of a file's code: SHA-256 of the engine's version and its cached-data tag (which
// covers the flags the engine runs with), the script name (the file's full path: the name is
// part of the compiled script, and reports must name the file that ran), and the exact text
// that was compiled, in its narrowest form: Latin-1 when every character is below U+0100, else
// UTF-16, marked with its form, so that the same text has the same key whichever form the
// engine was given it in (the engine's own check of a source looks at its length only). Never its
// path, size or time alone: an edit of the same size and time has another key, and a file changed
// during the run is keyed by the text that ran. The cache file's name is the SHA-256 of the
// engine's tag and the scenario's full path; it only says where to look.
//
// The checks, every one of which leaves the code unused (and the cache file replaced at the
// end of the run, when the store can be written):
// - the cache file's own magic, length and HMAC-SHA256 of all it holds under the user's key
//   (the engine does not check its data when the snapshot checksum is off, as it is here, and
//   runs whatever code it is given); a torn or corrupt file, and one made with another key (a
//   cache folder copied from another user or machine, restored from another CI job, forged),
//   is never given to the engine;
// - the engine's own checks (magic, version, flags, source length), after which it may reject
//   the data: the file is then compiled from its text as if there were no cache.
//
// The key: 32 random bytes, made on the first run that needs it, in the file code-cache.key
// (mode 0600) of $XDG_STATE_HOME/vexal (when absolute), else of $HOME/.local/state/vexal, a
// folder apart from the cache's so that it never travels with it. It is read at most once a
// run, when a cache file is read or written, and is never logged or shown. A key file that is
// a link, not regular, not the user's own, open to the group or others, or not 32 bytes turns
// the cache off for the run, and is left as it is; so does a run without either variable.
//
// The folder: $VEXAL_CODE_CACHE_DIR, else $XDG_CACHE_HOME/vexal/code-cache, else
// $HOME/.cache/vexal/code-cache. VEXAL_CODE_CACHE_DIR=off, --no-code-cache, or a debugged run
// (-d, where a debugger may change the running code, which must never be stored under the
// file's text) turn the cache off. The folder belongs to the cache alone and is marked with a
// CACHEDIR.TAG, which backup tools honour: a folder that holds anything but the cache's own
// files (cache files, their temporaries, the tag) is not used at all, so that the cache never
// writes among, let alone removes, the user's files (VEXAL_CODE_CACHE_DIR=. is refused); an
// empty folder, one the user made for it, is taken and tagged. The folder and the missing
// folders above it, and those of the key, are created with mode 0700, and only inside folders
// the user owns or a shared scratch folder such as /tmp (root run with another user's HOME
// creates nothing there). A folder that is
// not owned by the user, that its group or others may write, or that is a symbolic link is not
// used at all, and neither is a cache file that is not the user's own or has another name (a
// hard link), which is not even marked used. Writes go to a temporary file renamed into place,
// so concurrent runs never read a torn file and the last writer wins; an ending signal waits
// for the rename, so no temporary is left behind. The folder is kept to
// CODE_CACHE_FOLDER_BYTES, the least recently used cache files dropped first; only files of the
// cache's name form that begin with its magic are ever removed. A writing run does not list the
// folder for it: the folder's running total is kept in a stamp file beside the cache files
// (ReplacePrivateFileWithinBound), and only a write that takes it past the bound trims, so the
// bound is passed by at most one cache file between trims.
//
// Failures: none reaches the console or the log, and none changes the run. A folder that cannot
// be made, read, written or claimed, a key that cannot be had, a full disk, a file that fails a
// check, an allocation that fails: each costs the cache and nothing else.
#ifndef VEXAL_SCRIPT_CODE_CACHE_H_
#define VEXAL_SCRIPT_CODE_CACHE_H_

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "script/script.h"

inline constexpr uint64_t CODE_CACHE_FOLDER_BYTES = 128ull << 20;
// A scenario's cache file holds at most this much; files beyond it stay uncached.
inline constexpr uint64_t CODE_CACHE_FILE_BYTES = 32ull << 20;

// The folder from the environment's values (null for a variable that is not set), or "" when
// the cache is off: VEXAL_CODE_CACHE_DIR "off" turns it off, any other non-empty value is the
// folder (a relative one taken from the working directory); XDG_CACHE_HOME counts only when
// absolute; a HOME that is not absolute leaves no folder.
std::string CodeCacheFolder(const char* vexalCodeCacheDir, const char* xdgCacheHome,
                            const char* home);

// The folder of the cache's key from the environment's values (null for a variable that is not
// set): $XDG_STATE_HOME/vexal when XDG_STATE_HOME is absolute, else $HOME/.local/state/vexal
// when HOME is absolute, else "" (no key, so no cache). StartCodeCache reads the two itself.
std::string CodeCacheKeyFolder(const char* xdgStateHome, const char* home);

// Starts the cache for a run of the scenario `scenarioPath` (as the command line gave it) with
// the folder `folder` ("" for none), and reads the scenario's cache file. Call once, before the
// scenario runs, inside the engine's isolate.
void StartCodeCache(const std::string& folder, std::u16string_view scenarioPath);

// Compiles the text of a script file, `text` being the exact characters of `source` and `name`
// the UTF-16 units of the origin's script name, with the cached code when there is code for it,
// and keeps the compiled script for the cache's end. Without a started cache it is compiled as
// below. Compile errors are the engine's, as always.
//
// Without cached code (no cache, none for the file yet), a file compiled `whole` has every
// function compiled with the file itself; otherwise each function is compiled on its first
// call. The run compiles the scenario whole, its included files not: most functions of a
// scenario, the run's own steps, are called, and one compiled on its first call is parsed twice
// (once when the file is compiled, to find its end, and again for its code), while an included
// library may leave most of its functions uncalled, each of which costs a full compile when the
// file is compiled whole. Measured over a run of 900 KB of functions each called once: 0.86 of
// the time when compiled whole; of 900 KB of functions never called, 1.56.
v8::MaybeLocal<v8::Script> CompileScriptFile(v8::Local<v8::Context> context,
                                             v8::Local<v8::String> source, v8::ScriptOrigin* origin,
                                             std::u16string_view name, const SourceText& text,
                                             bool whole);

// After the run: makes the code of the files compiled without accepted cached code, writes the
// scenario's cache file when it changed, trims the folder, and ends the cache.
void FinishCodeCache();

#endif  // VEXAL_SCRIPT_CODE_CACHE_H_
