#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "log.h"
#include "reaper.h"

namespace agent {
namespace {

// glibc 2.36 declares its pidfd wrappers without C linkage; the system
// calls are used directly.
int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A small file of /proc, whole; empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid()) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Longest piece of output passed on as one line when no line end comes.
constexpr size_t kMaxLine = 4096;

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

// The launcher's descriptors above the standard streams, ascending; written
// before any thread starts and by the thread that starts children.
std::vector<int>& inherited_descriptors() {
  static std::vector<int>* fds = new std::vector<int>;
  return *fds;
}

// Closes every descriptor from 3 on but those in `keep` (ascending).
void close_all_but(const std::vector<int>& keep) {
  unsigned int from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned int>(fd) > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = std::max(from, static_cast<unsigned int>(fd) + 1);
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

// What the child does between fork and exec: system calls only, since the
// other threads' locks may be held in the copy. On failure the error number
// goes to `report_fd`, which exec closes on success.
[[noreturn]] void run_child(char* const* args, char* const* envp, int out_fd,
                            int err_fd, pid_t parent, int report_fd,
                            const std::vector<int>& keep, int pass_fd) {
  int err = 0;
  // The debug server must not outlive the agent, even one killed with
  // SIGKILL. The kernel sends the signal when the thread that forked ends:
  // the agent launches from its main thread, which lasts as long as it does.
  // A parent that died before the request is seen in getppid().
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(127);
  }
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    err = errno;
  } else {
    // The agent's own descriptors, and its HTTPS component's, which do not
    // all close on exec, never reach the debug server and the program.
    close_all_but(keep);
    if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);
    // The local master may have raised its own limit for its node's peers.
    restore_descriptor_limit();
    // The agent blocks SIGINT and SIGTERM and ignores SIGPIPE; the rank's
    // program must see them as usual.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args, envp);
    err = errno;
  }
  if (::write(report_fd, &err, sizeof err) < 0) ::_exit(126);
  ::_exit(127);
}

// Forks and execs with the pipes' write ends as fds 1 and 2. Returns 0 or
// the error number of the failed start.
int spawn_with_pipes(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, int out_fd, int err_fd,
                     int pass_fd, pid_t* pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(report[0]), report_write(report[1]);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  std::vector<int> keep = inherited_descriptors();
  for (int fd : {report_write.get(), pass_fd}) {
    if (fd >= 0) keep.insert(std::upper_bound(keep.begin(), keep.end(), fd), fd);
  }
  const pid_t parent = ::getpid();
  *pid = ::fork();
  if (*pid < 0) return errno;
  if (*pid == 0) {
    run_child(args.data(), envp.data(), out_fd, err_fd, parent, report_write.get(), keep,
              pass_fd);
  }
  report_write.reset();
  int err = 0;
  long n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<long>(sizeof err)) return 0;
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return err;
}

// Appends what can be read now, at most 1 MiB, to `text` (null discards);
// the bound keeps a writer that never pauses from holding up a timed wait.
// False at the end of the pipe or on an error.
bool read_available(int fd, std::string* text) {
  char buf[65536];
  for (int chunk = 0; chunk < 16; ++chunk) {
    long n = read_some(fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    if (text) text->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Splits a stream into lines for the forwarding thread.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& sink)
      : sink_(sink) {}
  void add(const std::string& chunk) {
    pending_ += chunk;
    size_t start = 0, end;
    while ((end = pending_.find('\n', start)) != std::string::npos) {
      sink_(pending_.substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() >= kMaxLine) flush();
  }
  void flush() {
    if (!pending_.empty()) sink_(pending_);
    pending_.clear();
  }

 private:
  const std::function<void(const std::string&)>& sink_;
  std::string pending_;
};

void forward_until_end(UniqueFd out, UniqueFd err, int stop_fd,
                       const std::function<void(const std::string&)>& sink) {
  LineSplitter out_lines(sink), err_lines(sink);
  UniqueFd* fds[2] = {&out, &err};
  LineSplitter* lines[2] = {&out_lines, &err_lines};
  while (out.valid() || err.valid()) {
    pollfd p[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0},
                   {stop_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      std::string chunk;
      bool open = read_available(fds[i]->get(), &chunk);
      lines[i]->add(chunk);
      if (!open) {
        lines[i]->flush();
        fds[i]->reset();
      }
    }
  }
}

}  // namespace

void ChildProcess::note_inherited_descriptors() {
  std::vector<int>& fds = inherited_descriptors();
  fds.clear();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
}

bool ChildProcess::take_inherited_descriptor(int fd) {
  std::vector<int>& fds = inherited_descriptors();
  auto it = std::lower_bound(fds.begin(), fds.end(), fd);
  if (it == fds.end() || *it != fd) return false;
  fds.erase(it);
  return true;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    int* err, int pass_fd) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    *err = errno;
    return nullptr;
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    *err = errno;
    return nullptr;
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  pid_t pid = -1;
  int rc = spawn_with_pipes(argv, env, out_write.get(), err_write.get(), pass_fd, &pid);
  if (rc != 0) {
    *err = rc;
    return nullptr;
  }
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    // Unreaped, so the id is still this child's.
    *err = errno;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(new ChildProcess(
      pid, std::move(pidfd), std::move(out_read), std::move(err_read)));
}

ChildProcess::~ChildProcess() {
  kill();
  reap();
  if (forwarder_.joinable()) {
    const uint64_t one = 1;
    write_all(stop_forwarding_.get(),
              std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
    forwarder_.join();
  }
}

bool ChildProcess::wait_for(double timeout_s, std::string* out, std::string* err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  bool out_open = out_.valid(), err_open = err_.valid();
  while (!reaped_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[3] = {{pidfd_.get(), POLLIN, 0},
                   {out_open ? out_.get() : -1, POLLIN, 0},
                   {err_open ? err_.get() : -1, POLLIN, 0}};
    if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (p[1].revents) out_open = read_available(out_.get(), out);
    if (p[2].revents) err_open = read_available(err_.get(), err);
    if (p[0].revents) {
      // What it wrote before it ended is still in the pipes; a descendant
      // that keeps them open must not hold this wait up.
      if (out_open) read_available(out_.get(), out);
      if (err_open) read_available(err_.get(), err);
      reap();
    }
  }
  return true;
}

void ChildProcess::wait() { reap(); }

bool ChildProcess::kill() {
  if (reaped_) return false;
  return send_signal(pidfd_.get(), SIGKILL) == 0;
}

namespace {

// The children of process `pid` now, each with a pidfd opened while it
// still was `pid`'s child: an id that was freed and taken again is never held.
std::vector<std::pair<pid_t, UniqueFd>> children_of(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::pair<pid_t, UniqueFd>> children;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  // Every thread keeps its own list of the children it forked.
  while (dirent* task = readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    // Numbers separated by spaces. No stream: the one use of iostreams would
    // bring their locales into every agent's resident code.
    const std::string list = read_proc_file(tasks + "/" + task->d_name + "/children");
    for (const char* at = list.c_str(); *at != '\0';) {
      char* end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at) break;
      at = end;
      UniqueFd fd(open_pidfd(static_cast<pid_t>(child)));
      if (fd.valid() && parent_of(static_cast<pid_t>(child)) == pid) {
        children.emplace_back(static_cast<pid_t>(child), std::move(fd));
      }
    }
  }
  closedir(dir);
  return children;
}

}  // namespace

void ChildProcess::hold_children() {
  if (reaped_) return;
  std::vector<std::pair<pid_t, UniqueFd>> children = children_of(pid_);
  MutexLock lock(&held_mutex_);
  for (auto& [pid, fd] : children) held_.push_back({pid, std::move(fd)});
}

UniqueFd ChildProcess::first_held_child(pid_t* pid) {
  MutexLock lock(&held_mutex_);
  if (held_.empty()) return UniqueFd();
  *pid = held_[0].pid;
  return UniqueFd(::fcntl(held_[0].pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

int ChildProcess::kill_children() {
  int killed = 0;
  MutexLock lock(&held_mutex_);
  for (const Held& held : held_) {
    if (send_signal(held.pidfd.get(), SIGKILL) == 0) ++killed;
  }
  if (reaped_) return killed;
  for (const auto& child : children_of(pid_)) {
    if (send_signal(child.second.get(), SIGKILL) == 0) ++killed;
  }
  return killed;
}

void ChildProcess::reap() {
  if (reaped_) return;
  siginfo_t info{};
  // Any error other than EINTR means there is nothing left to reap.
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
}

void ChildProcess::forward_output(const std::string& thread_name,
                                  std::function<void(const std::string&)> sink) {
  stop_forwarding_.reset(eventfd(0, EFD_CLOEXEC));
  forwarder_ = std::thread(
      [name = thread_name, sink = std::move(sink), out = std::move(out_),
       err = std::move(err_), stop = stop_forwarding_.get()]() mutable {
        set_thread_name(name);
        forward_until_end(std::move(out), std::move(err), stop, sink);
      });
}

}  // namespace agent
