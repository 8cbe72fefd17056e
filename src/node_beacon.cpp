#include "node_beacon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <iterator>


namespace agent {
namespace {

constexpr const char* kPrefix = "agent-master:";
constexpr const char* kFailedPrefix = "agent-master-failed:";

// FNV-1a over the root and the task name, NUL between them as no path holds
// one: a root and a name of any length give a short name, the same in every
// agent of the job, and another for each job sharing the tree.
std::string job_key(const std::string& root_dir, const std::string& task_name) {
  uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  for (unsigned char c : root_dir) add(c);
  add('\0');
  for (unsigned char c : task_name) add(c);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string read_all(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid()) return text;
  char buf[65536];
  long n;
  while ((n = read_some(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::unique_ptr<NodeBeacon> NodeBeacon::bind_mark(const std::string& name, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    *error = "@" + name + ": " + errno_text(errno);
    return nullptr;
  }
  return std::unique_ptr<NodeBeacon>(new NodeBeacon(std::move(socket)));
}

namespace {

std::vector<long> ranks_marked(const std::string& prefix, const std::string& root_dir,
                               const std::string& task_name,
                               const std::string& proc_net_unix) {
  // The name is the last field of a line; abstract ones start with "@".
  const std::string marker = "@" + prefix + job_key(root_dir, task_name) + ":";
  std::vector<long> ranks;
  std::string_view rest = proc_net_unix;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t at = line.rfind(' ');
    if (at == std::string::npos || line.compare(at + 1, marker.size(), marker) != 0) continue;
    Rank rank = to_integer(std::string(line.substr(at + 1 + marker.size())));
    if (rank && *rank >= 0) ranks.push_back(*rank);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

}  // namespace

std::string beacon_name(const std::string& root_dir, const std::string& task_name,
                        long rank) {
  return kPrefix + job_key(root_dir, task_name) + ":" + std::to_string(rank);
}

std::string failed_beacon_name(const std::string& root_dir, const std::string& task_name,
                               long rank) {
  return kFailedPrefix + job_key(root_dir, task_name) + ":" + std::to_string(rank);
}

std::unique_ptr<NodeBeacon> NodeBeacon::create(const std::string& root_dir,
                                               const std::string& task_name, long rank,
                                               std::string* error) {
  return bind_mark(beacon_name(root_dir, task_name, rank), error);
}

std::unique_ptr<NodeBeacon> NodeBeacon::create_failed(const std::string& root_dir,
                                                      const std::string& task_name, long rank,
                                                      std::string* error) {
  return bind_mark(failed_beacon_name(root_dir, task_name, rank), error);
}

std::vector<long> marked_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::string& proc_net_unix) {
  return ranks_marked(kPrefix, root_dir, task_name, proc_net_unix);
}

std::vector<long> failed_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::string& proc_net_unix) {
  return ranks_marked(kFailedPrefix, root_dir, task_name, proc_net_unix);
}

std::vector<long> node_masters(const std::string& root_dir, const std::string& task_name) {
  return marked_masters(root_dir, task_name, read_all("/proc/net/unix"));
}

Rank choose_local_master(long candidate, const std::vector<long>& masters) {
  Rank chosen;
  for (long rank : masters) {
    if (rank == candidate) return rank;
    if (rank < candidate) chosen = rank;
  }
  return chosen;
}

FoundMaster master_to_try(const std::string& root_dir, const std::string& task_name,
                          long candidate, const std::string& proc_net_unix) {
  const std::vector<long> working = marked_masters(root_dir, task_name, proc_net_unix);
  const std::vector<long> failed = failed_masters(root_dir, task_name, proc_net_unix);
  // A working mark wins: the failed one may be a lingering earlier run's.
  auto found = [&](long rank) {
    return FoundMaster{rank, std::binary_search(failed.begin(), failed.end(), rank) &&
                                 !std::binary_search(working.begin(), working.end(), rank)};
  };
  std::vector<long> all;
  std::set_union(working.begin(), working.end(), failed.begin(), failed.end(),
                 std::back_inserter(all));
  return found(choose_local_master(candidate, all).value_or(candidate));
}

std::string read_node_marks() { return read_all("/proc/net/unix"); }

}  // namespace agent
