// An example plug-in module: environment variables and pauses for scenarios.
//
//   GetEnv(name)  the value of the environment variable `name` as a string, or undefined when
//                 it is not set.
//   Sleep(ms)     pauses the run for `ms` milliseconds (a number; NaN or less than 0 is 0) and
//                 returns undefined.
//
// Both throw a TypeError when called without their argument.
#include <vexal_plugin.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

// The longest pause: the largest int32 number of milliseconds, a little over 24 days.
constexpr double MAX_SLEEP_MS = 2147483647.0;

void ThrowTypeError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(
      v8::Exception::TypeError(v8::String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

}  // namespace

VEXAL_PLUGIN_FUNCTION(GetEnv) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) {
    ThrowTypeError(isolate, "GetEnv(name): the variable's name is missing");
    return;
  }
  v8::String::Utf8Value name(isolate, info[0]);
  if (*name == nullptr) return;  // the conversion threw; the exception goes to the script
  const char* value = getenv(*name);
  if (value == nullptr) return;
  v8::Local<v8::String> text;
  if (v8::String::NewFromUtf8(isolate, value).ToLocal(&text)) info.GetReturnValue().Set(text);
}

VEXAL_PLUGIN_FUNCTION(Sleep) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1) {
    ThrowTypeError(isolate, "Sleep(ms): the number of milliseconds is missing");
    return;
  }
  double ms = 0;
  if (!info[0]->NumberValue(isolate->GetCurrentContext()).To(&ms)) return;  // it threw
  if (std::isnan(ms) || ms < 0) ms = 0;
  if (ms > MAX_SLEEP_MS) ms = MAX_SLEEP_MS;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}
