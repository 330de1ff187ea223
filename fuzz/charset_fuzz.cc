// Conversions both ways in every set: never a failure, at most one unit per byte decoded, and
// a text with no zero encodes and decodes within its bounds.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const LOCALES[] = {"C", "C.UTF-8", "en_US.iso88591"};
  setlocale(LC_ALL, LOCALES[data[0] % 3]);
  ResetLocaleCharSet();
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  for (CharSet set : {CharSet::kUtf8, CharSet::kLocale}) {
    std::u16string wide = BytesToWide(set, bytes);
    if (wide.size() > bytes.size()) abort();
    if (wide.find(u'\0') != std::u16string::npos) abort();
    std::string back = WideToBytes(set, wide);
    if (back.find('\0') != std::string::npos) abort();
  }
  // The bytes as UTF-16 units, lone surrogates and all.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  }
  for (CharSet set : {CharSet::kUtf8, CharSet::kLocale}) {
    std::string encoded = WideToBytes(set, units);
    if (encoded.find('\0') != std::string::npos) abort();
  }
  return 0;
}
