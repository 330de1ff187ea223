// Test plug-ins record their unloading: each appends a line to the file that the environment
// variable VEXAL_TEST_UNLOAD_LOG names, when that is set: its tag when the module is unloaded
// while the program runs (dlclose), its tag + " at exit" when it is still loaded at exit.
//
// How the two are told apart: the module's constructor registers an atexit handler, which is
// tied to the module. exit() runs such handlers before the loader's final destructors, so at
// exit the handler has run when the destructor runs. dlclose runs the module's destructors
// first and its atexit handlers last, so there it has not.
#ifndef VEXAL_TESTS_PLUGINS_UNLOAD_LOG_H_
#define VEXAL_TESTS_PLUGINS_UNLOAD_LOG_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

static bool g_exiting = false;

static inline void MarkExiting() { g_exiting = true; }

static inline void AppendUnloadRecord(const char* tag) {
  const char* path = getenv("VEXAL_TEST_UNLOAD_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::string(tag) + (g_exiting ? " at exit\n" : "\n");
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// Defines the module's constructor and destructor.
#define VEXAL_TEST_UNLOAD_LOG_ON_UNLOAD(tag)                                    \
  __attribute__((constructor)) static void WatchExit() { atexit(MarkExiting); } \
  __attribute__((destructor)) static void RecordUnload() { AppendUnloadRecord(tag); }

#endif  // VEXAL_TESTS_PLUGINS_UNLOAD_LOG_H_
