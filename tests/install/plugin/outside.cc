// Results of every kind a plug-in function can set. Null, true and the empty string are the
// ones that crash vexal when the module is built against another V8's headers.
#include <vexal_plugin.h>

VEXAL_PLUGIN_FUNCTION(Twice) {
  v8::Isolate* isolate = info.GetIsolate();
  double x = 0;
  if (!info[0]->NumberValue(isolate->GetCurrentContext()).To(&x)) return;
  info.GetReturnValue().Set(v8::Number::New(isolate, 2 * x));
}

VEXAL_PLUGIN_FUNCTION(GiveNull) { info.GetReturnValue().SetNull(); }

VEXAL_PLUGIN_FUNCTION(GiveTrue) { info.GetReturnValue().Set(true); }

VEXAL_PLUGIN_FUNCTION(GiveEmptyString) { info.GetReturnValue().SetEmptyString(); }
