// A test plug-in whose function shares the name of the host function _Log; it is set after the
// host's, so scripts call this one. It appends "same_name" to the file that
// VEXAL_TEST_UNLOAD_LOG names when it is unloaded.
#include <vexal_plugin.h>

#include "unload_log.h"

// Returns "plug-in _Log: " + its first argument, and prints and logs nothing.
void _Log(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::String::Utf8Value text(info.GetIsolate(), info[0]);
  std::string result = std::string("plug-in _Log: ") + (*text != nullptr ? *text : "?");
  info.GetReturnValue().Set(
      v8::String::NewFromUtf8(info.GetIsolate(), result.c_str()).ToLocalChecked());
}

VEXAL_TEST_UNLOAD_LOG_ON_UNLOAD("same_name")
