// How the agents of one node find their local master under any placement of
// ranks, with the root directory on the node's own disk or shared by nodes.
// The local master marks its presence with an abstract Unix socket named after
// the root directory, the job's task name and its global rank, so that jobs
// sharing a tree and a node never adopt each other's master; abstract names
// belong to the network namespace, that is to the node, and go with the
// process. A master that cannot start leaves a mark of another name, so that
// the node's other agents stop waiting for it. The other agents read the
// node's marks from /proc/net/unix. The beacon object owns its socket; the
// functions are pure or read only /proc, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "utils.h"

namespace agent {

class NodeBeacon {
 public:
  // Marks the local master of rank `rank` for the agents of the job
  // `task_name` using `root_dir`; null with the reason in `error` (the name is
  // taken, for instance by a master of the same job and rank that still
  // lingers).
  static std::unique_ptr<NodeBeacon> create(const std::string& root_dir,
                                            const std::string& task_name, long rank,
                                            std::string* error);
  // Marks that the job's local master of rank `rank` could not start; null
  // with the reason in `error`.
  static std::unique_ptr<NodeBeacon> create_failed(const std::string& root_dir,
                                                   const std::string& task_name, long rank,
                                                   std::string* error);

 private:
  explicit NodeBeacon(UniqueFd socket) : socket_(std::move(socket)) {}
  // A beacon bound to the abstract name `name`.
  static std::unique_ptr<NodeBeacon> bind_mark(const std::string& name, std::string* error);
  UniqueFd socket_;  // bound, never listening: only its name counts
};

// The beacon's abstract name, without the leading NUL byte.
std::string beacon_name(const std::string& root_dir, const std::string& task_name,
                        long rank);

// The failed master's abstract name, without the leading NUL byte.
std::string failed_beacon_name(const std::string& root_dir, const std::string& task_name,
                               long rank);

// Ranks of the masters marked for `root_dir` and the job `task_name` in
// `proc_net_unix`, the text of /proc/net/unix, in ascending order.
std::vector<long> marked_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::string& proc_net_unix);
// The same for the masters marked as failed.
std::vector<long> failed_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::string& proc_net_unix);

// The masters marked on this node for `root_dir` and the job `task_name`.
std::vector<long> node_masters(const std::string& root_dir, const std::string& task_name);

// The local master among the node's `masters` for an agent whose global rank
// minus local rank is `candidate`: the candidate when it is marked (always so
// with ranks placed in blocks); otherwise the highest marked rank below it,
// since a launcher numbers a node's ranks in increasing global order, so the
// node's first rank is at most the candidate. None while no fitting master is
// marked.
Rank choose_local_master(long candidate, const std::vector<long>& masters);

// A local master a waiting agent may connect to.
struct FoundMaster {
  long rank = 0;
  bool failed = false;  // marked as failed, and not marked as working
  bool operator==(const FoundMaster&) const = default;
};

// The local master whose node socket an agent of the job `task_name` tries,
// with the marks of `proc_net_unix`: `candidate` (global rank minus local
// rank, the node's master under block placement), unless the node's marks of
// the job name another rank for it (any other placement, or the candidate's
// socket another job's).
FoundMaster master_to_try(const std::string& root_dir, const std::string& task_name,
                          long candidate, const std::string& proc_net_unix);

// The text of /proc/net/unix, which lists the node's marks.
std::string read_node_marks();

}  // namespace agent
