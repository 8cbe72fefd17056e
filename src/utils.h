// Rank identity and the runtime directory tree. Nothing is cached: every call
// reads the environment afresh, and the agent never changes its own
// environment, so these functions are safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace agent {

using Rank = std::optional<long>;

std::optional<std::string> get_env(const std::string& var);

// The text as a decimal integer, white space around the digits allowed; none
// for none or for text that is not such a number.
Rank to_integer(const std::optional<std::string>& text);

// Open MPI's rank variables, then MPI_RANKID and MPI_LOCALRANKID; when none
// of them gives a global rank, Hydra's PMI_RANK or PMI_ID with its
// MPI_LOCALRANKID alone; when no MPI launcher's variable gives one, Slurm's
// SLURM_PROCID with SLURM_LOCALID (srun's PMI_RANK under --mpi=pmi2 included).
Rank get_global_rank();
Rank get_local_rank();
bool is_master_rank(Rank rank);
bool is_local_master();

// Global rank of this node's local master: under srun the first of
// SLURM_GTIDS, which holds under any distribution; otherwise the global rank
// minus the local rank, the master when the launcher places ranks in blocks
// (node_beacon.h finds it under any placement); the own global rank when the
// local rank is unknown; none when the global rank is unknown.
Rank get_local_master();

long get_pid();

// Directory of the running executable, symbolic links resolved.
std::string get_executable_directory();
// The root directory: the parent of get_executable_directory().
std::string get_work_directory();

// Removes a directory tree, ignoring every error; no-op for a non-directory.
void delete_dir(const std::string& path);
// Removes a file; a missing file or a directory is logged at DEBUG only.
void delete_file(const std::string& path);

}  // namespace agent
