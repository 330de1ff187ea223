// A test plug-in built without vexal_plugin.h, as a module of another vexal's SDK or of no SDK
// would be: it carries the V8 version marker that VEXAL_TEST_MARKER spells, or none when that
// is not defined. Marked() returns "marked". It appends VEXAL_TEST_TAG to the file that
// VEXAL_TEST_UNLOAD_LOG names when it is unloaded, so a test sees that a refused module was
// unloaded at once.
#include <v8.h>

#include "unload_log.h"

#ifdef VEXAL_TEST_MARKER
extern "C" __attribute__((visibility("default"))) const char vexal_plugin_v8_version[] =
    VEXAL_TEST_MARKER;
#endif

void Marked(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(v8::String::NewFromUtf8Literal(info.GetIsolate(), "marked"));
}

VEXAL_TEST_UNLOAD_LOG_ON_UNLOAD(VEXAL_TEST_TAG)
