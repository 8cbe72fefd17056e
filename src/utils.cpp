#include "utils.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "io.h"
#include "log.h"

namespace agent {
namespace {

// Reads the first variable of `names` that holds a rank. A value that is not a
// decimal integer counts as absent, with a warning, so one stray value cannot
// crash every agent of the job.
Rank read_rank(const std::vector<const char*>& names) {
  for (const char* name : names) {
    std::optional<std::string> value = get_env(name);
    if (!value || value->empty()) continue;
    Rank rank = to_integer(value);
    if (rank) return rank;
    LOG_WARNING("Ignoring %s=%s: not a decimal integer.", name, *value);
  }
  return std::nullopt;
}

// The rank variables of one launcher: its global rank, then its local rank,
// each a list of variables tried in order.
struct Launcher {
  std::vector<const char*> global, local;
};

const Launcher kOpenMpi = {{"OMPI_COMM_WORLD_RANK", "MPI_RANKID"},
                           {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID"}};
// Hydra gives its global rank in PMI_RANK, or in PMI_ID in its -pmi-port mode.
const Launcher kHydra = {{"PMI_RANK", "PMI_ID"}, {"MPI_LOCALRANKID"}};
// Ranks that an MPI launcher starts inside a Slurm allocation inherit these
// from the launcher's daemon, with values wrong for the rank: they count only
// when no MPI launcher's variable holds a rank.
const Launcher kSlurm = {{"SLURM_PROCID"}, {"SLURM_LOCALID"}};

struct RankIdentity {
  Rank global, local;
  Rank master;  // the node's local master, when the launcher tells it
};

// SLURM_GTIDS lists the global ranks of the node's tasks in local order, so
// its first is the node's local master under any distribution. Trusted only
// when it holds the own global rank at the own local rank's place.
Rank slurm_local_master(long global, long local) {
  std::optional<std::string> text = get_env("SLURM_GTIDS");
  if (!text) return std::nullopt;
  std::vector<long> ranks;
  size_t begin = 0;
  for (;;) {
    size_t comma = std::min(text->find(',', begin), text->size());
    Rank rank = to_integer(text->substr(begin, comma - begin));
    if (!rank) return std::nullopt;
    ranks.push_back(*rank);
    if (comma == text->size()) break;
    begin = comma + 1;
  }
  if (local < 0 || static_cast<size_t>(local) >= ranks.size()) return std::nullopt;
  if (ranks[static_cast<size_t>(local)] != global) return std::nullopt;
  return ranks.front();
}

// Open MPI's variables and MPI_RANKID first; then Hydra's, with its own local
// rank only; then Slurm's. srun --mpi=pmi2 sets PMI_RANK too, equal to
// SLURM_PROCID but without Hydra's MPI_LOCALRANKID: that PMI_RANK is srun's,
// and the ranks come from Slurm's variables.
RankIdentity read_rank_identity() {
  if (Rank global = read_rank(kOpenMpi.global)) {
    return {global, read_rank(kOpenMpi.local), std::nullopt};
  }
  const RankIdentity hydra = {read_rank(kHydra.global), read_rank(kHydra.local), std::nullopt};
  const Rank slurm = read_rank(kSlurm.global);
  const bool srun_pmi = !hydra.local && slurm && hydra.global == slurm;
  if (hydra.global && !srun_pmi) return hydra;
  if (slurm) {
    const Rank local = read_rank(kSlurm.local);
    return {slurm, local, local ? slurm_local_master(*slurm, *local) : std::nullopt};
  }
  return {std::nullopt, read_rank(kOpenMpi.local), std::nullopt};
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::optional<std::string> get_env(const std::string& var) {
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Rank to_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string& s = *text;
  size_t begin = 0, end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  size_t digits = begin;
  if (digits < end && (s[digits] == '+' || s[digits] == '-')) ++digits;
  if (digits == end) return std::nullopt;
  for (size_t i = digits; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  errno = 0;
  long value = std::strtol(s.c_str() + begin, nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

Rank get_global_rank() { return read_rank_identity().global; }

Rank get_local_rank() { return read_rank_identity().local; }

bool is_master_rank(Rank rank) { return !rank || *rank == 0; }

bool is_local_master() { return is_master_rank(get_local_rank()); }

Rank get_local_master() {
  const RankIdentity id = read_rank_identity();
  if (!id.global) return std::nullopt;
  if (id.master) return id.master;
  if (!id.local) return id.global;
  return *id.global - *id.local;
}

long get_pid() { return static_cast<long>(getpid()); }

std::string get_executable_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return ".";
      return slash == 0 ? "/" : path.substr(0, slash);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string get_work_directory() {
  std::string dir = get_executable_directory();
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

void delete_dir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Depth-first, without following links, so a link inside the tree removes
  // the link and never what it points to.
  nftw(path.c_str(),
       [](const char* entry, const struct stat*, int, struct FTW*) {
         ::remove(entry);
         return 0;
       },
       16, FTW_DEPTH | FTW_PHYS);
}

void delete_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  if (err == ENOENT || err == EISDIR || err == EPERM) {
    LOG_DEBUG("%s", os_error_text(err, path));
    return;
  }
  LOG_WARNING("Failed to remove %s: %s", path, errno_text(err));
}

}  // namespace agent
