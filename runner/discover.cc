// Finding the scenarios, in the sorted order that runs and shards rely on.
#include <fnmatch.h>
#include <string.h>

#include <algorithm>

#include "platform/process.h"
#include "runner/runner.h"

// node's test runner's names, for .js files only: a scenario is a plain script file.
const std::vector<std::string> DEFAULT_PATTERNS = {"*.test.js", "*_test.js", "*-test.js",
                                                   "test-*.js", "test_*.js"};

namespace {

bool Matches(const std::vector<std::string>& patterns, const std::string& name,
             const std::string& below) {
  for (const std::string& pattern : patterns) {
    bool byPath = pattern.find('/') != std::string::npos;
    if (fnmatch(pattern.c_str(), (byPath ? below : name).c_str(), 0) == 0) return true;
  }
  return false;
}

// Hidden folders hold tools' state (.git) and node_modules holds packages' own tests.
bool Skipped(const std::string& folderName) {
  return folderName[0] == '.' || folderName == "node_modules";
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Depth-first through `folder`; `below` is the part of the path under the searched root.
bool Search(const std::string& folder, const std::string& shown, const std::string& below,
            const std::vector<std::string>& patterns, std::vector<std::string>* found,
            std::string* error) {
  std::vector<std::string> names;
  std::vector<PathKind> kinds;
  if (int code = ListFolder(folder, &names, &kinds); code != 0) {
    *error = folder + ": " + strerror(code);
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string inside = below.empty() ? name : below + "/" + name;
    if (kinds[i] == PathKind::kFolder) {
      if (Skipped(name)) continue;
      if (!Search(Joined(folder, name), Joined(shown, name), inside, patterns, found, error)) {
        return false;
      }
    } else if (kinds[i] == PathKind::kFile && Matches(patterns, name, inside)) {
      found->push_back(Joined(shown, name));
    }
  }
  return true;
}

// A folder argument as the found paths begin: "." and "./" add nothing, a trailing "/" goes.
std::string ShownFolder(const std::string& folder) {
  if (folder == "." || folder == "./") return "";
  std::string shown = folder;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown;
}

}  // namespace

bool FindScenarios(const std::vector<std::string>& paths, const std::vector<std::string>& patterns,
                   std::vector<std::string>* scenarios, std::string* error) {
  std::vector<std::string> roots = paths.empty() ? std::vector<std::string>{"."} : paths;
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    switch (KindOfPath(root)) {
      case PathKind::kMissing:
        *error = root + ": no such file or folder";
        return false;
      case PathKind::kFolder:
        if (!Search(root, ShownFolder(root), "", patterns, &found, error)) return false;
        break;
      default:
        found.push_back(root);  // named on purpose: run whatever its name
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  *scenarios = std::move(found);
  return true;
}

std::vector<std::string> ShardOf(const std::vector<std::string>& scenarios, int index, int count) {
  std::vector<std::string> part;
  for (size_t i = static_cast<size_t>(index - 1); i < scenarios.size();
       i += static_cast<size_t>(count)) {
    part.push_back(scenarios[i]);
  }
  return part;
}

std::string ArtefactName(const std::string& scenario) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= scenario.size()) {
    size_t end = scenario.find('/', start);
    if (end == std::string::npos) end = scenario.size();
    std::string part = scenario.substr(start, end - start);
    if (part == "..") {
      parts.push_back("__");
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string name;
  for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
  return name.empty() ? "scenario" : name;
}
