// The exit statuses of vexal: every status the process ends with by its own choice, what it
// means, and the one place that may choose it. Callers (a CI job, vexal-test) tell the outcomes
// apart by the number alone, so no number has a second meaning. A process ended by a signal has
// the shell's 128 + n instead (the ending signal is raised again once the log is safe).
//
//   status  meaning                                                     chosen by
//   0       a run took place, whatever the scenario did; or the usage   main (host/main.cc)
//           or version text was asked for
//   1       the scenario could not be read before the run               main
//   2       the command line was refused                                main
//   3       --fail-on-error, and anything in the run failed             main, from RunOutcome
//   4       the engine ran out of memory or hit a fatal error: one      the engine's handlers
//           emergency statement, the process ended at once, no core     (host/engine.cc)
//   124     --timeout stopped the run (the number that `timeout` uses,  main, from RunOutcome; or
//           so that CI tools read it as a time-out already)             the watchdog's hard stop
//
// Below host/, only the log's set-up ends the process, before main, when it cannot create the
// log at all (status 1, as for nothing to run).
#ifndef VEXAL_HOST_EXIT_STATUS_H_
#define VEXAL_HOST_EXIT_STATUS_H_

inline constexpr int EXIT_RUN = 0;
inline constexpr int EXIT_UNREADABLE = 1;
inline constexpr int EXIT_USAGE_ERROR = 2;
inline constexpr int EXIT_RUN_FAILED = 3;
inline constexpr int EXIT_ENGINE_FAILURE = 4;
inline constexpr int EXIT_TIMED_OUT = 124;

#endif  // VEXAL_HOST_EXIT_STATUS_H_
