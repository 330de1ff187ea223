// The floor of start-up: the least an embedder of the same libnode does to run an empty script
// (platform, isolate, context, compile and run ""), with the engine settings vexal uses for a
// run without the debugger. bench/run.sh measures vexal's empty start-up against it.
#include <libplatform/libplatform.h>
#include <v8.h>

#include <memory>

int main(int, char** argv) {
  v8::V8::InitializeICUDefaultLocation(argv[0]);
  v8::V8::InitializeExternalStartupData(argv[0]);
  v8::V8::SetFlagsFromString("--no-verify-snapshot-checksum --single-threaded");
  std::unique_ptr<v8::Platform> platform = v8::platform::NewSingleThreadedDefaultPlatform();
  v8::V8::InitializePlatform(platform.get());
  v8::V8::Initialize();
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* isolate = v8::Isolate::New(params);
  {
    v8::Isolate::Scope isolateScope(isolate);
    v8::HandleScope handleScope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope contextScope(context);
    v8::Local<v8::Script> script;
    if (v8::Script::Compile(context, v8::String::Empty(isolate)).ToLocal(&script)) {
      script->Run(context).IsEmpty();
    }
  }
  isolate->Dispose();
  v8::V8::Dispose();
  v8::V8::DisposePlatform();
  return 0;
}
