// The local master's node socket for bench/run_dravi_bench.sh: the agent's
// own AgentServer, serving one traced program, with a thread that empties
// the trace pool as the trace reporter would (without posting anything).
//
//   node_sink SOCKET_PATH
//
// Prints "listening" once the socket is bound, then, when the first peer has
// connected and every connection has closed: "traces N" (the traces the
// server took in) and "cpu_ms_per_million M", the CPU time of the process's
// threads other than the emptying one, per million traces.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "server.h"
#include "trace_pool.h"

namespace {

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: node_sink SOCKET_PATH\n");
    return 2;
  }
  // Room for the traces that arrive between two emptyings; none is dropped.
  agent::TracePool pool(1 << 20);
  agent::StatusBuffer statuses;
  std::string error;
  auto server = agent::AgentServer::create(argv[1], &pool, &statuses, &error);
  if (!server) {
    std::fprintf(stderr, "node_sink: %s\n", error.c_str());
    return 1;
  }
  std::thread accept([&] { server->start(); });
  std::printf("listening\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::atomic<long> taken{0};
  std::atomic<double> emptying_ms{0};
  std::thread emptying([&] {
    while (!done.load()) {
      long n = 0;
      while (!pool.pop().empty()) ++n;
      taken += n;
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    emptying_ms = thread_cpu_ms();
  });

  while (server->open_connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server->stop();
  accept.join();
  server->wait_for_connections_closed();
  done = true;
  emptying.join();
  while (!pool.pop().empty()) ++taken;
  const double cpu = process_cpu_ms() - emptying_ms.load();
  std::printf("traces %ld\ncpu_ms_per_million %.1f\n", taken.load(),
              taken > 0 ? cpu / (taken.load() / 1e6) : 0.0);
  return 0;
}
