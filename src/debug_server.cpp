#include "debug_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "child_process.h"
#include "log.h"
#include "reaper.h"
#include "utils.h"

namespace agent {

std::string tail_of(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return "..." + text.substr(start);
}

void tell_terminal(const std::string& text) {
  const Rank rank = get_global_rank();
  const std::string who = rank ? "agent (rank " + std::to_string(*rank) + "): " : "agent: ";
  write_all(STDERR_FILENO, who + log_excerpt(text, DebugServer::MAX_MSG_BYTES) + "\n");
}

void DebugServer::begin_launch() {
  MutexLock lock(&mutex_);
  launch_begun_ = true;
}

void DebugServer::end_launch() {
  MutexLock lock(&mutex_);
  stopped_ = true;
}

bool DebugServer::stopped() const {
  MutexLock lock(&mutex_);
  return stopped_;
}

void DebugServer::stop() {
  MutexLock lock(&mutex_);
  // Before the launch there is nothing to stop: the agent carries on.
  if (launch_begun_) stopped_ = true;
  if (!process_) return;
  // The debug server starts the program in a process group of its own, so
  // killing the server alone would leave the program running; the program is
  // held from the launch on, since the server may already have died (a
  // launcher that signals the whole job).
  process_->kill_children();
  if (program_.valid()) ::syscall(SYS_pidfd_send_signal, program_.get(), SIGKILL, nullptr, 0);
  process_->kill();
  end_adopted_children(ADOPTED_END_TIMEOUT);
}

PortAttempt DebugServer::walk_ports(
    int base, int count, const std::function<bool(int port, std::string* error)>& port_free,
    const std::function<std::vector<std::string>(int port)>& argv_of,
    const std::vector<std::string>& env, int* port, std::vector<std::string>* argv) {
  PortAttempt attempt;
  for (int n = 0; n < count; ++n) {
    const int candidate = base + n;
    std::string taken;
    if (!port_free(candidate, &taken)) {
      attempt = {PortAttempt::ADDRESS_IN_USE, taken};
      continue;
    }
    *argv = argv_of(candidate);
    attempt = try_port(*argv, env);
    if (attempt.outcome == PortAttempt::STARTED) {
      *port = candidate;
      return attempt;
    }
    if (attempt.outcome != PortAttempt::ADDRESS_IN_USE) break;
  }
  return attempt;
}

PortAttempt DebugServer::try_port(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, bool keep_orphans,
                                  int pass_fd) {
  std::shared_ptr<ChildProcess> server;
  std::shared_ptr<ChildProcess> previous;  // ended; destroyed outside the lock
  {
    MutexLock lock(&mutex_);
    if (stopped_) return {PortAttempt::STOPPED, ""};
    int err = 0;
    server = ChildProcess::spawn(argv, env, &err, pass_fd);
    if (!server) return {PortAttempt::FAILED, os_error_text(err, argv[0])};
    previous = std::exchange(process_, server);
  }
  std::string output;
  if (wait_through_probe(server.get(), !keep_orphans, &output)) {
    // The program that server started, no longer traced, would run on
    // undebugged beside the next attempt's: the agent has adopted it.
    if (!keep_orphans) end_adopted_children(ADOPTED_END_TIMEOUT);
    if (stopped()) return {PortAttempt::STOPPED, output};
    if (output.empty() || output.find("Address already in use") != std::string::npos) {
      return {PortAttempt::ADDRESS_IN_USE, output};
    }
    return {PortAttempt::FAILED, output};
  }
  // A debug server whose pipes nobody reads blocks once they are full, and
  // the rank's program with it.
  server->forward_output("lldb-output", [](const std::string& line) {
    LOG_DEBUG("lldbserver: %s", line);
  });
  pid_t pid = 0;
  UniqueFd program = server->first_held_child(&pid);
  MutexLock lock(&mutex_);
  if (program.valid()) {
    program_ = std::move(program);
    program_pid_ = pid;
  }
  return {PortAttempt::STARTED, ""};
}

bool DebugServer::wait_through_probe(ChildProcess* server, bool hold_program,
                                     std::string* output) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(launch_probe_);
  // The program is held from its start: a debugger may attach and run it to
  // its end within the probe, and a signal to the whole job may end the
  // server before the agent, when the program must go too.
  pid_t pid = 0;
  bool held = !hold_program;
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (server->wait_for(held ? left : std::min(left, PROGRAM_LOOKUP_INTERVAL), nullptr,
                         output)) {
      return true;
    }
    if (!held) {
      server->hold_children();
      held = server->first_held_child(&pid).valid();
    }
  }
}

std::shared_ptr<ChildProcess> DebugServer::current() const {
  MutexLock lock(&mutex_);
  return process_;
}

void DebugServer::release() {
  std::shared_ptr<ChildProcess> ended;
  {
    MutexLock lock(&mutex_);
    ended = std::move(process_);
  }
}

UniqueFd DebugServer::program(pid_t* pid) const {
  MutexLock lock(&mutex_);
  *pid = program_pid_;
  if (!program_.valid()) return UniqueFd();
  return UniqueFd(::fcntl(program_.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace agent
