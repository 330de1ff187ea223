// The compiled-code cache: one cache file per scenario, consumed at compile, made after the run.
//
// The cache file: "VXLCODE2", the payload's length (u64, little-endian), the payload's
// HMAC-SHA256 under the user's key, then the payload: for each file, its key (32 bytes), the
// length of its code (u32), four zero bytes, and the code, padded with zeros to a multiple of
// eight bytes so that every piece of code starts aligned for the engine, which reads it in
// place.
#include "script/code_cache.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/store.h"
#include "script/script.h"

namespace {

constexpr char MAGIC[8] = {'V', 'X', 'L', 'C', 'O', 'D', 'E', '2'};
// Every version of the cache file begins with it, so the trim also drops an older version's.
constexpr std::string_view MAGIC_FAMILY(MAGIC, 7);
constexpr char USER_KEY_FILE_NAME[] = "code-cache.key";
constexpr size_t HEADER_BYTES = sizeof MAGIC + 8 + sizeof(Digest::bytes);
constexpr size_t KEY_BYTES = sizeof(Digest::bytes);
constexpr size_t ENTRY_HEADER_BYTES = KEY_BYTES + 8;

// A file compiled in this run.
struct Compiled {
  std::string key;
  v8::Global<v8::UnboundScript> script;
  std::string_view cached;  // the accepted code from the cache file; empty when compiled afresh
  bool seenBefore = false;  // the cache file has its key: its code is made at the end
};

struct CodeCache {
  ScopedFd folder;
  std::string userKeyFolder;
  std::string userKey;  // the secret that authenticates cache files; empty when there is none
  bool userKeyTried = false;
  std::string engineTag;
  std::string fileName;
  std::string file;  // the scenario's cache file as read; the engine reads code in place
  std::unordered_map<std::string, std::string_view> entries;
  std::vector<Compiled> compiled;
  std::unordered_set<std::string> compiledKeys;
  bool changed = false;  // a file's code is missing from the cache file or was rejected
};

std::unique_ptr<CodeCache> g_cache;

std::string_view Bytes(std::u16string_view text) {
  return std::string_view(reinterpret_cast<const char*>(text.data()),
                          text.size() * sizeof(char16_t));
}

uint64_t ReadLittle(const char* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return value;
}

void AppendLittle(std::string* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The key of the text in its narrowest form (see the header): a UTF-16 text of Latin-1
// characters only is keyed as the Latin-1 text it is.
std::string Key(const std::string& engineTag, std::u16string_view name, const SourceText& text) {
  std::string narrowed;
  std::string_view latin1 = text.latin1;
  bool oneByte = text.oneByte;
  if (!oneByte) {
    char16_t any = 0;
    for (char16_t unit : text.wide) any |= unit;
    if (any < 0x100) {
      narrowed.resize(text.wide.size());
      for (size_t i = 0; i < narrowed.size(); ++i) narrowed[i] = static_cast<char>(text.wide[i]);
      latin1 = narrowed;
      oneByte = true;
    }
  }
  Digest digest = Sha256({std::string_view("vexal code\0", 11), engineTag,
                          std::string_view("\0", 1), Bytes(name), std::string_view("\0\0", 2),
                          oneByte ? std::string_view("L") : std::string_view("W"),
                          oneByte ? latin1 : Bytes(text.wide)});
  return std::string(reinterpret_cast<const char*>(digest.bytes), KEY_BYTES);
}

// A compile without cached code, of every function with the file when `whole` (see the
// header), else of each function on its first call.
v8::MaybeLocal<v8::Script> CompileAfresh(v8::Local<v8::Context> context,
                                         v8::Local<v8::String> source, v8::ScriptOrigin* origin,
                                         bool whole) {
  if (!whole) return v8::Script::Compile(context, source, origin);
  v8::ScriptCompiler::Source compilerSource(source, *origin);
  return v8::ScriptCompiler::Compile(context, &compilerSource, v8::ScriptCompiler::kEagerCompile);
}

// The user's key, read (or made) once per run, when it is first needed.
const std::string& UserKey(CodeCache* cache) {
  if (!cache->userKeyTried) {
    cache->userKeyTried = true;
    ScopedFd folder;
    if (!cache->userKeyFolder.empty() && OpenPrivateFolder(cache->userKeyFolder, &folder.fd) == 0) {
      ReadOrMakeStoreKey(folder.fd, USER_KEY_FILE_NAME, &cache->userKey);
    }
  }
  return cache->userKey;
}

// Indexes a cache file that passes its own checks; anything else indexes nothing. The HMAC
// under the user's key is what makes code from a copied, restored or forged folder never
// reach the engine, which does not check its data.
void IndexCacheFile(CodeCache* cache) {
  const std::string& file = cache->file;
  if (file.size() < HEADER_BYTES || memcmp(file.data(), MAGIC, sizeof MAGIC) != 0) return;
  uint64_t payloadBytes = ReadLittle(file.data() + sizeof MAGIC, 8);
  if (payloadBytes != file.size() - HEADER_BYTES) return;
  std::string_view payload(file.data() + HEADER_BYTES, payloadBytes);
  const std::string& userKey = UserKey(cache);
  if (userKey.empty()) return;
  Digest mac = HmacSha256(userKey, {payload});
  if (!DigestEquals(mac, std::string_view(file.data() + sizeof MAGIC + 8, KEY_BYTES))) return;
  size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < ENTRY_HEADER_BYTES) return;
    std::string key(payload.substr(at, KEY_BYTES));
    uint64_t length = ReadLittle(payload.data() + at + KEY_BYTES, 4);
    at += ENTRY_HEADER_BYTES;
    uint64_t padded = (length + 7) & ~uint64_t{7};
    if (padded > payload.size() - at) return;
    // A key without code is a file an earlier run compiled.
    cache->entries.emplace(std::move(key), payload.substr(at, length));
    at += padded;
  }
}

void StartCodeCacheOrThrow(const std::string& folder, std::u16string_view scenarioPath) {
  std::u16string joined, full;
  if (folder.empty() || ResolveScriptPath(scenarioPath, &joined, &full) != 0) return;
  auto cache = std::make_unique<CodeCache>();
  cache->engineTag = std::string(v8::V8::GetVersion()) + "/" +
                     std::to_string(v8::ScriptCompiler::CachedDataVersionTag());
  if (OpenPrivateFolder(folder, &cache->folder.fd) != 0 ||
      ClaimStoreFolder(cache->folder.fd) != 0) {
    return;
  }
  cache->userKeyFolder = CodeCacheKeyFolder(getenv("XDG_STATE_HOME"), getenv("HOME"));
  cache->fileName = DigestHex(Sha256({std::string_view("vexal scenario\0", 15), cache->engineTag,
                                      std::string_view("\0", 1), Bytes(full)}));
  if (ReadPrivateFile(cache->folder.fd, cache->fileName, CODE_CACHE_FILE_BYTES + HEADER_BYTES,
                      &cache->file) == 0) {
    IndexCacheFile(cache.get());
  }
  g_cache = std::move(cache);
}

void EndCodeCache() {
  if (g_cache != nullptr) WipeStoreKey(&g_cache->userKey);
  g_cache.reset();
}

// Whether making new code now could take the heap to its limit: the run's outcome comes first.
bool HeapIsTight(v8::Isolate* isolate) {
  v8::HeapStatistics statistics;
  isolate->GetHeapStatistics(&statistics);
  return statistics.used_heap_size() > statistics.heap_size_limit() / 2;
}

// The payload of the new cache file: the code of every file compiled in this run.
std::string MakePayload(v8::Isolate* isolate, CodeCache* cache) {
  std::string payload;
  bool tight = HeapIsTight(isolate);
  for (Compiled& compiled : cache->compiled) {
    std::string_view code = compiled.cached;
    std::unique_ptr<v8::ScriptCompiler::CachedData> made;
    if (code.empty() && compiled.seenBefore && !tight) {
      v8::HandleScope scope(isolate);
      made.reset(v8::ScriptCompiler::CreateCodeCache(compiled.script.Get(isolate)));
      if (made != nullptr && made->length > 0) {
        code = std::string_view(reinterpret_cast<const char*>(made->data),
                                static_cast<size_t>(made->length));
      }
    }
    uint64_t padded = (code.size() + 7) & ~uint64_t{7};
    if (payload.size() + ENTRY_HEADER_BYTES + padded > CODE_CACHE_FILE_BYTES) continue;
    payload.append(compiled.key);
    AppendLittle(&payload, code.size(), 4);
    AppendLittle(&payload, 0, 4);
    payload.append(code);
    payload.append(padded - code.size(), '\0');
  }
  return payload;
}

void FinishCodeCacheOrThrow(v8::Isolate* isolate) {
  CodeCache* cache = g_cache.get();
  if (!cache->changed) return;
  const std::string& userKey = UserKey(cache);
  if (userKey.empty()) return;
  std::string payload = MakePayload(isolate, cache);
  if (payload.empty()) return;
  std::string file(MAGIC, sizeof MAGIC);
  AppendLittle(&file, payload.size(), 8);
  Digest mac = HmacSha256(userKey, {payload});
  file.append(reinterpret_cast<const char*>(mac.bytes), KEY_BYTES);
  file.append(payload);
  ReplacePrivateFileWithinBound(cache->folder.fd, cache->fileName, file, CODE_CACHE_FOLDER_BYTES,
                                MAGIC_FAMILY);
}

}  // namespace

std::string CodeCacheFolder(const char* vexalCodeCacheDir, const char* xdgCacheHome,
                            const char* home) {
  if (vexalCodeCacheDir != nullptr && *vexalCodeCacheDir != '\0') {
    std::string folder = vexalCodeCacheDir;
    if (folder == "off") return "";
    if (folder[0] == '/') return folder;
    std::u16string directory;
    if (ReadWorkingDirectory(&directory) != 0) return "";
    return NativePath(directory) + "/" + folder;
  }
  if (xdgCacheHome != nullptr && xdgCacheHome[0] == '/') {
    return std::string(xdgCacheHome) + "/vexal/code-cache";
  }
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/vexal/code-cache";
  return "";
}

std::string CodeCacheKeyFolder(const char* xdgStateHome, const char* home) {
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
    return std::string(xdgStateHome) + "/vexal";
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/vexal";
  return "";
}

void StartCodeCache(const std::string& folder, std::u16string_view scenarioPath) {
  EndCodeCache();
  try {
    StartCodeCacheOrThrow(folder, scenarioPath);
  } catch (const std::bad_alloc&) {
    EndCodeCache();
  }
}

v8::MaybeLocal<v8::Script> CompileScriptFile(v8::Local<v8::Context> context,
                                             v8::Local<v8::String> source, v8::ScriptOrigin* origin,
                                             std::u16string_view name, const SourceText& text,
                                             bool whole) {
  CodeCache* cache = g_cache.get();
  if (cache == nullptr) return CompileAfresh(context, source, origin, whole);
  Compiled compiled;
  std::string_view found;
  try {
    compiled.key = Key(cache->engineTag, name, text);
    auto entry = cache->entries.find(compiled.key);
    if (entry != cache->entries.end()) {
      found = entry->second;
      compiled.seenBefore = true;
    }
  } catch (const std::bad_alloc&) {
    return CompileAfresh(context, source, origin, whole);
  }

  v8::ScriptCompiler::CachedData* data = nullptr;
  if (!found.empty()) {
    data = new (std::nothrow) v8::ScriptCompiler::CachedData(
        reinterpret_cast<const uint8_t*>(found.data()), static_cast<int>(found.size()),
        v8::ScriptCompiler::CachedData::BufferNotOwned);
  }
  v8::ScriptCompiler::Source compilerSource(source, *origin, data);  // owns `data`
  v8::MaybeLocal<v8::Script> script =
      v8::ScriptCompiler::Compile(context, &compilerSource,
                                  data != nullptr ? v8::ScriptCompiler::kConsumeCodeCache
                                  : whole         ? v8::ScriptCompiler::kEagerCompile
                                                  : v8::ScriptCompiler::kNoCompileOptions);
  v8::Local<v8::Script> compiledScript;
  if (!script.ToLocal(&compiledScript)) return script;
  bool accepted = data != nullptr && !compilerSource.GetCachedData()->rejected;
  if (accepted) compiled.cached = found;

  try {
    if (cache->compiledKeys.insert(compiled.key).second) {
      // Only a script whose code is made at the end is kept alive until then.
      if (!accepted && compiled.seenBefore) {
        compiled.script.Reset(context->GetIsolate(), compiledScript->GetUnboundScript());
      }
      cache->compiled.push_back(std::move(compiled));
      if (!accepted) cache->changed = true;
    }
  } catch (const std::bad_alloc&) {
    // The file stays out of the cache; the run goes on.
  }
  return script;
}

void FinishCodeCache() {
  if (g_cache == nullptr) return;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  try {
    FinishCodeCacheOrThrow(isolate);
  } catch (const std::bad_alloc&) {
  }
  EndCodeCache();
}
