#include "agent.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "log.h"

namespace agent {

int agent_main(int argc, char** argv) {
  set_thread_name("main");
  std::vector<std::string> args(argv + 1, argv + argc);
  process_command_line("agent", "Debugging agent of one MPI rank.",
                       {CommandLine::provider()}, args);
  // Every orderly path lingers, so the launcher does not tear the job down
  // while the node's relay may still be forwarding.
  std::this_thread::sleep_for(
      std::chrono::duration<double>(Agent::EXIT_TIMEOUT * 5));
  return 0;
}

}  // namespace agent
