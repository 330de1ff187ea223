// The script engine of the process: V8 with one platform and one isolate, started once before
// the run and stopped once after it.
#ifndef VEXAL_HOST_ENGINE_H_
#define VEXAL_HOST_ENGINE_H_

// Starts V8: ICU from the system, the platform (with worker threads only for a debugged run),
// and the process's one isolate, entered, with handlers for its out-of-memory and fatal errors,
// which end the process with EXIT_ENGINE_FAILURE (host/exit_status.h) after one emergency
// statement. Returns false, after logging why, when the engine cannot start.
bool StartEngine(const char* executablePath);
// Leaves and disposes of the isolate and shuts V8 down; does nothing for what did not start.
void StopEngine();

#endif  // VEXAL_HOST_ENGINE_H_
