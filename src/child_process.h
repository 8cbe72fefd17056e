// A child process started without a shell, with its own environment, the
// caller's standard input and its standard output and error on pipes. The
// object owns the process, its pidfd and both pipes: destroying it kills a
// child that still runs and reaps it.
// Thread-safety: kill(), hold_children() and kill_children() may be called
// from any thread at any time, also while the owner waits (wait() and
// first_held_child() too); every other member belongs to the owning
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "mutex.h"

namespace agent {

class ChildProcess {
 public:
  // Notes the descriptors open now as the launcher's: a child gets these and
  // its standard streams, and none that the process opened itself, whether
  // close-on-exec or not (a library's may not be). Call first thing in the
  // process, before any thread starts; without it a child gets its standard
  // streams only.
  static void note_inherited_descriptors();

  // Takes `fd` out of the launcher's descriptors that children get, for the
  // caller to own from now on. False when it was not one of them. Call on
  // the thread that starts children.
  static bool take_inherited_descriptor(int fd);

  // Starts argv[0] (a path, not looked up in PATH) with `env` as its whole
  // environment, an empty signal mask and default handling of SIGINT, SIGTERM
  // and SIGPIPE; `pass_fd`, when not -1, reaches the child at its number.
  // Null when it cannot be started, with the system's error number in *err
  // (ENOENT, EACCES, ...).
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             int* err, int pass_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `timeout_s` seconds for the child to end, meanwhile appending
  // what it writes to `out` and `err` (null discards). True when it ended;
  // it has then been reaped.
  bool wait_for(double timeout_s, std::string* out, std::string* err);

  // Waits without a time limit for the child to end and reaps it.
  void wait();

  // Sends SIGKILL through the pidfd, so a reaped child is never signalled and
  // a recycled process id is never hit. True when a signal was sent.
  bool kill();

  // Keeps a pidfd of each of the child's children now, such as the program a
  // debug server has started, so that kill_children() reaches them also
  // after the child has died and they were adopted elsewhere.
  void hold_children();

  // A pidfd of the first child held (the program a debug server started),
  // with its process id in *pid; invalid when none is held.
  UniqueFd first_held_child(pid_t* pid);

  // Readable once the child has ended; for the owner's poll().
  int pidfd() const { return pidfd_.get(); }

  // Sends SIGKILL to the child's own children and to those held: a tracer
  // that is killed only detaches its tracees, which then run on outside the
  // job. Call before kill(). Returns how many were signalled.
  int kill_children();

  // Hands both pipes to a thread of their own named `thread_name`, which
  // passes every line the child writes to `sink` until both pipes end or the
  // object is destroyed. At most once, after the last wait_for().
  void forward_output(const std::string& thread_name,
                      std::function<void(const std::string& line)> sink);

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)),
        err_(std::move(err)) {}
  void reap();

  const pid_t pid_;
  const UniqueFd pidfd_;          // open for the object's whole life
  std::atomic<bool> reaped_{false};
  UniqueFd out_, err_;            // read ends; moved to the forwarding thread
  UniqueFd stop_forwarding_;      // eventfd that ends the forwarding thread
  std::thread forwarder_;
  Mutex held_mutex_;
  struct Held {
    pid_t pid;
    UniqueFd pidfd;
  };
  std::vector<Held> held_ GUARDED_BY(held_mutex_);
};

}  // namespace agent
