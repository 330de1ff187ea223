// Module services and the plug-in record, in-process: the plug-in name rule, the listing of
// "*.dll", loading, the export names read from loaded images (checked against the files' own
// symbol tables), and unloading. The test binary lives in the folder of the test plug-ins, which
// is thus "the executable's directory" for BindPluginModule.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <v8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/engine.h"
#include "platform/platform.h"
#include "plugins/plugins.h"
#include "support/harness.h"
#include "support/syscall_faults.h"

namespace {

namespace fs = std::filesystem;

// The tests append "/" and a file name to this folder, and the Record test compares it with the
// parent path of the executable, so the build must define TEST_PLUGIN_DIR without a trailing
// slash.
const std::string PLUGIN_DIR = TEST_PLUGIN_DIR;
// What follows the name in the mangled form that is bound: "_Z", the decimal length of the name,
// the name, then this suffix. It is a std::string so that the cases can join it to literals with
// +.
const std::string SUFFIX(PLUGIN_NAME_SUFFIX);
// Inside a name that is itself nested, the mangling refers back to v8 as S0_.
const std::string NESTED_SUFFIX = "RKN2v820FunctionCallbackInfoINS0_5ValueEEE";

std::u16string Wide(const std::string& text) { return BytesToWide(CharSet::kUtf8, text); }

// ---------------------------------------------------------------------------------------------
// The plug-in name rule.

struct NameCase {
  // Becomes the last part of the gtest name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::string exportName;
  bool bound;
  // Compared only when bound is true. For a refused name the test expects its own filler text
  // instead, so those cases leave this empty.
  std::string scriptName;
};

// gtest finds this overload by the type of its argument and prints the short name for a parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NameRule : public testing::TestWithParam<NameCase> {};

// The output string starts with a filler, so a refused name is checked twice: by the false result
// and by the filler still standing, which means that nothing was written on the way to the
// refusal.
TEST_P(NameRule, GivesTheScriptNameOfThePluginFormOnly) {
  const NameCase& c = GetParam();
  std::string scriptName = "untouched";
  EXPECT_EQ(PluginScriptName(c.exportName, &scriptName), c.bound);
  EXPECT_EQ(scriptName, c.bound ? c.scriptName : "untouched");
}

// The case that uses this writes the length as "_Z5000", so the two numbers must change together.
const std::string LONG_NAME(5000, 'n');

// The length cases pin down that the number must reach exactly to the suffix. In "_Z4Hello" the
// four characters are "Hell", and the "o" left over stands before the suffix; in "_Z6Hello" the
// six are "HelloR", which eats the suffix's first letter. "_Z05Hello" is refused although 05 has
// the right value, and the huge length does not fit in 64 bits, so it must be refused and not wrap
// round to some small number.
INSTANTIATE_TEST_SUITE_P(
    Names, NameRule,
    testing::Values(
        NameCase{"Plain", "_Z5Hello" + SUFFIX, true, "Hello"},
        NameCase{"Underscored", "_Z4_Log" + SUFFIX, true, "_Log"},
        NameCase{"OneCharacter", "_Z1X" + SUFFIX, true, "X"},
        NameCase{"TwoDigitLength", "_Z12GetEnvString" + SUFFIX, true, "GetEnvString"},
        NameCase{"LongerThanAnyBuffer", "_Z5000" + LONG_NAME + SUFFIX, true, LONG_NAME},
        NameCase{"CName", "Hello", false, ""},
        NameCase{"Namespaced", "_ZN5tools5HelloE" + NESTED_SUFFIX, false, ""},
        NameCase{"Member", "_ZN6Widget6MemberE" + NESTED_SUFFIX, false, ""},
        NameCase{"FurtherParameter", "_Z5Hello" + SUFFIX + "i", false, ""},
        NameCase{"OtherValueType", "_Z5HelloRKN2v820FunctionCallbackInfoINS_6ObjectEEE", false, ""},
        NameCase{"ByPointer", "_Z5HelloPKN2v820FunctionCallbackInfoINS_5ValueEEE", false, ""},
        NameCase{"Template", "_Z3TplILi1EEv" + NESTED_SUFFIX, false, ""},
        NameCase{"LengthTooShort", "_Z4Hello" + SUFFIX, false, ""},
        NameCase{"LengthTooLong", "_Z6Hello" + SUFFIX, false, ""},
        NameCase{"LeadingZero", "_Z05Hello" + SUFFIX, false, ""},
        NameCase{"ZeroLength", "_Z0" + SUFFIX, false, ""},
        NameCase{"HugeLength", "_Z99999999999999999999999999Hello" + SUFFIX, false, ""},
        NameCase{"NoLength", "_ZHello" + SUFFIX, false, ""},
        NameCase{"SuffixCutShort", "_Z5Hello" + SUFFIX.substr(0, SUFFIX.size() - 1), false, ""},
        NameCase{"OnlyThePrefix", "_Z", false, ""}, NameCase{"Empty", "", false, ""}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The V8 version rule: a marker matches an engine of the same major, minor and build.

struct VersionCase {
  const char* name;
  // The version text a module carries. It is the first argument of PluginV8VersionMatches and the
  // stricter of the two: a suffix that is accepted in the engine's text is refused here.
  std::string marker;
  std::string engine;
  bool matches;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionRule : public testing::TestWithParam<VersionCase> {};

// The result must hang on three fields alone: the patch level may differ, or be absent on either
// side, without changing the answer.
TEST_P(VersionRule, ComparesMajorMinorAndBuild) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(PluginV8VersionMatches(c.marker, c.engine), c.matches);
}

// The text after the patch level must not disturb the match, which is why nearly all cases compare
// against this form and not against plain numbers.
const std::string ENGINE = "10.2.154.26-node.37";

// "10.2.1540" begins with "10.2.154", so a bare comparison of prefixes would wrongly accept it;
// the build field has to end where the engine's does. "10.2.154." shows that a point must be
// followed by digits, although the whole patch level may be left out, and "010.2.154" that fields
// equal in value but not in spelling do not match.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionRule,
    testing::Values(VersionCase{"Same", "10.2.154.26", ENGINE, true},
                    VersionCase{"OtherPatchLevel", "10.2.154.99", ENGINE, true},
                    VersionCase{"NoPatchLevel", "10.2.154", ENGINE, true},
                    VersionCase{"EngineWithoutPatchLevel", "10.2.154.26", "10.2.154", true},
                    VersionCase{"OtherBuild", "10.2.155.26", ENGINE, false},
                    VersionCase{"OtherMinor", "10.3.154.26", ENGINE, false},
                    VersionCase{"OtherMajor", "11.2.154.26", ENGINE, false},
                    VersionCase{"BuildWithMoreDigits", "10.2.1540", ENGINE, false},
                    VersionCase{"LeadingZero", "010.2.154", ENGINE, false},
                    VersionCase{"TwoFields", "10.2", ENGINE, false},
                    VersionCase{"EmptyPatchLevel", "10.2.154.", ENGINE, false},
                    VersionCase{"EmbedderSuffix", "10.2.154.26-node.37", ENGINE, false},
                    VersionCase{"LeadingBlank", " 10.2.154.26", ENGINE, false},
                    VersionCase{"Empty", "", ENGINE, false},
                    VersionCase{"Text", "banana", ENGINE, false},
                    VersionCase{"EngineNotAVersion", "10.2.154.26", "?", false}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Listing "*.dll".

TEST(ListModuleFiles, MatchesDllInAnyCaseAndAnyTypeInByteOrder) {
  TempTree tree;
  // Made in the reverse of the order expected (the folder aside), with two names on which
  // UTF-16 order (U+1F600 before U+FF21) and byte order (EF BC A1 before F0 9F 98 80) disagree.
  for (const char* file : {"\xF0\x9F\x98\x80.dll", "\xEF\xBC\xA1.dll", "g.dl", "fdll", "e.so",
                           "d.dll.txt", "c.Dll", "a.dll", "B.DLL", ".dll"}) {
    // The files are empty because the listing goes by name and never needs a loadable image. Near
    // misses are among them: "fdll" lacks the point, "g.dl" is cut short, and "d.dll.txt" has the
    // ending in the middle.
    tree.Write(file, "");
  }
  // A folder with a matching name is listed too. Sorting out what cannot be loaded is left to
  // LoadModule, which refuses such a folder as "not a regular file".
  fs::create_directory(tree.work + "/x.dll");
  // The old entry must be gone afterwards: a successful call replaces the list and does not append
  // to it.
  std::vector<std::u16string> names{u"replaced"};
  ASSERT_EQ(ListModuleFiles(Wide(tree.work), &names), 0);
  // Byte order puts "." (2E) before "B" (42) and "B" before "a" (61). A sort that ignores case
  // would place a.dll before B.DLL and fail here.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".dll", u"B.DLL", u"a.dll", u"c.Dll", u"x.dll",
                                                u"\uFF21.dll", u"\U0001F600.dll"}));
}

TEST(ListModuleFiles, FailsWithoutMatchesOrFolder) {
  TempTree tree;
  tree.Write("module.so", "");
  std::vector<std::u16string> names{u"left alone"};
  // A folder that exists but holds no match gives the same code as a folder that does not exist,
  // so a caller cannot tell the two apart by the result.
  EXPECT_EQ(ListModuleFiles(Wide(tree.work), &names), ENOENT);
  EXPECT_EQ(ListModuleFiles(Wide(tree.work + "/missing"), &names), ENOENT);
  EXPECT_EQ(ListModuleFiles(Wide(tree.work + "/module.so"), &names), ENOTDIR);
  EXPECT_EQ(ListModuleFiles(u"", &names), ENOENT);
  // One check after all four calls is enough, since a list changed by any of them would still
  // differ here.
  EXPECT_EQ(names, std::vector<std::u16string>{u"left alone"});
}

// ---------------------------------------------------------------------------------------------
// Loading and export names.

bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD only asks: it yields a handle if the module is already in the process and
  // otherwise null, without loading it. A handle obtained this way counts as a further reference,
  // so it has to be closed again; otherwise the module would outlive its real unloading and later
  // checks would find it still loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// A module loaded for one test, unloaded at its end.
struct LoadedModule {
  // Remains null when loading fails. The constructor reports the failure but cannot end the test,
  // so tests that need the module assert on this field before they use it.
  ModuleHandle handle = nullptr;
  explicit LoadedModule(const std::string& path) {
    // The message is evaluated only when the comparison fails, so a successful load does not
    // consume the stored error text, which LastModuleError hands out once.
    EXPECT_EQ(LoadModule(Wide(path), &handle), 0) << WideToBytes(CharSet::kUtf8, LastModuleError());
  }
  // Runs also when an ASSERT leaves the test early. CheckFault requires that same_name.dll is not
  // loaded when it starts, so no test may leave it behind.
  ~LoadedModule() {
    if (handle != nullptr) UnloadModule(handle);
  }
};

// What the module's file says, read from its section headers, independently of the loader.
struct FileSymbols {
  std::vector<std::string> exportedFunctions;  // defined global or weak functions, in order
  std::vector<std::string> allNames;           // every dynamic symbol
  bool hasHash = false;
  bool hasGnuHash = false;
};

// Walks from the ELF header to the section headers and from the dynamic symbol section to its
// names. The file must be a well-formed 64-bit ELF image in the machine's own byte order. A file
// that is absent or shorter than the header gives an empty result, so callers check for content
// before they compare.
FileSymbols ReadFileSymbols(const std::string& path) {
  FileSymbols out;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) return out;
  auto at = [&](size_t offset) { return bytes.data() + offset; };
  Elf64_Ehdr header;
  // Structures are copied out of the byte string and not read through a cast pointer, because an
  // offset in the string need not have the alignment the structure requires.
  memcpy(&header, at(0), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  memcpy(sections.data(), at(header.e_shoff), header.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type == SHT_HASH) out.hasHash = true;
    if (s.sh_type == SHT_GNU_HASH) out.hasGnuHash = true;
    if (s.sh_type != SHT_DYNSYM) continue;
    // For a symbol section, sh_link is the index of the section with its strings. Each st_name is
    // then an offset into that table, where the name ends at a null byte.
    const char* strings = at(sections[s.sh_link].sh_offset);
    // Entry 0 is the reserved null symbol. It goes into allNames as an empty string but fails the
    // tests for an exported function.
    for (size_t i = 0; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym sym;
      memcpy(&sym, at(s.sh_offset + i * sizeof sym), sizeof sym);
      std::string name = strings + sym.st_name;
      out.allNames.push_back(name);
      // st_info packs two values: the binding in the upper four bits and the type in the lower
      // four. For example 0x12 is a global (1) function (2), and 0x22 a weak (2) one.
      unsigned bind = ELF64_ST_BIND(sym.st_info);
      // SHN_UNDEF marks a symbol that the module imports from elsewhere, so a function it merely
      // calls does not count as its export.
      if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && (bind == STB_GLOBAL || bind == STB_WEAK) &&
          sym.st_shndx != SHN_UNDEF && !name.empty()) {
        out.exportedFunctions.push_back(name);
      }
    }
  }
  return out;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class ExportNames : public testing::TestWithParam<const char*> {};

TEST_P(ExportNames, AreTheDefinedFunctionsOfTheSymbolTableInOrder) {
  const std::string path = PLUGIN_DIR + "/" + GetParam();
  FileSymbols file = ReadFileSymbols(path);
  // A missing fixture would give an empty list here, and two empty lists would compare as equal
  // further down.
  ASSERT_FALSE(file.exportedFunctions.empty());
  LoadedModule module(path);
  ASSERT_NE(module.handle, nullptr);
  // Comparing whole vectors checks the order and the number of entries as well as the names.
  EXPECT_EQ(ReadModuleExportNames(module.handle), file.exportedFunctions);
}

// hello.dll and hello_sysv.dll differ in their kind of hash table. The older kind states the
// number of symbols, the GNU kind does not, so the reader has to find the end of the symbol table
// in two ways.
INSTANTIATE_TEST_SUITE_P(Modules, ExportNames,
                         testing::Values("hello.dll", "hello_sysv.dll", "same_name.dll"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // gtest accepts only letters, digits and underscores in a test name, so
                           // "hello.dll" becomes "hello_dll".
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The end-to-end tests rely on these fixtures holding what they claim.
TEST(ExportNames, FixturesHoldTheirHashTablesAndEveryFormToPassOver) {
  FileSymbols gnu = ReadFileSymbols(PLUGIN_DIR + "/hello.dll");
  FileSymbols sysv = ReadFileSymbols(PLUGIN_DIR + "/hello_sysv.dll");
  // Each fixture must have one kind of table and lack the other. With both present, the export
  // tests could pass while one of the two ways of reading went untried.
  EXPECT_TRUE(gnu.hasGnuHash && !gnu.hasHash);
  EXPECT_TRUE(sysv.hasHash && !sysv.hasGnuHash);

  // Many of these are forms that PluginScriptName refuses. They must still be read here: the
  // export list holds every defined function, and the choice by name comes after it.
  const std::vector<std::string> functions = {
      "_Z5Hello" + SUFFIX,
      "_Z9WeakHello" + SUFFIX,
      "HelloC",
      "_ZN5tools10NamespacedE" + NESTED_SUFFIX,
      "_ZN6Widget6MemberE" + NESTED_SUFFIX,
      "_ZN6Widget6MethodE" + NESTED_SUFFIX,
      "_Z9WithCount" + SUFFIX + "i",
      "_Z10OtherValueRKN2v820FunctionCallbackInfoINS_6ObjectEEE",
      "_Z9ByPointerPKN2v820FunctionCallbackInfoINS_5ValueEEE",
      "_Z3TplILi1EEv" + NESTED_SUFFIX};
  LoadedModule module(PLUGIN_DIR + "/hello.dll");
  std::vector<std::string> names = ReadModuleExportNames(module.handle);
  for (const std::string& f : functions) EXPECT_TRUE(Has(names, f)) << f;
  // Data and an undefined function are in the symbol table but are no exported functions.
  for (const std::string& other :
       {std::string("HelloData"), "_Z8DataTrap" + SUFFIX, "_Z7Missing" + SUFFIX}) {
    // The name has to be in the file's symbol table first; otherwise its absence from the export
    // list would prove nothing.
    EXPECT_TRUE(Has(gnu.allNames, other)) << other;
    EXPECT_FALSE(Has(names, other)) << other;
  }
}

// The loader itself never reads the chain count of DT_HASH, so a module whose count reaches far
// beyond its image still loads; its symbol table must not be read past the image.
TEST(ExportNames, SymbolCountBeyondTheImageGivesNoNames) {
  std::ifstream in(PLUGIN_DIR + "/hello_sysv.dll", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  bool patched = false;
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    memcpy(&section, bytes.data() + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_type != SHT_HASH) continue;
    const uint32_t count = 0x40000000;  // 24 GiB of symbols
    // The section begins with two 32-bit numbers, the bucket count and then the chain count, so
    // skipping one of them reaches the chain count. The buckets stay intact, and the loader's own
    // lookups still work.
    memcpy(&bytes[section.sh_offset + sizeof(uint32_t)], &count, sizeof count);
    patched = true;
  }
  // Stops the test if the fixture has lost its hash section, since the copy would then be an
  // undamaged module.
  ASSERT_TRUE(patched);
  TempTree tree;
  // Declared after the tree and therefore destroyed before it, so the module is unloaded while its
  // folder still exists.
  LoadedModule module(tree.Write("damaged.dll", bytes));
  ASSERT_NE(module.handle, nullptr);
  EXPECT_EQ(ReadModuleExportNames(module.handle), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Data objects of a module: the version marker.

#define TEXT_(x) #x
// Two steps are needed: the argument of # is not expanded, so TEXT_(V8_MAJOR_VERSION) alone would
// give the macro's name and not its number.
#define TEXT(x) TEXT_(x)

TEST(ReadModuleData, GivesTheModulesOwnObjectUpToTheLimit) {
  LoadedModule sdk(PLUGIN_DIR + "/hello.dll");
  LoadedModule unmarked(PLUGIN_DIR + "/marker_unmarked.dll");
  ASSERT_NE(sdk.handle, nullptr);
  ASSERT_NE(unmarked.handle, nullptr);
  const std::string marker(PLUGIN_VERSION_MARKER);
  // The headers this test is compiled against are those the module was built with.
  const std::string version = TEXT(V8_MAJOR_VERSION) "." TEXT(V8_MINOR_VERSION) "." TEXT(
      V8_BUILD_NUMBER) "." TEXT(V8_PATCH_LEVEL);
  std::string bytes;
  ASSERT_TRUE(ReadModuleData(sdk.handle, marker, 64, &bytes));
  EXPECT_EQ(bytes, version + std::string(1, '\0'));  // the symbol's size: the terminator too
  // A limit below the object's size is no failure: the call succeeds with the first four bytes.
  ASSERT_TRUE(ReadModuleData(sdk.handle, marker, 4, &bytes));
  EXPECT_EQ(bytes, version.substr(0, 4));
  int seven = 7;
  ASSERT_TRUE(ReadModuleData(sdk.handle, "HelloData", 64, &bytes));
  // The object is an int, so the expected bytes are those of 7 in the machine's own order and not
  // a text.
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&seven), sizeof seven));

  // Not there, a function, and data of a library the module depends on (libc's): no object.
  for (const std::string& name :
       {marker, "_Z5Hello" + SUFFIX, std::string("program_invocation_name")}) {
    SCOPED_TRACE(name);
    bytes = "untouched";
    // The marker is sought in the module that lacks it, the other two names in hello.dll, where
    // the function and the libc name can be reached but are no data of its own.
    EXPECT_FALSE(ReadModuleData(name == marker ? unmarked.handle : sdk.handle, name, 64, &bytes));
    EXPECT_EQ(bytes, "untouched");
  }
  // dlsym also searches the libraries a module depends on. That it succeeds shows the refusal
  // above came from whose object it is, not from an unknown name.
  EXPECT_NE(dlsym(sdk.handle, "program_invocation_name"), nullptr);  // found through libc
}

// ---------------------------------------------------------------------------------------------
// Folder identities.

TEST(IdentifyFolder, TellsFoldersApartHoweverTheyAreNamed) {
  TempTree tree;
  fs::create_directories(tree.root + "/a/b");
  fs::create_directory_symlink(tree.root + "/a", tree.root + "/link");
  const std::string file = tree.Write("file", "");
  FolderIdentity a, spelled, linked, b;
  ASSERT_EQ(IdentifyFolder(Wide(tree.root + "/a"), &a), 0);
  // ".." is resolved by the file system, so a/b/../ is a itself, trailing slash included.
  ASSERT_EQ(IdentifyFolder(Wide(tree.root + "/a/b/../"), &spelled), 0);
  ASSERT_EQ(IdentifyFolder(Wide(tree.root + "/link"), &linked), 0);
  ASSERT_EQ(IdentifyFolder(Wide(tree.root + "/a/b"), &b), 0);
  EXPECT_EQ(a, spelled);
  EXPECT_EQ(a, linked);
  EXPECT_FALSE(a == b);

  FolderIdentity untouched;
  // A recognisable value, so that the comparison at the end would notice a failed call that
  // cleared or filled the identity.
  untouched.inode = 42;
  FolderIdentity failed = untouched;
  EXPECT_EQ(IdentifyFolder(Wide(tree.root + "/missing"), &failed), ENOENT);
  EXPECT_EQ(IdentifyFolder(Wide(file), &failed), ENOTDIR);
  // A path that continues below a plain file gives ENOTDIR, unlike a missing name in a real
  // folder, which gives ENOENT.
  EXPECT_EQ(IdentifyFolder(Wide(file + "/below"), &failed), ENOTDIR);
  EXPECT_EQ(IdentifyFolder(u"", &failed), ENOENT);
  EXPECT_EQ(failed, untouched);
}

TEST(LoadModule, RefusesWhatIsNoSharedObjectWithTheReason) {
  TempTree tree;
  const std::string bad = tree.Write("bad.dll", "not an ELF image\n");
  fs::create_directory(tree.work + "/x.dll");
  ASSERT_EQ(mkfifo((tree.work + "/p.dll").c_str(), 0600), 0);  // no writer: an open would wait
  struct Refusal {
    std::string path;
    std::string reason;
  };
  for (const Refusal& c :
       {Refusal{bad, "invalid ELF header"}, Refusal{tree.work + "/x.dll", "not a regular file"},
        Refusal{tree.work + "/p.dll", "not a regular file"},
        Refusal{tree.work + "/missing.dll",
                "cannot open shared object file: No such file or directory"}}) {
    SCOPED_TRACE(c.path);
    ModuleHandle module = nullptr;
    // The result is a plain 1, not an error number as in ListModuleFiles; the reason has to be
    // fetched with LastModuleError.
    EXPECT_EQ(LoadModule(Wide(c.path), &module), 1);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(LastModuleError(), Wide(c.path + ": " + c.reason));
    EXPECT_EQ(LastModuleError(), u"");  // the reason is given once
  }
}

// The check's own reads fail: the file is refused with the system's reason, never passed on.
// "ShrankAfterFstat": the file seems to end after the ELF header, the first read, so the
// program header table is cut short.
struct FaultCase {
  const char* name;
  SyscallFault fault;
  std::string reason;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CheckFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CheckFault, RefusesTheModuleWithTheSystemsReason) {
  const std::string path = PLUGIN_DIR + "/same_name.dll";
  // Without this the closing check would mean nothing, because a module left over from another
  // test would count as loaded whatever LoadModule did.
  ASSERT_FALSE(IsLoaded(path));
  ModuleHandle module = nullptr;
  int result;
  {
    // The fault ends with this block, so the checks that follow, IsLoaded among them, run with
    // undisturbed system calls.
    ScopedSyscallFault fault(GetParam().fault);
    result = LoadModule(Wide(path), &module);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(LastModuleError(), Wide(path + ": " + GetParam().reason));
  EXPECT_FALSE(IsLoaded(path));
}

// Calls are counted from 0, so NthCallFails with 0 hits the first call of its kind. The last case
// lets the first pread through and makes the second, number 1, deliver nothing.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFault,
    testing::Values(FaultCase{"Open", NthCallFails(SyscallKind::kOpen, 0, EMFILE),
                              "cannot open shared object file: Too many open files"},
                    FaultCase{"Fstat", NthCallFails(SyscallKind::kFstat, 0, EIO),
                              "cannot stat shared object: Input/output error"},
                    FaultCase{"Pread", NthCallFails(SyscallKind::kPread, 0, EIO),
                              "cannot read file data: Input/output error"},
                    FaultCase{"ShrankAfterFstat",
                              {SyscallKind::kPread, SYSCALL_NOTHING, 1},
                              "file too short: it shrank while it was checked"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The record and unloading.

class Record : public testing::Test {
 protected:
  // One engine serves the whole suite, since binding a module needs a current isolate. The path is
  // passed in the locale's bytes, not in UTF-8 as elsewhere in these tests.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartEngine(WideToBytes(CharSet::kLocale, GetExecutablePath()).c_str()));
  }
  static void TearDownTestSuite() { StopEngine(); }
};

TEST_F(Record, UnloadFreesEachRecordedModuleOnceWhenCalled) {
  // BindPluginModule looks in the executable's folder.
  ASSERT_EQ(fs::path(PLUGIN_DIR),
            fs::path(WideToBytes(CharSet::kUtf8, GetExecutablePath())).parent_path());
  TempTree tree;
  const std::string unloadLog = tree.root + "/unloaded.txt";
  // Names the file in which the fixtures note their unloading. It has to be set before
  // UnloadPluginModules runs, or the order could not be observed.
  setenv("VEXAL_TEST_UNLOAD_LOG", unloadLog.c_str(), 1);

  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::ObjectTemplate> global = v8::ObjectTemplate::New(isolate);
  // Bound in the reverse of alphabetical order, so that the checks below can tell the order of the
  // record's keys from the order of binding.
  BindPluginModule(global, u"same_name.dll");
  BindPluginModule(global, u"hello.dll");
  BindPluginModule(global, u"missing.dll");  // not loaded, not recorded

  std::vector<std::string> keys;
  for (const auto& entry : g_pluginModules) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"hello.dll", "same_name.dll"}));
  EXPECT_TRUE(IsLoaded(PLUGIN_DIR + "/hello.dll"));
  EXPECT_TRUE(IsLoaded(PLUGIN_DIR + "/same_name.dll"));
  // Still empty after three bindings: nothing is unloaded until the record is told to.
  EXPECT_EQ(tree.Read(unloadLog), "");

  UnloadPluginModules();
  EXPECT_TRUE(g_pluginModules.empty());
  EXPECT_FALSE(IsLoaded(PLUGIN_DIR + "/hello.dll"));
  EXPECT_FALSE(IsLoaded(PLUGIN_DIR + "/same_name.dll"));
  // One line for each module shows that each was freed once, and the order is that of the keys,
  // not that of binding.
  EXPECT_EQ(tree.Read(unloadLog), "hello\nsame_name\n");

  UnloadPluginModules();  // nothing is left to free
  EXPECT_EQ(tree.Read(unloadLog), "hello\nsame_name\n");
  unsetenv("VEXAL_TEST_UNLOAD_LOG");
}

}  // namespace
