// Character-set conversions through ICU.
#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/platform.h"

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

struct LocaleConverter {
  std::mutex lock;
  bool ready = false;
  bool isUtf8 = true;
  bool asciiCompatible = true;  // ASCII text is the same bytes in this set
  std::string name = "UTF-8";
  UConverter* converter = nullptr;  // only when the set is not UTF-8
  // Set once the set is known, when ASCII is the same bytes in it: ASCII text is then
  // converted without the lock or the converter.
  std::atomic<bool> plainAscii{false};
};

LocaleConverter& Locale() {
  static LocaleConverter* locale = new LocaleConverter;  // lives until exit, never destroyed
  return *locale;
}

// Picks the converter of the locale's set once. Called with the lock held.
void PrepareLocale(LocaleConverter& locale) {
  if (locale.ready) return;
  locale.ready = true;
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' || strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
      strcmp(codeset, "ASCII") == 0 || strcmp(codeset, "US-ASCII") == 0 ||
      strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0) {
    locale.plainAscii.store(true, std::memory_order_release);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(codeset, &status);
  if (U_FAILURE(status) || converter == nullptr) return;  // an unknown set reads as UTF-8
  ucnv_setFallback(converter, true);  // look-alikes where the set's table has them
  // What has no look-alike becomes "?", as on Windows; ICU's own choice for single-byte sets is
  // the control character SUB (0x1A), which would corrupt JSON and console text alike.
  UErrorCode substStatus = U_ZERO_ERROR;
  ucnv_setSubstChars(converter, "?", 1, &substStatus);
  locale.converter = converter;
  locale.isUtf8 = false;
  locale.name = codeset;
  // Every set a Linux locale uses keeps ASCII as it is, but the fast path below is taken only
  // where the converter says so.
  UChar ascii[128];
  for (int i = 0; i < 128; ++i) ascii[i] = static_cast<UChar>(i);
  char bytes[512];
  UErrorCode asciiStatus = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(converter, bytes, sizeof bytes, ascii + 1, 127, &asciiStatus);
  locale.asciiCompatible = U_SUCCESS(asciiStatus) && length == 127;
  for (int i = 0; locale.asciiCompatible && i < 127; ++i) {
    locale.asciiCompatible = static_cast<unsigned char>(bytes[i]) == i + 1;
  }
  locale.plainAscii.store(locale.asciiCompatible, std::memory_order_release);
}

// Appends `text` as bytes when it is plain ASCII, the same bytes in UTF-8 and in any
// ASCII-compatible set; returns false, appending nothing, when it holds anything else.
bool AppendIfAscii(std::u16string_view text, std::string* out) {
  char16_t any = 0;
  for (char16_t unit : text) any |= unit;
  if (any >= 0x80) return false;
  // Through a buffer of its own, a piece at a time: growing the string first would fill every
  // byte before it is written.
  char piece[256];
  for (size_t at = 0; at < text.size();) {
    const size_t count = std::min(sizeof piece, text.size() - at);
    for (size_t i = 0; i < count; ++i) piece[i] = static_cast<char>(text[at + i]);
    out->append(piece, count);
    at += count;
  }
  return true;
}

std::string_view UpToZero(std::string_view bytes) {
  const void* zero = memchr(bytes.data(), 0, bytes.size());
  return zero ? bytes.substr(0, static_cast<const char*>(zero) - bytes.data()) : bytes;
}

std::u16string Utf8ToWide(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::u16string();
  out.resize(length);
  return out;
}

void AppendUtf8(std::u16string_view text, std::string* out) {
  const size_t at = out->size();
  out->resize(at + text.size() * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out->data() + at, static_cast<int32_t>(text.size() * 3), &length, text.data(),
                     static_cast<int32_t>(text.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) length = 0;
  out->resize(at + length);
}

}  // namespace

std::u16string BytesToWide(CharSet set, std::string_view bytes) {
  bytes = UpToZero(bytes);
  if (bytes.empty()) return std::u16string();
  if (set == CharSet::kUtf8) return Utf8ToWide(bytes);
  LocaleConverter& locale = Locale();
  std::lock_guard<std::mutex> guard(locale.lock);
  PrepareLocale(locale);
  if (locale.isUtf8) return Utf8ToWide(bytes);
  // Multi-byte sets give at most one unit per byte too, except for four-byte sequences that
  // become a surrogate pair; twice the input is always enough.
  std::u16string out(bytes.size() * 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(locale.converter);
  int32_t length = ucnv_toUChars(locale.converter, out.data(), static_cast<int32_t>(out.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::u16string();
  out.resize(length);
  return out;
}

void AppendWideAsBytes(CharSet set, std::u16string_view text, std::string* out) {
  text = UpToFirstZero(text);
  if (text.empty()) return;
  if (set == CharSet::kUtf8) {
    if (!AppendIfAscii(text, out)) AppendUtf8(text, out);
    return;
  }
  LocaleConverter& locale = Locale();
  const bool plainAscii = locale.plainAscii.load(std::memory_order_acquire);
  if (plainAscii && AppendIfAscii(text, out)) return;
  std::lock_guard<std::mutex> guard(locale.lock);
  PrepareLocale(locale);
  // A text already found not to be ASCII is not looked at again.
  if (!plainAscii && locale.asciiCompatible && AppendIfAscii(text, out)) return;
  if (locale.isUtf8) return AppendUtf8(text, out);
  const size_t at = out->size();
  const size_t room =
      UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(locale.converter));
  out->resize(at + room);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(locale.converter);
  int32_t length = ucnv_fromUChars(locale.converter, out->data() + at, static_cast<int32_t>(room),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) length = 0;
  out->resize(at + length);
}

std::string WideToBytes(CharSet set, std::u16string_view text) {
  std::string out;
  AppendWideAsBytes(set, text, &out);
  return out;
}

std::u16string Utf16BytesToWide(std::string_view bytes, ByteOrder order) {
  const size_t high = order == ByteOrder::kBigEndian ? 0 : 1;
  std::u16string out;
  out.reserve(bytes.size() / 2 + 1);
  auto unitAt = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i + high]) << 8 |
                                 static_cast<unsigned char>(bytes[i + 1 - high]));
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t unit = unitAt(i);
    if (unit == u'\0') return out;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      char16_t next = unitAt(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.push_back(unit);
        out.push_back(next);
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is no character; the next unit starts afresh.
    out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? static_cast<char16_t>(kReplacement) : unit);
  }
  if (i < bytes.size()) out.push_back(static_cast<char16_t>(kReplacement));  // half a unit
  return out;
}

const char* LocaleCharSetName() {
  LocaleConverter& locale = Locale();
  std::lock_guard<std::mutex> guard(locale.lock);
  PrepareLocale(locale);
  return locale.name.c_str();
}

void ResetLocaleCharSet() {
  LocaleConverter& locale = Locale();
  std::lock_guard<std::mutex> guard(locale.lock);
  locale.plainAscii.store(false, std::memory_order_release);
  if (locale.converter != nullptr) ucnv_close(locale.converter);
  locale.converter = nullptr;
  locale.ready = false;
  locale.isUtf8 = true;
  locale.asciiCompatible = true;
  locale.name = "UTF-8";
}

std::string NativePath(std::u16string_view path) { return WideToBytes(CharSet::kLocale, path); }

std::u16string_view UpToFirstZero(std::u16string_view text) {
  // Every _Log message and statement piece passes here, most of them without any U+0000: eight
  // units at a time where the processor compares them at once, then four at a time in a word.
  // A lane of the word is zero when subtracting one borrows into its top bit while the lane's
  // own top bit is clear; only the lowest such lane is exact, and the units are then looked at
  // one by one from the word's start.
  const char16_t* data = text.data();
  size_t end = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; end + 8 <= text.size(); end += 8) {
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)));
    if (mask != 0) return text.substr(0, end + static_cast<size_t>(__builtin_ctz(mask)) / 2);
  }
#endif
  constexpr uint64_t ONES = 0x0001000100010001u;
  constexpr uint64_t TOPS = 0x8000800080008000u;
  for (; end + 4 <= text.size(); end += 4) {
    uint64_t word;
    memcpy(&word, data + end, sizeof word);
    if (((word - ONES) & ~word & TOPS) != 0) break;
  }
  while (end < text.size() && data[end] != u'\0') ++end;
  return text.substr(0, end);
}
