// What in the launcher's environment keeps the rank's program from running
// under the debug server. Pure functions of their arguments; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

// Why the program would fail under lldb-server with the environment `env`
// ("NAME=value" entries), or none. Hydra's default mode hands each rank its
// process manager's connection as an inherited descriptor (PMI_FD), and
// lldb-server closes every descriptor above 2 when it starts the program,
// which then dies in MPI_Init; Hydra's -pmi-port mode (PMI_PORT) works.
// Slurm's srun --mpi=pmi2 does the same; its --mpi=pmix does not.
std::optional<std::string> unreachable_process_manager(const std::vector<std::string>& env);

}  // namespace agent
