// The agent of one rank: checks that it can report, prepares its rank
// directory and log, launches the debug server around the workload and waits
// for it. One per process (process_agent()); it owns the debug server, the
// report client, the HTTPS component, the relay of the rank's process
// manager when the launcher hands one on and, in the local master, the relay.
// Its operations run on the main thread; quit() and clear_env() may also run
// on the signal thread at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_server.h"
#include "io.h"
#include "lldb_server.h"
#include "node_socket_format.h"
#include "program_end.h"
#include "program_follower.h"
#include "relay.h"

class HTTPSClient;

namespace agent {

class NodeBeacon;
class PmiRelay;
class QuorvinClient;
class SignalWatcher;

class Agent {
 public:
  static constexpr size_t BUFFER_CAPACITY = 100;  // traces the relay's pool holds
  static constexpr const char* SOCKET_FILE = NODE_SOCKET_FILE;
  // Beside the rank directory: the log of agents refused because another
  // agent holds the rank.
  static constexpr const char* REFUSED_LOG_SUFFIX = ".refused.log";
  static constexpr int LLDB_SERVER_PORT_BASE = 10000;
  static constexpr double LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;
  static constexpr int PORT_NUM_PER_RANK = 40;
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr double ATTEMPT_INTERVAL = 0.5;
  static constexpr double EXIT_INTERVAL = 3;  // the draining step
  static constexpr double EXIT_TIMEOUT = 60;
  static constexpr size_t MAX_MSG_BYTES = DebugServer::MAX_MSG_BYTES;
  // How long ending the debug server's leftovers may take.
  static constexpr double ADOPTED_END_TIMEOUT = DebugServer::ADOPTED_END_TIMEOUT;

  // What the agent takes from its surroundings. The executable always runs
  // with the defaults; tests shorten the timers and point the agent at a
  // temporary tree and an HTTPS component of their own.
  struct Settings {
    double launch_probe = LLDB_SERVER_COMMUNICATE_TIMEOUT;
    double attempt_interval = ATTEMPT_INTERVAL;
    std::string root_dir;          // empty: get_work_directory()
    HTTPSClient* https = nullptr;  // not owned; null: the deployed component
    RelayTimings relay = {.drain_step = EXIT_INTERVAL};
    // Whether a port may be tried, false with the reason; tests of the walk
    // stay apart from what else listens on the machine.
    std::function<bool(int port, std::string* error)> port_free = port_can_be_bound;
    // Whether the program can start, false with the reason; tests that run
    // the stand-in debug server give it directives instead of a program.
    std::function<bool(const std::string& path, std::string* error)> program_ok = check_program;
    // How the program's end is learnt from its pidfd; tests stand in for a
    // kernel that keeps no end for the pidfd's holder.
    ExitInfoSource exit_info = pidfd_exit_info;
  };

  Agent();
  explicit Agent(Settings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // True when the agent is ready to run. Takes SIGINT and SIGTERM from here
  // on; call it before any other thread of the process starts. An agent that
  // is not the local master waits in it for the node socket.
  bool initialize();
  // Launches the debug server and follows the program until both have
  // ended, reporting the program's end; a debug server that ends before its
  // program (a debugger detached, a client lost) is started again, attached
  // to it. Then drains.
  void run();
  // What the process ends with after its final wait: the exit status of a
  // program that failed, 128 + the signal that ended it, otherwise 0.
  int exit_status() const;
  // True when a debug server is up; the outcome has been reported either way.
  bool launch_workload();
  // Removes the rank directory and creates it afresh with mode 0700; false
  // with the first step that failed and its error in `error`.
  bool make_work_directory(std::string* error);
  // Whether the server answered one of ATTEMPT_TIMES probes.
  bool try_to_connect_quorvin();
  void add_signal_handlers();
  // What a signal does: a WARNING line, then clear_env().
  void quit(int signum);
  // Kills the debug server when one runs, then every process it left behind
  // (in the executable, which adopts them). Once the launch has begun, no
  // further debug server starts; before it, nothing changes.
  void clear_env();
  // Waits while the trace pool holds traces: the draining.
  // At most `timeout` seconds; at once in an agent without a pool.
  void check_trace_pool(double timeout);
  // The local master's end: waits until every node connection has been
  // closed by its peer, kills the debug server, forwards what is still
  // waiting and removes the node socket file. The relay keeps running.
  void end_relay();
  // Drops the ended debug server, joining the thread that read its output.
  void release_debug_server();
  bool has_relay() const { return relay_ != nullptr; }

  const std::string& root_dir() const { return root_dir_; }
  const std::string& work_directory() const { return work_directory_; }

 private:
  // Local master: creates the HTTPS component and the report client, then
  // configures the component and probes the server.
  bool reach_quorvin();
  bool report_start_failure();
  // The rank directory and the log; false when reported as failed.
  bool prepare_rank();
  // Local master: tells the node's waiting agents that it cannot start.
  void mark_failed_start();
  // Any other agent: waits, trying once a second, until its node's local
  // master's node socket accepts, then creates the report client on it.
  // False when the master is marked as failed.
  bool wait_for_node_socket();
  // Connects the report client to the node socket of global rank `rank`
  // when it accepts and is this node's.
  bool connect_to_master(long rank);
  // Local master: binds the node socket and prepares the reporters.
  bool set_up_relay();
  // This rank's status. The local master posts its own straight to the
  // server; one the server did not take joins the relay's status list, whose
  // reporter tries it again with the node's other statuses.
  void report_rank(const Json& lldb_server_port, const std::string& msg, int status);
  void begin_launch();
  // Carries the process manager that the launcher hands on as a descriptor
  // past the debug server, changing `env` for the program. False, reported,
  // when the rank cannot reach it.
  bool carry_process_manager(std::vector<std::string>* env);
  // The rank held by a running agent of the task `holder_task`: says why on
  // standard error and in the refused log, and reports it only under
  // another task than the holder's.
  void refuse_rank(const std::string& holder_task);
  // A start that failed before or at the debug server: the log, the
  // terminal and the server are told.
  void launch_failed(const std::string& what, const std::string& reason);
  // The main thread's wait after the launch (see run()).
  void follow_program();

  const Settings settings_;
  std::string root_dir_;
  std::string work_directory_;
  std::unique_ptr<HTTPSClient> https_;  // the deployed component, local master only
  HTTPSClient* https_client_ = nullptr;  // the one in use: settings_.https or https_
  std::unique_ptr<QuorvinClient> quorvin_;
  std::string failure_reason_;  // why the server cannot be reached, when the agent knows
  // Whether this agent is its node's local master, decided once in
  // initialize(), and the node's local master's global rank.
  bool local_master_ = false;
  long master_rank_ = 0;
  std::unique_ptr<NodeRelay> relay_;    // the local master's only
  std::unique_ptr<NodeBeacon> beacon_;  // the local master's mark on the node
  std::unique_ptr<PmiRelay> pmi_relay_;  // with a launcher's PMI_FD only
  std::unique_ptr<NodeBeacon> failed_mark_;  // a local master's that could not start
  UniqueFd rank_lock_;                  // the rank directory's lock file, locked
  int port_ = 0;                        // the debug server's, once up
  std::vector<std::string> server_env_;  // the debug server's environment
  std::optional<ProgramEnd> end_;        // how the program ended, when it has
  // Shared with the signal thread, which stops it.
  DebugServer debug_server_;
  // Last, so that the signal thread ends before anything it touches goes.
  std::unique_ptr<SignalWatcher> signal_watcher_;
};

// The process's one agent, made with `settings` on first use and never
// destroyed: in the
// local master the relay's threads use it, its report client and its HTTPS
// component until the process ends, so agent_main ends the process there
// with _exit(), running no destructor and no exit handler. Tests make agents
// of their own, whose relays stop when they are destroyed.
Agent& process_agent(const Agent::Settings& settings = Agent::Settings());

// The whole process: parse the command line, run the agent, then the final
// wait of `final_wait_s` seconds. Returns the exit status (see
// Agent::exit_status()); a malformed command line exits with 2 inside.
int agent_main(int argc, char** argv, double final_wait_s = Agent::EXIT_TIMEOUT * 5,
               const Agent::Settings& settings = Agent::Settings());

}  // namespace agent
