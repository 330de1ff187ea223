// V8 for a one-shot process: one platform, one isolate.
#include <libplatform/libplatform.h>
#include <v8.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "debug/agent.h"
#include "host/engine.h"
#include "host/exit_status.h"
#include "host/options.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

struct Engine {
  std::unique_ptr<v8::Platform> platform;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  v8::Isolate* isolate = nullptr;
};

Engine g_engine;

std::u16string Text(const char* bytes) {
  return bytes == nullptr ? std::u16string() : BytesToWide(CharSet::kUtf8, bytes);
}

// The engine cannot go on after these: say so once, on the console and in the log, and end the
// process with the documented status instead of the engine's abort and its core.
[[noreturn]] void EndAfterEngineFailure() {
  fflush(stdout);
  fflush(stderr);
  std::_Exit(EXIT_ENGINE_FAILURE);
}

void OnOutOfMemory(const char* location, bool isHeap) {
  LOG_MAIN(SEV_EMERGENCY, u"Out of memory: ", Text(location),
           isHeap ? u" (the script heap is full)" : u"");
  EndAfterEngineFailure();
}

// An allocation that fails inside the engine (or anywhere without a handler of its own) ends
// here rather than in the runtime's abort.
void OnTerminate() {
  if (std::exception_ptr exception = std::current_exception()) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
      try {
        LOG_MAIN(SEV_EMERGENCY, u"Out of memory: an allocation failed");
      } catch (...) {
      }
      EndAfterEngineFailure();
    } catch (...) {
    }
  }
  std::abort();
}

// Called when the script heap is about to reach its limit with nothing left to collect: ending
// here spares the user the engine's own trace of its last collections.
size_t OnNearHeapLimit(void*, size_t, size_t) {
  OnOutOfMemory("Reached heap limit", true);
  return 0;
}

void OnFatalError(const char* location, const char* message) {
  LOG_MAIN(SEV_EMERGENCY, u"Fatal error in the script engine: ", Text(location), u": ",
           Text(message));
  EndAfterEngineFailure();
}

}  // namespace

bool StartEngine(const char* executablePath) {
  // Debian's libnode uses the system's ICU, whose data is built into the library.
  v8::V8::InitializeICUDefaultLocation(executablePath);
  v8::V8::InitializeExternalStartupData(executablePath);
  // A one-shot process: the snapshot is part of the library, checked by the loader already, and
  // background threads would only add start-up cost to runs that last milliseconds.
  // A debugged run keeps the platform's worker threads: the inspector posts the time-outs of
  // evaluations (DevTools' console previews) to them, and the single-threaded platform, which
  // has none, crashes on the first one.
  v8::V8::SetFlagsFromString("--no-verify-snapshot-checksum --single-threaded");
  g_engine.platform = g_options.debuggerAgent ? v8::platform::NewDefaultPlatform()
                                              : v8::platform::NewSingleThreadedDefaultPlatform();
  v8::V8::InitializePlatform(g_engine.platform.get());
  v8::V8::SetFatalMemoryErrorCallback(OnOutOfMemory);
  std::set_terminate(OnTerminate);
  if (!v8::V8::Initialize()) {
    LOG_MAIN(SEV_ERROR, u"Unable to initialize the script engine");
    return false;
  }
  g_engine.allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = g_engine.allocator.get();
  g_engine.isolate = v8::Isolate::New(params);
  if (g_engine.isolate == nullptr) {
    LOG_MAIN(SEV_ERROR, u"Unable to create the script engine's isolate");
    return false;
  }
  g_engine.isolate->SetOOMErrorHandler(OnOutOfMemory);
  g_engine.isolate->AddNearHeapLimitCallback(OnNearHeapLimit, nullptr);
  // A debugger's inspector adds a callback of its own, which V8 would call instead of this one:
  // the agent puts this one back behind it.
  SetNearHeapLimitCallback(OnNearHeapLimit, nullptr);
  g_engine.isolate->SetFatalErrorHandler(OnFatalError);
  g_engine.isolate->Enter();
  return true;
}

void StopEngine() {
  if (g_engine.isolate != nullptr) {
    g_engine.isolate->Exit();
    g_engine.isolate->Dispose();
    g_engine.isolate = nullptr;
  }
  if (g_engine.platform) {
    v8::V8::Dispose();
    v8::V8::DisposePlatform();
    g_engine.platform.reset();
  }
  g_engine.allocator.reset();
}
