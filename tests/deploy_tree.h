// A temporary deployment tree for tests that run the agent: ROOT/bin/agent,
// the debug server (the real lldb-server or the stand-in), libstdc++.so,
// libdravi.so, lib/libagent_https.so and an empty talvik/. Removed with
// everything in it on destruction.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "node_beacon.h"
#include "test_util.h"

namespace agent::testing {

enum class DebugServer { kReal, kStandIn, kNone };

class DeployTree {
 public:
  // With `min_root_length` the root lies that many characters deep or more,
  // in nested directories of the temporary one.
  explicit DeployTree(DebugServer server = DebugServer::kStandIn,
                      size_t min_root_length = 0);

  const std::string& root() const { return root_; }
  // The temporary directory the root lies in (the root itself unless nested).
  const std::string& top() const { return dir_.path(); }
  // A copy, not a link: the agent finds its root through its resolved path.
  std::string agent() const { return root() + "/bin/agent"; }
  std::string rank_dir(long rank) const { return root() + "/rank" + std::to_string(rank); }
  std::string log_of(long rank) const { return rank_dir(rank) + "/agent.log"; }

 private:
  TempDir dir_;
  std::string root_;
};

// Lays the same tree out in the existing directory `root`.
void lay_out_deploy_tree(const std::string& root, DebugServer server);

// A listening node socket at `path`, standing in for the local master's
// server; creates the socket's directory when missing. At ROOT/rank<M>/ it
// also marks the local master M of the job `task_name` on the node, as the
// master does, unless `mark` is false: a plain listener. Owns its socket and
// the mark.
class NodeListener {
 public:
  NodeListener(const std::string& path, const std::string& task_name, bool mark = true);
  // Accepts one connection, waiting at most `timeout_s`; invalid when none came.
  UniqueFd accept_one(double timeout_s);
  // What arrives on `fd` within `timeout_s`, up to the peer's first pause.
  static std::string receive(int fd, double timeout_s);

 private:
  UniqueFd socket_;
  std::unique_ptr<NodeBeacon> beacon_;
};

// Abstract Unix socket names bound first by a process of another user of the
// node (nobody), as any user may bind any such name. The process is killed
// and reaped on destruction, also when the test fails. Becoming another user
// needs root: `possible()`.
class OtherUsersNames {
 public:
  static bool possible();
  // Returns once every name in `names` (without the leading NUL byte) is
  // bound; throws std::runtime_error when one cannot be.
  explicit OtherUsersNames(const std::vector<std::string>& names);
  ~OtherUsersNames();
  OtherUsersNames(const OtherUsersNames&) = delete;
  OtherUsersNames& operator=(const OtherUsersNames&) = delete;
  uid_t uid() const { return uid_; }

 private:
  void stop();
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  UniqueFd hold_;  // the process holds the names until this closes
};

// The test process's environment without the launcher's rank variables,
// Slurm's variables and the variables the agent hands on changed, plus
// `extra` ("NAME=value").
std::vector<std::string> clean_environment(const std::vector<std::string>& extra = {});

// Path of a program built for the tests (the stand-in debug server, the test
// workload).
std::string stand_in_lldb_server();
std::string test_workload();

}  // namespace agent::testing
