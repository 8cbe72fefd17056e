#include "program_follower.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "left_breakpoints.h"
#include "lldb_server.h"
#include "log.h"
#include "utf8.h"

namespace agent {

std::optional<ProgramEnd> ProgramFollower::follow() {
  DebugServer& debug_server = *setup_.server;
  std::shared_ptr<ChildProcess> server = debug_server.current();
  pid_t pid = 0;
  UniqueFd program = debug_server.program(&pid);
  std::optional<ProgramEnd> end;
  bool gone = !program.valid();
  auto gone_at = std::chrono::steady_clock::now();
  // A signal may kill the server and the program meanwhile, which ends this
  // wait.
  UniqueFd listener;  // for a debugger that comes back, while none is attached
  for (bool reported = false;;) {
    pollfd p[3] = {{server ? server->pidfd() : -1, POLLIN, 0},
                   {gone ? -1 : program.get(), POLLIN, 0},
                   {listener.valid() ? listener.get() : -1, POLLIN, 0}};
    // Ended, but not yet reaped by its debug server: asked again shortly.
    const bool awaiting_end = program.valid() && gone && !end;
    if (::poll(p, 3, awaiting_end ? 100 : -1) < 0 && errno != EINTR) {
      LOG_WARNING("Cannot wait for the debug server: %s", errno_text(errno));
      return end_;
    }
    if (p[1].revents && !gone) {
      gone = true;
      gone_at = std::chrono::steady_clock::now();
    }
    if (gone && program.valid() && !end) {
      end = learn_end(program.get(), gone_at, setup_.exit_info, END_INFO_TIMEOUT);
    }
    if (end && !reported) {
      program_ended(*end);
      reported = true;
    }
    if (server && p[0].revents) {
      server->wait();
      LOG_INFO("The debug server (pid %s) has ended", server->pid());
      server = nullptr;
      // The program runs on, as it would have without the debugger, until
      // a debugger comes back to the port the server has reported.
      if (!gone && !debug_server.stopped()) listener = listen_again(pid, program.get());
    }
    if (listener.valid() && p[2].revents && !gone && !debug_server.stopped()) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) {
        listener.reset();
        if (attach_again(pid, program.get(), connection.get(), &server) == Attach::LEFT) {
          listener = listen_again(pid, program.get());
        }
      }
    }
    if (gone || debug_server.stopped()) listener.reset();
    if (!server && !listener.valid() &&
        (debug_server.stopped() || !program.valid() || (gone && end))) {
      return end_;
    }
  }
}

UniqueFd ProgramFollower::listen_again(pid_t pid, int program) {
  std::string error;
  // A client that asked to detach had its debug server take them out; a
  // lost one did not, and the program, traced by nobody now, would die of
  // SIGTRAP at the next, the dynamic loader's at its next dlopen.
  const int removed = remove_left_breakpoints(pid, program, STOP_TIMEOUT, &error);
  // A program that has just ended has nothing left to take out.
  pollfd ended = {program, POLLIN, 0};
  if (removed < 0 && ::poll(&ended, 1, 0) == 0) {
    LOG_WARNING("Cannot take out the breakpoints a debugger may have left in the program "
                "(pid %s): %s",
                pid, error);
  } else if (removed > 0) {
    LOG_INFO("Took out %s breakpoints a lost debugger left in the program (pid %s)", removed,
             pid);
  }
  error.clear();
  UniqueFd listener = listen_on_port(setup_.port, &error);
  if (listener.valid()) {
    LOG_WARNING("The debug server ended while the program (pid %s) runs on: a debugger "
                "detached or was lost. A debugger may attach again on port %s.",
                pid, setup_.port);
    return listener;
  }
  const std::string reason = "the program (pid " + std::to_string(pid) +
                             ") runs on, but no debugger can attach again: " + error;
  LOG_ERROR("%s", reason);
  tell_terminal(reason);
  setup_.report("", reason, 2);
  return listener;
}

ProgramFollower::Attach ProgramFollower::attach_again(pid_t pid, int program, int connection,
                                                      std::shared_ptr<ChildProcess>* server) {
  const std::vector<std::string> argv =
      lldb_server_attach_argv(setup_.root_dir, connection, pid);
  // Whatever happens, the program is left alone: it is the rank's.
  const PortAttempt attempt = setup_.server->try_port(argv, setup_.env, true, connection);
  if (attempt.outcome == PortAttempt::STARTED) {
    LOG_INFO("Success to launch lldbserver, cmd: %s.", join_args(argv));
    *server = setup_.server->current();
    return Attach::ATTACHED;
  }
  const std::string output = to_valid_utf8(attempt.output);
  // A server whose debugger left says no more than that it ends.
  const bool failed = attempt.outcome != PortAttempt::STOPPED &&
                      output.find("error") != std::string::npos;
  // A program that ends as the debugger comes back cannot be attached to:
  // its end is what there is to tell, not the failed attach.
  pollfd p = {program, POLLIN, 0};
  if (::poll(&p, 1, failed ? static_cast<int>(ATTACH_END_GRACE * 1000) : 0) == 1) {
    LOG_INFO("The debugger on port %s came back as the program ended", setup_.port);
    return Attach::PROGRAM_ENDED;
  }
  if (!failed) {
    LOG_INFO("The debugger on port %s left at once", setup_.port);
    return Attach::LEFT;
  }
  const std::string reason = "the debug server could not attach again to the program (pid " +
                             std::to_string(pid) + "): " +
                             tail_of(output, DebugServer::MAX_MSG_BYTES);
  LOG_ERROR("%s", log_excerpt(reason, DebugServer::MAX_MSG_BYTES));
  tell_terminal(reason);
  setup_.report("", reason, 2);
  return Attach::FAILED;
}

void ProgramFollower::program_ended(const ProgramEnd& end) {
  const std::string message = end.message();
  if (setup_.server->stopped()) {
    // The agent ended it, at the launcher's word: nothing the program did.
    LOG_INFO("%s, ended with the agent", message);
    return;
  }
  end_ = end;
  // A program that ended well, or whose end is not known, stays as its
  // running entry said: only a known failure reads as one.
  if (!end.failed()) {
    LOG_INFO("%s", message);
    return;
  }
  LOG_WARNING("%s", message);
  tell_terminal(message);
  setup_.report(setup_.port, message, 2);
}

}  // namespace agent
