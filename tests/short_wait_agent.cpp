// The agent with a final wait of 2 s instead of 300, for tests of what the
// launcher sees when its agents end: put in a deployment tree as bin/agent.
#include "agent.h"

int main(int argc, char** argv) { return agent::agent_main(argc, argv, 2); }
