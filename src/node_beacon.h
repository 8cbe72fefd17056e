// How the agents of one node find their local master under any placement of
// ranks, with the root directory on the node's own disk or shared by nodes.
// The local master marks its presence with an abstract Unix socket named after
// the root directory, the job's task name and its global rank, so that jobs
// sharing a tree and a node never adopt each other's master; abstract names
// belong to the network namespace, that is to the node, and go with the
// process. A master that cannot start leaves a mark of another name, so that
// the node's other agents stop waiting for it. The other agents read the
// node's marks, with the user each socket belongs to, from the kernel's
// socket table. Any user of the node can bind any abstract name, and the root
// and the task name show in `ps`: only marks of the agent's own user count,
// and a master whose name another user took first marks itself under a name
// of its own. The beacon object owns its socket; the functions are pure or
// read only the kernel's tables, safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io.h"
#include "utils.h"

namespace agent {

class NodeBeacon {
 public:
  // Marks the local master of rank `rank` for the agents of the job
  // `task_name` using `root_dir`; null with the reason in `error` (the name is
  // taken by this user, for instance by a master of the same job and rank
  // that still lingers). A name another user holds gives way to the same
  // name with a random tail.
  static std::unique_ptr<NodeBeacon> create(const std::string& root_dir,
                                            const std::string& task_name, long rank,
                                            std::string* error);
  // Marks that the job's local master of rank `rank` could not start; null
  // with the reason in `error`. A name another user holds gives way as above.
  static std::unique_ptr<NodeBeacon> create_failed(const std::string& root_dir,
                                                   const std::string& task_name, long rank,
                                                   std::string* error);

 private:
  explicit NodeBeacon(UniqueFd socket) : socket_(std::move(socket)) {}
  // A beacon bound to the abstract name `name`, or to it with a random tail
  // when another user holds it.
  static std::unique_ptr<NodeBeacon> bind_mark(const std::string& name, std::string* error);
  UniqueFd socket_;  // bound, never listening: only its name counts
};

// The beacon's abstract name, without the leading NUL byte.
std::string beacon_name(const std::string& root_dir, const std::string& task_name,
                        long rank);

// The failed master's abstract name, without the leading NUL byte.
std::string failed_beacon_name(const std::string& root_dir, const std::string& task_name,
                               long rank);

// An abstract Unix socket name bound on the node, and the user whose socket
// it is where the kernel says (its socket table tells from Linux 5.3 on).
struct NodeMark {
  std::string name;  // without the leading NUL byte
  std::optional<uid_t> owner;
  bool operator==(const NodeMark&) const = default;
};

// The node's abstract names with their owners, from the kernel's socket
// table; where the table cannot be asked (an emulator that passes no
// NETLINK_SOCK_DIAG), from /proc/net/unix, without owners.
std::vector<NodeMark> read_node_marks();

// The abstract names in `proc_net_unix`, the text of /proc/net/unix, without
// owners.
std::vector<NodeMark> proc_net_unix_marks(const std::string& proc_net_unix);

// Ranks of the masters marked for `root_dir` and the job `task_name` among
// `marks`, in ascending order. Only marks of the user `user` count: another
// user's says nothing of the job. So do marks whose owner is not known (a
// kernel before Linux 5.3, an emulator), where the two cannot be told apart.
std::vector<long> marked_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::vector<NodeMark>& marks, uid_t user);
// The same for the masters marked as failed.
std::vector<long> failed_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::vector<NodeMark>& marks, uid_t user);

// The masters marked on this node for `root_dir` and the job `task_name` by
// this process's user.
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

// The local master whose node socket an agent of the job `task_name` and the
// user `user` tries, with the node's `marks`: `candidate` (global rank minus local
// rank, the node's master under block placement), unless the node's marks of
// the job name another rank for it (any other placement, or the candidate's
// socket another job's).
FoundMaster master_to_try(const std::string& root_dir, const std::string& task_name,
                          long candidate, const std::vector<NodeMark>& marks, uid_t user);

}  // namespace agent
