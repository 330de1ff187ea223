// A test plug-in whose functions throw script exceptions.
#include <vexal_plugin.h>

using Info = v8::FunctionCallbackInfo<v8::Value>;

// Throws an Error whose message is the first argument's text.
void Throw(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> message;
  if (info.Length() < 1 || !info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&message)) {
    message = v8::String::NewFromUtf8Literal(isolate, "thrown by a plug-in");
  }
  isolate->ThrowException(v8::Exception::Error(message));
}

// Throws its first argument as it is, any value (undefined without one).
void ThrowValue(const Info& info) {
  info.GetIsolate()->ThrowException(
      info.Length() > 0 ? info[0] : v8::Undefined(info.GetIsolate()).As<v8::Value>());
}

// Calls its first argument and returns its result; an exception the function throws is left
// pending, so it leaves this call as it came.
void CallBack(const Info& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsFunction()) return;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> result;
  if (info[0].As<v8::Function>()->Call(context, context->Global(), 0, nullptr).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}
