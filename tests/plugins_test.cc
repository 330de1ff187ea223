// Plug-in modules end to end: a copy of vexal in a fresh folder with test plug-ins beside it,
// run in the tree's working directory; standard output, standard error, the log and the
// unload records of the test plug-ins are checked.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// The folder where the build puts the test plug-ins.
const char PLUGIN_DIR[] = TEST_PLUGIN_DIR;

// A tree with a copy of vexal in root/bin, and the modules put beside it.
struct PluginTree {
  TempTree tree;
  std::string bin = tree.root + "/bin";

  PluginTree() {
    fs::create_directory(bin);
    fs::copy_file(VexalBinary(), bin + "/vexal");
  }
  // Copies a built module (a path, or a file name in the test plug-in folder) in as `name`.
  void AddModule(const std::string& module, const std::string& name) const {
    fs::path from =
        module.find('/') == std::string::npos ? fs::path(PLUGIN_DIR) / module : fs::path(module);
    fs::copy_file(from, fs::path(bin) / name);
  }
  void AddFile(const std::string& name, const std::string& content) const {
    tree.Write("../bin/" + name, content);
  }
  void AddDirectory(const std::string& name) const { fs::create_directory(bin + "/" + name); }
  std::string UnloadLogPath() const { return tree.root + "/unloaded.txt"; }

  // Runs the copy with `script` as t.js, and the unload records going to UnloadLogPath().
  RunResult Run(const std::string& script, std::vector<std::string> env = {}) const {
    tree.Write("t.js", script);
    return RunArgs({"t.js"}, std::move(env));
  }
  RunResult RunArgs(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    RunOptionsForTest options;
    options.binary = bin + "/vexal";
    options.env = std::move(env);
    options.env.push_back("VEXAL_TEST_UNLOAD_LOG=" + UnloadLogPath());
    return RunVexal(tree, args, options);
  }
  std::vector<std::string> Log() const { return Statements(ReadLog(tree)); }
};

std::string ScriptResult(const std::vector<std::string>& statements) {
  const std::string prefix = "Debug|Script result: ";
  for (const std::string& s : statements) {
    if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
  }
  return "(no result)";
}

// The statements that follow the first one equal to `first`, `count` of them, `first` included.
std::vector<std::string> StatementsFrom(const std::vector<std::string>& statements,
                                        const std::string& first, size_t count) {
  auto at = std::find(statements.begin(), statements.end(), first);
  size_t left = static_cast<size_t>(statements.end() - at);
  return std::vector<std::string>(at, at + std::min(count, left));
}

size_t CountStartingWith(const std::vector<std::string>& statements, const std::string& prefix) {
  return std::count_if(statements.begin(), statements.end(),
                       [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

std::set<std::string> Split(const std::string& text) {
  std::set<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.insert(part);
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Binding.

// A module in the plug-in form under its build name, with the other hash table, and under a
// name in other case.
struct BindCase {
  const char* name;
  const char* module;
  const char* fileName;
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class Binding : public testing::TestWithParam<BindCase> {};

TEST_P(Binding, HelloReceivesBothArgumentsAndReturnsItsResult) {
  const BindCase& c = GetParam();
  PluginTree t;
  t.AddModule(c.module, c.fileName);
  RunResult r = t.Run("Hello(1, \"a\") + \" / \" + WeakHello()");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // nothing failed, and the passed-over exports said nothing
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), "Hello(2): 1, a / weak");
  const std::string found = std::string("Debug|Dll found:") + c.fileName;
  // The module's two statements, then straight on to reading the scenario.
  const std::string loading = std::string("Debug|Loading V8 entry points from ") + c.fileName;
  EXPECT_EQ(StatementsFrom(log, found, 3),
            (std::vector<std::string>{found, loading, "Informational|ReadFileUTF8"}));
}

INSTANTIATE_TEST_SUITE_P(Modules, Binding,
                         testing::Values(BindCase{"GnuHash", "hello.dll", "hello.dll"},
                                         BindCase{"SysvHash", "hello_sysv.dll", "hello.dll"},
                                         BindCase{"UpperCaseName", "hello.dll", "HELLO.DLL"},
                                         BindCase{"MixedCaseName", "hello_sysv.dll", "Hello.Dll"}),
                         [](const testing::TestParamInfo<BindCase>& info) {
                           return std::string(info.param.name);
                         });

const char GLOBAL_NAMES[] = "Object.getOwnPropertyNames(globalThis).sort().join()";

TEST(Binding, ExportsInOtherFormsAddNoGlobal) {
  PluginTree bare;
  RunResult without = bare.Run(GLOBAL_NAMES);
  PluginTree t;
  t.AddModule("hello.dll", "hello.dll");
  RunResult with = t.Run(GLOBAL_NAMES);
  ASSERT_EQ(without.status, 0);
  ASSERT_EQ(with.status, 0);

  std::set<std::string> added = Split(ScriptResult(t.Log()));
  for (const std::string& name : Split(ScriptResult(bare.Log()))) {
    EXPECT_EQ(added.erase(name), 1u) << name << " went missing";
  }
  // Only the plug-in form binds: not HelloC, Namespaced, tools, Widget, Member, Method,
  // WithCount, OtherValue, ByPointer, Tpl, HelloData, DataTrap or Missing.
  EXPECT_EQ(added, (std::set<std::string>{"Hello", "WeakHello"}));
}

TEST(Binding, SameNameAsHostFunctionReplacesIt) {
  PluginTree t;
  t.AddModule("same_name.dll", "same_name.dll");
  t.tree.Write("lib.js", "'included'");
  RunResult r = t.Run("_Log('x') + ' / ' + Include('lib.js')");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // the host's _Log would have printed "x"
  EXPECT_EQ(r.err, "");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), "plug-in _Log: x / included");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Debug|x"), 0);
}

// Modules are bound in the byte order of their file names, whatever order the folder keeps, so
// of several that export WhichModule the one whose name sorts last wins. Each set is created
// in the reverse of that order.
struct OrderCase {
  const char* name;
  std::vector<std::string> sorted;  // the file names in byte order
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class Order : public testing::TestWithParam<OrderCase> {};

TEST_P(Order, ModulesAreBoundInByteOrderOfTheirNamesAndTheLastBindingWins) {
  const std::vector<std::string>& sorted = GetParam().sorted;
  PluginTree t;
  for (auto name = sorted.rbegin(); name != sorted.rend(); ++name) t.AddModule("which.dll", *name);
  RunResult r = t.Run("WhichModule()");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), sorted.back());
  std::vector<std::string> found;
  for (const std::string& s : log) {
    if (s.rfind("Debug|Dll found:", 0) == 0) found.push_back(s.substr(strlen("Debug|Dll found:")));
  }
  EXPECT_EQ(found, sorted);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Order,
    testing::Values(OrderCase{"Letters", {"a.dll", "b.dll", "c.dll", "d.dll", "e.dll"}},
                    // Upper case sorts before lower case; no case is folded.
                    OrderCase{"Case", {"A.dll", "B.DLL", "a.dll", "b.dll"}},
                    // "." sorts before the digits, and digits are no numbers.
                    OrderCase{"Digits", {"plug1.dll", "plug10.dll", "plug9.dll"}},
                    // UTF-8 bytes: U+FF21 (EF BC A1) before U+1F600 (F0 9F 98 80), the reverse
                    // of their UTF-16 order.
                    OrderCase{"Utf8", {"z.dll", "\xEF\xBC\xA1.dll", "\xF0\x9F\x98\x80.dll"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Failures: files that do not load, and a listing that finds nothing.

TEST(Failures, UnloadableFilesAreLoggedAtEmergencyAndTheRunGoesOn) {
  PluginTree t;
  t.AddFile("bad.dll", "not an ELF image\n");
  t.AddDirectory("x.dll");
  // A FIFO that no one writes to: opening it to load it would wait for ever.
  ASSERT_EQ(mkfifo((t.bin + "/p.dll").c_str(), 0600), 0);
  t.AddModule("hello.dll", "hello.dll");
  RunResult r = t.Run("Hello(1, 'a')");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WithoutLineNumbers(r.err),
            "[vexal]: [Main:#]: Unable to load dll:bad.dll\n"
            "[vexal]: [Main:#]: Unable to load dll:p.dll\n"
            "[vexal]: [Main:#]: Unable to load dll:x.dll\n");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), "Hello(2): 1, a");
  for (auto [name, reason] :
       {std::pair{"bad.dll", "invalid ELF header"}, std::pair{"p.dll", "not a regular file"},
        std::pair{"x.dll", "not a regular file"}}) {
    SCOPED_TRACE(name);
    const std::string found = std::string("Debug|Dll found:") + name;
    // The reason at debug only, in the loader's form.
    EXPECT_EQ(StatementsFrom(log, found, 3),
              (std::vector<std::string>{found, std::string("Emergency|Unable to load dll:") + name,
                                        "Debug|" + t.bin + "/" + name + ": " + reason}));
  }
}

// Damaged and foreign files. Each is refused before the loader maps it (a segment cut short
// would kill the process with SIGBUS as soon as the loader touched it), and a good module
// beside it still binds.
std::string ModuleBytes(const std::string& module) {
  std::ifstream in(std::string(PLUGIN_DIR) + "/" + module, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Elf64_Ehdr HeaderOf(const std::string& bytes) {
  Elf64_Ehdr header{};
  memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
  return header;
}

struct Damaged {
  std::string bytes;
  std::string reason;
};

// hello.dll cut halfway through its program header table.
Damaged CutInProgramHeaders() {
  std::string bytes = ModuleBytes("hello.dll");
  const Elf64_Ehdr h = HeaderOf(bytes);
  const size_t table = size_t{h.e_phnum} * h.e_phentsize;
  const size_t cut = h.e_phoff + table / 2;
  return {bytes.substr(0, cut), "program header table (" + std::to_string(table) +
                                    " bytes at offset " + std::to_string(h.e_phoff) +
                                    ") reaches past the end of the file (" + std::to_string(cut) +
                                    " bytes)"};
}

// hello.dll cut halfway through its last loadable segment that has file content.
Damaged CutInLoadableSegment() {
  std::string bytes = ModuleBytes("hello.dll");
  const Elf64_Ehdr h = HeaderOf(bytes);
  size_t last = h.e_phnum;
  Elf64_Phdr segment{};
  for (size_t i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    memcpy(&p, bytes.data() + h.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD && p.p_filesz > 1) {
      last = i;
      segment = p;
    }
  }
  EXPECT_LT(last, h.e_phnum) << "hello.dll has no loadable segment";
  const size_t cut = segment.p_offset + segment.p_filesz / 2;
  return {bytes.substr(0, cut), "loadable segment of program header " + std::to_string(last) +
                                    " (" + std::to_string(segment.p_filesz) + " bytes at offset " +
                                    std::to_string(segment.p_offset) +
                                    ") reaches past the end of the file (" + std::to_string(cut) +
                                    " bytes)"};
}

Damaged ZeroLength() { return {"", "file too short: 0 bytes, less than an ELF header"}; }

Damaged TextFile() { return {"A module will be put here.\n", "invalid ELF header"}; }

// The ELF header of a shared object of another class: all a file needs to be refused.
Damaged OtherClass() {
  Elf32_Ehdr h{};
  memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = EM_386;
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf32_Phdr);
  return {std::string(reinterpret_cast<const char*>(&h), sizeof h), "wrong ELF class: ELFCLASS32"};
}

// The ELF header of a shared object of this class and byte order, for another machine.
Damaged OtherMachine() {
  const uint16_t own = HeaderOf(ModuleBytes("hello.dll")).e_machine;
  const uint16_t other = own == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  Elf64_Ehdr h = HeaderOf(ModuleBytes("hello.dll"));
  h.e_machine = other;
  h.e_phnum = 0;
  return {std::string(reinterpret_cast<const char*>(&h), sizeof h),
          "built for ELF machine " + std::to_string(other) + ", not this one (" +
              std::to_string(own) + ")"};
}

struct DamagedCase {
  const char* name;
  const char* fileName;
  Damaged (*make)();
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedModule : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedModule, IsRefusedWithItsReasonAndTheOthersStillBind) {
  const DamagedCase& c = GetParam();
  const Damaged damaged = c.make();
  PluginTree t;
  t.AddFile(c.fileName, damaged.bytes);
  t.AddModule("hello.dll", "hello.dll");
  t.AddModule("which.dll", "zz.dll");
  RunResult r = t.Run("Hello(1, 'a') + ' / ' + WhichModule()");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WithoutLineNumbers(r.err),
            std::string("[vexal]: [Main:#]: Unable to load dll:") + c.fileName + "\n");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), "Hello(2): 1, a / zz.dll");
  const std::string found = std::string("Debug|Dll found:") + c.fileName;
  EXPECT_EQ(
      StatementsFrom(log, found, 3),
      (std::vector<std::string>{found, std::string("Emergency|Unable to load dll:") + c.fileName,
                                "Debug|" + t.bin + "/" + c.fileName + ": " + damaged.reason}));
  EXPECT_EQ(t.tree.Read(t.UnloadLogPath()), "hello\n");  // the refused file was not recorded
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedModule,
    testing::Values(DamagedCase{"CutInProgramHeaders", "cut.dll", CutInProgramHeaders},
                    DamagedCase{"CutInLoadableSegment", "cut.dll", CutInLoadableSegment},
                    DamagedCase{"ZeroLength", "empty.dll", ZeroLength},
                    DamagedCase{"TextFile", "x.dll", TextFile},
                    DamagedCase{"OtherClass", "elf32.dll", OtherClass},
                    DamagedCase{"OtherMachine", "foreign.dll", OtherMachine}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

// A folder without any "*.dll": names that only come close do not match.
struct NoModuleCase {
  const char* name;
  std::vector<std::string> files;
};

void PrintTo(const NoModuleCase& c, std::ostream* os) { *os << c.name; }

class NoModules : public testing::TestWithParam<NoModuleCase> {};

TEST_P(NoModules, ListingFailureIsLoggedAndTheRunHasTheHostFunctions) {
  PluginTree t;
  for (const std::string& file : GetParam().files) t.AddModule("hello.dll", file);
  RunResult r = t.Run("[typeof Include, typeof _Log, typeof _ReadKey, typeof Hello].join()");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WithoutLineNumbers(r.err),
            "[vexal]: [Main:#]: :No such file or directory\n"
            "[vexal]: [Main:#]: FindFirstFile failed\n");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(StatementsFrom(log, "Warning|:No such file or directory", 2),
            (std::vector<std::string>{"Warning|:No such file or directory",
                                      "Error|FindFirstFile failed"}));
  EXPECT_EQ(CountStartingWith(log, "Debug|Dll found:"), 0u);
  EXPECT_EQ(ScriptResult(log), "function,function,function,undefined");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NoModules,
    testing::Values(NoModuleCase{"OnlyTheExecutable", {}},
                    NoModuleCase{"NamesThatComeClose",
                                 {"hello.so", "hello.dllx", "hello.dl", "dll", "hello_dll"}}),
    [](const testing::TestParamInfo<NoModuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The search path: VEXAL_PLUGIN_PATH's folders after the executable's own.

// The statements of the scan: the folders', and each module's "Dll found:".
std::vector<std::string> ScanStatements(const std::vector<std::string>& statements) {
  std::vector<std::string> scan;
  for (const std::string& s : statements) {
    for (const char* prefix : {"Debug|Plug-in ", "Debug|Scanning plug-in folder ",
                               "Debug|No plug-in modules in ", "Debug|Dll found:"}) {
      if (s.rfind(prefix, 0) == 0) scan.push_back(s);
    }
  }
  return scan;
}

// A folder root/<name> holding copies of which.dll under the given names.
std::string AddFolder(const PluginTree& t, const std::string& name,
                      const std::vector<std::string>& modules) {
  const std::string folder = t.tree.root + "/" + name;
  fs::create_directories(folder);
  for (const std::string& module : modules) {
    fs::copy_file(fs::path(PLUGIN_DIR) / "which.dll", fs::path(folder) / module);
  }
  return folder;
}

TEST(SearchPath, FoldersFollowTheOwnInListOrderEachInByteOrderAndTheLastBindingWins) {
  PluginTree t;
  t.AddModule("which.dll", "m.dll");
  const std::string first = AddFolder(t, "first", {"z.dll", "y.dll"});
  AddFolder(t, "second", {"a.dll"});
  // The second as a relative path, taken from the working directory.
  RunResult r = t.Run("WhichModule()", {"VEXAL_PLUGIN_PATH=" + first + ":../second"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> log = t.Log();
  // a.dll sorts first, but its folder comes last.
  EXPECT_EQ(ScriptResult(log), "a.dll");
  EXPECT_EQ(ScanStatements(log),
            (std::vector<std::string>{
                "Debug|Dll found:m.dll", "Debug|Scanning plug-in folder " + first + "/",
                "Debug|Dll found:y.dll", "Debug|Dll found:z.dll",
                "Debug|Scanning plug-in folder ../second/", "Debug|Dll found:a.dll"}));
  EXPECT_EQ(CountStartingWith(log, "Debug|Loading V8 entry points from "), 4u);
}

TEST(SearchPath, FoldersAreScannedWhenTheOwnHasNoModules) {
  PluginTree t;
  const std::string folder = AddFolder(t, "modules", {"w.dll"});
  RunResult r = t.Run("WhichModule()", {"VEXAL_PLUGIN_PATH=" + folder});
  EXPECT_EQ(r.status, 0);
  // The own folder's failed listing as designed, then the path's module.
  EXPECT_EQ(WithoutLineNumbers(r.err),
            "[vexal]: [Main:#]: :No such file or directory\n"
            "[vexal]: [Main:#]: FindFirstFile failed\n");
  EXPECT_EQ(ScriptResult(t.Log()), "w.dll");
}

// Entries passed over with one debug statement each and nothing on the console, the others'
// modules still bound. "{root}" and "{bin}" stand for the tree's root and the executable's
// folder; "first" holds f.dll.
struct PassOverCase {
  const char* name;
  std::string path;
  std::vector<std::string> scan;  // ScanStatements after the own folder's "Dll found:m.dll"
};

void PrintTo(const PassOverCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const PluginTree& t) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{root}", t.tree.root},
                            std::pair<std::string, std::string>{"{bin}", t.bin}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

class PassedOver : public testing::TestWithParam<PassOverCase> {};

TEST_P(PassedOver, WithADebugStatementAndNothingOnTheConsole) {
  const PassOverCase& c = GetParam();
  PluginTree t;
  t.AddModule("which.dll", "m.dll");
  AddFolder(t, "first", {"f.dll"});
  AddFolder(t, "empty", {});
  fs::create_directory_symlink(t.tree.root + "/first", t.tree.root + "/link");
  RunResult r = t.Run("WhichModule()", {"VEXAL_PLUGIN_PATH=" + Expand(c.path, t)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log), "f.dll");
  std::vector<std::string> expected{"Debug|Dll found:m.dll"};
  for (const std::string& s : c.scan) expected.push_back(Expand(s, t));
  EXPECT_EQ(ScanStatements(log), expected);
}

const std::string SCAN_FIRST = "Debug|Scanning plug-in folder {root}/first/";
const std::string FOUND_F = "Debug|Dll found:f.dll";

INSTANTIATE_TEST_SUITE_P(
    Entries, PassedOver,
    testing::Values(
        PassOverCase{"EmptyEntries",
                     ":{root}/first::",
                     {"Debug|Plug-in path: empty entry passed over", SCAN_FIRST, FOUND_F,
                      "Debug|Plug-in path: empty entry passed over",
                      "Debug|Plug-in path: empty entry passed over"}},
        PassOverCase{"MissingFolders",
                     "{root}/missing:{root}/first:{root}/missing/below",
                     {"Debug|Plug-in folder not found: {root}/missing/", SCAN_FIRST, FOUND_F,
                      "Debug|Plug-in folder not found: {root}/missing/below/"}},
        PassOverCase{"FolderWithoutModules",
                     "{root}/empty:{root}/first",
                     {"Debug|Scanning plug-in folder {root}/empty/",
                      "Debug|No plug-in modules in {root}/empty/", SCAN_FIRST, FOUND_F}},
        // Named again, however it is written: scanning it again would bind its modules again,
        // over those of the folders between.
        PassOverCase{"SameFolderTwice",
                     "{root}/first:{root}/first/:{root}/empty/../first:{root}/link",
                     {SCAN_FIRST, FOUND_F, "Debug|Plug-in folder scanned already: {root}/first/",
                      "Debug|Plug-in folder scanned already: {root}/empty/../first/",
                      "Debug|Plug-in folder scanned already: {root}/link/"}},
        PassOverCase{"TheExecutablesOwnFolder",
                     "{bin}:{root}/first",
                     {"Debug|Plug-in folder scanned already: {bin}/", SCAN_FIRST, FOUND_F}}),
    [](const testing::TestParamInfo<PassOverCase>& info) { return std::string(info.param.name); });

TEST(SearchPath, AnEntryThatIsNoFolderIsASystemErrorAndTheRunGoesOn) {
  PluginTree t;
  t.AddModule("which.dll", "m.dll");
  const std::string file = AddFolder(t, "first", {"f.dll"}) + "/f.dll";
  RunResult r =
      t.Run("WhichModule()", {"VEXAL_PLUGIN_PATH=" + file + ":" + t.tree.root + "/first"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WithoutLineNumbers(r.err), "[vexal]: [Main:#]: " + file + "/:Not a directory\n");
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(CountStartingWith(log, "Warning|" + file + "/:Not a directory"), 1u);
  EXPECT_EQ(ScriptResult(log), "f.dll");
}

// Unset or empty, the scan is the designed one: the same statements, whatever is around.
TEST(SearchPath, UnsetOrEmptyIsTheDesignedScan) {
  for (bool ownModule : {true, false}) {
    SCOPED_TRACE(ownModule ? "with a module beside vexal" : "with none");
    PluginTree t;
    if (ownModule) t.AddModule("hello.dll", "hello.dll");
    AddFolder(t, "first", {"f.dll"});
    const std::string script = "typeof Hello + typeof WhichModule";
    RunResult unset = t.Run(script);
    std::vector<std::string> designed = t.Log();
    fs::remove(t.tree.LogPath());
    RunResult empty = t.Run(script, {"VEXAL_PLUGIN_PATH="});
    EXPECT_EQ(empty.status, unset.status);
    EXPECT_EQ(empty.out, unset.out);
    EXPECT_EQ(empty.err, unset.err);
    EXPECT_EQ(t.Log(), designed);
    EXPECT_EQ(ScriptResult(designed), ownModule ? "functionundefined" : "undefinedundefined");
  }
}

// ---------------------------------------------------------------------------------------------
// The V8 version marker: a module built for another V8 is refused at load.

// The engine's version as vexal --version names it, "10.2.154.26-node.37".
std::string EngineVersion() {
  TempTree tree;
  RunResult r = RunVexal(tree, {"--version"});
  const size_t from = r.out.find("(V8 ");
  const size_t to = r.out.rfind(')');
  if (from == std::string::npos || to == std::string::npos) return "?";
  return r.out.substr(from + 4, to - from - 4);
}

// major.minor.build of `version` with `delta` added to field `index`, then ".1".
std::string Shifted(const std::string& version, size_t index, int delta) {
  std::vector<int> fields;
  std::istringstream in(version);
  for (std::string field; fields.size() < 3 && std::getline(in, field, '.');) {
    fields.push_back(std::stoi(field));
  }
  fields.resize(3);
  fields[index] += delta;
  return std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." +
         std::to_string(fields[2]) + ".1";
}

struct MarkerCase {
  const char* name;
  const char* module;  // built in the test plug-in folder
  bool loads;
  std::string (*reason)(const std::string& path, const std::string& engine);  // at debug
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class Marker : public testing::TestWithParam<MarkerCase> {};

TEST_P(Marker, ModulesOfAnotherV8AreRefusedAndUnloadedAtOnceTheOthersBind) {
  const MarkerCase& c = GetParam();
  const std::string engine = EngineVersion();
  PluginTree t;
  t.AddModule(c.module, c.module);
  t.AddModule("hello.dll", "hello.dll");
  RunResult r = t.Run("typeof Marked + ' / ' + Hello(1, 'a')");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> log = t.Log();
  EXPECT_EQ(ScriptResult(log),
            std::string(c.loads ? "function" : "undefined") + " / Hello(2): 1, a");
  const std::string found = std::string("Debug|Dll found:") + c.module;
  const std::string loading = std::string("Debug|Loading V8 entry points from ") + c.module;
  std::vector<std::string> expected{found};
  const std::string reason = c.reason(t.bin + "/" + c.module, engine);
  const std::string tag(c.module, strlen(c.module) - strlen(".dll"));
  if (c.loads) {
    EXPECT_EQ(r.err, "");
    if (!reason.empty()) expected.push_back("Debug|" + reason);
    expected.push_back(loading);
    // Unloaded after the run, after hello.dll, in the record's key order.
    EXPECT_EQ(t.tree.Read(t.UnloadLogPath()), "hello\n" + tag + "\n");
  } else {
    EXPECT_EQ(WithoutLineNumbers(r.err),
              std::string("[vexal]: [Main:#]: Unable to load dll:") + c.module + "\n");
    expected.push_back(std::string("Emergency|Unable to load dll:") + c.module);
    expected.push_back("Debug|" + reason);
    EXPECT_EQ(CountStartingWith(log, loading), 0u);
    // Unloaded when it was refused, and never recorded: only hello.dll is unloaded later.
    EXPECT_EQ(t.tree.Read(t.UnloadLogPath()), tag + "\nhello\n");
  }
  EXPECT_EQ(StatementsFrom(log, found, expected.size()), expected);
}

std::string BuiltFor(const std::string& path, const std::string& marker,
                     const std::string& engine) {
  return path + ": built for V8 " + marker + ", but vexal runs on V8 " + engine;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Marker,
    testing::Values(
        // Built without vexal_plugin.h: bound as before, the version unchecked.
        MarkerCase{"Unmarked", "marker_unmarked.dll", true,
                   [](const std::string& path, const std::string&) {
                     return path + ": no V8 version marker, so its V8 version could not be checked";
                   }},
        // Another patch level of the same build, as the compile-time check allows.
        MarkerCase{"OtherPatchLevel", "marker_other_patch.dll", true,
                   [](const std::string&, const std::string&) { return std::string(); }},
        MarkerCase{"OtherBuild", "marker_other_build.dll", false,
                   [](const std::string& path, const std::string& engine) {
                     return BuiltFor(path, Shifted(engine, 2, 1), engine);
                   }},
        MarkerCase{"OtherMajorVersion", "marker_other_major.dll", false,
                   [](const std::string& path, const std::string& engine) {
                     return BuiltFor(path, Shifted(engine, 0, 1), engine);
                   }},
        MarkerCase{"NotAVersion", "marker_not_a_version.dll", false,
                   [](const std::string& path, const std::string& engine) {
                     return BuiltFor(path, "banana", engine);
                   }},
        MarkerCase{"VersionAndMore", "marker_trailing_text.dll", false,
                   [](const std::string& path, const std::string& engine) {
                     return BuiltFor(path, Shifted(engine, 0, 0) + "-custom", engine);
                   }}),
    [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Unloading.

TEST(Unloading, EveryLoadedModuleIsUnloadedOnceAfterTheRun) {
  PluginTree t;
  t.AddModule("hello.dll", "hello.dll");
  t.AddModule("same_name.dll", "same_name.dll");
  t.AddFile("bad.dll", "not an ELF image\n");
  RunResult r = t.Run("Hello(1, 'a')");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ScriptResult(t.Log()), "Hello(2): 1, a");
  // In the order of the record's keys, each once.
  EXPECT_EQ(t.tree.Read(t.UnloadLogPath()), "hello\nsame_name\n");
}

// Runs that end before the scenario runs load nothing, so they free nothing either.
class NoRun : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NoRun, LoadsAndFreesNothing) {
  PluginTree t;
  t.AddModule("hello.dll", "hello.dll");
  RunResult r = t.RunArgs(GetParam());
  EXPECT_FALSE(fs::exists(t.UnloadLogPath()));
  EXPECT_EQ(CountStartingWith(t.Log(), "Debug|Dll found:"), 0u);
  EXPECT_EQ(r.err.find("Unable to load dll:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, NoRun,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--no-such-option", "t.js"},
                                         std::vector<std::string>{"missing.js"}));

// ---------------------------------------------------------------------------------------------
// The example plug-in and its scenario.

TEST(Example, PluginDemoRunsWithTheExamplePlugin) {
  PluginTree t;
  t.AddModule(EXAMPLE_PLUGIN_PATH, "example_plugin.dll");
  t.tree.Write("plugin-demo.js", t.tree.Read(EXAMPLES_DIR "/plugin-demo.js"));
  const char* user = getenv("USER");
  const char* home = getenv("HOME");

  auto started = std::chrono::steady_clock::now();
  RunResult r = t.RunArgs({"plugin-demo.js"}, {"DEMO_PAUSE_MS=300"});
  auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Hello, ") + (user != nullptr ? user : "whoever you are") +
                       "!\nHOME is " + (home != nullptr && *home ? home : "not set") +
                       "\nSleeping for 300 ms...\nAwake again\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));  // Sleep really paused the run
  EXPECT_EQ(ScriptResult(t.Log()), "function");
}

}  // namespace
