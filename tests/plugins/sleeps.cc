// A test plug-in whose one function blocks: Sleep(seconds) returns after that many seconds,
// and the engine cannot interrupt it meanwhile.
#include <unistd.h>
#include <vexal_plugin.h>

void Sleep(const v8::FunctionCallbackInfo<v8::Value>& info) {
  double seconds = info.Length() > 0
                       ? info[0]->NumberValue(info.GetIsolate()->GetCurrentContext()).FromMaybe(0)
                       : 0;
  for (int i = 0; i < static_cast<int>(seconds * 10); ++i) usleep(100000);
}
