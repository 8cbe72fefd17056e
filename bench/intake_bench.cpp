// Intake of the node socket with every party a process of its own, as on a
// node: the local master's AgentServer in one process, beside a plain read
// loop (one thread, epoll, receive into a buffer and discard) in another,
// each fed by W writer processes that send their traces one write apiece.
// Each round times both readers from the writers' release until the reader
// has seen every connection end, and takes the reader's CPU time.
//
//   intake_bench [ROUNDS]   5 by default; 8 and 64 writers
//
// Prints one line per writer count for people, then "KEY VALUE" lines
// (intake.*): the medians of the rounds.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "server.h"
#include "trace_pool.h"
#include "unix_socket.h"

namespace {

using agent::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TRACE =
    "operation:MPI_Send;rank:3;dest:4;tag:7;count:1024;size:64";
constexpr long TRACES_IN_ALL = 512000;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

UniqueFd listen_at(const std::string& path) {
  agent::UnixAddress address;
  std::string error;
  UniqueFd fd = agent::unix_stream_socket();
  if (!address.resolve(path, &error) ||
      ::bind(fd.get(), address.addr(), address.length()) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The ceiling: accepting and receiving, nothing else.
void plain_reader(const std::string& path, int writers, int ready_fd) {
  UniqueFd listener = listen_at(path);
  agent::write_all(ready_fd, "r");
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<char> data(agent::RequestHandler::MAX_UNIT);
  std::vector<UniqueFd> open(1024);
  int accepted = 0, closed = 0;
  for (; accepted < writers; ++accepted) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
    open[fd].reset(fd);
  }
  epoll_event events[64];
  while (closed < writers) {
    const int n = ::epoll_wait(epoll.get(), events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (agent::read_some(fd, data.data(), data.size()) <= 0) {
        open[fd].reset();
        ++closed;
      }
    }
  }
}

// The local master's server, with nobody taking traces out.
void agent_reader(const std::string& path, int writers, int ready_fd) {
  agent::TracePool pool(100);
  agent::StatusBuffer statuses;
  std::string error;
  auto server = agent::AgentServer::create(path, &pool, &statuses, &error);
  std::thread accept([&] { server->start(); });
  agent::write_all(ready_fd, "r");
  while (server->open_connections() < static_cast<size_t>(writers)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  server->wait_for_connections_closed();
  server->stop();
  accept.join();
}

UniqueFd connect_to(const std::string& path) {
  agent::UnixAddress address;
  std::string error;
  UniqueFd fd = agent::unix_stream_socket();
  if (!address.resolve(path, &error) ||
      ::connect(fd.get(), address.addr(), address.length()) != 0) {
    return UniqueFd();
  }
  return fd;
}

void writer(const std::string& path, int traces, int go_fd, int ready_fd) {
  UniqueFd fd = connect_to(path);
  agent::write_all(ready_fd, "w");
  char go;
  while (::read(go_fd, &go, 1) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < traces; ++i) agent::write_all(fd.get(), TRACE);
}

struct Round {
  double seconds = -1;
  double cpu_seconds = -1;
};

bool read_byte(int fd) {
  char c;
  long n;
  while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// One round: `plain` or the agent's server as the reader of `writers`
// processes.
Round run_round(const std::string& dir, bool plain, int writers) {
  const std::string path = dir + (plain ? "/plain.sock" : "/server.sock");
  ::unlink(path.c_str());
  int ready[2], go[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 ||
      ::pipe2(done, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<pid_t> children;
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(go[1]);
    (plain ? plain_reader : agent_reader)(path, writers, ready[1]);
    agent::write_all(done[1], std::to_string(cpu_seconds()));
    ::_exit(0);
  }
  children.push_back(reader);
  bool ok = read_byte(ready[0]);
  const int traces = static_cast<int>(TRACES_IN_ALL / writers);
  for (int w = 0; ok && w < writers; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);  // the release is the end of the pipe: only the bench holds it
      writer(path, traces, go[0], ready[1]);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (int w = 0; ok && w < writers; ++w) ok = read_byte(ready[0]);
  ::close(done[1]);
  const auto begin = Clock::now();
  ::close(go[1]);  // every writer reads the end and goes
  char text[64] = {};
  long n = ok ? ::read(done[0], text, sizeof text - 1) : -1;
  const auto end = Clock::now();
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], done[0]}) ::close(fd);
  if (n <= 0) return {};
  return {std::chrono::duration<double>(end - begin).count(), std::atof(text)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: intake_bench [ROUNDS]\n");
    return 2;
  }
  char pattern[] = "/tmp/intake_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  int status = 0;
  for (int writers : {8, 64}) {
    std::vector<double> plain_s, agent_s, plain_cpu, agent_cpu;
    for (int r = 0; r < rounds; ++r) {
      const Round p = run_round(dir, true, writers);
      const Round a = run_round(dir, false, writers);
      if (p.seconds <= 0 || a.seconds <= 0) {
        std::fprintf(stderr, "intake_bench: a round with %d writers failed\n", writers);
        status = 1;
        break;
      }
      plain_s.push_back(p.seconds);
      agent_s.push_back(a.seconds);
      plain_cpu.push_back(p.cpu_seconds);
      agent_cpu.push_back(a.cpu_seconds);
    }
    if (agent_s.empty()) continue;
    const double traces = static_cast<double>(TRACES_IN_ALL / writers * writers);
    const double plain_rate = traces / median(plain_s), agent_rate = traces / median(agent_s);
    std::printf("%d writer processes: master %.0f k traces/s, plain loop %.0f k traces/s "
                "(%.0f %%); reader CPU per trace: master %.0f ns, plain %.0f ns\n",
                writers, agent_rate / 1e3, plain_rate / 1e3, 100 * agent_rate / plain_rate,
                median(agent_cpu) / traces * 1e9, median(plain_cpu) / traces * 1e9);
    std::printf("intake.w%d_master_per_s %.0f\nintake.w%d_plain_per_s %.0f\n"
                "intake.w%d_ratio %.3f\nintake.w%d_master_cpu_ns %.0f\n"
                "intake.w%d_plain_cpu_ns %.0f\n",
                writers, agent_rate, writers, plain_rate, writers, agent_rate / plain_rate,
                writers, median(agent_cpu) / traces * 1e9, writers,
                median(plain_cpu) / traces * 1e9);
  }
  ::unlink((dir + "/plain.sock").c_str());
  ::unlink((dir + "/server.sock").c_str());
  ::rmdir(dir.c_str());
  return status;
}
