// The agent as the reaper of what it started: orphans of the debug server
// (the rank's program, which the debug server starts in a process group of
// its own) become the agent's children instead of init's, so the agent can
// end them. Children are signalled through pidfds while unreaped, so a
// recycled process id is never hit. Call from one thread at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace agent {

// The parent's process id of process `pid`, from /proc; -1 when unknown.
pid_t parent_of(pid_t pid);

// Makes this process the reaper of its orphaned descendants. False when the
// kernel refuses.
bool become_child_subreaper();

bool is_child_subreaper();

// Reaps the process of `pidfd` when it has ended and is this process's child
// (the rank's program, adopted from a debug server): true with its end in
// *info. False while it runs, while a tracer still holds its end, or when it
// is someone else's child.
bool reap_if_ended(int pidfd, siginfo_t* info);

// In a process made a subreaper: kills every child of this process with
// SIGKILL and reaps it, again for the orphans that adopts, for at most
// `timeout_s` in all. Returns how many it killed; does nothing elsewhere (a
// test binary's children are not the agent's).
int end_adopted_children(double timeout_s);

}  // namespace agent
