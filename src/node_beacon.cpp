#include "node_beacon.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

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

// A stream socket bound to the abstract name `name`; invalid with errno set.
UniqueFd bind_abstract(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return UniqueFd();
  }
  return socket;
}

// Whose socket is not known: on a kernel before Linux 5.3, under an
// emulator. Such a mark counts, as it did before owners were asked.
bool counts(const NodeMark& mark, uid_t user) { return !mark.owner || *mark.owner == user; }

bool held_by(const std::string& name, uid_t user) {
  const std::vector<NodeMark> marks = read_node_marks();
  return std::any_of(marks.begin(), marks.end(), [&](const NodeMark& mark) {
    return mark.name == name && counts(mark, user);
  });
}

// `name` with a tail no one else can foresee; false with errno set.
bool with_random_tail(const std::string& name, std::string* tailed) {
  uint64_t random;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) return false;
  char text[18];
  std::snprintf(text, sizeof text, ":%016llx", static_cast<unsigned long long>(random));
  *tailed = name + text;
  return true;
}

std::vector<long> ranks_marked(const std::string& prefix, const std::string& root_dir,
                               const std::string& task_name, const std::vector<NodeMark>& marks,
                               uid_t user) {
  const std::string marker = prefix + job_key(root_dir, task_name) + ":";
  std::vector<long> ranks;
  for (const NodeMark& mark : marks) {
    if (!counts(mark, user) || mark.name.compare(0, marker.size(), marker) != 0) continue;
    // The rank, then the random tail of a name another user took first.
    const std::string rest = mark.name.substr(marker.size());
    Rank rank = to_integer(rest.substr(0, rest.find(':')));
    if (rank && *rank >= 0) ranks.push_back(*rank);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

// The abstract name and the owner in the kernel's answer `message` about
// one socket; false for a socket without an abstract name.
bool mark_of(const nlmsghdr* message, NodeMark* mark) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  const char* start = static_cast<const char*>(NLMSG_DATA(message));
  bool named = false;
  for (const rtattr* attribute =
           reinterpret_cast<const rtattr*>(start + NLMSG_ALIGN(sizeof(unix_diag_msg)));
       RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    const char* data = static_cast<const char*>(RTA_DATA(attribute));
    const size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME && size > 1 && data[0] == '\0') {
      mark->name.assign(data + 1, size - 1);
      named = true;
    } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(uint32_t)) {
      uint32_t owner;
      std::memcpy(&owner, data, sizeof owner);
      mark->owner = owner;
    }
  }
  return named;
}

// The node's abstract names from the kernel's socket table, with their
// owners where the kernel says; false when the table cannot be asked.
bool ask_socket_table(std::vector<NodeMark>* marks) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query = {};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  if (::send(diag.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    return false;
  }
  // The kernel makes each part of the table as the one before is taken:
  // nothing to wait for. A part is at most 32 KiB.
  alignas(nlmsghdr) char answer[32768];
  for (;;) {
    const ssize_t n = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0 || static_cast<size_t>(n) > sizeof answer) return false;
    unsigned int left = static_cast<unsigned int>(n);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(answer);
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
      NodeMark mark;
      if (mark_of(message, &mark)) marks->push_back(std::move(mark));
    }
  }
}

}  // namespace

std::unique_ptr<NodeBeacon> NodeBeacon::bind_mark(const std::string& name, std::string* error) {
  UniqueFd socket = bind_abstract(name);
  int failure = socket.valid() ? 0 : errno;
  // Another user took the name first, maybe to hide the job's master: the
  // name with a random tail is this agent's alone. A name this user holds
  // is a mark that counts already.
  if (failure == EADDRINUSE && !held_by(name, geteuid())) {
    std::string tailed;
    socket = with_random_tail(name, &tailed) ? bind_abstract(tailed) : UniqueFd();
    failure = socket.valid() ? 0 : errno;
  }
  if (failure != 0) {
    *error = "@" + name + ": " + errno_text(failure);
    return nullptr;
  }
  return std::unique_ptr<NodeBeacon>(new NodeBeacon(std::move(socket)));
}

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

std::vector<NodeMark> proc_net_unix_marks(const std::string& proc_net_unix) {
  // The name is the last field of a line; abstract ones start with "@".
  std::vector<NodeMark> marks;
  std::string_view rest = proc_net_unix;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t at = line.rfind(' ');
    if (at == std::string::npos || line.compare(at + 1, 1, "@") != 0) continue;
    marks.push_back(NodeMark{std::string(line.substr(at + 2)), std::nullopt});
  }
  return marks;
}

std::vector<NodeMark> read_node_marks() {
  std::vector<NodeMark> marks;
  if (ask_socket_table(&marks)) return marks;
  return proc_net_unix_marks(read_all("/proc/net/unix"));
}

std::vector<long> marked_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::vector<NodeMark>& marks, uid_t user) {
  return ranks_marked(kPrefix, root_dir, task_name, marks, user);
}

std::vector<long> failed_masters(const std::string& root_dir, const std::string& task_name,
                                 const std::vector<NodeMark>& marks, uid_t user) {
  return ranks_marked(kFailedPrefix, root_dir, task_name, marks, user);
}

std::vector<long> node_masters(const std::string& root_dir, const std::string& task_name) {
  return marked_masters(root_dir, task_name, read_node_marks(), geteuid());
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
                          long candidate, const std::vector<NodeMark>& marks, uid_t user) {
  const std::vector<long> working = marked_masters(root_dir, task_name, marks, user);
  const std::vector<long> failed = failed_masters(root_dir, task_name, marks, user);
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

}  // namespace agent
