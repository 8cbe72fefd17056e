// The local master's node socket for bench/run_dravi_bench.sh: the agent's
// own AgentServer, serving one traced program, with a thread that empties
// the trace pool as the trace reporter would (without posting anything).
//
//   node_sink SOCKET_PATH
//
// Prints "listening" once the socket is bound, then, when the first peer has
// connected and every connection has closed: "traces N" (the traces the
// server took in), "calls C" (the calls they stand for: a trace of a run of
// identical calls counts its `calls`; an announcement of a call that lasts
// counts none), "cpu_ms_per_million M", the CPU time of the process's
// threads other than the emptying one, per million traces, and "cpu_ms T",
// that CPU time in all (the emptying thread stands in for the reporter,
// which takes at most 256 traces a second).
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The calls a trace text stands for.
long calls_of(const std::string& trace) {
  if (trace.find(";lasted:") != std::string::npos || trace.find(";returned:") != std::string::npos) {
    return 0;
  }
  size_t at = trace.find(";calls:");
  return at == std::string::npos ? 1 : std::atol(trace.c_str() + at + 7);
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
  std::atomic<long> taken{0}, calls{0};
  std::atomic<double> emptying_ms{0};
  std::thread emptying([&] {
    while (!done.load()) {
      long n = 0;
      for (std::string trace; !(trace = pool.pop()).empty(); ++n) calls += calls_of(trace);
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
  for (std::string trace; !(trace = pool.pop()).empty(); ++taken) calls += calls_of(trace);
  const double cpu = process_cpu_ms() - emptying_ms.load();
  std::printf("traces %ld\ncalls %ld\ncpu_ms_per_million %.1f\ncpu_ms %.1f\n", taken.load(),
              calls.load(), taken > 0 ? cpu / (taken.load() / 1e6) : 0.0, cpu);
  return 0;
}
