// Path joining and normalisation, the file-name part, and the record key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "script/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string path(size / 2, u'\0');
  for (size_t i = 0; i < path.size(); ++i) {
    path[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::u16string joined = JoinWorkingPath(u"/work/dir", path);
  std::u16string full = NormalizePath(joined);
  // A normalised absolute path is absolute, has no backslash, no "//", no "." or ".." segment,
  // and normalising it again changes nothing.
  if (full.empty() || full[0] != u'/') abort();
  if (full.find(u'\\') != std::u16string::npos || full.find(u"//") != std::u16string::npos) abort();
  if (full.find(u"/./") != std::u16string::npos || full.find(u"/../") != std::u16string::npos)
    abort();
  if (NormalizePath(full) != full) abort();
  std::u16string_view name = GetFileNamePart(path);
  if (name.size() > path.size() || path.compare(path.size() - name.size(), name.size(), name) != 0)
    abort();
  std::string key = RecordKey(path);
  if (key.size() < 2 || key.size() > 9 || key[0] != 'H') abort();
  return 0;
}
