#include "pmi_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// The longest line a PMI-1 client sends or reads.
constexpr size_t kMaxLine = 1024;
constexpr size_t kChunk = 65536;
// The owner's connections kept waiting for their first word at once; the
// oldest gives way to a new one.
constexpr size_t kMaxWaiting = 8;

std::optional<std::string> lookup(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::string number_of(const std::vector<std::string>& env, const std::string& name) {
  return std::to_string(to_integer(lookup(env, name)).value_or(0));
}

// In port mode the client opens with "cmd=initack pmiid=N", which a process
// manager reached through PMI_FD does not know; it then reads these four
// lines, in this order, and takes size, rank and debug from them.
std::string handshake_answer(const std::vector<std::string>& env) {
  return "cmd=initack\ncmd=set size=" + number_of(env, "PMI_SIZE") +
         "\ncmd=set rank=" + number_of(env, "PMI_RANK") +
         "\ncmd=set debug=" + number_of(env, "PMI_DEBUG") + "\n";
}

bool is_initack(const std::string& line) {
  const std::string kCmd = "cmd=initack";
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || line.compare(start, kCmd.size(), kCmd) != 0) return false;
  const size_t end = start + kCmd.size();
  return end == line.size() || line[end] == ' ' || line[end] == '\n' || line[end] == '\r';
}

// A peer whose end is closed or broken shows it without any event asked for.
bool hung_up(int fd) {
  pollfd p = {fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

UniqueFd loopback_listener(int* port, std::string* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on 127.0.0.1: " + errno_text(errno);
    return UniqueFd();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// One send or write of what `fd` takes now; -1 with errno on failure.
long send_some(int fd, const std::string& data) {
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One direction of the copy: bytes read from `from` wait in `pending` until
// `to` takes them; nothing more is read meanwhile, which bounds the buffer.
struct Flow {
  int from;
  int to;
  std::string pending;
  bool ended = false;  // `from` closed or failed
};

}  // namespace

std::optional<std::string> PmiRelay::descriptor_name(const std::vector<std::string>& env) {
  std::optional<std::string> value = lookup(env, "PMI_FD");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::unique_ptr<PmiRelay> PmiRelay::start(UniqueFd launcher_fd,
                                          const std::vector<std::string>& env,
                                          uid_t owner, std::string* error) {
  if (hung_up(launcher_fd.get())) {
    *error = "the launcher's end of the process manager's connection is closed";
    return nullptr;
  }
  // The descriptor is the relay's alone now; waits happen in poll.
  const int flags = ::fcntl(launcher_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(launcher_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(launcher_fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    *error = "cannot take the launcher's descriptor: " + errno_text(errno);
    return nullptr;
  }
  int port = 0;
  UniqueFd listener = loopback_listener(&port, error);
  if (!listener.valid()) return nullptr;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) {
    *error = "eventfd: " + errno_text(errno);
    return nullptr;
  }
  std::unique_ptr<PmiRelay> relay(new PmiRelay(std::move(launcher_fd), std::move(listener),
                                               std::move(stop), port,
                                               handshake_answer(env), owner));
  relay->thread_ = std::thread([raw = relay.get()] { raw->run(); });
  return relay;
}

PmiRelay::PmiRelay(UniqueFd launcher, UniqueFd listener, UniqueFd stop, int port,
                   std::string handshake, uid_t owner)
    : launcher_(std::move(launcher)), listener_(std::move(listener)), stop_(std::move(stop)),
      port_(port), handshake_(std::move(handshake)), owner_(owner) {}

PmiRelay::~PmiRelay() {
  const uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) LOG_WARNING("Cannot stop the PMI relay");
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> PmiRelay::program_environment(
    const std::vector<std::string>& env) const {
  std::vector<std::string> result;
  for (const std::string& entry : env) {
    // Replaced, not only added: getenv() returns the first of two.
    if (!entry.starts_with("PMI_FD=") && !entry.starts_with("PMI_PORT=") &&
        !entry.starts_with("PMI_ID=")) {
      result.push_back(entry);
    }
  }
  result.push_back("PMI_PORT=127.0.0.1:" + std::to_string(port_));
  result.push_back("PMI_ID=" + number_of(env, "PMI_RANK"));
  return result;
}

void PmiRelay::run() {
  set_thread_name("pmi-relay");
  std::string received;
  UniqueFd program = accept_program(&received);
  listener_.reset();
  if (program.valid()) relay(program.get(), std::move(received));
  // The process manager learns of the program's end as it would have
  // without the relay: its connection closes.
  launcher_.reset();
  LOG_DEBUG("PMI relay ended");
}

void PmiRelay::relay(int program, std::string received) {
  if (!read_first_line(program, &received)) return;
  const size_t line_end = received.find('\n');
  const std::string line = received.substr(0, line_end);
  if (is_initack(line)) {
    LOG_DEBUG("PMI relay: answered %s", log_excerpt(line, 64));
    const std::string rest = line_end == std::string::npos ? "" : received.substr(line_end + 1);
    copy_both_ways(program, handshake_, rest);
  } else {
    copy_both_ways(program, "", received);
  }
}

UniqueFd PmiRelay::accept_program(std::string* received) {
  // The owner's connections that have not said anything yet: the first to
  // speak is the program. A probe that connects and closes, or one that
  // holds its connection silently, never takes the program's place.
  std::vector<UniqueFd> waiting;
  bool launcher_closed = false;
  char first[kMaxLine];
  for (;;) {
    // No bound: a program that never calls MPI never connects; the owner
    // ends the wait through stop_.
    std::vector<pollfd> p = {{listener_.get(), POLLIN, 0},
                             {stop_.get(), POLLIN, 0},
                             {launcher_closed ? -1 : launcher_.get(), 0, 0}};
    for (const UniqueFd& peer : waiting) p.push_back({peer.get(), POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("PMI relay: poll: %s", errno_text(errno));
      return UniqueFd();
    }
    if (p[1].revents != 0) return UniqueFd();
    launcher_closed = launcher_closed || p[2].revents != 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (p[3 + i].revents == 0) continue;
      const long n = read_some(waiting[i].get(), first, sizeof first);
      if (n < 0 && errno == EAGAIN) continue;
      if (n > 0) {
        received->assign(first, static_cast<size_t>(n));
        return std::move(waiting[i]);
      }
      // Closed, or broken, before a word.
      waiting[i].reset();
    }
    std::erase_if(waiting, [](const UniqueFd& peer) { return !peer.valid(); });
    if (p[0].revents != 0 && !accept_peer(&waiting)) return UniqueFd();
    // A program that has connected still gets what the process manager
    // said before it closed.
    if (launcher_closed && waiting.empty() && !readable(listener_.get())) {
      LOG_ERROR("PMI relay: the launcher closed the process manager's connection "
                "before the program connected");
      return UniqueFd();
    }
  }
}

bool PmiRelay::accept_peer(std::vector<UniqueFd>* waiting) {
  UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer.valid()) {
    // A connection that went away before it was taken leaves nothing;
    // anything else (no descriptors left) would come back at once.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return true;
    LOG_ERROR("PMI relay: accept: %s", errno_text(errno));
    return false;
  }
  uid_t uid = 0;
  std::string error;
  if (!loopback_peer_uid(peer.get(), &uid, &error) || uid != owner_) {
    if (error.empty()) error = "its owner is user " + std::to_string(uid);
    // Anyone on the node can connect, as often as they like.
    long held_back = 0;
    if (refusals_.allow(&held_back)) {
      LOG_WARNING("PMI relay: refused a connection: %s%s", error,
                  held_back > 0 ? " (" + std::to_string(held_back) + " more not shown)" : "");
    }
    return true;
  }
  if (waiting->size() >= kMaxWaiting) waiting->erase(waiting->begin());
  waiting->push_back(std::move(peer));
  return true;
}

bool PmiRelay::read_first_line(int program, std::string* received) {
  char buf[kMaxLine];
  while (received->find('\n') == std::string::npos && received->size() < kMaxLine) {
    pollfd p[2] = {{program, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    const long n = read_some(program, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    // Whatever came before the end still goes to the process manager.
    if (n <= 0) return !received->empty();
    received->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void PmiRelay::copy_both_ways(int program, std::string to_program, std::string to_launcher) {
  Flow flows[2] = {{launcher_.get(), program, std::move(to_program)},
                   {program, launcher_.get(), std::move(to_launcher)}};
  std::string buf(kChunk, '\0');
  // Ends when a side has closed and what it sent has been passed on, or
  // when a side cannot be written.
  while (!(flows[0].ended && flows[0].pending.empty()) &&
         !(flows[1].ended && flows[1].pending.empty())) {
    pollfd p[3];
    for (int i = 0; i < 2; ++i) {
      const bool writing = !flows[i].pending.empty();
      p[i] = {writing ? flows[i].to : flows[i].from,
              static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    }
    p[2] = {stop_.get(), POLLIN, 0};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("PMI relay: poll: %s", errno_text(errno));
      return;
    }
    if (p[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      Flow& flow = flows[i];
      if (p[i].revents == 0) continue;
      if (!flow.pending.empty()) {
        const long n = send_some(flow.to, flow.pending);
        if (n < 0 && errno != EAGAIN) {
          LOG_ERROR("PMI relay: cannot pass on to the %s: %s",
                    i == 0 ? "program" : "launcher", errno_text(errno));
          return;
        }
        if (n > 0) flow.pending.erase(0, static_cast<size_t>(n));
        continue;
      }
      const long n = read_some(flow.from, buf.data(), buf.size());
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        flow.ended = true;
        continue;
      }
      flow.pending.assign(buf.data(), static_cast<size_t>(n));
    }
  }
}

bool loopback_peer_uid(int fd, uid_t* uid, std::string* error) {
  sockaddr_in local = {}, peer = {};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      local.sin_family != AF_INET) {
    *error = "not a connected IPv4 socket";
    return false;
  }
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) {
    *error = "sock_diag: " + errno_text(errno);
    return false;
  }
  // The peer's own socket: its local end is the connection's remote one.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query = {};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // A lookup of one connection ignores the states asked for: the answer's
  // state is checked below.
  query.request.idiag_states = 1u << TCP_ESTABLISHED;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(diag.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    *error = "sock_diag: " + errno_text(errno);
    return false;
  }
  // The kernel answers within the send; nothing to wait for.
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (n < 0 || !NLMSG_OK(header, static_cast<unsigned int>(n))) {
    *error = "sock_diag: " + (n < 0 ? errno_text(errno) : std::string("short answer"));
    return false;
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const nlmsgerr* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    *error = "the peer's socket is not in the kernel's table: " + errno_text(-failure->error);
    return false;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    *error = "sock_diag: unexpected answer";
    return false;
  }
  // A peer that has closed already leaves an entry (closing, time-wait)
  // that no process owns any more, reported as user 0; only an open socket
  // of a process says whose the connection is.
  const inet_diag_msg* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (socket->idiag_state != TCP_ESTABLISHED || socket->idiag_inode == 0) {
    *error = "the peer's socket is no longer open";
    return false;
  }
  *uid = socket->idiag_uid;
  return true;
}

}  // namespace agent
