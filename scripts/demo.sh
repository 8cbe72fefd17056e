#!/usr/bin/env bash
# Sets up the machine, builds the agent, installs a deployment tree under
# build/deploy and tells how an MPI launcher starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j2 --target agent agent_https dravi
cmake --install build/plain --prefix build/deploy >/dev/null
root="$(pwd)/build/deploy"
cat <<MSG

Installed the deployment tree at $root:
$(cd "$root" && find . -mindepth 1 | sort | sed 's/^/  /')

Start one agent per rank in place of the program, for example:
  mpirun -np 4 $root/bin/agent -a SERVER_ADDRESS -p SERVER_PORT -n TASK_NAME ./your_mpi_program ARGS...
MSG
