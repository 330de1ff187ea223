// The fork server: a vexal that vexal-test starts once per suite and that forks one process
// per scenario, so that a suite pays the dynamic linker's binding of the engine library once
// instead of once a scenario. What it is and what a forked run is: host/fork_server.cc.
#ifndef VEXAL_HOST_FORK_SERVER_H_
#define VEXAL_HOST_FORK_SERVER_H_

// The server itself runs in a constructor that comes before every static initialiser of the
// program's own (the log's, which reads the process id, among them), so that those run in each
// forked child as after an exec. Without VEXAL_FORK_SERVER in the environment it returns at
// once and changes nothing. With it, the process is vexal-test's fork server: it serves until
// the runner goes and then ends (exit, never returning); it returns only in each forked child,
// by then in the state of a freshly executed vexal for its job. A variable that names no usable
// socket is reported on standard error and ends the process with status 2.

// The first call of main(): in a forked child, sets *argc and *argv to the job's arguments;
// anywhere else it changes nothing.
void TakeForkedArguments(int* argc, char*** argv);

#endif  // VEXAL_HOST_FORK_SERVER_H_
