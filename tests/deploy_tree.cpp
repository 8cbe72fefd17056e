/*
 * Builds the surroundings tests give the agent: a directory tree with its files, a listening Unix
 * socket, abstract socket names held by another user, and a filtered environment. DeployTree
 * creates its root and leaves the contents to lay_out_deploy_tree(), which also works on a
 * directory the caller made. OtherUsersNames forks a child and talks to it over two pipes, one for
 * its result and one whose closing lets it go. A setup step that fails throws std::runtime_error,
 * while the timed waits of NodeListener return an empty result.
 */
#include "deploy_tree.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <stdexcept>

#include "io.h"

extern char** environ;

namespace agent::testing {
namespace {

// symlink() does not look at the target, so a link to a file that does not exist is made without
// an error here.
void make_link(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error(os_error_text(errno, link));
  }
}

// Makes one level only, and an existing directory is an error too, so laying out the same root
// twice throws.
void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error(os_error_text(errno, path));
}

// In the forked child of a test process that may run threads: becomes
// `uid`, binds every address, writes 0 or the errno of what failed to
// `ready`, then holds the names until the test process closes its end of
// `hold`, or dies. Async-signal-safe calls only.
[[noreturn]] void hold_names(const std::vector<sockaddr_un>& addresses, uid_t uid, gid_t gid,
                             int ready, int hold) {
  int error = 0;
  // The user id goes last: once root is given up, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    error = errno;
  }
  for (size_t i = 0; error == 0 && i < addresses.size(); ++i) {
    const sockaddr_un& address = addresses[i];
    // In an abstract name every byte within the length counts, so the length must stop at the
    // name's end: "abc" gives 2 + 1 + 3 = 6 on Linux. strlen() finds that end because the
    // constructor zeroes the address and leaves room for a NUL.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                    strlen(address.sun_path + 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      error = errno;
    }
  }
  // The descriptors are left open on purpose, as a name lasts only as long as its socket. After an
  // error the process exits at once, which releases the names bound so far.
  if (write(ready, &error, sizeof error) != sizeof error || error != 0) _exit(1);
  char byte;
  while (read(hold, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

bool OtherUsersNames::possible() { return geteuid() == 0; }

OtherUsersNames::OtherUsersNames(const std::vector<std::string>& names) {
  const passwd* nobody = getpwnam("nobody");
  uid_ = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  std::vector<sockaddr_un> addresses;
  for (const std::string& name : names) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte goes to the leading NUL and one to the trailing NUL that strlen() needs, so with a
    // 108-byte sun_path a name may have 106 bytes.
    if (name.size() + 1 >= sizeof address.sun_path) throw std::runtime_error("too long: " + name);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    addresses.push_back(address);
  }
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(errno_text(errno));
  UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  if (pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error(errno_text(errno));
  UniqueFd hold_read(hold[0]);
  hold_.reset(hold[1]);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + errno_text(errno));
  if (pid_ == 0) {
    // The child must close its copy of the write end, or its read() would never see the end of the
    // pipe when the test process dies.
    hold_.reset();
    hold_names(addresses, uid_, gid, ready_write.get(), hold_read.get());
  }
  // With the parent's write end closed, a child that dies without answering makes read() return 0
  // instead of leaving the parent to wait out the 10 s.
  ready_write.reset();
  pollfd p = {ready_read.get(), POLLIN, 0};
  // Stays -1 when nothing is read, which tells "no answer" from an errno sent by the child.
  int error = -1;
  if (poll(&p, 1, 10000) != 1 ||
      read(ready_read.get(), &error, sizeof error) != sizeof error || error != 0) {
    // The destructor does not run for an object whose constructor throws, so the child is killed
    // and reaped here.
    stop();
    throw std::runtime_error("another user's names: " +
                             (error > 0 ? errno_text(error) : std::string("no answer")));
  }
}

OtherUsersNames::~OtherUsersNames() { stop(); }

void OtherUsersNames::stop() {
  hold_.reset();
  // Besides making a second call harmless, this keeps -1 from kill(), where it would mean every
  // process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

DeployTree::DeployTree(DebugServer server, size_t min_root_length) : root_(dir_.path()) {
  // Each round adds 17 characters, so the root may end up longer than asked: from 20 with a
  // minimum of 50 it grows to 37, then 54.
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
  // With kNone neither line applies and the tree has no lldb-server entry.
  if (server == DebugServer::kReal) make_link(LLDB_SERVER_FILE, root + "/lldb-server");
  if (server == DebugServer::kStandIn) make_link(FAKE_LLDB_SERVER_EXE, root + "/lldb-server");
}

NodeListener::NodeListener(const std::string& path, const std::string& task_name,
                           bool mark) {
  // For ROOT/rank3/name this is ROOT/rank3. Only that last level is created, so ROOT must exist.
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
  // "rank3" gives 3. A directory with another name gives no rank, and the listener then works
  // without a mark.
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
  // The full timeout applies to the first bytes only; after them a pause of 100 ms, the peer's
  // close or a read error ends the message. Nothing in time gives an empty string.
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
    // Entries that end in "=" match one variable exactly, while "SLURM_" drops the whole family.
    for (const char* prefix : kDropped) dropped |= text.rfind(prefix, 0) == 0;
    if (!dropped) env.push_back(text);
  }
  // Added after the filter, so a test can set a dropped variable such as LD_PRELOAD to a value of
  // its own.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string stand_in_lldb_server() { return FAKE_LLDB_SERVER_EXE; }
std::string test_workload() { return TEST_WORKLOAD_EXE; }

}  // namespace agent::testing
