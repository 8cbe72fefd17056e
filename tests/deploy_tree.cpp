#include "deploy_tree.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <stdexcept>

#include "io.h"

extern char** environ;

namespace agent::testing {
namespace {

void make_link(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error(os_error_text(errno, link));
  }
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error(os_error_text(errno, path));
}

}  // namespace

DeployTree::DeployTree(DebugServer server, size_t min_root_length) : root_(dir_.path()) {
  while (root_.size() < min_root_length) {
    root_ += "/nested-directory";
    make_dir(root_);
  }
  lay_out_deploy_tree(root_, server);
}

void lay_out_deploy_tree(const std::string& root, DebugServer server) {
  make_dir(root + "/bin");
  make_dir(root + "/lib");
  make_dir(root + "/talvik");
  std::filesystem::copy_file(AGENT_EXE, root + "/bin/agent");
  make_link(HTTPS_LIB, root + "/lib/libagent_https.so");
  make_link(LIBSTDCXX_FILE, root + "/libstdc++.so");
  make_link(DRAVI_LIB, root + "/libdravi.so");
  if (server == DebugServer::kReal) make_link(LLDB_SERVER_FILE, root + "/lldb-server");
  if (server == DebugServer::kStandIn) make_link(FAKE_LLDB_SERVER_EXE, root + "/lldb-server");
}

NodeListener::NodeListener(const std::string& path, const std::string& task_name,
                           bool mark) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(os_error_text(errno, dir));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  socket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket_.get(), 8) != 0) {
    throw std::runtime_error(os_error_text(errno, path));
  }
  const std::string rank_dir = dir.substr(dir.rfind('/') + 1);
  Rank rank = rank_dir.rfind("rank", 0) == 0 ? to_integer(rank_dir.substr(4)) : std::nullopt;
  if (!rank || !mark) return;
  std::string error;
  beacon_ = NodeBeacon::create(dir.substr(0, dir.rfind('/')), task_name, *rank, &error);
  if (!beacon_) throw std::runtime_error(error);
}

UniqueFd NodeListener::accept_one(double timeout_s) {
  pollfd p = {socket_.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1) return UniqueFd();
  return UniqueFd(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::string NodeListener::receive(int fd, double timeout_s) {
  std::string text;
  int wait_ms = static_cast<int>(timeout_s * 1000);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return text;
    char buf[65536];
    long n = read_some(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    wait_ms = 100;  // the rest of one message follows at once
  }
}

std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  static const char* const kDropped[] = {
      "OMPI_COMM_WORLD_RANK=", "MPI_RANKID=", "OMPI_COMM_WORLD_LOCAL_RANK=",
      "MPI_LOCALRANKID=",      "LD_PRELOAD=", "LD_LIBRARY_PATH=",
      "ROOT_DIR=",             "DYLD_INSERT_LIBRARIES=", "PMI_RANK=",
      "PMI_ID=",               "PMI_FD=",
      // A job of its own would inherit the surrounding job's, and an agent
      // read its ranks from them.
      "SLURM_"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool dropped = false;
    for (const char* prefix : kDropped) dropped |= text.rfind(prefix, 0) == 0;
    if (!dropped) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string stand_in_lldb_server() { return FAKE_LLDB_SERVER_EXE; }
std::string test_workload() { return TEST_WORKLOAD_EXE; }

}  // namespace agent::testing
