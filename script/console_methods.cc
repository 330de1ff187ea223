// The engine's console methods that print. console.log, info, debug and dir write one line on
// standard output, warn and error one on standard error, flushed, in the locale's set as _Log
// writes; each then calls the engine's own method with the same receiver and arguments, which
// hands the call to an attached debugger's console as before. Nothing is logged, and
// OnMessageLogged stays _Log's.
//
// The line is what node's util.format makes of the arguments (a first string argument is a
// format when more arguments follow), with two differences: an argument that no specifier takes
// prints its string form, String(value), as _Log's message does; and the inspection form (%o,
// %O, dir, and %s of an object without a toString of its own) is a one-line subset of node's
// util.inspect that never calls a getter. A conversion that throws leaves its exception to the
// caller: nothing is printed, and the engine's method is not called.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "script/script.h"

namespace {

enum class ConsoleStream { kOutput, kError };
// How a method makes its line of its arguments.
enum class LineForm {
  kFormatted,      // util.format's way
  kFirstInspected  // the first argument's inspection form, as node's console.dir
};

struct ConsoleMethod {
  const char* name;
  ConsoleStream stream;
  LineForm form;
};

// The methods that print. Every other method of the engine's console stays the engine's.
const ConsoleMethod CONSOLE_METHODS[] = {
    {"log", ConsoleStream::kOutput, LineForm::kFormatted},
    {"info", ConsoleStream::kOutput, LineForm::kFormatted},
    {"debug", ConsoleStream::kOutput, LineForm::kFormatted},
    {"dir", ConsoleStream::kOutput, LineForm::kFirstInspected},
    {"warn", ConsoleStream::kError, LineForm::kFormatted},
    {"error", ConsoleStream::kError, LineForm::kFormatted},
};

// The internal fields of a printing method's data object. The number parsers are the engine's
// own, taken before any script runs, so that a scenario's global parseInt does not change %i.
enum DataField { kMethodField, kOriginalField, kParseIntField, kParseFloatField, kDataFieldCount };

// How many levels below the value an inspection shows, as node's util.inspect: deeper objects
// are only named ("[Object]").
constexpr int INSPECT_DEPTH = 2;         // %O and dir
constexpr int DEEP_INSPECT_DEPTH = 4;    // %o
constexpr int STRING_INSPECT_DEPTH = 0;  // %s of an object
// Elements of an array, a map or a set beyond these are counted, not shown, as node does.
constexpr uint32_t MAX_LISTED_ENTRIES = 100;

// ---------------------------------------------------------------------------------------------
// Primitive forms. Every Append function returns false only when script threw, whose exception
// is then pending: the caller stops at once.

void AppendString(v8::Isolate* isolate, v8::Local<v8::String> string, std::u16string* out) {
  size_t at = out->size();
  out->resize(at + string->Length());
  string->Write(isolate, reinterpret_cast<uint16_t*>(out->data() + at), 0, string->Length(),
                v8::String::NO_NULL_TERMINATION);
}

void AppendAscii(std::string_view ascii, std::u16string* out) {
  out->append(ascii.begin(), ascii.end());
}

// A number as JavaScript writes it, except -0, which node writes "-0".
void AppendNumber(v8::Local<v8::Context> context, double number, std::u16string* out) {
  if (number == 0 && std::signbit(number)) {
    out->append(u"-0");
    return;
  }
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::String> text;
  if (v8::Number::New(isolate, number)->ToString(context).ToLocal(&text)) {
    AppendString(isolate, text, out);
  }
}

void AppendBigInt(v8::Local<v8::Context> context, v8::Local<v8::Value> value, std::u16string* out) {
  v8::Local<v8::String> text;
  if (value->ToString(context).ToLocal(&text)) AppendString(context->GetIsolate(), text, out);
  out->push_back(u'n');
}

// "Symbol(description)": a symbol has no string conversion, only String(symbol).
void AppendSymbol(v8::Isolate* isolate, v8::Local<v8::Symbol> symbol, std::u16string* out) {
  out->append(u"Symbol(");
  v8::Local<v8::Value> description = symbol->Description(isolate);
  if (description->IsString()) AppendString(isolate, description.As<v8::String>(), out);
  out->push_back(u')');
}

// String(value): the engine's conversion, which runs an object's toString or valueOf.
bool AppendStringForm(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                      std::u16string* out) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value->IsSymbol()) {
    AppendSymbol(isolate, value.As<v8::Symbol>(), out);
    return true;
  }
  v8::Local<v8::String> text;
  if (value->IsString()) {
    text = value.As<v8::String>();
  } else if (!value->ToString(context).ToLocal(&text)) {
    return false;
  }
  AppendString(isolate, text, out);
  return true;
}

// The letter of a control character's short escape ("\\n"), or 0.
char16_t ShortEscape(char16_t c) {
  switch (c) {
    case u'\b':
      return u'b';
    case u'\t':
      return u't';
    case u'\n':
      return u'n';
    case u'\f':
      return u'f';
    case u'\r':
      return u'r';
    default:
      return 0;
  }
}

// A string in quotes as node's inspection writes it: single quotes, unless the text holds one
// and a double or back quote is free; control characters and lone surrogates escaped.
void AppendQuoted(std::u16string_view text, std::u16string* out) {
  char16_t quote = u'\'';
  if (text.find(u'\'') != text.npos) {
    if (text.find(u'"') == text.npos) {
      quote = u'"';
    } else if (text.find(u'`') == text.npos && text.find(u"${") == text.npos) {
      quote = u'`';
    }
  }
  out->push_back(quote);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    bool paired = high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    char escape[8] = {};
    if (c == quote || c == u'\\') {
      out->push_back(u'\\');
      out->push_back(c);
    } else if (char16_t name = ShortEscape(c)) {
      out->push_back(u'\\');
      out->push_back(name);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      AppendAscii(escape, out);
    } else if ((high && !paired) || low) {
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      AppendAscii(escape, out);
    } else {
      out->push_back(c);
      if (paired) out->push_back(text[++i]);
    }
  }
  out->push_back(quote);
}

// A time value as Date.prototype.toISOString writes it; "Invalid Date" for NaN.
void AppendIsoDate(double time, std::u16string* out) {
  if (std::isnan(time)) {
    out->append(u"Invalid Date");
    return;
  }
  constexpr int64_t DAY_MS = 86400000;
  int64_t ms = static_cast<int64_t>(time);
  int64_t days = ms / DAY_MS, rest = ms % DAY_MS;
  if (rest < 0) {
    rest += DAY_MS;
    --days;
  }
  // Civil date of a day number (Howard Hinnant's days_from_civil, inverted).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2);
  char text[48];
  snprintf(text, sizeof text,
           year >= 0 && year <= 9999 ? "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ"
                                     : "%+07lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
           static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
           static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
           static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  AppendAscii(text, out);
}

// ---------------------------------------------------------------------------------------------
// The inspection form: one line, without calling getters (a property with one shows as
// "[Getter]"), proxies shown as their targets.

struct Inspection {
  v8::Local<v8::Context> context;
  int depth;                                // the deepest level whose objects are shown
  std::vector<v8::Local<v8::Object>> open;  // the objects being shown, outermost first
};

bool AppendInspected(Inspection* in, v8::Local<v8::Value> value, int level, std::u16string* out);

std::u16string ConstructorName(v8::Isolate* isolate, v8::Local<v8::Object> object) {
  std::u16string name;
  AppendString(isolate, object->GetConstructorName(), &name);
  return name;
}

// Entries go between "{ " or "[ " and " }" or " ]", separated by ", "; none gives "{}".
void BeginEntry(bool* first, std::u16string* out) {
  out->append(*first ? u" " : u", ");
  *first = false;
}

void EndEntries(bool first, char16_t close, std::u16string* out) {
  if (!first) out->push_back(u' ');
  out->push_back(close);
}

void AppendKey(v8::Isolate* isolate, v8::Local<v8::Value> key, std::u16string* out) {
  if (key->IsSymbol()) {
    out->push_back(u'[');
    AppendSymbol(isolate, key.As<v8::Symbol>(), out);
    out->push_back(u']');
    return;
  }
  std::u16string text;
  AppendString(isolate, key.As<v8::String>(), &text);
  auto letter = [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
  };
  bool bare = !text.empty() && letter(text[0]) &&
              std::all_of(text.begin(), text.end(),
                          [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9'); });
  if (bare) {
    out->append(text);
  } else {
    AppendQuoted(text, out);
  }
}

bool GetField(v8::Local<v8::Context> context, v8::Local<v8::Object> descriptor, const char* name,
              v8::Local<v8::Value>* value) {
  v8::Local<v8::String> key =
      v8::String::NewFromUtf8(context->GetIsolate(), name, v8::NewStringType::kInternalized)
          .ToLocalChecked();
  return descriptor->Get(context, key).ToLocal(value);
}

// The value of the own property `key` of `object`, inspected one level down, or what kind of
// accessor it is.
bool AppendPropertyValue(Inspection* in, v8::Local<v8::Object> object, v8::Local<v8::Name> key,
                         int level, std::u16string* out) {
  v8::Local<v8::Value> found, getter, setter, value;
  if (!object->GetOwnPropertyDescriptor(in->context, key).ToLocal(&found)) return false;
  if (!found->IsObject()) {  // gone since the keys were listed
    out->append(u"undefined");
    return true;
  }
  v8::Local<v8::Object> descriptor = found.As<v8::Object>();
  if (!GetField(in->context, descriptor, "get", &getter) ||
      !GetField(in->context, descriptor, "set", &setter)) {
    return false;
  }
  bool gets = !getter->IsUndefined(), sets = !setter->IsUndefined();
  if (gets || sets) {
    out->append(gets && sets ? u"[Getter/Setter]" : gets ? u"[Getter]" : u"[Setter]");
    return true;
  }
  return GetField(in->context, descriptor, "value", &value) &&
         AppendInspected(in, value, level + 1, out);
}

// The own enumerable properties as "key: value" entries, the elements left out when `indices`
// says so (they have been listed as elements).
bool AppendProperties(Inspection* in, v8::Local<v8::Object> object, v8::IndexFilter indices,
                      int level, bool* first, std::u16string* out) {
  v8::Isolate* isolate = in->context->GetIsolate();
  v8::Local<v8::Array> keys;
  if (!object
           ->GetPropertyNames(in->context, v8::KeyCollectionMode::kOwnOnly, v8::ONLY_ENUMERABLE,
                              indices, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return false;
  }
  for (uint32_t i = 0; i < keys->Length(); ++i) {
    v8::Local<v8::Value> key;
    if (!keys->Get(in->context, i).ToLocal(&key) || !key->IsName()) return false;
    BeginEntry(first, out);
    AppendKey(isolate, key, out);
    out->append(u": ");
    if (!AppendPropertyValue(in, object, key.As<v8::Name>(), level, out)) return false;
  }
  return true;
}

void AppendMore(uint32_t left, const char16_t* what, bool* first, std::u16string* out) {
  if (left == 0) return;
  BeginEntry(first, out);
  AppendAscii("... " + std::to_string(left) + " more ", out);
  out->append(what);
  if (left > 1) out->push_back(u's');
}

void AppendHoles(uint32_t* holes, bool* first, std::u16string* out) {
  if (*holes == 0) return;
  BeginEntry(first, out);
  AppendAscii("<" + std::to_string(*holes) + (*holes > 1 ? " empty items>" : " empty item>"), out);
  *holes = 0;
}

// The elements of an array or typed array, holes counted as node counts them.
bool AppendElements(Inspection* in, v8::Local<v8::Object> object, uint32_t length, int level,
                    bool* first, std::u16string* out) {
  v8::Isolate* isolate = in->context->GetIsolate();
  uint32_t shown = std::min(length, MAX_LISTED_ENTRIES);
  uint32_t holes = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    bool present = false;
    if (!object->HasOwnProperty(in->context, i).To(&present)) return false;
    if (!present) {
      ++holes;
      continue;
    }
    AppendHoles(&holes, first, out);
    BeginEntry(first, out);
    v8::Local<v8::String> key;
    if (!v8::Integer::NewFromUnsigned(isolate, i)->ToString(in->context).ToLocal(&key) ||
        !AppendPropertyValue(in, object, key, level, out)) {
      return false;
    }
  }
  AppendHoles(&holes, first, out);
  AppendMore(length - shown, u"item", first, out);
  return true;
}

// A map's "key => value" entries or a set's values, from the engine's flat list of them.
bool AppendCollection(Inspection* in, v8::Local<v8::Array> flat, uint32_t stride, int level,
                      bool* first, std::u16string* out) {
  uint32_t count = flat->Length() / stride;
  uint32_t shown = std::min(count, MAX_LISTED_ENTRIES);
  for (uint32_t i = 0; i < shown; ++i) {
    BeginEntry(first, out);
    for (uint32_t part = 0; part < stride; ++part) {
      v8::Local<v8::Value> value;
      if (part > 0) out->append(u" => ");
      if (!flat->Get(in->context, i * stride + part).ToLocal(&value) ||
          !AppendInspected(in, value, level + 1, out)) {
        return false;
      }
    }
  }
  AppendMore(count - shown, u"item", first, out);
  return true;
}

// An object's entries: "[ ... ]" for arrays, "Map(n) { ... }", "Set(n) { ... }", and
// "Name { ... }" for other objects (no name for plain ones).
bool AppendEntries(Inspection* in, v8::Local<v8::Object> object, int level, std::u16string* out) {
  v8::Isolate* isolate = in->context->GetIsolate();
  std::u16string name = ConstructorName(isolate, object);
  bool first = true;
  if (object->IsArray() || object->IsTypedArray()) {
    uint32_t length = object->IsArray()
                          ? object.As<v8::Array>()->Length()
                          : static_cast<uint32_t>(object.As<v8::TypedArray>()->Length());
    if (object->IsTypedArray() || name != u"Array") {
      out->append(name);
      AppendAscii("(" + std::to_string(length) + ") ", out);
    }
    out->push_back(u'[');
    bool ok = AppendElements(in, object, length, level, &first, out) &&
              AppendProperties(in, object, v8::IndexFilter::kSkipIndices, level, &first, out);
    EndEntries(first, u']', out);
    return ok;
  }
  if (object->IsMap() || object->IsSet()) {
    bool map = object->IsMap();
    size_t size = map ? object.As<v8::Map>()->Size() : object.As<v8::Set>()->Size();
    out->append(name);
    AppendAscii("(" + std::to_string(size) + ") {", out);
    bool ok = AppendCollection(
        in, map ? object.As<v8::Map>()->AsArray() : object.As<v8::Set>()->AsArray(), map ? 2 : 1,
        level, &first, out);
    EndEntries(first, u'}', out);
    return ok;
  }
  if (name != u"Object") out->append(name).push_back(u' ');
  out->push_back(u'{');
  bool ok = AppendProperties(in, object, v8::IndexFilter::kIncludeIndices, level, &first, out);
  EndEntries(first, u'}', out);
  return ok;
}

// An error shows its stack, as node shows it, when the stack is a string; otherwise its
// entries. Sets *shown.
bool AppendErrorStack(Inspection* in, v8::Local<v8::Object> error, bool* shown,
                      std::u16string* out) {
  v8::Local<v8::Value> found, stack;
  *shown = false;
  v8::Local<v8::String> key = v8::String::NewFromUtf8Literal(in->context->GetIsolate(), "stack");
  if (!error->GetOwnPropertyDescriptor(in->context, key).ToLocal(&found)) return false;
  if (!found->IsObject()) return true;
  if (!GetField(in->context, found.As<v8::Object>(), "value", &stack)) return false;
  if (!stack->IsString()) return true;
  AppendString(in->context->GetIsolate(), stack.As<v8::String>(), out);
  *shown = true;
  return true;
}

void AppendFunction(v8::Isolate* isolate, v8::Local<v8::Function> function, std::u16string* out) {
  v8::Local<v8::Value> name = function->GetName();
  if (!name->IsString() || name.As<v8::String>()->Length() == 0) {
    out->append(u"[Function (anonymous)]");
    return;
  }
  out->append(u"[Function: ");
  AppendString(isolate, name.As<v8::String>(), out);
  out->push_back(u']');
}

void AppendRegExp(v8::Isolate* isolate, v8::Local<v8::RegExp> regexp, std::u16string* out) {
  out->push_back(u'/');
  AppendString(isolate, regexp->GetSource(), out);
  out->push_back(u'/');
  struct Flag {
    v8::RegExp::Flags bit;
    char16_t letter;
  };
  static const Flag FLAGS[] = {{v8::RegExp::kHasIndices, u'd'}, {v8::RegExp::kGlobal, u'g'},
                               {v8::RegExp::kIgnoreCase, u'i'}, {v8::RegExp::kLinear, u'l'},
                               {v8::RegExp::kMultiline, u'm'},  {v8::RegExp::kDotAll, u's'},
                               {v8::RegExp::kUnicode, u'u'},    {v8::RegExp::kSticky, u'y'}};
  for (const Flag& flag : FLAGS) {
    if (regexp->GetFlags() & flag.bit) out->push_back(flag.letter);
  }
}

// Values that are not objects.
void AppendPrimitive(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                     std::u16string* out) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value->IsString()) {
    std::u16string text;
    AppendString(isolate, value.As<v8::String>(), &text);
    AppendQuoted(text, out);
  } else if (value->IsNumber()) {
    AppendNumber(context, value.As<v8::Number>()->Value(), out);
  } else if (value->IsBigInt()) {
    AppendBigInt(context, value, out);
  } else if (value->IsSymbol()) {
    AppendSymbol(isolate, value.As<v8::Symbol>(), out);
  } else {
    AppendStringForm(context, value, out);  // undefined, null, true, false: never throws
  }
}

bool AppendInspected(Inspection* in, v8::Local<v8::Value> value, int level, std::u16string* out) {
  if (!value->IsObject()) {
    AppendPrimitive(in->context, value, out);
    return true;
  }
  v8::Isolate* isolate = in->context->GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Object> object = value.As<v8::Object>();
  // A proxy's traps would run script: its target is shown instead.
  while (object->IsProxy()) {
    v8::Local<v8::Value> target = object.As<v8::Proxy>()->GetTarget();
    if (!target->IsObject()) {
      out->append(u"<Revoked Proxy>");
      return true;
    }
    object = target.As<v8::Object>();
  }
  if (object->IsFunction()) {
    AppendFunction(isolate, object.As<v8::Function>(), out);
    return true;
  }
  if (object->IsRegExp()) {
    AppendRegExp(isolate, object.As<v8::RegExp>(), out);
    return true;
  }
  if (object->IsDate()) {
    AppendIsoDate(object.As<v8::Date>()->ValueOf(), out);
    return true;
  }
  if (std::find(in->open.begin(), in->open.end(), object) != in->open.end()) {
    out->append(u"[Circular]");
    return true;
  }
  if (object->IsNativeError()) {
    bool shown = false;
    if (!AppendErrorStack(in, object, &shown, out)) return false;
    if (shown) return true;
  }
  if (level > in->depth) {
    out->push_back(u'[');
    out->append(object->IsArray() ? u"Array" : ConstructorName(isolate, object));
    out->push_back(u']');
    return true;
  }
  in->open.push_back(object);
  bool ok = AppendEntries(in, object, level, out);
  in->open.pop_back();
  return ok;
}

bool AppendInspection(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int depth,
                      std::u16string* out) {
  Inspection in{context, depth, {}};
  return AppendInspected(&in, value, 0, out);
}

// ---------------------------------------------------------------------------------------------
// Specifiers.

// Whether an object's toString is a script function, which node's %s calls; a built-in one
// (Object.prototype's, Array.prototype's...) gives the inspection form instead.
bool HasScriptToString(v8::Local<v8::Context> context, v8::Local<v8::Object> object, bool* own) {
  v8::Local<v8::Value> method;
  if (!object->Get(context, v8::String::NewFromUtf8Literal(context->GetIsolate(), "toString"))
           .ToLocal(&method)) {
    return false;
  }
  *own = method->IsFunction() &&
         method.As<v8::Function>()->ScriptId() != v8::UnboundScript::kNoScriptId;
  return true;
}

// %s: strings as they are, numbers and bigints as node writes them, objects without a toString
// of their own inspected one level deep, everything else String(value).
bool AppendStringSpecifier(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                           std::u16string* out) {
  if (value->IsNumber()) {
    AppendNumber(context, value.As<v8::Number>()->Value(), out);
    return true;
  }
  if (value->IsBigInt()) {
    AppendBigInt(context, value, out);
    return true;
  }
  if (value->IsObject() && !value->IsFunction()) {
    bool own = false;
    if (!value->IsProxy() && !HasScriptToString(context, value.As<v8::Object>(), &own)) {
      return false;
    }
    if (!own) return AppendInspection(context, value, STRING_INSPECT_DEPTH, out);
  }
  return AppendStringForm(context, value, out);
}

// %d: Number(value); a bigint keeps its digits, a symbol is NaN.
bool AppendNumberSpecifier(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                           std::u16string* out) {
  if (value->IsBigInt()) {
    AppendBigInt(context, value, out);
    return true;
  }
  v8::Local<v8::Number> number;
  if (value->IsSymbol()) {
    out->append(u"NaN");
  } else if (!value->ToNumber(context).ToLocal(&number)) {
    return false;
  } else {
    AppendNumber(context, number->Value(), out);
  }
  return true;
}

// %i and %f: parseInt(value) or parseFloat(value); a symbol is NaN.
bool AppendParsedNumber(v8::Local<v8::Context> context, v8::Local<v8::Value> parser,
                        v8::Local<v8::Value> value, std::u16string* out) {
  v8::Local<v8::Value> parsed;
  if (value->IsSymbol() || !parser->IsFunction()) {
    out->append(u"NaN");
    return true;
  }
  if (!parser.As<v8::Function>()
           ->Call(context, v8::Undefined(context->GetIsolate()), 1, &value)
           .ToLocal(&parsed)) {
    return false;
  }
  AppendNumber(context, parsed->IsNumber() ? parsed.As<v8::Number>()->Value() : NAN, out);
  return true;
}

// %j: JSON.stringify(value), "[Circular]" when the value holds itself.
bool AppendJson(v8::Local<v8::Context> context, v8::Local<v8::Value> value, std::u16string* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> json;
  if (v8::JSON::Stringify(context, value).ToLocal(&json)) {
    AppendString(isolate, json, out);
    return true;
  }
  // A stop (time-out, debugger) goes on by itself; any other exception is the caller's.
  if (tryCatch.HasTerminated()) return false;
  std::u16string message;
  if (!tryCatch.Message().IsEmpty()) AppendString(isolate, tryCatch.Message()->Get(), &message);
  if (message.find(u"circular structure") != message.npos) {
    out->append(u"[Circular]");
    return true;
  }
  tryCatch.ReThrow();
  return false;
}

bool AppendSpecified(const v8::FunctionCallbackInfo<v8::Value>& info, char16_t letter,
                     v8::Local<v8::Value> value, std::u16string* out) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  v8::Local<v8::Object> data = info.Data().As<v8::Object>();
  switch (letter) {
    case u's':
      return AppendStringSpecifier(context, value, out);
    case u'd':
      return AppendNumberSpecifier(context, value, out);
    case u'i':
      if (value->IsBigInt()) return AppendNumberSpecifier(context, value, out);
      return AppendParsedNumber(context, data->GetInternalField(kParseIntField), value, out);
    case u'f':
      return AppendParsedNumber(context, data->GetInternalField(kParseFloatField), value, out);
    case u'j':
      return AppendJson(context, value, out);
    case u'o':
      return AppendInspection(context, value, DEEP_INSPECT_DEPTH, out);
    case u'O':
      return AppendInspection(context, value, INSPECT_DEPTH, out);
    default:  // %c: styles for a debugger's console, nothing on a terminal
      return true;
  }
}

bool IsSpecifier(char16_t letter) {
  return std::u16string_view(u"sdifjoOc").find(letter) != std::u16string_view::npos;
}

// The first argument as a format, as util.format reads one: each specifier takes the next
// argument while one is left, and stays as written after the last; "%%" is "%"; a "%" before
// any other character stays. Returns the index of the first argument the format left, or -1
// when a conversion threw.
int AppendFormatted(const v8::FunctionCallbackInfo<v8::Value>& info, std::u16string* out) {
  std::u16string format;
  AppendString(info.GetIsolate(), info[0].As<v8::String>(), &format);
  int next = 1;
  size_t written = 0;  // the units of the format before this one are in *out
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != u'%') continue;
    char16_t letter = format[++i];
    if (letter == u'%') {
      out->append(format, written, i - written);
      written = i + 1;
      continue;
    }
    if (next >= info.Length() || !IsSpecifier(letter)) continue;
    out->append(format, written, i - 1 - written);
    written = i + 1;
    if (!AppendSpecified(info, letter, info[next++], out)) return -1;
  }
  out->append(format, written, std::u16string::npos);
  return next;
}

// ---------------------------------------------------------------------------------------------
// The methods.

// The call's line: false when a conversion threw, whose exception is then pending.
bool ComposeLine(const v8::FunctionCallbackInfo<v8::Value>& info, const ConsoleMethod& method,
                 std::u16string* line) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (method.form == LineForm::kFirstInspected) {
    return AppendInspection(context, info[0], INSPECT_DEPTH, line);  // info[0]: undefined if none
  }
  // A lone string is printed as it is, "%" and all, as node prints it.
  int next = 0;
  if (info.Length() > 1 && info[0]->IsString()) {
    next = AppendFormatted(info, line);
    if (next < 0) return false;
  }
  for (; next < info.Length(); ++next) {
    if (next > 0) line->push_back(u' ');
    if (!AppendStringForm(context, info[next], line)) return false;
  }
  return true;
}

// The line and a line feed in the locale's set, flushed, as _Log prints; text after a U+0000
// is dropped, as _Log drops it.
void PrintLine(FILE* stream, std::u16string_view line) {
  static std::string bytes;  // reused: nothing here runs script
  bytes.clear();
  AppendWideAsBytes(CharSet::kLocale, UpToFirstZero(line), &bytes);
  bytes.push_back('\n');
  ConsoleWriteBytes(stream, bytes);
  fflush(stream);
}

// The engine's own method, called as the script called this one: it gives the call to the
// inspector, so that a debugger's console shows it with its arguments as objects.
void CallEngineMethod(const v8::FunctionCallbackInfo<v8::Value>& info,
                      v8::Local<v8::Value> original) {
  if (!original->IsFunction()) return;
  constexpr int FEW = 8;
  v8::Local<v8::Value> few[FEW];
  std::vector<v8::Local<v8::Value>> many;
  v8::Local<v8::Value>* arguments = few;
  if (info.Length() > FEW) {
    many.resize(info.Length());
    arguments = many.data();
  }
  for (int i = 0; i < info.Length(); ++i) arguments[i] = info[i];
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  // It returns undefined; a stop that reaches it stays pending for the caller.
  original.As<v8::Function>()->Call(context, info.This(), info.Length(), arguments).IsEmpty();
}

void PrintingMethodCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Object> data = info.Data().As<v8::Object>();
  const ConsoleMethod& method =
      *static_cast<const ConsoleMethod*>(data->GetAlignedPointerFromInternalField(kMethodField));
  try {
    // The line is the call's own: the script its conversions run may print lines of its own.
    std::u16string line;
    if (!ComposeLine(info, method, &line)) return;
    PrintLine(method.stream == ConsoleStream::kError ? stderr : stdout, line);
    CallEngineMethod(info, data->GetInternalField(kOriginalField));
  } catch (const std::bad_alloc&) {
    // Thrown by this file's own work, never across the engine's frames: a nested call of these
    // methods from script catches its own. The script may catch the RangeError.
    isolate->ThrowException(
        v8::Exception::RangeError(v8::String::NewFromUtf8Literal(isolate, "Out of memory")));
  }
}

v8::Local<v8::Value> PropertyOf(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                                const char* name) {
  v8::Local<v8::String> key =
      v8::String::NewFromUtf8(context->GetIsolate(), name, v8::NewStringType::kInternalized)
          .ToLocalChecked();
  v8::Local<v8::Value> value;
  if (!object->Get(context, key).ToLocal(&value)) return v8::Undefined(context->GetIsolate());
  return value;
}

}  // namespace

void InstallConsoleMethods(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Value> console = PropertyOf(context, context->Global(), "console");
  if (!console->IsObject()) return;
  v8::Local<v8::ObjectTemplate> dataTemplate = v8::ObjectTemplate::New(isolate);
  dataTemplate->SetInternalFieldCount(kDataFieldCount);
  for (const ConsoleMethod& method : CONSOLE_METHODS) {
    v8::Local<v8::Object> data;
    if (!dataTemplate->NewInstance(context).ToLocal(&data)) return;
    data->SetAlignedPointerInInternalField(kMethodField, const_cast<ConsoleMethod*>(&method));
    data->SetInternalField(kOriginalField,
                           PropertyOf(context, console.As<v8::Object>(), method.name));
    data->SetInternalField(kParseIntField, PropertyOf(context, context->Global(), "parseInt"));
    data->SetInternalField(kParseFloatField, PropertyOf(context, context->Global(), "parseFloat"));
    // Not a constructor and without a prototype, like the engine's own console methods.
    v8::Local<v8::Function> function;
    if (!v8::Function::New(context, PrintingMethodCallback, data, 0,
                           v8::ConstructorBehavior::kThrow)
             .ToLocal(&function)) {
      return;
    }
    v8::Local<v8::String> name =
        v8::String::NewFromUtf8(isolate, method.name, v8::NewStringType::kInternalized)
            .ToLocalChecked();
    function->SetName(name);
    console.As<v8::Object>()->Set(context, name, function).Check();
  }
}
