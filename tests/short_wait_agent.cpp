// The agent with a final wait of 2 s instead of 300, for tests of what the
// launcher sees when its agents end: put in a deployment tree as bin/agent.
// With SHORT_WAIT_AGENT_NO_EXIT_INFO=1 in its environment it learns no
// program's end from the kernel, as on a kernel before Linux 6.15.
#include <cstdlib>
#include <cstring>

#include "agent.h"

int main(int argc, char** argv) {
  agent::Agent::Settings settings;
  const char* hidden = std::getenv("SHORT_WAIT_AGENT_NO_EXIT_INFO");
  if (hidden != nullptr && std::strcmp(hidden, "1") == 0) {
    settings.exit_info = [](int, agent::ProgramEnd*) { return agent::ExitInfo::UNAVAILABLE; };
  }
  return agent::agent_main(argc, argv, 2, settings);
}
