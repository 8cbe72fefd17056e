/*
 * Runs the Python HTTPS server as a child process and turns the lines it prints into records. The
 * constructor spawns it, waits for its first line, which carries the port and the CA path, and
 * then hands stdout to a reader thread that is its sole reader from there on. That thread appends
 * to the records under the mutex and wakes waiting callers, and marks the end once stdout closes.
 * Stopping must end the process group before joining the thread, because the thread returns only
 * when the pipe has no writer left.
 */
#include "dev_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "test_util.h"

extern char** environ;

namespace agent::testing {
namespace {

// Bounds the whole wait for the first line, not each read.
constexpr double kStartTimeoutS = 20;
constexpr int kStopTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// The prefix comes first, so its first word is the program spawn() runs and python3 becomes one of
// its arguments; with no prefix python3 is run directly. An option left unset adds no argument,
// while a status of 503 adds "--status" and "503".
std::vector<std::string> server_command(const DevServerOptions& options,
                                        const std::string& cert_dir,
                                        const std::string& record_file) {
  std::vector<std::string> argv = options.command_prefix;
  argv.insert(argv.end(), {
      "python3", DEV_SERVER_PY, "--bind", options.bind,
      "--port", std::to_string(options.port), "--cert-dir", cert_dir,
      "--record", record_file, "--stop-on-stdin-eof"});
  if (options.status) {
    argv.insert(argv.end(), {"--status", std::to_string(*options.status)});
  }
  if (!options.refuse.empty()) argv.insert(argv.end(), {"--refuse", options.refuse});
  if (options.hang) argv.push_back("--hang");
  if (!options.hang_path.empty()) {
    argv.insert(argv.end(), {"--hang-path", options.hang_path});
  }
  if (options.require_client_cert) argv.push_back("--require-client-cert");
  if (!options.cert_names.empty()) {
    argv.push_back("--names");
    argv.insert(argv.end(), options.cert_names.begin(), options.cert_names.end());
  }
  return argv;
}

// Starts `argv` in a process group of its own with stdin and stdout on pipes.
int spawn(const std::vector<std::string>& argv, UniqueFd* in, UniqueFd* out) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of the
  // stdin write end would hide the end of input from the server. The copies made by dup2 as 0 and
  // 1 do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  testing::check_spawn_setup(posix_spawn_file_actions_init(&actions),
                             "posix_spawn_file_actions_init");
  int rc = posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  testing::check_spawn_setup(rc, "posix_spawn_file_actions_adddup2");
  posix_spawnattr_t attr;
  testing::check_spawn_setup(posix_spawnattr_init(&attr), "posix_spawnattr_init");
  // Blocked and ignored signals pass through exec, so the child gets an empty mask and default
  // SIGTERM and SIGINT whatever the test process has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // Group 0 means a new group with the child's own pid as its id, which lets stop() signal a
  // command prefix and the server together through -pid_.
  rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  testing::check_spawn_setup(rc, "posix_spawnattr_set*");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp() returns the error number rather than setting errno. On return the child's pipe
  // ends close here, so the parent keeps no writer of stdout and can see its end.
  rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start python3: " + errno_text(rc));
  *in = std::move(in_write);
  *out = std::move(out_read);
  return pid;
}

std::optional<DevRecord> parse_record(const std::string& line) {
  // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
  // line is skipped.
  Json json = Json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("path")) {
    return std::nullopt;
  }
  DevRecord record;
  record.path = json.value("path", "");
  record.body = json.value("body", "");
  record.conn = json.value("conn", 0L);
  // On a missing key operator[] inserts a null, which is not a string, so content_type stays
  // empty.
  if (json["content_type"].is_string()) {
    record.content_type = json["content_type"].get<std::string>();
  }
  return record;
}

void copy_file(const std::string& from, const std::string& to) {
  write_file(to, read_file(from));
}

}  // namespace

DevServer::DevServer(DevServerOptions options) {
  cert_dir_ = options.cert_dir.empty() ? dir_.path() + "/certs" : options.cert_dir;
  try {
    start(options);
  } catch (...) {
    // The destructor does not run when the constructor throws, so a child already started must be
    // ended here.
    stop();
    throw;
  }
}

DevServer::~DevServer() { stop(); }

void DevServer::start(const DevServerOptions& options) {
  pid_ = spawn(server_command(options, cert_dir_, record_file()),
               &stdin_, &stdout_);
  std::string line = read_ready_line(kStartTimeoutS);
  size_t end = line.find('\n');
  std::istringstream fields(line.substr(0, end));
  std::string word, address;
  if (!(fields >> word >> address >> port_) || word != "listening") {
    throw std::runtime_error("dev_server did not start: '" + line + "'");
  }
  fields >> std::ws;
  std::getline(fields, ca_path_);
  // Started last, since this thread and read_ready_line() must not read stdout at once. Bytes that
  // arrived after the first line go along, or the records in them would be lost.
  reader_ = std::thread(&DevServer::read_records, this, line.substr(end + 1));
}

// Everything read up to and including the first line end.
std::string DevServer::read_ready_line(double timeout_s) {
  std::string text;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    pollfd fd = {stdout_.get(), POLLIN, 0};
    // Each poll gets only what is left until the deadline: if part of the line comes after 12 of
    // 20 s, the next wait is at most 8 s.
    int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0) continue;  // EINTR
    if (ready == 0) throw std::runtime_error("dev_server did not start in time");
    char buf[4096];
    long n = read_some(stdout_.get(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("dev_server ended before listening");
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void DevServer::read_records(std::string pending) {
  add_records(&pending);
  char buf[65536];
  long n;
  while ((n = read_some(stdout_.get(), buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    add_records(&pending);
  }
  // Set under the lock so that a waiter cannot miss it between testing its condition and going to
  // sleep. It lets wait_for_records() return early when no more can come.
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Takes the complete lines off the front of `pending`.
void DevServer::add_records(std::string* pending) {
  size_t start = 0, end;
  std::vector<DevRecord> parsed;
  // For "a\nb\nc" the loop takes "a" and "b" and start ends at 4; erasing 4 bytes leaves "c" to be
  // completed by a later read. Parsing happens before the lock is taken, so callers are not held
  // up by it.
  while ((end = pending->find('\n', start)) != std::string::npos) {
    if (auto record = parse_record(pending->substr(start, end - start))) {
      parsed.push_back(std::move(*record));
    }
    start = end + 1;
  }
  pending->erase(0, start);
  if (parsed.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  records_.insert(records_.end(), parsed.begin(), parsed.end());
  changed_.notify_all();
}

std::vector<DevRecord> DevServer::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<DevRecord> DevServer::wait_for_records(size_t n,
                                                   double timeout_s) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The result may hold fewer than n records after a timeout or the server's end, and more when
  // several came together, so callers must check its size.
  changed_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                    [&] { return records_.size() >= n || ended_; });
  return records_;
}

// Asks the server to stop, kills its group if it has not within the bound,
// and reaps it. Its pipes close with it, which ends the reader thread.
void DevServer::stop() {
  if (pid_ > 0) {
    // The server runs with --stop-on-stdin-eof, so closing its stdin asks it to stop, and SIGTERM
    // asks the whole group.
    stdin_.reset();
    kill(-pid_, SIGTERM);
    // A pidfd becomes readable when the process exits, which gives a wait with a time limit that
    // waitpid() lacks. Without one the loop is skipped and SIGKILL follows at once.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    pollfd fd = {pidfd.get(), POLLIN, 0};
    while (pidfd.valid() && poll(&fd, 1, kStopTimeoutMs) < 0 && errno == EINTR) {
    }
    // The leader is not reaped yet, so the group id cannot have been reused.
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Comes after the kill because a group member still holding stdout would keep the reader
  // blocked. When start() failed before creating the thread there is nothing to join.
  if (reader_.joinable()) reader_.join();
}

std::string make_talvik_dir(const std::string& root, const DevServer& server,
                            bool client_cert) {
  const std::string dir = root + "/talvik";
  // An existing directory is accepted because lay_out_deploy_tree() already makes an empty talvik
  // in its root.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(os_error_text(errno, dir));
  }
  copy_file(server.ca_path(), dir + "/ca.crt");
  if (client_cert) {
    copy_file(server.cert_dir() + "/client.crt", dir + "/client.crt");
    copy_file(server.cert_dir() + "/client.key", dir + "/client.key");
  }
  return dir + "/";
}

}  // namespace agent::testing
