// A test plug-in that tells which file it was loaded from. Copies of it under several names
// all export WhichModule, so a script's call shows which module's function the name is bound to.
#include <dlfcn.h>
#include <vexal_plugin.h>

#include <cstring>

namespace {
// An address inside this module, whatever the other copies export.
void Marker() {}
}  // namespace

// Returns the file name of the module that holds it, "?" when the loader cannot tell.
void WhichModule(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Dl_info where;
  const char* name = "?";
  if (dladdr(reinterpret_cast<void*>(&Marker), &where) != 0 && where.dli_fname != nullptr) {
    const char* slash = strrchr(where.dli_fname, '/');
    name = slash != nullptr ? slash + 1 : where.dli_fname;
  }
  info.GetReturnValue().Set(v8::String::NewFromUtf8(info.GetIsolate(), name).ToLocalChecked());
}
