/*
 * Passes the command line to agent_main(), whose result becomes the exit status.
 */
#include "agent.h"

int main(int argc, char** argv) { return agent::agent_main(argc, argv); }
