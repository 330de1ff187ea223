// A test plug-in: one function in the plug-in form, one weak one, and exports in every form
// that the scan must pass over. It appends "hello" to the file that VEXAL_TEST_UNLOAD_LOG names
// when it is unloaded.
#include <vexal_plugin.h>

#include <cstdio>
#include <string>

#include "unload_log.h"

using Info = v8::FunctionCallbackInfo<v8::Value>;

namespace {

std::string Text(const Info& info, int index) {
  v8::String::Utf8Value text(info.GetIsolate(), info[index]);
  return *text != nullptr ? *text : "?";
}

void Return(const Info& info, const std::string& text) {
  info.GetReturnValue().Set(
      v8::String::NewFromUtf8(info.GetIsolate(), text.c_str()).ToLocalChecked());
}

}  // namespace

// The plug-in form: "Hello(<count>): <first>, <second>".
void Hello(const Info& info) {
  // snprintf rather than std::to_string, whose digit table is a unique symbol that would keep
  // the module from ever being unloaded.
  char count[16];
  snprintf(count, sizeof count, "%d", info.Length());
  Return(info, "Hello(" + std::string(count) + "): " + Text(info, 0) + ", " + Text(info, 1));
}

// Weak definitions bind like global ones.
__attribute__((weak)) void WeakHello(const Info& info) { Return(info, "weak"); }

// --- Everything below must be passed over. --------------------------------------------------

// An undecorated (C) name.
extern "C" void HelloC(const Info& info) { Return(info, "C"); }

// A function in a namespace.
namespace tools {
void Namespaced(const Info& info) { Return(info, "namespaced"); }
}  // namespace tools

// Class members, static and not.
struct Widget {
  static void Member(const Info& info);
  void Method(const Info& info);
};
void Widget::Member(const Info& info) { Return(info, "member"); }
void Widget::Method(const Info& info) { Return(info, "method"); }

// Other signatures: the plug-in form's name followed by a further parameter, another value
// type, a pointer, and a function template.
void WithCount(const Info& info, int) { Return(info, "with count"); }
void OtherValue(const v8::FunctionCallbackInfo<v8::Object>&) {}
void ByPointer(const Info* info) { Return(*info, "pointer"); }
template <int N>
void Tpl(const Info& info) {
  Return(info, "template");
}
template void Tpl<1>(const Info& info);

// Data, one of it under a name in the plug-in form: binding it would make data a function.
int HelloData = 7;
extern "C" {
int _Z8DataTrapRKN2v820FunctionCallbackInfoINS_5ValueEEE[4] = {0, 0, 0, 0};
}

// An undefined weak function: it is in the symbol table, typed as a function, but nothing
// defines it.
void Missing(const Info& info) __attribute__((weak));
asm(".type _Z7MissingRKN2v820FunctionCallbackInfoINS_5ValueEEE, @function");
extern "C" bool HasMissing() { return &Missing != nullptr; }

VEXAL_TEST_UNLOAD_LOG_ON_UNLOAD("hello")
