// Modules: listing, loading and unloading shared objects, and reading their export names.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace {

// This program's own ELF identity; a module of any other cannot be loaded into it.
constexpr unsigned char OWN_CLASS =
    sizeof(ElfW(Ehdr)) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char OWN_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr ElfW(Half) OWN_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr ElfW(Half) OWN_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr ElfW(Half) OWN_MACHINE = EM_386;
#else
#error "Name this architecture's ELF machine (EM_...) for the module check."
#endif

// The reason of LoadModule's last refusal, until LastModuleError hands it out.
std::u16string g_moduleRefusal;

// Owns an open directory stream.
struct ScopedDir {
  DIR* dir;
  explicit ScopedDir(DIR* d) : dir(d) {}
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  ~ScopedDir() {
    if (dir != nullptr) closedir(dir);
  }
};

bool HasModuleSuffix(std::u16string_view name) {
  static constexpr std::u16string_view kSuffix = u".dll";
  if (name.size() < kSuffix.size()) return false;
  std::u16string_view tail = name.substr(name.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    if (LowerAscii(tail[i]) != kSuffix[i]) return false;
  }
  return true;
}

// The readable segments the loader mapped for one object. Every read of the export reader is
// checked against them, so a module with damaged tables cannot make it read outside its image.
struct Image {
  struct Range {
    uintptr_t begin;
    uintptr_t end;
  };
  std::vector<Range> segments;

  bool Contains(uintptr_t address, size_t size) const {
    if (address + size < address) return false;
    for (const Range& r : segments) {
      if (address >= r.begin && address + size <= r.end) return true;
    }
    return false;
  }
};

struct ImageSearch {
  const void* dynamic;  // the object's l_ld, which identifies it among the loaded objects
  Image* image;
  bool found;
};

int CollectSegments(struct dl_phdr_info* info, size_t, void* data) {
  ImageSearch* search = static_cast<ImageSearch*>(data);
  bool isObject = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_DYNAMIC &&
        info->dlpi_addr + p.p_vaddr == reinterpret_cast<uintptr_t>(search->dynamic)) {
      isObject = true;
    }
  }
  if (!isObject) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_LOAD && (p.p_flags & PF_R) != 0 && p.p_memsz > 0) {
      uintptr_t begin = info->dlpi_addr + p.p_vaddr;
      search->image->segments.push_back({begin, begin + p.p_memsz});
    }
  }
  search->found = true;
  return 1;
}

// The dynamic-section entries the reader needs; zero where absent.
struct DynamicInfo {
  ElfW(Addr) symtab = 0;
  ElfW(Addr) strtab = 0;
  ElfW(Xword) strsz = 0;
  ElfW(Xword) syment = 0;
  ElfW(Addr) hash = 0;
  ElfW(Addr) gnuHash = 0;
};

bool ReadDynamic(const Image& image, const ElfW(Dyn) * dynamic, DynamicInfo* info) {
  for (const ElfW(Dyn)* d = dynamic;; ++d) {
    if (!image.Contains(reinterpret_cast<uintptr_t>(d), sizeof *d)) return false;
    switch (d->d_tag) {
      case DT_NULL:
        return true;
      case DT_SYMTAB:
        info->symtab = d->d_un.d_ptr;
        break;
      case DT_STRTAB:
        info->strtab = d->d_un.d_ptr;
        break;
      case DT_STRSZ:
        info->strsz = d->d_un.d_val;
        break;
      case DT_SYMENT:
        info->syment = d->d_un.d_val;
        break;
      case DT_HASH:
        info->hash = d->d_un.d_ptr;
        break;
      case DT_GNU_HASH:
        info->gnuHash = d->d_un.d_ptr;
        break;
      default:
        break;
    }
  }
}

// The address of a table named by a dynamic entry, when `size` bytes of it lie in the image.
// glibc relocates the entries in place unless the dynamic section is read-only, so the value
// is either already an address or still an offset from the load base.
bool TableAddress(const Image& image, uintptr_t base, ElfW(Addr) value, size_t size,
                  uintptr_t* address) {
  if (value == 0) return false;
  if (image.Contains(value, size)) {
    *address = value;
    return true;
  }
  if (image.Contains(base + value, size)) {
    *address = base + value;
    return true;
  }
  return false;
}

uint32_t ReadWord(uintptr_t address) {
  uint32_t word;
  memcpy(&word, reinterpret_cast<const void*>(address), sizeof word);
  return word;
}

// DT_HASH: the chain count is the symbol count.
bool CountFromHash(const Image& image, uintptr_t base, ElfW(Addr) value, size_t* count) {
  uintptr_t table;
  if (!TableAddress(image, base, value, 2 * sizeof(uint32_t), &table)) return false;
  *count = ReadWord(table + sizeof(uint32_t));
  return true;
}

// DT_GNU_HASH holds only the hashed symbols, from `symoffset` on: the count is one past the
// last symbol of the chain that the highest bucket starts, whose last entry has bit 0 set.
bool CountFromGnuHash(const Image& image, uintptr_t base, ElfW(Addr) value, size_t* count) {
  uintptr_t header;
  if (!TableAddress(image, base, value, 4 * sizeof(uint32_t), &header)) return false;
  const uint64_t bucketCount = ReadWord(header);
  const uint32_t symoffset = ReadWord(header + 4);
  const uint64_t bloomWords = ReadWord(header + 8);
  const uint64_t buckets = header + 16 + bloomWords * sizeof(ElfW(Addr));
  if (!image.Contains(buckets, bucketCount * sizeof(uint32_t))) return false;
  uint32_t last = 0;  // an empty bucket holds 0
  for (uint64_t i = 0; i < bucketCount; ++i) {
    uint32_t start = ReadWord(buckets + i * sizeof(uint32_t));
    if (start > last) last = start;
  }
  if (last == 0) {
    *count = symoffset;  // no hashed symbols
    return true;
  }
  if (last < symoffset) return false;
  const uintptr_t chains = buckets + bucketCount * sizeof(uint32_t);
  for (uint64_t index = last;; ++index) {
    uintptr_t entry = chains + (index - symoffset) * sizeof(uint32_t);
    if (!image.Contains(entry, sizeof(uint32_t))) return false;
    if ((ReadWord(entry) & 1) != 0) {
      *count = index + 1;
      return true;
    }
  }
}

std::u16string ErrorText(int code) {
  std::u16string text;
  return SystemErrorText(code, &text) ? text : u"error " + DecimalText(static_cast<uint64_t>(code));
}

std::u16string TooShort(uint64_t size) {
  return u"file too short: " + DecimalText(size) + u" bytes, less than an ELF header";
}

// What is wrong with the ELF header of a file of `size` bytes; empty when it describes a
// shared object of this program's own kind.
std::u16string CheckElfHeader(const ElfW(Ehdr) & header, size_t got, uint64_t size) {
  if (got >= SELFMAG && memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return u"invalid ELF header";
  // The identification comes before the length: the header of another class has another size.
  if (got < EI_NIDENT) return TooShort(size);
  const unsigned char elfClass = header.e_ident[EI_CLASS];
  if (elfClass != OWN_CLASS) {
    return elfClass == ELFCLASS32   ? u"wrong ELF class: ELFCLASS32"
           : elfClass == ELFCLASS64 ? u"wrong ELF class: ELFCLASS64"
                                    : u"wrong ELF class: " + DecimalText(elfClass);
  }
  if (header.e_ident[EI_DATA] != OWN_DATA) {
    return OWN_DATA == ELFDATA2LSB ? u"ELF file data encoding not little-endian"
                                   : u"ELF file data encoding not big-endian";
  }
  if (got < sizeof header) return TooShort(size);
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) {
    return u"ELF file version does not match current one";
  }
  if (header.e_type != ET_DYN) {
    return u"not a shared object: ELF type " + DecimalText(header.e_type) + u", not ET_DYN";
  }
  if (header.e_machine != OWN_MACHINE) {
    return u"built for ELF machine " + DecimalText(header.e_machine) + u", not this one (" +
           DecimalText(OWN_MACHINE) + u")";
  }
  if (header.e_phentsize != sizeof(ElfW(Phdr))) {
    return u"ELF file's phentsize not the expected size";
  }
  return u"";
}

// What is wrong with the program header table; empty when it and every loadable segment lie
// inside the file. A segment past the end is what would bring the process down: the loader
// maps it whole, and the first touch of a page beyond the end raises SIGBUS.
std::u16string CheckProgramHeaders(int fd, const ElfW(Ehdr) & header, uint64_t size) {
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff > size || tableSize > size - header.e_phoff) {
    return u"program header table (" + DecimalText(tableSize) + u" bytes at offset " +
           DecimalText(header.e_phoff) + u") reaches past the end of the file (" +
           DecimalText(size) + u" bytes)";
  }
  std::vector<ElfW(Phdr)> table(header.e_phnum);
  size_t got = 0;
  if (int code = ReadFileBytesAt(fd, table.data(), tableSize, header.e_phoff, &got)) {
    return u"cannot read file data: " + ErrorText(code);
  }
  if (got != tableSize) return u"file too short: it shrank while it was checked";
  bool loadable = false;
  for (size_t i = 0; i < table.size(); ++i) {
    const ElfW(Phdr)& p = table[i];
    if (p.p_type != PT_LOAD) continue;
    loadable = true;
    if (p.p_offset > size || p.p_filesz > size - p.p_offset) {
      return u"loadable segment of program header " + DecimalText(i) + u" (" +
             DecimalText(p.p_filesz) + u" bytes at offset " + DecimalText(p.p_offset) +
             u") reaches past the end of the file (" + DecimalText(size) + u" bytes)";
    }
  }
  return loadable ? u"" : u"object file has no loadable segments";
}

// What is wrong with the module file at `path`; empty when the loader may map it.
std::u16string CheckModuleFile(std::u16string_view path) {
  const std::string native = NativePath(path);
  ScopedFd file;
  // The path the loader will open, links followed as it follows them. O_NONBLOCK: a FIFO
  // without a writer must not hold the open (the loader's own open would wait for ever);
  // O_NOCTTY: a terminal named "*.dll" never becomes the controlling one.
  for (;;) {
    file.fd = g_syscalls.open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (file.fd >= 0) break;
    const int code = errno;
    if (code != EINTR) return u"cannot open shared object file: " + ErrorText(code);
  }
  struct stat info;
  if (g_syscalls.fstat(file.fd, &info) != 0) {
    const int code = errno;
    return u"cannot stat shared object: " + ErrorText(code);
  }
  if (!S_ISREG(info.st_mode)) return u"not a regular file";
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  ElfW(Ehdr) header{};
  size_t got = 0;
  if (int code = ReadFileBytesAt(file.fd, &header, sizeof header, 0, &got)) {
    return u"cannot read file data: " + ErrorText(code);
  }
  std::u16string reason = CheckElfHeader(header, got, size);
  return reason.empty() ? CheckProgramHeaders(file.fd, header, size) : reason;
}

// The loader's record of a loaded module and the segments it mapped for it.
bool MappedImage(ModuleHandle module, struct link_map** map, Image* image) {
  if (dlinfo(module, RTLD_DI_LINKMAP, map) != 0 || *map == nullptr || (*map)->l_ld == nullptr) {
    return false;
  }
  ImageSearch search{(*map)->l_ld, image, false};
  dl_iterate_phdr(CollectSegments, &search);
  return search.found;
}

bool IsExportedFunction(const ElfW(Sym) & symbol) {
  // The 32- and 64-bit forms of these macros are the same.
  const unsigned bind = ELF64_ST_BIND(symbol.st_info);
  return ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && (bind == STB_GLOBAL || bind == STB_WEAK) &&
         symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0;
}

}  // namespace

int IdentifyFolder(std::u16string_view directory, FolderIdentity* identity) {
  ScopedFd folder;
  for (;;) {
    folder.fd = g_syscalls.open(NativePath(directory).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder.fd >= 0) break;
    if (errno != EINTR) return errno;
  }
  struct stat info;
  if (g_syscalls.fstat(folder.fd, &info) != 0) return errno;
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  return 0;
}

int ListModuleFiles(std::u16string_view directory, std::vector<std::u16string>* names) {
  ScopedDir dir(opendir(NativePath(directory).c_str()));
  if (dir.dir == nullptr) return errno;
  // Each match as its bytes, which give the order, and its wide form.
  std::vector<std::pair<std::string, std::u16string>> found;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir.dir);
    if (entry == nullptr) {
      if (errno != 0 && found.empty()) return errno;
      break;  // the end, or a failure that ends the list after a match
    }
    std::u16string name = BytesToWide(CharSet::kLocale, entry->d_name);
    if (HasModuleSuffix(name)) found.emplace_back(entry->d_name, std::move(name));
  }
  if (found.empty()) return ENOENT;
  // Names in a folder are unique, so the order is total.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  names->clear();
  for (auto& match : found) names->push_back(std::move(match.second));
  return 0;
}

int LoadModule(std::u16string_view path, ModuleHandle* module) {
  g_moduleRefusal.clear();
  std::u16string reason = CheckModuleFile(path);
  if (!reason.empty()) {
    g_moduleRefusal.assign(path).append(u": ").append(reason);
    return 1;
  }
  dlerror();  // the reason reported is this call's own
  void* handle = dlopen(NativePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* loaderReason = dlerror();
    if (loaderReason != nullptr) g_moduleRefusal = BytesToWide(CharSet::kLocale, loaderReason);
    return 1;
  }
  *module = handle;
  return 0;
}

std::u16string LastModuleError() { return std::exchange(g_moduleRefusal, std::u16string()); }

std::vector<std::string> ReadModuleExportNames(ModuleHandle module) {
  std::vector<std::string> names;
  struct link_map* map = nullptr;
  Image image;
  if (!MappedImage(module, &map, &image)) return names;

  DynamicInfo info;
  if (!ReadDynamic(image, map->l_ld, &info)) return names;
  if (info.syment != 0 && info.syment != sizeof(ElfW(Sym))) return names;
  size_t count = 0;
  bool counted = info.hash != 0 ? CountFromHash(image, map->l_addr, info.hash, &count)
                                : CountFromGnuHash(image, map->l_addr, info.gnuHash, &count);
  if (!counted || count == 0) return names;

  uintptr_t symbols, strings;
  if (!TableAddress(image, map->l_addr, info.symtab, count * sizeof(ElfW(Sym)), &symbols) ||
      !TableAddress(image, map->l_addr, info.strtab, info.strsz, &strings)) {
    return names;
  }
  for (size_t i = 0; i < count; ++i) {
    ElfW(Sym) symbol;
    memcpy(&symbol, reinterpret_cast<const void*>(symbols + i * sizeof symbol), sizeof symbol);
    if (!IsExportedFunction(symbol) || symbol.st_name >= info.strsz) continue;
    const char* name = reinterpret_cast<const char*>(strings + symbol.st_name);
    const void* end = memchr(name, 0, info.strsz - symbol.st_name);
    if (end == nullptr) continue;  // not terminated within the string table
    names.emplace_back(name, static_cast<const char*>(end) - name);
  }
  return names;
}

void* FindModuleFunction(ModuleHandle module, const std::string& name) {
  return dlsym(module, name.c_str());
}

bool ReadModuleData(ModuleHandle module, const std::string& name, size_t limit,
                    std::string* bytes) {
  struct link_map* map = nullptr;
  Image image;
  void* address = dlsym(module, name.c_str());
  if (address == nullptr || !MappedImage(module, &map, &image)) return false;
  // dlsym also searches the module's own dependencies; only the module's own object counts.
  Dl_info info;
  void* owner = nullptr;
  void* entry = nullptr;
  if (dladdr1(address, &info, &owner, RTLD_DL_LINKMAP) == 0 || owner != map ||
      dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      info.dli_saddr != address) {
    return false;
  }
  const ElfW(Sym)* symbol = static_cast<const ElfW(Sym)*>(entry);
  if (ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT) return false;
  const size_t size = std::min<uint64_t>(symbol->st_size, limit);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (!image.Contains(begin, size)) return false;
  bytes->assign(static_cast<const char*>(address), size);
  return true;
}

int UnloadModule(ModuleHandle module) { return dlclose(module) == 0 ? 0 : 1; }
