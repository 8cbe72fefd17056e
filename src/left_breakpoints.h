// What a debug server leaves in its program when it ends without its client
// asking it to detach (a debugger killed, a network dropped): the trap
// instructions of its software breakpoints, its client's and the dynamic
// loader's that every debugger sets, stay in the program's code, and the
// program, traced by nobody now, dies of SIGTRAP at the next one it reaches
// (the loader's at its next dlopen). A detach that a client asks for takes
// them out; this takes out what is left. Functions only; one caller at a
// time per program.
#pragma once

#include <sys/types.h>

#include <string>

namespace agent {

// Looks in the code of process `pid` (whose pidfd is `pidfd`; no debugger
// traces it) for the debug server's trap instruction (int3 on x86, brk on
// AArch64) where the mapped file does not hold it; if there is any, stops
// the process, at most `timeout_s` for all its threads to stop, writes the
// files' bytes back over them, and lets it run on (one stopped already stays
// stopped). A process without such traps is never stopped. Returns how many
// traps it took out; -1 with the reason in `error`, the program running on
// as it was.
int remove_left_breakpoints(pid_t pid, int pidfd, double timeout_s, std::string* error);

}  // namespace agent
