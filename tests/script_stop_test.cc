// The stop of the run's script, in-process on the real engine: each party's reason stands until
// that party withdraws it, and the script runs again only once no reason is left, whichever
// thread asked and in whatever order.
#include <gtest/gtest.h>
#include <v8.h>

#include <string>
#include <thread>
#include <vector>

#include "host/engine.h"
#include "platform/platform.h"
#include "script/stop.h"

namespace {

class ScriptStop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartEngine(WideToBytes(CharSet::kLocale, GetExecutablePath()).c_str()));
  }
  static void TearDownTestSuite() { StopEngine(); }
};

// Runs a short bounded script: true when it completed, false when the engine terminated it.
bool ScriptCompletes(v8::Isolate* isolate) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = v8::Context::New(isolate);
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> source = v8::String::NewFromUtf8Literal(
      isolate, "let n = 0; for (let i = 0; i < 1000; ++i) n += i; n");
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  return v8::Script::Compile(context, source).ToLocal(&script) &&
         script->Run(context).ToLocal(&result) && result->IsNumber();
}

// Lets the script run again after a case, whatever it left standing.
void WithdrawAll(v8::Isolate* isolate) {
  WithdrawStop(isolate, StopReason::kTimeOut);
  WithdrawStop(isolate, StopReason::kLeavingClient);
}

TEST_F(ScriptStop, EachReasonStandsUntilItsOwnPartyWithdrawsIt) {
  using R = StopReason;
  struct Step {
    bool stop;  // StopScript; otherwise WithdrawStop
    R reason;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool completes;
  } cases[] = {
      {"a time-out", {{true, R::kTimeOut}}, false},
      {"a time-out, withdrawn", {{true, R::kTimeOut}, {false, R::kTimeOut}}, true},
      {"a leaving client's stop, withdrawn",
       {{true, R::kLeavingClient}, {false, R::kLeavingClient}},
       true},
      {"a time-out while a leaving client's command is stopped, then the command returns",
       {{true, R::kLeavingClient}, {true, R::kTimeOut}, {false, R::kLeavingClient}},
       false},
      {"a client's command stopped after the time-out, then it returns",
       {{true, R::kTimeOut}, {true, R::kLeavingClient}, {false, R::kLeavingClient}},
       false},
      {"the time-out withdrawn while the client's stop stands",
       {{true, R::kLeavingClient}, {true, R::kTimeOut}, {false, R::kTimeOut}},
       false},
      {"a withdrawal of a reason that does not stand",
       {{true, R::kTimeOut}, {false, R::kLeavingClient}},
       false},
      {"a stop asked for twice, withdrawn once",
       {{true, R::kLeavingClient}, {true, R::kLeavingClient}, {false, R::kLeavingClient}},
       true},
  };
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  ASSERT_TRUE(ScriptCompletes(isolate));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      if (step.stop) {
        StopScript(isolate, step.reason);
      } else {
        WithdrawStop(isolate, step.reason);
      }
    }
    EXPECT_EQ(ScriptCompletes(isolate), c.completes);
    EXPECT_EQ(ScriptStopStands(R::kTimeOut) || ScriptStopStands(R::kLeavingClient), !c.completes);
    WithdrawAll(isolate);
    EXPECT_TRUE(ScriptCompletes(isolate));
  }
}

// The watchdog asks on a thread of its own while the main thread withdraws the client's stop.
TEST_F(ScriptStop, ATimeOutFromAnotherThreadOutlivesTheClientsWithdrawal) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  StopScript(isolate, StopReason::kLeavingClient);
  std::thread watchdog([isolate] { StopScript(isolate, StopReason::kTimeOut); });
  watchdog.join();
  WithdrawStop(isolate, StopReason::kLeavingClient);
  EXPECT_FALSE(ScriptCompletes(isolate));
  EXPECT_TRUE(ScriptStopStands(StopReason::kTimeOut));
  WithdrawStop(isolate, StopReason::kTimeOut);
  EXPECT_TRUE(ScriptCompletes(isolate));
}

}  // namespace
