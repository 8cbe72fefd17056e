// The time and memory of naming the call sites of a node of 768 ranks. The
// ranks' program is this one (built with -g, like a user's), and each rank is
// in a call at one of five of its sites.
//   1. A real local master (a deployment tree, the development server) with
//      768 node connections, each writing the trace of its rank's call: the
//      master's resident size (VmRSS) before libdwfl is loaded, once it is
//      (a site of a module that does not exist), and once every site is
//      named; its peak; and the time from the traces' writing until every
//      rank's trace reached the server with its names (the reporter's pace,
//      a post of 256 traces a second, is most of it).
//   2. SiteNames alone in this process, the resolver's own time: the 768
//      ranks' sites named from cold (loading libdwfl, reading this program),
//      then again from the cache.
//
//   site_bench [--ranks N]   768 by default
//
// Prints "KEY VALUE" lines (sites.*).
#include <link.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "io.h"
#include "json_text.h"
#include "node_socket_format.h"
#include "proc_stats.h"
#include "site_names.h"
#include "test_util.h"

namespace {

using agent::testing::BackgroundProcess;
namespace bench = agent::bench;

constexpr int kSites = 5;
constexpr double kTimeoutS = 120;

// The return address of the call to it, as each site's rank would report.
int g_calls[8];
__attribute__((noinline)) uintptr_t return_address(int site) {
  ++g_calls[site];
  return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

// Each site's code differs, so that no two are folded into one.
template <int N>
__attribute__((noinline)) uintptr_t site() {
  uintptr_t at = return_address(N);
  asm volatile("" ::: "memory");  // no tail call: the site is this function's
  return at;
}

struct Program {
  std::string path;
  std::string build_id;
  uintptr_t bias = 0;
  std::vector<uint64_t> offsets;
};

int read_main_program(dl_phdr_info* info, size_t, void* data) {
  Program* program = static_cast<Program*>(data);
  program->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + phdr.p_vaddr);
    const char* end = at + phdr.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof *note;
      const auto* desc = reinterpret_cast<const unsigned char*>(name + ((note->n_namesz + 3) & ~3u));
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        for (unsigned j = 0; j < note->n_descsz; ++j) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", desc[j]);
          program->build_id += hex;
        }
      }
      at = reinterpret_cast<const char*>(desc) + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // the first object is the program
}

Program this_program() {
  Program program;
  program.path = std::filesystem::read_symlink("/proc/self/exe");
  dl_iterate_phdr(read_main_program, &program);
  for (uintptr_t at : {site<0>(), site<1>(), site<2>(), site<3>(), site<4>()}) {
    program.offsets.push_back(at - program.bias);
  }
  return program;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A path as the tracing library writes it into a trace.
std::string escape(const std::string& path) {
  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    if (c < 0x21 || c > 0x7e || std::strchr("%;:", c) || path.compare(i, 9, "operation") == 0) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// The trace of `rank`'s call.
std::string trace_of(int rank, const std::string& module, const std::string& build_id,
                     uint64_t offset) {
  return NODE_SOCKET_MARK + ("operation:MPI_Allreduce;rank:" + std::to_string(rank) +
                             ";count:1;comm:0;lasted:1;site_module:" + escape(module) +
                             ";site_build_id:" + build_id + ";site_offset:" + hex(offset)) +
         NODE_SOCKET_MARK;
}

// The resident size, "VmRSS", and its part of files mapped, "RssFile", from
// /proc/PID/status, as "RSS (FILE of files)" in KiB.
std::string rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = -1, file = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("RssFile:", 0) == 0) file = std::atol(line.c_str() + 8);
  }
  return std::to_string(rss) + " (" + std::to_string(file) + " of files)";
}

double since(int64_t start_ns) { return (bench::monotonic_ns() - start_ns) / 1e9; }

// Trace maps posted so far, from record `*seen` on.
std::vector<agent::Json> new_maps(const agent::testing::DevServer& server, size_t* seen) {
  std::vector<agent::Json> maps;
  const std::vector<agent::testing::DevRecord> records = server.wait_for_records(*seen + 1, 0.1);
  for (; *seen < records.size(); ++*seen) {
    const agent::Json body = agent::Json::parse(records[*seen].body, nullptr, false);
    if (!body.is_object() || !body.contains("group_info_list")) continue;
    if (!body["group_info_list"].is_array()) continue;
    for (const agent::Json& map : body["group_info_list"]) maps.push_back(map);
  }
  return maps;
}

bool master_figures(const Program& program, int ranks) {
  agent::testing::DevServer server;
  agent::testing::DeployTree tree;
  agent::testing::make_talvik_dir(tree.root(), server);
  const auto env = agent::testing::clean_environment(
      {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"});
  BackgroundProcess master({tree.agent(), "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                            "-n", "site-bench", "/bin/true", "sleep=600000"},
                           &env);
  const std::string socket = tree.rank_dir(0) + "/server.sock";
  if (!agent::testing::wait_until([&] { return std::filesystem::exists(socket); }, 30)) {
    std::fprintf(stderr, "site_bench: no node socket: %s\n", master.err().c_str());
    return false;
  }
  std::vector<agent::UniqueFd> peers;
  for (int rank = 0; rank < ranks; ++rank) peers.push_back(agent::testing::connect_unix(socket));
  size_t seen = 0;
  auto wait_for_maps = [&](auto done) {
    const int64_t start = bench::monotonic_ns();
    while (since(start) < kTimeoutS) {
      for (const agent::Json& map : new_maps(server, &seen)) done(map);
      if (done(agent::Json())) return true;
    }
    return false;
  };
  // Idle: each rank's trace as long as with its site, but with an offset
  // that names none, posted: the same work but the naming.
  for (int rank = 0; rank < ranks; ++rank) {
    std::string trace = trace_of(rank, program.path, program.build_id, 0);
    trace.replace(trace.rfind("0x0"), 3, "any");
    agent::write_all(peers[rank].get(), trace);
  }
  std::set<int> posted;
  wait_for_maps([&](const agent::Json& map) {
    if (map.contains("rank")) posted.insert(std::atoi(map["rank"].get<std::string>().c_str()));
    return posted.size() == static_cast<size_t>(ranks);
  });
  const std::string idle = rss_kib(master.pid());
  // libdwfl loaded: a site of a module that does not exist.
  agent::write_all(peers[0].get(), trace_of(0, "/nonexistent/program", "", 0x1234));
  bool refused = false;
  wait_for_maps([&](const agent::Json& map) { return refused = refused || map.contains("site_error"); });
  const std::string loaded = rss_kib(master.pid());

  std::set<int> named;
  const int64_t start = bench::monotonic_ns();
  for (int rank = 0; rank < ranks; ++rank) {
    agent::write_all(peers[rank].get(), trace_of(rank, program.path, program.build_id,
                                                 program.offsets[rank % kSites]));
  }
  const bool all = wait_for_maps([&](const agent::Json& map) {
    if (map.contains("site_fn") && map.contains("rank")) {
      named.insert(std::atoi(map["rank"].get<std::string>().c_str()));
    }
    return named.size() == static_cast<size_t>(ranks);
  });
  const double named_s = since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string after = rss_kib(master.pid());
  size_t namings = 0;
  const std::string log = agent::testing::read_file(tree.log_of(0));
  for (size_t at = 0; (at = log.find("Named call site", at)) != std::string::npos; ++at) ++namings;
  std::printf("sites.master_rss_idle_kib %s\n", idle.c_str());
  std::printf("sites.master_rss_libdw_loaded_kib %s\n", loaded.c_str());
  std::printf("sites.master_rss_all_named_kib %s\n", after.c_str());
  std::printf("sites.master_peak_rss_kib %ld\n", bench::peak_rss_kib(master.pid()));
  std::printf("sites.ranks_named %zu\n", named.size());
  std::printf("sites.traces_written_to_all_named_s %.2f\n", named_s);
  std::printf("sites.resolutions_logged %zu\n", namings);
  return posted.size() == static_cast<size_t>(ranks) && refused && all;
}

void resolver_figures(const Program& program, int ranks) {
  std::vector<agent::SiteKey> keys;
  for (int rank = 0; rank < ranks; ++rank) {
    keys.push_back({program.path, program.build_id, program.offsets[rank % kSites]});
  }
  agent::SiteNames names;
  const std::string before = rss_kib(getpid());
  int64_t start = bench::monotonic_ns();
  size_t named = 0;
  for (const auto& name : names.name(keys, kTimeoutS)) named += name && !name->function.empty();
  const double cold_ms = since(start) * 1e3;
  start = bench::monotonic_ns();
  names.name(keys, kTimeoutS);
  const double cached_us = since(start) * 1e6;
  std::printf("sites.resolver_cold_ms %.1f\n", cold_ms);
  std::printf("sites.resolver_rss_before_kib %s\n", before.c_str());
  std::printf("sites.resolver_rss_after_kib %s\n", rss_kib(getpid()).c_str());
  std::printf("sites.resolver_cached_768_us %.1f\n", cached_us);
  std::printf("sites.resolver_named %zu\n", named);
  for (int site = 0; site < kSites; ++site) {
    const auto name = names.name({keys[site]}, 0)[0];
    std::printf("sites.site%d %s\n", site,
                name ? (name->function + " at " + name->site).c_str() : "(none)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int ranks = 768;
  if (argc == 3 && std::string(argv[1]) == "--ranks") ranks = std::atoi(argv[2]);
  if (ranks < kSites || ranks > 1000 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: site_bench [--ranks N]   (5..1000, default 768)\n");
    return 2;
  }
  agent::raise_descriptor_limit(2 * ranks + 256);
  const Program program = this_program();
  std::printf("sites.ranks %d\nsites.sites %d\nsites.program_bytes %ju\n", ranks, kSites,
              static_cast<uintmax_t>(std::filesystem::file_size(program.path)));
  bool ok = false;
  try {
    ok = master_figures(program, ranks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "site_bench: %s\n", e.what());
  }
  resolver_figures(program, ranks);
  return ok ? 0 : 1;
}
