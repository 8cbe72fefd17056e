/*
 * Runs unreachable_process_manager() over a table of launcher environments and checks which of
 * them get a reason for refusal: those with a non-empty PMI_FD entry, and none of the rest.
 */
#include "launch_check.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

struct EnvCase {
  const char* what;
  std::vector<std::string> env;
  bool unreachable;
};

TEST(LaunchCheckTest, OnlyAnInheritedProcessManagerDescriptorIsRefused) {
  const std::vector<EnvCase> cases = {
      {"Hydra's default mode", {"PATH=/bin", "PMI_RANK=3", "PMI_FD=6", "PMI_SIZE=6"}, true},
      {"srun --mpi=pmi2", {"SLURM_PROCID=5", "PMI_RANK=5", "PMI_FD=6", "PMI_SIZE=6"}, true},
      {"Hydra -pmi-port", {"PMI_ID=3", "PMI_PORT=node-a:41419", "PMI_SIZE=6"}, false},
      {"srun --mpi=pmix", {"SLURM_PROCID=5", "PMIX_RANK=5"}, false},
      {"Open MPI", {"OMPI_COMM_WORLD_RANK=1", "PMIX_RANK=1"}, false},
      {"empty PMI_FD", {"PMI_FD="}, false},
      {"a name that only begins alike", {"PMI_FDX=6"}, false},
      {"nothing", {}, false},
  };
  for (const EnvCase& c : cases) {
    std::optional<std::string> reason = unreachable_process_manager(c.env);
    EXPECT_EQ(reason.has_value(), c.unreachable) << c.what;
    // A refusal must quote the offending entry and name both ways out. The two refused cases carry
    // PMI_FD=6, so one literal serves; a case with another number would fail here.
    if (reason) {
      EXPECT_NE(reason->find("PMI_FD=6"), std::string::npos) << *reason;
      EXPECT_NE(reason->find("-pmi-port"), std::string::npos) << *reason;
      EXPECT_NE(reason->find("srun --mpi=pmix"), std::string::npos) << *reason;
    }
  }
}

}  // namespace
}  // namespace agent
