/*
 * Turns the first non-empty PMI_FD entry of an environment list into an error text that quotes it
 * and advises on launcher options.
 */
#include "launch_check.h"

namespace agent {

std::optional<std::string> unreachable_process_manager(const std::vector<std::string>& env) {
  const std::string kFd = "PMI_FD=";
  for (const std::string& entry : env) {
    // A bare "PMI_FD=" names no descriptor and is passed over.
    if (entry.compare(0, kFd.size(), kFd) != 0 || entry.size() == kFd.size()) continue;
    return entry +
           ": the launcher hands the rank its process manager as an inherited "
           "descriptor, which lldb-server closes before the program starts; "
           "start the job with mpiexec -pmi-port, or with srun --mpi=pmix";
  }
  return std::nullopt;
}

}  // namespace agent
