// A test plug-in that shows the run's process from inside, for runs that must be the same
// whichever way they were started.
//
//   ProcessState()  one line: whether the process leads its group, the umask, the working
//                   folder, the open descriptors, the blocked and the ignored signals, and the
//                   soft and hard limits of open files, core size and file size
//   Raise(n)        raises signal n and returns (when the signal neither ends nor stops the run)
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vexal_plugin.h>

#include <algorithm>
#include <string>
#include <vector>

using Info = v8::FunctionCallbackInfo<v8::Value>;

namespace {

std::string OpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  std::vector<int> fds;
  while (struct dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd != dirfd(folder)) fds.push_back(fd);
  }
  closedir(folder);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

std::string Limit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return "?";
  auto number = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("inf") : std::to_string(value);
  };
  return number(limit.rlim_cur) + "/" + number(limit.rlim_max);
}

}  // namespace

void ProcessState(const Info& info) {
  mode_t mask = umask(0);
  umask(mask);
  char folder[4096] = "?";
  if (getcwd(folder, sizeof folder) == nullptr) folder[0] = '\0';
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string blockedText, ignoredText;
  for (int signal = 1; signal < SIGRTMAX; ++signal) {
    if (sigismember(&blocked, signal) == 1) blockedText += " " + std::to_string(signal);
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_IGN) {
      ignoredText += " " + std::to_string(signal);
    }
  }
  char umaskText[8];
  snprintf(umaskText, sizeof umaskText, "%03o", static_cast<unsigned>(mask));
  std::string text = std::string("leader=") + (getpgrp() == getpid() ? "yes" : "no") +
                     " umask=" + umaskText + " cwd=" + folder + " fds=" + OpenDescriptors() +
                     " blocked=[" + blockedText + " ] ignored=[" + ignoredText +
                     " ] nofile=" + Limit(RLIMIT_NOFILE) + " core=" + Limit(RLIMIT_CORE) +
                     " fsize=" + Limit(RLIMIT_FSIZE);
  info.GetReturnValue().Set(
      v8::String::NewFromUtf8(info.GetIsolate(), text.c_str()).ToLocalChecked());
}

void Raise(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int signal =
      info.Length() > 0 ? info[0]->Int32Value(isolate->GetCurrentContext()).FromMaybe(0) : 0;
  raise(signal);
}
