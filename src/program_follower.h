// Follows the rank's program from its launch to its end: reports how it
// ended, and after a debugger leaves while it runs, serves the next one with
// a debug server attached to it again. Main thread only; a signal stops it
// through the DebugServer, which is shared with the signal thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_server.h"
#include "io.h"
#include "json_text.h"
#include "program_end.h"

namespace agent {

class ProgramFollower {
 public:
  // How long after the program's end its debug server may take to reap it,
  // which is when the kernel tells the end to the agent.
  static constexpr double END_INFO_TIMEOUT = 10;
  // How long a debug server that could not attach again is given to show
  // that the program has just ended.
  static constexpr double ATTACH_END_GRACE = 1;
  // How long all of the program's threads are given to stop while the
  // breakpoints a lost debugger left are taken out.
  static constexpr double STOP_TIMEOUT = 5;

  // The rank's status, as the agent reports it.
  using Report = std::function<void(const Json& port, const std::string& msg, int status)>;
  struct Setup {
    DebugServer* server;            // up, on `port`
    std::string root_dir;           // of the deployment tree
    int port = 0;
    std::vector<std::string> env;   // the debug server's environment
    ExitInfoSource exit_info;
    Report report;
  };
  explicit ProgramFollower(Setup setup) : setup_(std::move(setup)) {}

  // Waits until the program and its debug server have ended, or the agent
  // stops. Returns how the program ended unless the agent ended it or its
  // end is not known.
  std::optional<ProgramEnd> follow();

 private:
  // What a debugger that came back to the port came to.
  enum class Attach {
    ATTACHED,       // *server serves it
    LEFT,           // the debugger left at once; the program runs on
    PROGRAM_ENDED,  // the program ended meanwhile: its end is to be reported
    FAILED,         // reported
  };
  // After a debug server has ended while the program `pid` (held by
  // `program`) runs on: takes out the breakpoints a lost debugger left in it,
  // then listens on the rank's port for a debugger that comes back; invalid
  // when it cannot listen, reported.
  UniqueFd listen_again(pid_t pid, int program);
  // Starts a debug server attached to the running program `pid` (held by
  // `program`), serving the debugger on `connection`.
  Attach attach_again(pid_t pid, int program, int connection,
                      std::shared_ptr<ChildProcess>* server);
  // Logs the program's end and tells the server and the terminal of a
  // failure.
  void program_ended(const ProgramEnd& end);

  const Setup setup_;
  std::optional<ProgramEnd> end_;  // how the program ended, when it did on its own
};

}  // namespace agent
