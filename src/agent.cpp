#include "agent.h"

#include <signal.h>
#include <sys/file.h>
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
                                             read_node_marks(), geteuid());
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
  ProgramFollower follower({.server = &debug_server_,
                            .root_dir = root_dir_,
                            .port = port_,
                            .env = server_env_,
                            .exit_info = settings_.exit_info,
                            .report = [this](const Json& port, const std::string& msg,
                                             int status) { report_rank(port, msg, status); }});
  end_ = follower.follow();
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
  // The list always keeps what is appended; what it may drop is others'.
  const size_t dropped = relay_->status_buffer().append(to_json_text(body));
  if (dropped > 0) {
    LOG_WARNING("Dropped %s older status messages to make room for this rank's status", dropped);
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
