// The compiled-code cache: runs with it are the runs without it (stdout, stderr, log, .dep,
// status), stale or foreign code never runs, the cache never touches what it did not make, and
// a store that cannot be used costs the cache only. Black-box runs of the real binary with
// VEXAL_CODE_CACHE_DIR and XDG_STATE_HOME in the test's tree; the store's own calls in-process,
// with faults injected through g_syscalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "debug_client.h"
#include "platform/platform.h"
#include "platform/store.h"
#include "script/code_cache.h"
#include "support/harness.h"
#include "support/syscall_faults.h"

namespace fs = std::filesystem;

namespace {

// The children's key folder, $XDG_STATE_HOME/vexal: in a tree of the test's own, so that no
// run of the suite makes a key in the user's state folder. A test that needs a key folder of
// its own gives XDG_STATE_HOME in the run's environment.
class StateHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tree_ = std::make_unique<TempTree>();
    setenv("XDG_STATE_HOME", (tree_->root + "/state").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    tree_.reset();
  }

 private:
  std::unique_ptr<TempTree> tree_;
};
::testing::Environment* const g_stateHome =
    ::testing::AddGlobalTestEnvironment(new StateHomeEnvironment);

std::string KeyPath(const std::string& stateHome) { return stateHome + "/vexal/code-cache.key"; }
std::string UserKeyPath() { return KeyPath(getenv("XDG_STATE_HOME")); }

// What a designed run shows.
struct Observed {
  std::string out, err, dep;
  std::vector<std::string> statements;
  int status = -1;
};

Observed RunWith(const TempTree& tree, const std::vector<std::string>& args,
                 const std::string& cache) {
  fs::remove(tree.LogPath());
  fs::remove(tree.work + "/scenario.js.dep");
  RunOptionsForTest options;
  options.env = {"VEXAL_CODE_CACHE_DIR=" + cache};
  RunResult r = RunVexal(tree, args, options);
  Observed o{r.out, r.err, tree.Read(tree.work + "/scenario.js.dep"), Statements(ReadLog(tree)),
             r.status};
  return o;
}

void ExpectSame(const Observed& expected, const Observed& got, const std::string& what) {
  EXPECT_EQ(got.out, expected.out) << what;
  EXPECT_EQ(got.err, expected.err) << what;
  EXPECT_EQ(got.dep, expected.dep) << what;
  EXPECT_EQ(got.statements, expected.statements) << what;
  EXPECT_EQ(got.status, expected.status) << what;
}

// The entries of a folder, by name.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of a cache folder but its tag and its stamp.
std::vector<std::string> CacheFilesIn(const std::string& folder) {
  std::vector<std::string> names = FilesIn(folder);
  names.erase(std::remove(names.begin(), names.end(), "CACHEDIR.TAG"), names.end());
  names.erase(std::remove(names.begin(), names.end(), STORE_STAMP_NAME), names.end());
  return names;
}

// The one cache file of a folder that holds one scenario's cache.
std::string OnlyCacheFile(const std::string& folder) {
  std::vector<std::string> names = CacheFilesIn(folder);
  return names.size() == 1 ? folder + "/" + names[0] : "";
}

ino_t Inode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool IsTagged(const std::string& folder) {
  return ReadBytes(folder + "/CACHEDIR.TAG")
             .rfind("Signature: 8a477f597d28d172789f06886806bc55", 0) == 0;
}

struct timespec ModifiedTime(const std::string& path) {
  struct stat info = {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

bool operator==(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The cache file's form (script/code_cache.cc): "VXLCODE2", the payload's length (u64), its
// HMAC-SHA256 under the user's key, then for each file its key (32 bytes), the code's length
// (u32), four zero bytes and the code padded to eight bytes.
struct Entry {
  std::string key, code;
};
constexpr size_t HEADER = 48;

std::vector<Entry> ParseCacheFile(const std::string& file) {
  std::vector<Entry> entries;
  for (size_t at = HEADER; at + 40 <= file.size();) {
    uint32_t length;
    memcpy(&length, file.data() + at + 32, 4);
    entries.push_back({file.substr(at, 32), file.substr(at + 40, length)});
    at += 40 + ((length + 7) & ~7u);
  }
  return entries;
}

// A cache file of `entries`, authenticated with `key` (the children's own key by default).
std::string MakeCacheFile(const std::vector<Entry>& entries,
                          std::string key = ReadBytes(UserKeyPath())) {
  std::string payload;
  for (const Entry& e : entries) {
    uint32_t length = static_cast<uint32_t>(e.code.size());
    payload += e.key;
    payload.append(reinterpret_cast<const char*>(&length), 4).append(4, '\0');
    payload += e.code;
    payload.append(((length + 7) & ~7u) - length, '\0');
  }
  uint64_t size = payload.size();
  Digest digest = HmacSha256(key, {payload});
  return std::string("VXLCODE2") + std::string(reinterpret_cast<const char*>(&size), 8) +
         std::string(reinterpret_cast<const char*>(digest.bytes), 32) + payload;
}

// Three runs with the cache: the first records the files, the second makes their code, the
// third runs from it.
void WarmUp(const TempTree& tree, const std::vector<std::string>& args, const std::string& cache) {
  for (int i = 0; i < 2; ++i) RunWith(tree, args, cache);
}

}  // namespace

TEST(CodeCacheFolder, ComesFromTheEnvironment) {
  struct Case {
    const char *vexal, *xdg, *home, *expected;
  } cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"off", "/x", "/h", ""},
      {"", "/x", "/h", "/x/vexal/code-cache"},
      {nullptr, "/x", "/h", "/x/vexal/code-cache"},
      {nullptr, "relative", "/h", "/h/.cache/vexal/code-cache"},
      {nullptr, nullptr, "/h", "/h/.cache/vexal/code-cache"},
      {nullptr, nullptr, "relative", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeCacheFolder(c.vexal, c.xdg, c.home), c.expected)
        << (c.vexal ? c.vexal : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
  }
  std::string relative = CodeCacheFolder("here", nullptr, nullptr);
  EXPECT_EQ(relative, fs::current_path().string() + "/here");
}

// Each scenario runs without the cache, then three times with it (recorded, code made, code
// used); every run must show exactly what the uncached one showed.
TEST(CodeCache, RunsWithTheCacheAreTheRunsWithoutIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
  } cases[] = {
      {"nested includes, results and the hook",
       {{"scenario.js",
         "function OnMessageLogged(m) { seen = m; }\n"
         "var r = Include('lib/b.js'); _Log('b gave ' + r + ', seen ' + seen);\n"
         "_Log(Include('missing.js')); _Log(Include('lib/b.js'));\n"},
        {"lib/b.js",
         "var depth = (typeof depth == 'number' ? depth : 0) + 1;\n"
         "function twice(x) { return 2 * x; }\nInclude('lib/c.js');\ntwice(depth) + c;\n"},
        {"lib/c.js", "var c = 40;\n"}},
       {"scenario.js"}},
      {"errors name their file and line",
       {{"scenario.js",
         "Include('throws.js');\nInclude('syntax.js');\n"
         "function deep(n) { return n == 0 ? thrower() : deep(n - 1); }\n"
         "try { deep(5); } catch (e) { _Log('caught ' + e); }\nInclude('throws.js');\n"},
        {"throws.js",
         "function thrower() {\n  throw new Error('from throws.js');\n}\n"
         "if (typeof ran != 'undefined') thrower();\nvar ran = true;\n"},
        {"syntax.js", "var ok = 1;\nvar = broken;\n"}},
       {"--backtrace", "scenario.js"}},
      {"the same text at two paths",
       {{"scenario.js", "Include('one/same.js'); Include('two/same.js');\n"},
        {"one/same.js", "_Log('same');\nthrow new Error('same text');\n"},
        {"two/same.js", "_Log('same');\nthrow new Error('same text');\n"}},
       {"scenario.js"}},
      {"a dependency scan",
       {{"scenario.js", "Include('lib/a.js'); _Log(a);\n"}, {"lib/a.js", "var a = 'a';\n"}},
       {"-s", "-e", "var fromEval = 1;", "scenario.js"}},
  };
  for (const Case& c : cases) {
    TempTree tree;
    for (const auto& [path, text] : c.files) tree.Write(path, text);
    Observed uncached = RunWith(tree, c.args, "off");
    std::string cache = tree.root + "/cache";
    for (int run = 1; run <= 3; ++run) {
      ExpectSame(uncached, RunWith(tree, c.args, cache),
                 std::string(c.name) + ", run " + std::to_string(run));
    }
    // The third run took every file's code from the cache: nothing changed, nothing written.
    std::string file = OnlyCacheFile(cache);
    ino_t before = Inode(file);
    ExpectSame(uncached, RunWith(tree, c.args, cache), std::string(c.name) + ", run 4");
    EXPECT_EQ(Inode(file), before) << c.name;
    std::vector<std::string> without = c.args;
    without.insert(without.begin(), "--no-code-cache");
    Observed o = RunWith(tree, without, cache);
    EXPECT_EQ(o.out, uncached.out) << c.name;
    EXPECT_EQ(o.err, uncached.err) << c.name;
    EXPECT_EQ(Inode(file), before) << c.name;
  }
}

// A text of Latin-1 characters only reaches the engine as one byte per character, any other as
// UTF-16; the key is the text's, whatever its form or the file's encoding, and the engine takes
// the code back either way: the fourth run, all of it from the cache, writes nothing, and
// neither does a run of the same text saved as UTF-16.
TEST(CodeCache, TextsOfEveryFormRunFromTheCache) {
  struct Case {
    const char* name;
    std::string lib;  // UTF-8, without the mark
  } cases[] = {
      {"ASCII", "function f() { return 'plain'; }\n_Log(f());\n"},
      {"Latin-1 letters", "function f() { return 'caf\xC3\xA9 \xC3\xBF'; }\n_Log(f());\n"},
      {"above Latin-1", "function f() { return '\xE2\x82\xAC \xF0\x9F\x98\x80'; }\n_Log(f());\n"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.Write("scenario.js", "Include('lib.js');\n");
    tree.Write("lib.js", c.lib);
    Observed uncached = RunWith(tree, {"scenario.js"}, "off");
    std::string cache = tree.root + "/cache";
    WarmUp(tree, {"scenario.js"}, cache);
    std::string file = OnlyCacheFile(cache);
    ino_t before = Inode(file);
    ExpectSame(uncached, RunWith(tree, {"scenario.js"}, cache), std::string(c.name) + ", run 3");
    EXPECT_EQ(Inode(file), before) << c.name << ": the cache's code was not taken";
    tree.Write("lib.js", "\xFF\xFE" + Utf16le(c.lib));
    ExpectSame(uncached, RunWith(tree, {"scenario.js"}, cache), std::string(c.name) + ", UTF-16");
    EXPECT_EQ(Inode(file), before) << c.name << ": the same text as UTF-16 has another key";
  }
}

// An edit that keeps the size and the time (the engine's own check looks at the length only).
TEST(CodeCache, AnEditOfTheSameSizeAndTimeRunsTheNewText) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  std::string lib = tree.Write("lib.js", "_Log('AAAA');\n");
  tree.Write("scenario.js", "Include('lib.js');\n");
  WarmUp(tree, {"scenario.js"}, cache);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "AAAA\n");
  struct stat info;
  ASSERT_EQ(stat(lib.c_str(), &info), 0);
  tree.Write("lib.js", "_Log('BBBB');\n");
  struct timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, lib.c_str(), times, 0), 0);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "BBBB\n");
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "BBBB\n");
}

// The code kept for a file is the code of the text that ran, not of the file as it is at the end.
TEST(CodeCache, AFileChangedDuringTheRunIsKeptAsTheTextThatRan) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  tree.Write("scenario.js", "Include('lib.js'); _Log('ready'); _ReadKey(); Include('lib.js');\n");
  for (int round = 0; round < 3; ++round) {  // recorded, made, used
    tree.Write("lib.js", "_Log('AAAA');\n");
    SetChildCodeCacheFolder(cache);
    BackgroundRun run;
    StartVexal(tree, {"scenario.js"}, &run);
    SetChildCodeCacheFolder("off");
    ASSERT_TRUE(WaitForOutput(&run, "ready\n"));
    tree.Write("lib.js", "_Log('BBBB');\n");
    WriteInput(&run, "k");
    ASSERT_TRUE(WaitForExit(&run));
    EXPECT_EQ(run.out, "AAAA\nready\nBBBB\n") << "round " << round;
    EXPECT_EQ(
        RunWith(tree, {"-e", "Include('lib.js')", "--no-code-cache", "scenario.js"}, "off").status,
        0);
  }
  tree.Write("scenario.js", "Include('lib.js');\n");
  tree.Write("lib.js", "_Log('AAAA');\n");
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "AAAA\n");
}

namespace {

// A cache whose entry for lib.js's text "BBBB" holds the code of "AAAA" (same length): what
// only a cache given to the engine unchecked could run. Returns the forged file's path; the
// tree's lib.js says "BBBB".
std::string PlantForgedCache(const TempTree& tree, const std::string& cache) {
  tree.Write("scenario.js", "Include('lib.js');\n");
  tree.Write("lib.js", "_Log('AAAA');\n");
  WarmUp(tree, {"scenario.js"}, cache);
  std::string file = OnlyCacheFile(cache);
  std::vector<Entry> a = ParseCacheFile(ReadBytes(file));
  tree.Write("lib.js", "_Log('BBBB');\n");
  WarmUp(tree, {"scenario.js"}, cache);
  std::vector<Entry> b = ParseCacheFile(ReadBytes(file));
  if (a.size() != 2 || b.size() != 2 || a[1].code.empty() || b[1].code.empty()) return "";
  b[1].code = a[1].code;
  WriteBytes(file, MakeCacheFile(b));
  return file;
}

}  // namespace

// The engine runs whatever code a cache gives it; so the cache is used only where the user
// alone could have written it, and never when it is turned off or a debugger runs the show.
TEST(CodeCache, CodeFromTheCacheRunsOnlyWhereTheCacheIsUsed) {
  TempTree tree;
  std::string forged = PlantForgedCache(tree, tree.root + "/planted");
  ASSERT_NE(forged, "");
  std::string bytes = ReadBytes(forged);
  std::string name = fs::path(forged).filename();
  // Taken as it is, the forged code runs: the cache really is consumed.
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, tree.root + "/planted").out, "AAAA\n");

  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    std::vector<std::string> args;
    bool off;  // the folder given is "off"
  } cases[] = {
      {"--no-code-cache", nullptr, {"--no-code-cache", "scenario.js"}, false},
      {"VEXAL_CODE_CACHE_DIR=off", nullptr, {"scenario.js"}, true},
      {"a folder others may write",
       [](const std::string& f) { chmod(f.c_str(), 0777); },
       {"scenario.js"},
       false},
      {"a folder its group may write",
       [](const std::string& f) { chmod(f.c_str(), 0770); },
       {"scenario.js"},
       false},
      {"a folder of another user",
       [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); },
       {"scenario.js"},
       false},
      {"a cache file of another user",
       [&](const std::string& f) { ASSERT_EQ(chown((f + "/" + name).c_str(), 65534, 65534), 0); },
       {"scenario.js"},
       false},
      {"a cache file others may write",
       [&](const std::string& f) { chmod((f + "/" + name).c_str(), 0666); },
       {"scenario.js"},
       false},
      {"a cache file made with another key",
       [&](const std::string& f) {
         WriteBytes(f + "/" + name, MakeCacheFile(ParseCacheFile(bytes), std::string(32, 'k')));
       },
       {"scenario.js"},
       false},
      {"a folder that is a link", nullptr, {"scenario.js"}, false},
  };
  for (const Case& c : cases) {
    bool needsRoot = strstr(c.name, "another user") != nullptr;
    if (needsRoot && geteuid() != 0) continue;  // only root can give a folder away
    std::string folder = tree.root + "/case";
    fs::remove_all(folder);
    fs::create_directory(folder);
    chmod(folder.c_str(), 0700);
    WriteBytes(folder + "/" + name, bytes);
    chmod((folder + "/" + name).c_str(), 0600);
    std::string given = c.off ? "off" : folder;
    if (strstr(c.name, "link") != nullptr) {
      given = tree.root + "/link";
      fs::remove(given);
      fs::create_directory_symlink(folder, given);
    }
    if (c.prepare) c.prepare(folder);
    Observed o = RunWith(tree, c.args, given);
    EXPECT_EQ(o.out, "BBBB\n") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    bool fileCase = strstr(c.name, "cache file") != nullptr;
    if (!fileCase) {
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{name})
          << c.name << ": the refused folder was written";
      EXPECT_TRUE(ReadBytes(folder + "/" + name) == bytes)
          << c.name << ": the refused folder was written";
      continue;
    }
    EXPECT_EQ(CacheFilesIn(folder), std::vector<std::string>{name}) << c.name;
    // In the user's own folder, the file that was not theirs is replaced by one that is.
    struct stat info;
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid()) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
  }
}

// A debugged run neither consumes nor writes the cache: a debugger may change the running code,
// and that must never be stored as the file's code.
TEST(CodeCache, ADebuggedRunNeitherReadsNorWritesTheCache) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  std::string forged = PlantForgedCache(tree, cache);
  ASSERT_NE(forged, "");
  std::string bytes = ReadBytes(forged);
  fs::remove(tree.work + "/other.js");
  for (const char* scenario : {"scenario.js", "other.js"}) {
    tree.Write("other.js", "Include('lib.js');\n");
    int port = FreePort();
    SetChildCodeCacheFolder(cache);
    BackgroundRun run;
    StartVexal(tree, {"-d", "-p", std::to_string(port), scenario}, &run);
    SetChildCodeCacheFolder("off");
    std::string target;
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (target.empty() && std::chrono::steady_clock::now() < deadline && !HasEnded(&run)) {
      HttpReply list = HttpGet(port, "/json/list", "127.0.0.1:" + std::to_string(port));
      Json json;
      if (list.status == 200 && ParseJson(list.body, &json) && !Elements(json, "").empty()) {
        target = Elements(json, "")[0].get<std::string>("id", "");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_NE(target, "") << run.err;
    DevToolsClient client;
    ASSERT_TRUE(Connect(&client, port, target));
    Call(&client, "Runtime.runIfWaitingForDebugger");
    ASSERT_TRUE(LeaveAtRunEnd(&client, &run)) << run.err;  // the run's end waits for the client
    ASSERT_TRUE(WaitForExit(&run));
    EXPECT_EQ(run.out, "Using debugger on port: " + std::to_string(port) + "\nBBBB\n") << scenario;
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_TRUE(ReadBytes(forged) == bytes);
  EXPECT_EQ(CacheFilesIn(cache).size(), 1u);  // nothing recorded for other.js either
}

// Damage to the cache file: never given to the engine, and replaced by the run.
TEST(CodeCache, ACorruptOrTruncatedCacheFileIsNotUsedAndIsReplaced) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  tree.Write("scenario.js", "Include('lib.js'); _Log(f(2));\n");
  tree.Write("lib.js", "function f(x) { return 'lib ' + x * 21; }\n");
  WarmUp(tree, {"scenario.js"}, cache);
  std::string file = OnlyCacheFile(cache);
  std::string good = ReadBytes(file);
  ASSERT_GT(good.size(), 200u);
  std::vector<Entry> entries = ParseCacheFile(good);
  ASSERT_EQ(entries.size(), 2u);

  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x5A;
    return b;
  };
  auto truncate = [&](size_t size) { return good.substr(0, size); };
  // Code that passes the file's checksum but not the engine's checks, as another engine's
  // (or the same engine with other flags) would: its version or its flags' hash differs.
  auto otherEngine = [&](size_t field) {
    std::vector<Entry> e = entries;
    e[1].code[field] ^= 0x01;
    return MakeCacheFile(e);
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", truncate(HEADER)},
      {"cut in the first entry", truncate(HEADER + 20)},
      {"cut in the last code", truncate(good.size() - 9)},
      {"one byte short", truncate(good.size() - 1)},
      {"a byte of the magic", flip(0)},
      {"a byte of the length", flip(8)},
      {"a byte of the checksum", flip(20)},
      {"a byte of a key", flip(HEADER + 3)},
      {"a byte of the code", flip(good.size() - 100)},
      {"a byte past the end", good + "x"},
      {"another engine's version", otherEngine(4)},
      {"another engine's flags", otherEngine(12)},
      {"zeros", std::string(good.size(), '\0')},
  };
  for (const Case& c : cases) {
    WriteBytes(file, c.bytes);
    Observed o = RunWith(tree, {"scenario.js"}, cache);
    EXPECT_EQ(o.out, "lib 42\n") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_NE(ReadBytes(file), c.bytes) << c.name << ": not replaced";
    // Within two more runs the cache is whole again and used as it is.
    WarmUp(tree, {"scenario.js"}, cache);
    ino_t before = Inode(file);
    EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "lib 42\n") << c.name;
    EXPECT_EQ(Inode(file), before) << c.name << ": still rewritten";
  }
}

// Runs of one scenario at the same time: each shows its own output, and the folder ends with one
// whole cache file and no temporary ones.
TEST(CodeCache, ConcurrentRunsShareOneFolder) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  tree.Write("scenario.js",
             "for (var i = 0; i < 20; i++) Include('lib/f' + i + '.js'); _Log(total);\n");
  for (int i = 0; i < 20; ++i) {
    tree.Write("lib/f" + std::to_string(i) + ".js",
               "var total = (typeof total == 'number' ? total : 0) + " + std::to_string(i) + ";\n");
  }
  constexpr int RUNS = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::vector<RunResult> results(RUNS);
    for (int i = 0; i < RUNS; ++i) {
      threads.emplace_back([&, i] {
        RunOptionsForTest options;
        options.env = {"VEXAL_CODE_CACHE_DIR=" + cache};
        results[i] = RunVexal(tree, {"scenario.js"}, options);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.out, "190\n") << "round " << round;
      EXPECT_EQ(r.err, "") << "round " << round;
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(CacheFilesIn(cache).size(), 1u) << "round " << round;
  }
  std::string file = OnlyCacheFile(cache);
  std::vector<Entry> entries = ParseCacheFile(ReadBytes(file));
  EXPECT_EQ(entries.size(), 21u);
  ino_t before = Inode(file);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "190\n");
  EXPECT_EQ(Inode(file), before);
}

// Where the cache goes without VEXAL_CODE_CACHE_DIR, and how the folder is made.
TEST(CodeCache, FallsBackToXdgCacheHomeThenHome) {
  TempTree tree;
  tree.Write("scenario.js", "_Log('ran');\n");
  RunOptionsForTest options;
  options.env = {"VEXAL_CODE_CACHE_DIR=", "XDG_CACHE_HOME=" + tree.root + "/xdg",
                 "HOME=" + tree.root + "/home"};
  EXPECT_EQ(RunVexal(tree, {"scenario.js"}, options).out, "ran\n");
  EXPECT_EQ(CacheFilesIn(tree.root + "/xdg/vexal/code-cache").size(), 1u);
  EXPECT_TRUE(IsTagged(tree.root + "/xdg/vexal/code-cache"));
  EXPECT_FALSE(fs::exists(tree.root + "/home"));
  struct stat info;
  ASSERT_EQ(stat((tree.root + "/xdg/vexal/code-cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  options.env = {"VEXAL_CODE_CACHE_DIR=", "HOME=" + tree.root + "/home"};
  EXPECT_EQ(RunVexal(tree, {"scenario.js"}, options).out, "ran\n");
  EXPECT_EQ(CacheFilesIn(tree.root + "/home/.cache/vexal/code-cache").size(), 1u);
}

// A folder that cannot be had costs the cache and nothing else.
TEST(CodeCache, AnUnusableFolderCostsOnlyTheCache) {
  TempTree tree;
  tree.Write("scenario.js", "Include('lib.js'); _Log('ran');\n");
  tree.Write("lib.js", "var x = 1;\n");
  Observed uncached = RunWith(tree, {"scenario.js"}, "off");
  tree.Write("../plain-file", "x");
  for (std::string folder : {tree.root + "/plain-file", tree.root + "/plain-file/below"}) {
    for (int i = 0; i < 3; ++i)
      ExpectSame(uncached, RunWith(tree, {"scenario.js"}, folder), folder);
  }
  EXPECT_EQ(ReadBytes(tree.root + "/plain-file"), "x");
}

// The cache folder is the cache's alone: one that holds anything else is not used, so that no
// file of the user's is ever written among or removed, and a folder the user made empty for it
// is taken and tagged.
TEST(CodeCache, AFolderWithOtherFilesIsNotUsed) {
  TempTree tree;
  tree.Write("scenario.js", "Include('lib.js'); _Log(f(2));\n");
  tree.Write("lib.js", "function f(x) { return 'lib ' + x * 21; }\n");
  tree.Write("../data/photo.jpg", std::string(4096, 'p'));
  tree.Write("../data/" + std::string(64, 'a'), "a file of the user's with a cache file's name");
  Observed uncached = RunWith(tree, {"scenario.js"}, "off");
  for (std::string folder : {tree.work, std::string("."), tree.root + "/data"}) {
    std::string path = folder == "." ? tree.work : folder;
    std::map<std::string, std::string> before;
    for (const std::string& name : FilesIn(path)) before[name] = ReadBytes(path + "/" + name);
    for (int run = 1; run <= 3; ++run)
      ExpectSame(uncached, RunWith(tree, {"scenario.js"}, folder), folder);
    std::map<std::string, std::string> after;
    for (const std::string& name : FilesIn(path)) after[name] = ReadBytes(path + "/" + name);
    EXPECT_EQ(after, before) << folder;
  }

  std::string made = tree.root + "/made-by-the-user";
  ASSERT_TRUE(fs::create_directory(made));
  chmod(made.c_str(), 0700);
  for (int run = 1; run <= 3; ++run)
    ExpectSame(uncached, RunWith(tree, {"scenario.js"}, made), made);
  EXPECT_TRUE(IsTagged(made));
  EXPECT_EQ(CacheFilesIn(made).size(), 1u);
  EXPECT_EQ(ParseCacheFile(ReadBytes(OnlyCacheFile(made))).size(), 2u);
}

// A hard link planted under the cache file's name is refused before anything touches it: the
// file it names keeps its content and its time, and the name gets a cache file of its own.
TEST(CodeCache, AHardLinkUnderTheCacheFilesNameIsNotTouched) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  tree.Write("scenario.js", "_Log('ran');\n");
  WarmUp(tree, {"scenario.js"}, cache);
  std::string file = OnlyCacheFile(cache);
  ASSERT_NE(file, "");
  std::string precious =
      tree.Write("../precious", ReadBytes(file));  // passes every check but the link's
  chmod(precious.c_str(), 0600);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, precious.c_str(), old, 0), 0);
  std::string content = ReadBytes(precious);
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(link(precious.c_str(), file.c_str()), 0);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "ran\n");
  EXPECT_TRUE(ModifiedTime(precious) == old[1]);
  EXPECT_TRUE(ReadBytes(precious) == content);
  EXPECT_NE(Inode(file), Inode(precious));
}

// Root run with another user's HOME: nothing is created in that home, the run is as without
// the cache.
TEST(CodeCache, RootCreatesNothingInAnotherUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  TempTree tree;
  tree.Write("scenario.js", "_Log('ran');\n");
  std::string home = tree.root + "/home";
  for (const char* within : {"", "/.cache", "/.cache/vexal"}) {
    fs::remove_all(home);
    fs::create_directories(home + within);
    for (std::string folder = home + within; folder.size() >= home.size();
         folder = fs::path(folder).parent_path()) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    auto entries = [&] {
      std::vector<std::string> paths;
      for (const auto& entry : fs::recursive_directory_iterator(home))
        paths.push_back(entry.path());
      return paths;
    };
    std::vector<std::string> before = entries();
    RunOptionsForTest options;
    options.env = {"VEXAL_CODE_CACHE_DIR=", "XDG_STATE_HOME=", "HOME=" + home};
    RunResult r = RunVexal(tree, {"scenario.js"}, options);
    EXPECT_EQ(r.out, "ran\n") << within;
    EXPECT_EQ(r.err, "") << within;
    EXPECT_EQ(entries(), before) << within << ": something was created in the home";
  }
}

// A shared scratch folder (root's, with the sticky bit, as /tmp) is where anyone may make a
// folder of their own: a cache folder below one is made there, by root and by another user.
TEST(CodeCache, AFolderIsMadeInASharedScratchFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a scratch folder to hand out";
  TempTree tree;
  tree.Write("scenario.js", "_Log('ran');\n");
  const std::string scratch = tree.root + "/scratch";
  fs::create_directory(scratch);
  ASSERT_EQ(chmod(scratch.c_str(), 01777), 0);
  RunOptionsForTest options;
  options.env = {"VEXAL_CODE_CACHE_DIR=" + scratch + "/new/cache"};
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(RunVexal(tree, {"scenario.js"}, options).out, "ran\n");
  struct stat info;
  ASSERT_EQ(stat((scratch + "/new/cache").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(scratch + "/new/cache/CACHEDIR.TAG"));
}

// A run stopped while it holds the folder's lock (SIGSTOP, a debugger on the process) must not
// hold up the end of every other run: they wait a moment, then keep the folder within its bound
// by listing it, as without a stamp.
TEST(CodeCache, AFolderLockThatIsNeverReleasedHoldsUpNoRun) {
  TempTree tree;
  tree.Write("scenario.js", "_Log('ran');\n");
  const std::string cache = tree.root + "/cache";
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "ran\n");  // records the key
  int holder = open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  RunOptionsForTest options;
  options.env = {"VEXAL_CODE_CACHE_DIR=" + cache};
  options.timeoutSeconds = 30;
  RunResult second = RunVexal(tree, {"scenario.js"}, options);  // makes and writes the code
  close(holder);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.out, "ran\n");
  EXPECT_EQ(CacheFilesIn(cache).size(), 1u);
}

// The key: made once, private, beside the cache and never in it; a cache made with another
// user's or machine's key (a folder copied or restored from elsewhere) is recompiled, never
// run, and replaced.
TEST(CodeCache, ACacheMadeWithAnotherKeyIsRecompiledAndReplaced) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  std::string forged = PlantForgedCache(tree, cache);  // valid under the children's key
  ASSERT_NE(forged, "");
  std::string key = ReadBytes(UserKeyPath());
  ASSERT_EQ(key.size(), 32u);
  struct stat info;
  ASSERT_EQ(stat(UserKeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(UserKeyPath()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "AAAA\n");  // the forged code is taken

  std::string elsewhere = tree.root + "/elsewhere";  // another machine's state folder
  for (int run = 1; run <= 3; ++run) {
    RunOptionsForTest options;
    options.env = {"VEXAL_CODE_CACHE_DIR=" + cache, "XDG_STATE_HOME=" + elsewhere};
    EXPECT_EQ(RunVexal(tree, {"scenario.js"}, options).out, "BBBB\n") << "run " << run;
  }
  std::string theirs = ReadBytes(KeyPath(elsewhere));
  ASSERT_EQ(theirs.size(), 32u);
  EXPECT_NE(theirs, key);
  // Made with their key, the cache file is no good here: recompiled and replaced.
  EXPECT_EQ(ParseCacheFile(ReadBytes(forged)).size(), 2u);
  std::string made = ReadBytes(forged);
  EXPECT_EQ(RunWith(tree, {"scenario.js"}, cache).out, "BBBB\n");
  EXPECT_NE(ReadBytes(forged), made);
  EXPECT_EQ(ReadBytes(UserKeyPath()), key);
  EXPECT_EQ(FilesIn(fs::path(UserKeyPath()).parent_path()),
            std::vector<std::string>{"code-cache.key"});
}

// A key file that is not the user's secret turns the cache off and is left as it is: the
// cache is neither read nor written.
TEST(CodeCache, AKeyThatIsNotPrivateTurnsTheCacheOff) {
  TempTree tree;
  std::string cache = tree.root + "/cache";
  std::string forged = PlantForgedCache(tree, cache);
  ASSERT_NE(forged, "");
  std::string bytes = ReadBytes(forged);
  std::string key = ReadBytes(UserKeyPath());
  std::string state = tree.root + "/state";
  struct Case {
    const char* name;
    std::function<void(const std::string& keyFile)> prepare;
  } cases[] = {
      {"others may read it", [](const std::string& k) { chmod(k.c_str(), 0644); }},
      {"its group may read it", [](const std::string& k) { chmod(k.c_str(), 0640); }},
      {"one byte short", [&](const std::string& k) { WriteBytes(k, key.substr(1)); }},
      {"one byte more", [&](const std::string& k) { WriteBytes(k, key + "x"); }},
      {"a link to the key",
       [&](const std::string& k) {
         fs::rename(k, state + "/real-key");
         fs::create_symlink(state + "/real-key", k);
       }},
      {"a folder",
       [](const std::string& k) {
         fs::remove(k);
         fs::create_directory(k);
       }},
      {"another user's",
       [](const std::string& k) { ASSERT_EQ(chown(k.c_str(), 65534, 65534), 0); }},
      {"in a folder others may write",
       [](const std::string& k) { chmod(fs::path(k).parent_path().c_str(), 0777); }},
      {"in a folder that is a link",
       [&](const std::string& k) {
         fs::rename(fs::path(k).parent_path(), state + "/real");
         fs::create_directory_symlink(state + "/real", fs::path(k).parent_path());
       }},
  };
  for (const Case& c : cases) {
    if (strstr(c.name, "another user") != nullptr && geteuid() != 0) continue;
    fs::remove_all(state);
    fs::create_directories(state + "/vexal");
    chmod((state + "/vexal").c_str(), 0700);
    WriteBytes(KeyPath(state), key);
    chmod(KeyPath(state).c_str(), 0600);
    c.prepare(KeyPath(state));
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      before[entry.path()] = entry.is_regular_file() ? ReadBytes(entry.path()) : "";
    }
    RunOptionsForTest options;
    options.env = {"VEXAL_CODE_CACHE_DIR=" + cache, "XDG_STATE_HOME=" + state};
    for (int run = 1; run <= 2; ++run) {
      RunResult r = RunVexal(tree, {"scenario.js"}, options);
      EXPECT_EQ(r.out, "BBBB\n") << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_TRUE(ReadBytes(forged) == bytes) << c.name << ": the cache was written";
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      after[entry.path()] = entry.is_regular_file() ? ReadBytes(entry.path()) : "";
    }
    EXPECT_EQ(after, before) << c.name << ": the key folder was changed";
  }
  // Without a place for the key there is no cache either.
  RunOptionsForTest options;
  options.env = {"VEXAL_CODE_CACHE_DIR=" + cache, "XDG_STATE_HOME=relative", "HOME="};
  EXPECT_EQ(RunVexal(tree, {"scenario.js"}, options).out, "BBBB\n");
  EXPECT_TRUE(ReadBytes(forged) == bytes);
}

TEST(CodeCacheFolder, TheKeyFolderComesFromTheEnvironment) {
  struct Case {
    const char *state, *home, *expected;
  } cases[] = {
      {"/s", "/h", "/s/vexal"},
      {"", "/h", "/h/.local/state/vexal"},
      {"relative", "/h", "/h/.local/state/vexal"},
      {nullptr, "/h", "/h/.local/state/vexal"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeCacheKeyFolder(c.state, c.home), c.expected) << (c.state ? c.state : "(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// The store in-process: its checks, its replacement on a full disk, its trimming.

namespace {

struct Store {
  TempTree tree;
  std::string path = tree.root + "/store";
  int fd = -1;
  Store() { EXPECT_EQ(OpenPrivateFolder(path, &fd), 0); }
  ~Store() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST(CodeCacheStore, FolderChecks) {
  TempTree tree;
  std::string path = tree.root + "/a/b/store";
  int fd = -1;
  ASSERT_EQ(OpenPrivateFolder(path, &fd), 0);
  close(fd);
  struct stat info;
  for (const std::string& made : {tree.root + "/a", tree.root + "/a/b", path}) {
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  chmod(path.c_str(), 0702);
  EXPECT_EQ(OpenPrivateFolder(path, &fd), EACCES);
  chmod(path.c_str(), 0720);
  EXPECT_EQ(OpenPrivateFolder(path, &fd), EACCES);
  chmod(path.c_str(), 0755);
  ASSERT_EQ(OpenPrivateFolder(path, &fd), 0);  // readable by others is fine
  close(fd);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenPrivateFolder(path, &fd), EPERM);
    // Nothing is made inside a folder of another user's, at any depth.
    EXPECT_EQ(OpenPrivateFolder(path + "/c/store", &fd), EPERM);
    EXPECT_FALSE(fs::exists(path + "/c"));
    ASSERT_EQ(chown((tree.root + "/a/b").c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenPrivateFolder(tree.root + "/a/b/c/store", &fd), EPERM);
    EXPECT_FALSE(fs::exists(tree.root + "/a/b/c"));
  } else {
    // A folder above that may only be searched (a home of mode 0711) is no obstacle.
    chmod((tree.root + "/a").c_str(), 0100);
    EXPECT_EQ(OpenPrivateFolder(tree.root + "/a/b/c", &fd), 0);
    close(fd);
    chmod((tree.root + "/a").c_str(), 0700);
  }
  fd = -1;
  fs::create_directory_symlink(tree.root + "/a", tree.root + "/link");
  EXPECT_NE(OpenPrivateFolder(tree.root + "/link", &fd), 0);
  EXPECT_EQ(OpenPrivateFolder("relative", &fd), EINVAL);
  EXPECT_EQ(fd, -1);
}

TEST(CodeCacheStore, AFullDiskLeavesTheOldFileAndNoTemporaryOne) {
  Store store;
  ASSERT_EQ(ReplacePrivateFile(store.fd, "entry", "old content"), 0);
  for (int writes : {0, 1, 3}) {
    int code;
    {
      // The disk takes `writes` writes of 100 bytes, then no more.
      SyscallFault full;
      full.call = SyscallKind::kWrite;
      full.error = ENOSPC;
      full.pass = writes;
      full.chunk = 100;
      ScopedSyscallFault fault(full);
      code = ReplacePrivateFile(store.fd, "entry", std::string(1000, 'n'));
    }
    EXPECT_EQ(code, ENOSPC) << writes;
    std::string content;
    EXPECT_EQ(ReadPrivateFile(store.fd, "entry", 1 << 20, &content), 0);
    EXPECT_EQ(content, "old content") << writes;
    EXPECT_EQ(FilesIn(store.path), std::vector<std::string>{"entry"}) << writes;
  }
}

TEST(CodeCacheStore, ReadRefusesWhatIsNotTheUsersOwnFile) {
  Store store;
  ASSERT_EQ(ReplacePrivateFile(store.fd, "entry", "content"), 0);
  std::string content = "untouched";
  EXPECT_EQ(ReadPrivateFile(store.fd, "missing", 100, &content), ENOENT);
  EXPECT_EQ(ReadPrivateFile(store.fd, "entry", 3, &content), EFBIG);
  symlink("entry", (store.path + "/link").c_str());
  EXPECT_EQ(ReadPrivateFile(store.fd, "link", 100, &content), ELOOP);
  chmod((store.path + "/entry").c_str(), 0620);
  EXPECT_EQ(ReadPrivateFile(store.fd, "entry", 100, &content), EPERM);
  mkdir((store.path + "/folder").c_str(), 0700);
  EXPECT_EQ(ReadPrivateFile(store.fd, "folder", 100, &content), EPERM);
  // A file with another name: what is done to it would reach that other file; its time stays.
  chmod((store.path + "/entry").c_str(), 0600);
  ASSERT_EQ(link((store.path + "/entry").c_str(), (store.tree.root + "/elsewhere").c_str()), 0);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (store.tree.root + "/elsewhere").c_str(), old, 0), 0);
  EXPECT_EQ(ReadPrivateFile(store.fd, "entry", 100, &content), EPERM);
  EXPECT_TRUE(ModifiedTime(store.tree.root + "/elsewhere") == old[1]);
  EXPECT_EQ(content, "untouched");
}

// The trim removes the least recently used of the store's own files, counting the temporary
// files being written, and never a file that is not the store's: another name, no magic, a
// stranger's, a link.
TEST(CodeCacheStore, TrimDropsTheLeastRecentlyUsedOfItsOwnFilesOnly) {
  Store store;
  auto age = [&](const std::string& name, time_t secondsAgo) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(store.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  auto named = [](const char* what) { return DigestHex(Sha256({what})); };
  const std::string magic = "MAGIC";
  for (const char* name : {"old", "middle", "new", "used"}) {
    ASSERT_EQ(ReplacePrivateFile(store.fd, named(name), magic + std::string(95, 'x')), 0);
  }
  ASSERT_EQ(ReplacePrivateFile(store.fd, named("no magic"), std::string(100, 'x')), 0);
  ASSERT_EQ(ReplacePrivateFile(store.fd, "photo.jpg", magic + std::string(995, 'x')), 0);
  ASSERT_EQ(ReplacePrivateFile(store.fd, ".tmp.1.0", magic + "stale"), 0);
  ASSERT_EQ(ReplacePrivateFile(store.fd, ".tmp.2.0", magic + std::string(95, 'x')), 0);
  ASSERT_EQ(symlinkat(named("used").c_str(), store.fd, named("link").c_str()), 0);
  age(named("old"), 400), age(named("middle"), 300), age(named("new"), 200),
      age(named("used"), 500);
  age(named("no magic"), 9000), age("photo.jpg", 9000), age(named("link"), 9000),
      age(".tmp.1.0", 7200);
  std::string content;
  ASSERT_EQ(ReadPrivateFile(store.fd, named("used"), 1000, &content), 0);  // used now: the newest
  // Counted: four files, "no magic" and the temporary being written, 600 bytes. The oldest of
  // them may not be removed; three more go to reach 300.
  EXPECT_EQ(TrimPrivateFolder(store.fd, 300, magic), 0);
  std::vector<std::string> left = {".tmp.2.0", named("link"), named("no magic"), named("used"),
                                   "photo.jpg"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FilesIn(store.path), left);
  if (geteuid() == 0) {  // a stranger's file with the store's name and magic
    ASSERT_EQ(fchownat(store.fd, named("used").c_str(), 65534, 65534, 0), 0);
    EXPECT_EQ(TrimPrivateFolder(store.fd, 0, magic), 0);
    EXPECT_EQ(FilesIn(store.path), left);
  }
}

// A folder is the store's when all it holds is the store's own; it is then tagged. Anything
// else leaves it as it is.
TEST(CodeCacheStore, ClaimTakesOnlyAFolderOfItsOwnFiles) {
  const std::string cacheName = DigestHex(Sha256({"a scenario"}));
  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55\n# another program's\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int expected;
  } cases[] = {
      {"empty", {}, 0},
      {"cache files and temporaries", {{cacheName, "VXLCODE1"}, {".tmp.12.3", ""}}, 0},
      {"already tagged", {{"CACHEDIR.TAG", tag}, {cacheName, ""}}, 0},
      {"a user's file", {{"scenario.js", "_Log(1);\n"}, {cacheName, ""}}, ENOTEMPTY},
      {"a tagged folder with a user's file",
       {{"CACHEDIR.TAG", tag}, {"photo.jpg", "p"}},
       ENOTEMPTY},
      {"a tag of another form", {{"CACHEDIR.TAG", "not a tag"}}, ENOTEMPTY},
      {"a name of upper-case digits",
       {{DigestHex(Sha256({"x"})).substr(0, 63) + "A", ""}},
       ENOTEMPTY},
      {"a temporary-like name", {{".tmp.x.1", ""}}, ENOTEMPTY},
      {"a hidden file", {{".profile", ""}}, ENOTEMPTY},
  };
  for (const Case& c : cases) {
    Store store;
    for (const auto& [name, content] : c.files) WriteBytes(store.path + "/" + name, content);
    std::vector<std::string> before = FilesIn(store.path);
    EXPECT_EQ(ClaimStoreFolder(store.fd), c.expected) << c.name;
    if (c.expected != 0) {
      EXPECT_EQ(FilesIn(store.path), before) << c.name;
      continue;
    }
    EXPECT_TRUE(IsTagged(store.path)) << c.name;
    if (c.files.count("CACHEDIR.TAG") != 0) {
      EXPECT_EQ(ReadBytes(store.path + "/CACHEDIR.TAG"), tag) << c.name;
    }
    EXPECT_EQ(ClaimStoreFolder(store.fd), 0) << c.name << ", again";
  }
  Store store;  // a subfolder, or a tag that is a link, is not the store's either
  mkdir((store.path + "/" + cacheName).c_str(), 0700);
  EXPECT_EQ(ClaimStoreFolder(store.fd), 0);
  fs::remove(store.path + "/CACHEDIR.TAG");
  WriteBytes(store.tree.root + "/tag", tag);
  symlink((store.tree.root + "/tag").c_str(), (store.path + "/CACHEDIR.TAG").c_str());
  EXPECT_EQ(ClaimStoreFolder(store.fd), ENOTEMPTY);
  mkdir((store.path + "/sub").c_str(), 0700);
  EXPECT_EQ(ClaimStoreFolder(store.fd), ENOTEMPTY);
}

// A folder that this program tagged is not listed again: a suite's every run would otherwise
// read every name its runs have cached. A tag that only begins like its own is another's.
TEST(CodeCacheStore, AFolderWithItsOwnTagIsNotListed) {
  Store store;
  ASSERT_EQ(ClaimStoreFolder(store.fd), 0);
  const std::string own = ReadBytes(store.path + "/CACHEDIR.TAG");
  WriteBytes(store.path + "/" + DigestHex(Sha256({"a scenario"})), "VXLCODE2");
  {
    ScopedSyscallFault fault(NthCallFails(SyscallKind::kFcntl, 0, EMFILE));
    EXPECT_EQ(ClaimStoreFolder(store.fd), 0);
    EXPECT_EQ(fault.calls(), 0) << "the folder was listed";
  }
  WriteBytes(store.path + "/CACHEDIR.TAG", own + "# and more\n");
  WriteBytes(store.path + "/notes.txt", "n");
  EXPECT_EQ(ClaimStoreFolder(store.fd), ENOTEMPTY);
  EXPECT_EQ(ReadBytes(store.path + "/CACHEDIR.TAG"), own + "# and more\n");
}

// RFC 4231's cases, and libcrypto's own HMAC on keys of every length class and split parts.
TEST(CodeCacheStore, HmacIsHmacSha256) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestHex(HmacSha256(c.key, {c.data})), c.hex) << c.data;
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (size_t keyBytes : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(keyBytes, '\x5c');
    unsigned char expected[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected, &length);
    Digest got = HmacSha256(
        key, {std::string_view(data).substr(0, 300), std::string_view(data).substr(300)});
    EXPECT_TRUE(
        DigestEquals(got, std::string_view(reinterpret_cast<const char*>(expected), length)))
        << keyBytes;
  }
}

TEST(CodeCacheStore, TheKeyIsMadeOnceAndReadBack) {
  Store store;
  std::string key, again;
  ASSERT_EQ(ReadOrMakeStoreKey(store.fd, "key", &key), 0);
  EXPECT_EQ(key.size(), STORE_KEY_BYTES);
  EXPECT_EQ(ReadBytes(store.path + "/key"), key);
  struct stat info;
  ASSERT_EQ(stat((store.path + "/key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 1u);
  ASSERT_EQ(ReadOrMakeStoreKey(store.fd, "key", &again), 0);
  EXPECT_EQ(again, key);
  EXPECT_EQ(FilesIn(store.path), std::vector<std::string>{"key"});
  // Another key file: another key.
  ASSERT_EQ(ReadOrMakeStoreKey(store.fd, "other", &again), 0);
  EXPECT_NE(again, key);
  // A read that fails leaves the key as it was, and makes none.
  std::string untouched = "untouched";
  {
    ScopedSyscallFault fault(NthCallFails(SyscallKind::kRead, 0, EIO));
    EXPECT_EQ(ReadOrMakeStoreKey(store.fd, "key", &untouched), EIO);
  }
  EXPECT_EQ(untouched, "untouched");
  EXPECT_EQ(ReadBytes(store.path + "/key"), key);
}

// An ending signal during the write of a store file waits for the rename: the process ends
// with the new file in place and no temporary one. In a child, which the signal ends.
TEST(CodeCacheStore, AnEndingSignalDuringAWriteLeavesNoTemporaryFile) {
  Store store;
  ASSERT_EQ(ReplacePrivateFile(store.fd, "entry", "old content"), 0);
  const std::string content(1 << 20, 'n');
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallEndingSignalHandlers();
    g_syscalls.write = [](int fd, const void* buffer, size_t count) -> ssize_t {
      static bool signalled = false;
      if (!signalled) {
        signalled = true;
        raise(SIGTERM);  // in the middle of the write: the first 4096 bytes are not yet there
      }
      return ::write(fd, buffer, count < 4096 ? count : 4096);
    };
    ReplacePrivateFile(store.fd, "entry", content);
    _exit(0);  // not reached: the signal ends the process at the end of the write
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(FilesIn(store.path), std::vector<std::string>{"entry"});
  EXPECT_TRUE(ReadBytes(store.path + "/entry") == content);
}

// ---------------------------------------------------------------------------------------------
// The stamp: the folder's running total, kept by each write within the bound, so that a write
// lists the folder only when the stamp is missing or wrong, or the bound is passed.

namespace {

const std::string STAMP_MAGIC_TEXT = "VXLTOTAL ";

std::string StoreName(const std::string& seed) { return DigestHex(Sha256({seed})); }

std::string StampOf(const Store& store) { return ReadBytes(store.path + "/" + STORE_STAMP_NAME); }

// Writes `bytes` bytes under the name of `seed` within `bound`, counting the listings of the
// folder (each begins with the copy of its descriptor) in *listings.
int WriteWithin(const Store& store, const std::string& seed, size_t bytes, uint64_t bound,
                int* listings) {
  SyscallFault counted;
  counted.call = SyscallKind::kFcntl;
  counted.pass = 1000;
  ScopedSyscallFault held(counted);
  int result = ReplacePrivateFileWithinBound(
      store.fd, StoreName(seed), "VXLCODE2" + std::string(bytes - 8, 'x'), bound, "VXLCODE");
  *listings = held.calls();
  return result;
}

}  // namespace

TEST(CodeCacheStore, TheStampFollowsEachWrite) {
  struct Step {
    const char* seed;
    size_t bytes;
    uint64_t total;  // the stamp's total after the write
    int listings;    // listings of the folder the write made
  };
  const Step steps[] = {
      {"a", 100, 100, 1},  // no stamp yet: one listing writes it
      {"b", 50, 150, 0},  {"a", 30, 80, 0},  {"c", 400, 480, 0},
      {"c", 20, 100, 0},  {"b", 50, 100, 0},
  };
  Store store;
  for (const Step& step : steps) {
    int listings = -1;
    ASSERT_EQ(WriteWithin(store, step.seed, step.bytes, 1 << 20, &listings), 0) << step.seed;
    EXPECT_EQ(StampOf(store), STAMP_MAGIC_TEXT + std::to_string(step.total) + "\n") << step.seed;
    EXPECT_EQ(listings, step.listings) << step.seed;
  }
}

// With a stamp, a write does not list the folder at all: the listing's first call failing
// changes nothing.
TEST(CodeCacheStore, AWriteWithAStampDoesNotListTheFolder) {
  Store store;
  int listings = -1;
  ASSERT_EQ(WriteWithin(store, "a", 100, 1 << 20, &listings), 0);
  ScopedSyscallFault fault(NthCallFails(SyscallKind::kFcntl, 0, EMFILE));
  EXPECT_EQ(ReplacePrivateFileWithinBound(store.fd, StoreName("b"),
                                          "VXLCODE2" + std::string(42, 'x'), 1 << 20, "VXLCODE"),
            0);
  EXPECT_EQ(fault.calls(), 0) << "the folder was listed";
  EXPECT_EQ(StampOf(store), STAMP_MAGIC_TEXT + "150\n");
}

// A stamp that is missing, torn, of another form or impossible costs one listing, which writes
// it afresh with the folder's true total.
TEST(CodeCacheStore, ACorruptStampIsRepairedByOneListing) {
  const std::pair<const char*, std::string> stamps[] = {
      {"Empty", ""},
      {"NoLineEnd", STAMP_MAGIC_TEXT + "100"},
      {"NotDigits", STAMP_MAGIC_TEXT + "1x0\n"},
      {"Signed", STAMP_MAGIC_TEXT + "-5\n"},
      {"NoDigits", STAMP_MAGIC_TEXT + "\n"},
      {"Overflow", STAMP_MAGIC_TEXT + "99999999999999999999999\n"},
      {"OtherForm", "total=100\n"},
      {"TooLong", STAMP_MAGIC_TEXT + std::string(100, '1') + "\n"},
      {"LessThanTheReplacedFile", STAMP_MAGIC_TEXT + "10\n"},
  };
  for (const auto& [name, stamp] : stamps) {
    Store store;
    int listings = -1;
    ASSERT_EQ(WriteWithin(store, "a", 100, 1 << 20, &listings), 0) << name;
    WriteBytes(store.path + "/" + STORE_STAMP_NAME, stamp);
    ASSERT_EQ(WriteWithin(store, "a", 60, 1 << 20, &listings), 0) << name;
    EXPECT_EQ(listings, 1) << name;
    EXPECT_EQ(StampOf(store), STAMP_MAGIC_TEXT + "60\n") << name;
    ASSERT_EQ(WriteWithin(store, "b", 40, 1 << 20, &listings), 0) << name;
    EXPECT_EQ(listings, 0) << name << ": the repaired stamp was not used";
    EXPECT_EQ(StampOf(store), STAMP_MAGIC_TEXT + "100\n") << name;
  }
}

// The folder is trimmed only when a write takes the total past the bound, and then back within
// it, the least recently used files first.
TEST(CodeCacheStore, OnlyAWritePastTheBoundTrims) {
  Store store;
  int listings = -1;
  const uint64_t bound = 250;
  ASSERT_EQ(WriteWithin(store, "old", 100, bound, &listings), 0);
  ASSERT_EQ(WriteWithin(store, "middle", 100, bound, &listings), 0);
  EXPECT_EQ(listings, 0);
  const struct timespec older[2] = {{1000, 0}, {1000, 0}};
  const struct timespec newer[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(store.fd, StoreName("old").c_str(), older, 0), 0);
  ASSERT_EQ(utimensat(store.fd, StoreName("middle").c_str(), newer, 0), 0);
  ASSERT_EQ(WriteWithin(store, "new", 100, bound, &listings), 0);
  EXPECT_EQ(listings, 1) << "300 bytes passed the bound without a trim";
  std::vector<std::string> left = {StoreName("middle"), StoreName("new"), STORE_STAMP_NAME};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FilesIn(store.path), left);
  EXPECT_EQ(StampOf(store), STAMP_MAGIC_TEXT + "200\n");
}
