#include "agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "command_line.h"
#include "https_loader.h"
#include "io.h"
#include "lldb_server.h"
#include "log.h"
#include "node_beacon.h"
#include "pmi_relay.h"
#include "quorvin_client.h"
#include "rank_directory.h"
#include "reaper.h"
#include "signal_watcher.h"
#include "utf8.h"
#include "uds_client.h"
#include "unix_socket.h"
#include "utils.h"

namespace agent {
namespace {

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The last `max_bytes` of UTF-8 `text` at most, starting on a whole
// character; where it was cut, "..." stands in front.
std::string tail_of(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return "..." + text.substr(start);
}

std::string rank_directory(const std::string& root_dir, long rank) {
  return root_dir + "/rank" + std::to_string(rank);
}

// The job's name: what the service files the statuses under, and what tells
// apart the masters of jobs sharing the tree on one node.
std::string task_name() { return CommandLine::task_name.value_or(""); }

}  // namespace

Agent::Agent() : Agent(Settings()) {}

Agent::Agent(Settings settings)
    : settings_(std::move(settings)), debug_server_(settings_.launch_probe) {}

Agent::~Agent() { clear_env(); }

bool Agent::initialize() {
  add_signal_handlers();
  root_dir_ = settings_.root_dir.empty() ? get_work_directory() : settings_.root_dir;
  local_master_ = is_local_master();
  if (local_master_) {
    if (!reach_quorvin()) {
      mark_failed_start();
      return report_start_failure();
    }
  } else if (!wait_for_node_socket()) {
    return false;
  }
  if (!prepare_rank() || (local_master_ && !set_up_relay())) {
    if (local_master_) mark_failed_start();
    return false;
  }
  return true;
}

bool Agent::prepare_rank() {
  Rank global_rank = get_global_rank();
  if (!global_rank) {
    quorvin_->update_rank_info(nullptr, "failed to get global rank", 2);
    return false;
  }
  work_directory_ = rank_directory(root_dir_, *global_rank);
  std::string error;
  // Locked before anything is removed: of two agents of this rank, only the
  // one that holds the lock touches the directory.
  const RankLock lock =
      lock_rank_directory(work_directory_, task_name(), &rank_lock_, &error);
  if (lock == RankLock::HELD) {
    refuse_rank(error);
    return false;
  }
  if (lock == RankLock::FAILED || !make_work_directory(&error)) {
    // No log file without the directory: the reason goes to standard error
    // and to the server.
    LOG_ERROR("%s", error);
    quorvin_->update_rank_info("", error, 2);
    return false;
  }
  config_logging(work_directory_ + "/agent.log", CommandLine::debug);
  return true;
}

void Agent::mark_failed_start() {
  std::string error;
  failed_mark_ = NodeBeacon::create_failed(root_dir_, task_name(), master_rank_, &error);
  if (!failed_mark_) LOG_WARNING("Failed to mark the local master's failed start: %s", error);
}

bool Agent::reach_quorvin() {
  master_rank_ = get_local_master().value_or(0);
  https_client_ = settings_.https;
  if (https_client_ == nullptr) {
    https_ = std::make_unique<HttpsComponent>(default_https_library_path());
    https_client_ = https_.get();
  }
  quorvin_ = std::make_unique<QuorvinClient>(CommandLine::ip.value_or(""),
                                             CommandLine::port.value_or(""),
                                             task_name(),
                                             https_client_);
  // The HTTPS component takes the port as a number; anything else cannot
  // name a server.
  Rank port = to_integer(CommandLine::port);
  if (!port || *port < 1 || *port > 65535) {
    failure_reason_ = "the port is not a number in 1-65535";
    return false;
  }
  const std::string https_dir = root_dir_ + "/talvik/";
  return https_client_->SetInfo(CommandLine::ip.value_or(""), static_cast<int>(*port),
                                https_dir) &&
         try_to_connect_quorvin();
}

bool Agent::report_start_failure() {
  LOG_ERROR(std::string(MPI_ERROR_FLAG_NUM, '-'));
  LOG_ERROR("Failed to access the quorvin server.");
  // No log exists yet: where it went and why is debug output, for a user
  // who asked for it.
  if (!CommandLine::debug) return false;
  std::string reason = failure_reason_;
  if (reason.empty() && https_) reason = HttpsComponent::last_message();
  if (reason.empty()) reason = "no reason given by the HTTPS component";
  write_all(STDERR_FILENO, "Server " + CommandLine::ip.value_or("") + " port " +
                               CommandLine::port.value_or("") + ": " + log_excerpt(reason) + "\n");
  return false;
}

bool Agent::wait_for_node_socket() {
  Rank candidate = get_local_master();
  if (!candidate) {
    // Without the global rank there is no node socket to wait for, nor
    // anyone to report to.
    LOG_ERROR("failed to get global rank");
    return false;
  }
  // Holding back here is what orders a node's start: the local master binds
  // the node socket first, the other agents follow once it accepts.
  for (;;) {
    const FoundMaster master = master_to_try(root_dir_, task_name(), *candidate,
                                             read_node_marks());
    // A listener at a failed master's rank is another job's.
    if (master.failed) {
      LOG_ERROR("The local master of this node (rank %s) could not start; "
                "this rank's program is not launched.",
                master.rank);
      return false;
    }
    if (connect_to_master(master.rank)) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool Agent::connect_to_master(long rank) {
  const std::string path = rank_directory(root_dir_, rank) + "/" + SOCKET_FILE;
  std::string error;
  std::unique_ptr<UDSClient> node = UDSClient::connect(path, &error);
  if (!node) {
    LOG_DEBUG("Node socket not ready: %s", error);
    return false;
  }
  if (!peer_on_this_node(node->socket())) {
    LOG_DEBUG("Node socket %s is another node's", path);
    return false;
  }
  master_rank_ = rank;
  quorvin_ = std::make_unique<QuorvinClient>(CommandLine::ip.value_or(""),
                                             CommandLine::port.value_or(""),
                                             task_name(),
                                             std::move(node));
  return true;
}

bool Agent::set_up_relay() {
  // Binding the node socket is what lets the node's other agents go on.
  std::string error;
  relay_ = NodeRelay::create(work_directory_ + "/" + SOCKET_FILE, BUFFER_CAPACITY,
                             quorvin_.get(), &error, settings_.relay);
  if (!relay_) {
    LOG_ERROR("Failed to create uds server: %s", error);
    // The node's other agents wait for this socket unseen: the failure is
    // reported for them to find.
    quorvin_->update_rank_info("", "Failed to create uds server: " + error, 2);
    return false;
  }
  // Marked only now, so that the agents who find the mark find the socket
  // bound too.
  beacon_ = NodeBeacon::create(root_dir_, task_name(), master_rank_, &error);
  if (!beacon_) LOG_WARNING("Failed to mark the local master: %s", error);
  return true;
}

void Agent::run() {
  if (relay_) {
    relay_->start_uds_server();
    relay_->start_report();
  }
  if (!launch_workload()) return;
  follow_program();
  debug_server_.end_launch();
  check_trace_pool(EXIT_TIMEOUT);
}

void Agent::release_debug_server() { debug_server_.release(); }

int Agent::exit_status() const { return end_ && end_->failed() ? end_->exit_status() : 0; }

void Agent::follow_program() {
  std::shared_ptr<ChildProcess> server = debug_server_.current();
  pid_t pid = 0;
  UniqueFd program = debug_server_.program(&pid);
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
      return;
    }
    if (p[1].revents && !gone) {
      gone = true;
      gone_at = std::chrono::steady_clock::now();
    }
    if (gone && program.valid() && !end) {
      end = learn_end(program.get(), gone_at, settings_.exit_info, END_INFO_TIMEOUT);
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
      if (!gone && !debug_server_.stopped()) listener = listen_again(pid);
    }
    if (listener.valid() && p[2].revents && !gone && !debug_server_.stopped()) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) {
        listener.reset();
        if (attach_again(pid, program.get(), connection.get(), &server) == Attach::LEFT) {
          listener = listen_again(pid);
        }
      }
    }
    if (gone || debug_server_.stopped()) listener.reset();
    if (!server && !listener.valid() &&
        (debug_server_.stopped() || !program.valid() || (gone && end))) {
      return;
    }
  }
}

UniqueFd Agent::listen_again(pid_t pid) {
  std::string error;
  UniqueFd listener = listen_on_port(port_, &error);
  if (listener.valid()) {
    LOG_WARNING("The debug server ended while the program (pid %s) runs on: a debugger "
                "detached or was lost. A debugger may attach again on port %s.",
                pid, port_);
    return listener;
  }
  const std::string reason = "the program (pid " + std::to_string(pid) +
                             ") runs on, but no debugger can attach again: " + error;
  LOG_ERROR("%s", reason);
  tell_terminal(reason);
  report_rank("", reason, 2);
  return listener;
}

Agent::Attach Agent::attach_again(pid_t pid, int program, int connection,
                                 std::shared_ptr<ChildProcess>* server) {
  const std::vector<std::string> argv = lldb_server_attach_argv(root_dir_, connection, pid);
  // Whatever happens, the program is left alone: it is the rank's.
  const PortAttempt attempt = debug_server_.try_port(argv, server_env_, true, connection);
  if (attempt.outcome == PortAttempt::STARTED) {
    LOG_INFO("Success to launch lldbserver, cmd: %s.", join_args(argv));
    *server = debug_server_.current();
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
    LOG_INFO("The debugger on port %s came back as the program ended", port_);
    return Attach::PROGRAM_ENDED;
  }
  if (!failed) {
    LOG_INFO("The debugger on port %s left at once", port_);
    return Attach::LEFT;
  }
  const std::string reason = "the debug server could not attach again to the program (pid " +
                             std::to_string(pid) + "): " + tail_of(output, MAX_MSG_BYTES);
  LOG_ERROR("%s", log_excerpt(reason, MAX_MSG_BYTES));
  tell_terminal(reason);
  report_rank("", reason, 2);
  return Attach::FAILED;
}

void Agent::program_ended(const ProgramEnd& end) {
  const std::string message = end.message();
  if (debug_server_.stopped()) {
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
  report_rank(port_, message, 2);
}

void Agent::tell_terminal(const std::string& text) const {
  const Rank rank = get_global_rank();
  const std::string who = rank ? "agent (rank " + std::to_string(*rank) + "): " : "agent: ";
  write_all(STDERR_FILENO, who + log_excerpt(text, MAX_MSG_BYTES) + "\n");
}

void Agent::launch_failed(const std::string& what, const std::string& reason) {
  LOG_ERROR("%s: %s.", what, log_excerpt(reason, MAX_MSG_BYTES));
  tell_terminal(what + ": " + reason);
  report_rank("", tail_of(reason, MAX_MSG_BYTES), 2);
}

void Agent::check_trace_pool(double timeout) {
  if (relay_) relay_->check_trace_pool(timeout);
}

void Agent::end_relay() {
  relay_->wait_for_connections_closed();
  clear_env();
  // What came in since the reporters' last passes: a rank that outlived this
  // one, the traces of its MPI_Finalize.
  relay_->finish();
}

bool Agent::launch_workload() {
  begin_launch();
  // An agent without a local rank is its node's local master: rank 0's block.
  const long local_rank = get_local_rank().value_or(0);
  const int base = LLDB_SERVER_PORT_BASE + static_cast<int>(local_rank) * PORT_NUM_PER_RANK;
  std::vector<std::string> env = lldb_server_env(current_environment(), root_dir_, master_rank_);
  if (!carry_process_manager(&env)) return false;
  std::vector<std::string> workload = CommandLine::workload;
  if (!workload.empty()) {
    // Checked here, since the debug server's own word on a program it
    // cannot start is often cut or garbled.
    std::string error;
    std::optional<std::string> program = find_program(workload[0], env, &error);
    if (!program || !settings_.program_ok(*program, &error)) {
      launch_failed("Failed to start the program", error);
      pmi_relay_.reset();
      return false;
    }
    workload[0] = *program;
  }
  int port = 0;
  std::vector<std::string> argv;
  const PortAttempt attempt = debug_server_.walk_ports(
      base, PORT_NUM_PER_RANK, settings_.port_free,
      [&](int p) { return lldb_server_argv(root_dir_, p, workload); }, env, &port, &argv);
  if (attempt.outcome == PortAttempt::STARTED) {
    LOG_INFO("Success to launch lldbserver, cmd: %s.", join_args(argv));
    port_ = port;
    server_env_ = env;
    report_rank(port, "", 1);
    return true;
  }
  // The output as it was written, but for bytes that are no UTF-8: the JSON
  // text escapes whatever else it holds.
  const std::string output = to_valid_utf8(attempt.output);
  if (attempt.outcome == PortAttempt::FAILED) {
    launch_failed("Failed to launch lldbserver", output);
  } else {
    // Every port used up, or stopped by a signal: no log line.
    report_rank("", tail_of(output, MAX_MSG_BYTES), 2);
  }
  pmi_relay_.reset();
  return false;
}

bool Agent::carry_process_manager(std::vector<std::string>* env) {
  const std::optional<std::string> name = PmiRelay::descriptor_name(*env);
  if (!name) return true;
  // lldb-server closes the descriptor before the program starts; a relay in
  // the agent takes it and the program reaches it over loopback TCP.
  const std::string what = "PMI_FD=" + *name;
  const Rank fd = to_integer(name);
  std::string error;
  if (!fd || *fd < 0 || *fd > INT_MAX ||
      !ChildProcess::take_inherited_descriptor(static_cast<int>(*fd))) {
    error = what + ": not a descriptor the launcher handed on; the rank cannot reach "
                   "its process manager";
  } else {
    pmi_relay_ = PmiRelay::start(UniqueFd(static_cast<int>(*fd)), *env, ::getuid(), &error);
    if (!pmi_relay_) error = what + ": cannot relay the process manager's connection: " + error;
  }
  if (!pmi_relay_) {
    LOG_ERROR("Failed to launch lldbserver: %s.", error);
    report_rank("", error, 2);
    return false;
  }
  LOG_INFO("The program reaches its process manager (%s) at 127.0.0.1:%s", what,
           pmi_relay_->port());
  *env = pmi_relay_->program_environment(*env);
  return true;
}

void Agent::report_rank(const Json& lldb_server_port, const std::string& msg, int status) {
  if (quorvin_->update_rank_info(lldb_server_port, msg, status) || !relay_) return;
  const Json body = quorvin_->rank_info_body(lldb_server_port, msg, status);
  if (!relay_->status_buffer().append(to_json_text(body))) {
    LOG_WARNING("This rank's status is lost: the status list is full");
  }
}

void Agent::begin_launch() {
  debug_server_.begin_launch();
  if (!is_child_subreaper()) LOG_WARNING("Cannot adopt the debug server's orphans");
}

bool Agent::make_work_directory(std::string* error) {
  return recreate_rank_directory(work_directory_, error);
}

void Agent::refuse_rank(const std::string& holder_task) {
  const std::string reason = "the rank directory " + work_directory_ +
                             " is held by a running agent (another job from this "
                             "deployment tree?)";
  // The directory and its log are the running agent's: the reason goes to
  // standard error, then to a log beside the directory.
  LOG_ERROR("%s", reason);
  if (config_logging(work_directory_ + REFUSED_LOG_SUFFIX, CommandLine::debug)) {
    LOG_ERROR("%s", reason);
  }
  // Under the running agent's own task the service shows that agent's rank:
  // a report would overwrite it. A holder whose task is not known yet is
  // taken for the same task.
  if (!holder_task.empty() && holder_task != task_name()) {
    quorvin_->update_rank_info("", reason, 2);
  }
  // Connected to a master that may be the running job's, which waits at its
  // end until the node's connections are closed.
  if (!local_master_) quorvin_.reset();
}

bool Agent::try_to_connect_quorvin() {
  int counter = ATTEMPT_TIMES;
  while (counter > 0 && !quorvin_->update_group_info()) {
    --counter;
    sleep_seconds(settings_.attempt_interval);
  }
  return counter > 0;
}

void Agent::add_signal_handlers() {
  // Writes to a closed socket or pipe report an error instead.
  signal(SIGPIPE, SIG_IGN);
  signal_watcher_ = std::make_unique<SignalWatcher>(
      std::initializer_list<int>{SIGINT, SIGTERM}, [this](int signum) { quit(signum); });
}

void Agent::quit(int signum) {
  LOG_WARNING("Recieved signal[%s]", signum);
  clear_env();
}

void Agent::clear_env() { debug_server_.stop(); }

Agent& process_agent(const Agent::Settings& settings) {
  static Agent* agent = new Agent(settings);
  return *agent;
}

int agent_main(int argc, char** argv, double final_wait_s, const Agent::Settings& settings) {
  // Before anything is opened: what is open now came from the launcher and
  // is the program's as much as the agent's (but for PMI_FD, which the
  // agent's relay takes over).
  ChildProcess::note_inherited_descriptors();
  set_thread_name("main");
  // Whatever the debug server leaves behind becomes the agent's to end.
  // Said in the log at the launch, not here: before the log is set up a
  // warning would reach standard error, which belongs to the command line's
  // messages.
  become_child_subreaper();
  std::vector<std::string> args(argv + 1, argv + argc);
  Agent* agent = nullptr;
  if (process_command_line("agent", "Debugging agent of one MPI rank.",
                           {CommandLine::provider()}, args)) {
    agent = &process_agent(settings);
    if (agent->initialize()) agent->run();
  }
  // Every orderly path lingers, so the launcher does not tear the job down
  // while the node's relay may still be forwarding.
  sleep_seconds(final_wait_s);
  end_adopted_children(Agent::ADOPTED_END_TIMEOUT);
  // The launcher learns of a program that failed, as it would without the
  // agent: a batch script or srun sees only this status.
  const int status = agent != nullptr ? agent->exit_status() : 0;
  // The agent is never destroyed: its ended debug server's output thread is
  // joined before the process ends, on either road.
  if (agent != nullptr) agent->release_debug_server();
  if (agent != nullptr && agent->has_relay()) {
    agent->end_relay();
    _exit(status);
  }
  return status;
}

}  // namespace agent
