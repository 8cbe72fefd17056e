// The agent's main routine and its lifecycle constants.
#pragma once

namespace agent {

class Agent {
 public:
  static constexpr int BUFFER_CAPACITY = 100;
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr int LLDB_SERVER_PORT_BASE = 10000;
  static constexpr double LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;
  static constexpr int PORT_NUM_PER_RANK = 40;
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr double ATTEMPT_INTERVAL = 0.5;
  static constexpr double EXIT_INTERVAL = 3;
  static constexpr double EXIT_TIMEOUT = 60;
};

// The whole process: parse the command line, run the agent, then the final
// wait. Returns the exit status; a malformed command line exits with 2 inside.
int agent_main(int argc, char** argv);

}  // namespace agent
