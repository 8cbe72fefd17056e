/*
 * Starts programs for the tests, bounds how long they run and gathers what they print, and holds
 * guards that undo a change to the process when they go out of scope. Both ways of running a
 * program go through spawn_in_own_group, which makes the child a group leader, so a kill to the
 * negated pid also reaches the children that stayed in its group. run_process reads pipes in a
 * loop until the exit or the bound, while BackgroundProcess leaves the output in files and returns
 * at once. In both, a pidfd turns the exit into something poll can wait for, and waitpid then
 * fetches the status.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "io.h"
#include "unix_socket.h"
#include "utils.h"

// POSIX has the program declare this itself; it is passed on when a caller gives no environment.
extern char** environ;

namespace agent::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/agent_test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { delete_dir(path_); }

// old_ is read through name_, so name_ has to stay declared before old_ in the class; the old
// value is taken before the body changes it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The dup keeps the original target open for the destructor. dir_ is declared after both
// descriptors but is still built before this body needs its path.
CapturedFd::CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
  int file = open((dir_.path() + "/out").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, fd_);
  close(file);
}

CapturedFd::~CapturedFd() {
  dup2(saved_, fd_);
  close(saved_);
}

// Holds only what has reached the descriptor; text still in a stdio buffer appears after a flush.
std::string CapturedFd::text() const { return read_file(dir_.path() + "/out"); }

namespace {

// Does a single read, so after poll reported the descriptor it does not block. End of file or an
// error clears `open`, and the caller then stops polling this pipe.
void drain(int fd, std::string* out, bool* open) {
  char buf[4096];
  long n = read_some(fd, buf, sizeof buf);
  if (n > 0) {
    out->append(buf, static_cast<size_t>(n));
  } else {
    *open = false;
  }
}

#ifdef TEST_EMULATOR
// The ELF machine of the program at `path`; -1 when it is no ELF file.
int elf_machine(const std::string& path) {
  // Twenty bytes reach just past e_machine, which sits at offsets 18 and 19. For x86-64 they hold
  // 0x3e and 0x00, giving 62.
  unsigned char header[20];
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  if (!fd.valid() || pread(fd.get(), header, sizeof header, 0) != sizeof header ||
      std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    return -1;
  }
  return header[18] | header[19] << 8;  // e_machine; every target here is little-endian
}
#endif

}  // namespace

// Cross builds run the tests under an emulator (TEST_EMULATOR), and an
// emulated process cannot start a program of its own machine by itself: such
// a program starts under the emulator as well. Others (the host's /bin/sh,
// python3) start as they are.
std::vector<std::string> with_emulator(const std::vector<std::string>& argv) {
#ifdef TEST_EMULATOR
  static const int own_machine = elf_machine("/proc/self/exe");
  if (!argv.empty() && elf_machine(argv[0]) == own_machine) {
    // Splits on whitespace, so the macro may carry options: "emu -x" puts two words in front of
    // argv[0].
    std::istringstream words(TEST_EMULATOR);
    std::vector<std::string> command{std::istream_iterator<std::string>(words), {}};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }
#endif
  return argv;
}

// The posix_spawn family returns the error number instead of setting errno, so rc itself is turned
// into text.
void check_spawn_setup(int rc, const char* call) {
  if (rc != 0) throw std::runtime_error(std::string(call) + " failed: " + errno_text(rc));
}

pid_t spawn_in_own_group(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env,
                         posix_spawn_file_actions_t* actions) {
  posix_spawnattr_t attr;
  check_spawn_setup(posix_spawnattr_init(&attr), "posix_spawnattr_init");
  // Blocked and ignored signals survive exec, so without the empty mask and the defaults the child
  // would inherit those of the test runner.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 means a new group whose id is the child's own pid.
  int rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    // The values set above take effect only when their flags are named here.
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  check_spawn_setup(rc, "posix_spawnattr_set*");
  // args points into these strings, so `command` has to live until posix_spawn has returned.
  const std::vector<std::string> command = with_emulator(argv);
  std::vector<char*> args, envp;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A null env and an empty one differ: null passes on the environment of the tests, an empty
  // vector starts the program with no variables.
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid;
  rc = posix_spawn(&pid, args[0], actions, &attr, args.data(),
                       env ? envp.data() : environ);
  // Released before rc is examined, so a failed start frees both objects too.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + errno_text(rc));
  return pid;
}


// Tries once per test process to start a path that cannot exist in a fresh directory, and keeps
// the answer. If a child was created all the same, it is reaped here so that no zombie stays.
bool spawn_reports_start_errors() {
  static const bool reports = [] {
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    char* argv[] = {const_cast<char*>(missing.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return true;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }();
  return reports;
}

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          const std::vector<std::string>* env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes at 1 and 2
  // do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd out_fd(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd err_fd(err_pipe[0]), err_write(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  check_spawn_setup(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  check_spawn_setup(rc, "posix_spawn_file_actions_add*");
  pid_t pid = spawn_in_own_group(argv, env, &actions);
  // While the parent held the write ends, the pipes could never reach end of file.
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool out_open = true, err_open = true, exited = false;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(timeout_s);
  while (!exited) {
    // Computed anew each round, so steady output or interrupted polls do not extend the bound. The
    // cast drops fractions: 0.9 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, so a pipe that has ended no longer wakes the loop.
    pollfd fds[3] = {{pidfd.get(), POLLIN, 0},
                     {out_open ? out_fd.get() : -1, POLLIN, 0},
                     {err_open ? err_fd.get() : -1, POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // Tests for any event, since a pipe whose writers are gone may report only POLLHUP. After an
    // interrupted poll revents is still 0 and the loop just goes round.
    if (fds[1].revents) drain(out_fd.get(), &result.out, &out_open);
    if (fds[2].revents) drain(err_fd.get(), &result.err, &err_open);
    if (fds[0].revents) {
      // Exited: take what is left without waiting for a grandchild that may
      // still hold the pipes.
      for (auto [fd, text] : {std::pair{out_fd.get(), &result.out},
                              std::pair{err_fd.get(), &result.err}}) {
        // With a writer still around, an empty pipe now makes the read fail instead of block,
        // which ends the loop below.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        char buf[4096];
        long n;
        while ((n = read_some(fd, buf, sizeof buf)) > 0) {
          text->append(buf, static_cast<size_t>(n));
        }
      }
      exited = true;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the status shows only the SIGKILL sent above, so exit_status stays -1 and
  // signal stays 0.
  if (!result.timed_out) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

// With files instead of pipes, the program can write any amount while nobody reads, without
// blocking on a full pipe.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>* env) {
  posix_spawn_file_actions_t actions;
  check_spawn_setup(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  const std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  check_spawn_setup(rc, "posix_spawn_file_actions_addopen");
  // If this throws, the destructor does not run, so no kill is sent with pid_ still at -1; dir_ is
  // still removed.
  pid_t pid = spawn_in_own_group(argv, env, &actions);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

BackgroundProcess::~BackgroundProcess() {
  kill(-pid_, SIGKILL);
  // The kill comes first because waitpid would otherwise block on a running program. Once wait has
  // reaped it there is no status left to collect.
  if (!reaped_) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(pidfd_);
}

std::string BackgroundProcess::out() const { return read_file(dir_.path() + "/out"); }

std::string BackgroundProcess::err() const { return read_file(dir_.path() + "/err"); }

// An unreaped program keeps its pid even after it ends; once reaped, the number may belong to
// another process, so nothing is sent.
void BackgroundProcess::signal(int sig) const {
  if (!reaped_) kill(pid_, sig);
}

// Unlike run_process, a timeout here leaves the program running, and wait can be called again.
// After the program has been reaped, a further call fills only out and err, with exit_status at -1
// and signal at 0.
ProcessResult BackgroundProcess::wait(double timeout_s) {
  ProcessResult result;
  if (!reaped_) {
    pollfd p = {pidfd_, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, static_cast<int>(timeout_s * 1000))) < 0 && errno == EINTR) {
    }
    if (rc == 1) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    } else {
      result.timed_out = true;
    }
  }
  result.out = out();
  result.err = err();
  return result;
}

#ifdef TEST_EMULATOR
// An emulated program's blocking calls show in /proc as the emulator's calls
// to the host, with the host's numbers and the emulator's own copy of the
// arguments (a timespec is laid out alike). Cross builds run on x86-64.
constexpr long kClockNanosleep = 230, kNanosleep = 35;
#elif defined(SYS_nanosleep)
constexpr long kClockNanosleep = SYS_clock_nanosleep, kNanosleep = SYS_nanosleep;
#else  // 64-bit Arm has clock_nanosleep only; -1 in the file means "in no call"
constexpr long kClockNanosleep = SYS_clock_nanosleep, kNanosleep = LONG_MIN;
#endif

std::optional<double> requested_sleep_seconds(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The kernel writes the call number in decimal, then six arguments in hex. A process that is
  // gone gives empty text, which fails the first extraction.
  std::istringstream fields(read_file(proc + "/task/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  unsigned long long args[6] = {};
  if (!(fields >> number)) return std::nullopt;  // "running", or gone
  for (unsigned long long& arg : args) fields >> std::hex >> arg;
  unsigned long long request;
  // The arguments are clock, flags, request and remainder. With TIMER_ABSTIME the request is a
  // point in time and not a length, so it is not reported.
  if (number == kClockNanosleep && (args[1] & TIMER_ABSTIME) == 0) {
    request = args[2];
  } else if (number == kNanosleep) {
    request = args[0];
  } else {
    return std::nullopt;
  }
  // The request is an address in the other process, so it is read from that process's memory with
  // the address as the offset.
  UniqueFd memory(open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  timespec duration;
  if (!memory.valid() || pread(memory.get(), &duration, sizeof duration,
                               static_cast<off_t>(request)) != sizeof duration) {
    return std::nullopt;
  }
  // This is the length asked for, not what remains: 1 s and 500000000 ns give 1.5.
  return static_cast<double>(duration.tv_sec) + duration.tv_nsec / 1e9;
}

bool wait_until(const std::function<bool()>& condition, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(timeout_s);
  for (;;) {
    if (condition()) return true;
    // The last check counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UniqueFd connect_unix(const std::string& path, int send_timeout_s) {
  UnixAddress address;
  std::string error;
  if (!address.resolve(path, &error)) return UniqueFd();
  UniqueFd fd = unix_stream_socket();
  timeval timeout = {send_timeout_s, 0};
  // Set before connect so that it bounds the connect too. Zero would mean no limit, which is
  // already the default.
  if (send_timeout_s > 0 &&
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return UniqueFd();
  }
  if (connect(fd.get(), address.addr(), address.length()) != 0) return UniqueFd();
  return fd;
}

bool finish_sending(int fd, double timeout_s) {
  if (shutdown(fd, SHUT_WR) != 0) return false;
  pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(timeout_s * 1000));
  } while (ready < 0 && errno == EINTR);
  char c;
  // Only end of file counts: a byte sent back by the peer, a read error or a timeout all give
  // false.
  return ready == 1 && read_some(fd, &c, 1) == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A missing file and an empty one both give an empty string. Reading to the end also suits /proc
// files, which report a size of 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Port and address are both stored in network byte order: port 80 becomes the bytes 0x00 0x50.
sockaddr_in ipv4_address(uint32_t address, int port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(static_cast<uint16_t>(port));
  socket_address.sin_addr.s_addr = htonl(address);
  return socket_address;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// never listens and is closed on return; -1 means either call failed.
int closed_port() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = ipv4_address(INADDR_LOOPBACK, 0);
  socklen_t length = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

}  // namespace agent::testing
