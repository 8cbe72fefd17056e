// The rank's debug server: starts it on a port of the rank's block, holds the
// program it starts by a pidfd and kills both when the agent stops. One per
// agent; the main thread and the signal thread may call it at the same time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "mutex.h"

namespace agent {

class ChildProcess;

// The last `max_bytes` of UTF-8 `text` at most, starting on a whole
// character; where it was cut, "..." stands in front.
std::string tail_of(const std::string& text, size_t max_bytes);

// One line on standard error, which the launcher shows the user.
void tell_terminal(const std::string& text);

// What one port of the walk came to.
struct PortAttempt {
  enum Outcome {
    STARTED,
    ADDRESS_IN_USE,  // or ended without a word: the next port may do
    FAILED,          // `output` says why
    STOPPED,         // by a signal
  };
  Outcome outcome = STOPPED;
  std::string output;  // the debug server's standard error, or why it did not start
};

class DebugServer {
 public:
  // The most of the debug server's error output a failure report carries,
  // its end, where the error is: escaped for JSON (up to six bytes a byte)
  // a status stays within what one write puts into one buffer of a Unix
  // stream socket, so the local master takes it in one receive.
  static constexpr size_t MAX_MSG_BYTES = 4096;
  // How long ending the debug server's leftovers may take.
  static constexpr double ADOPTED_END_TIMEOUT = 2;
  // How often a new debug server is looked at for the program it starts.
  static constexpr double PROGRAM_LOOKUP_INTERVAL = 0.02;

  // A debug server that is still up after `launch_probe` seconds has started.
  explicit DebugServer(double launch_probe) : launch_probe_(launch_probe) {}
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // From here on, stop() also keeps any further debug server from starting.
  void begin_launch();
  // No further debug server starts; what runs is left alone.
  void end_launch();
  bool stopped() const;
  // Kills the debug server when one runs, the program it started and every
  // process it left behind. Once the launch has begun, no further debug
  // server starts; before it, nothing changes.
  void stop();

  // Walks the `count` ports from `base`, skipping those `port_free` turns
  // down, until a debug server started with `argv_of(port)` and `env` stays
  // up (*port and *argv say which) or ends with other than a port in use.
  // Returns the last port's outcome.
  PortAttempt walk_ports(int base, int count,
                         const std::function<bool(int port, std::string* error)>& port_free,
                         const std::function<std::vector<std::string>(int port)>& argv_of,
                         const std::vector<std::string>& env, int* port,
                         std::vector<std::string>* argv);
  // Starts a debug server with `argv`; a server that ends within the probe
  // takes what it left behind with it unless `keep_orphans` (the program
  // it was to attach to is the agent's own child).
  PortAttempt try_port(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, bool keep_orphans = false,
                       int pass_fd = -1);

  // The latest debug server, shared with the signal thread, which may kill it.
  std::shared_ptr<ChildProcess> current() const;
  // Drops the ended debug server, joining the thread that read its output.
  void release();
  // A pidfd of its own of the program the first debug server started, and
  // its pid; invalid when none was seen.
  UniqueFd program(pid_t* pid) const;

 private:
  // Waits through the launch probe for `server` to end, reading its error
  // output into `output`; with `hold_program`, holds the program it starts
  // as soon as it is there. True when the server ended.
  bool wait_through_probe(ChildProcess* server, bool hold_program, std::string* output);

  const double launch_probe_;
  mutable Mutex mutex_;
  // Shared with the main thread's wait, so a signal can kill it meanwhile.
  std::shared_ptr<ChildProcess> process_ GUARDED_BY(mutex_);
  bool launch_begun_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  // The rank's program, once the debug server has started it: a debug
  // server started again is not its parent, so it is killed through this.
  UniqueFd program_ GUARDED_BY(mutex_);
  pid_t program_pid_ GUARDED_BY(mutex_) = 0;
};

}  // namespace agent
