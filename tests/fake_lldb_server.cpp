// A stand-in for lldb-server for tests of the agent's launch: it is started as
//   lldb-server g 0.0.0.0:PORT [OPTION...] -- DIRECTIVE...
// or, to attach again, as
//   lldb-server g --fd FD --attach PID
// when it waits for process PID to end, then fails as an attach to an ended
// process fails: "error: ..." on stderr, exit 1.
// and carries out the directives in order instead of debugging a program.
// Anything else, such as a program's path in front (the agent looks a first
// word without a "/" up in PATH), is passed over.
// After the last one it stays up (at most 60 s), like a debug server that
// waits for its client.
//   record=PATH   append PORT and a line end to PATH
//   dump=PATH     write every argument, environment entry and the SigBlk and
//                 SigIgn lines of /proc/self/status to PATH, each record
//                 "arg\t..", "env\t.." or "sig\t.." ended by a NUL byte
//   busy=P1,P2    on one of these ports: "Address already in use" on stderr, exit 255
//   fail=TEXT     TEXT on stderr, exit 1
//   failbig=BYTES write BYTES of numbered lines, then "the real error", to
//                 stderr, exit 1
//   exit=CODE     exit at once with CODE, writing nothing
//   sleep=MS      sleep MS milliseconds
//   flood=BYTES   write BYTES of numbered lines to stdout and to stderr, then
//                 the line "flood-end" to each
//   touch=PATH    create PATH
//   pid=PATH      write the process id to PATH
//   fds=PATH      write each open descriptor but the standard streams as
//                 "FD TARGET" lines to PATH
//   trace         as a traced rank's program: connect to the node socket in
//                 ROOT_DIR, write "operation:MPI_Init;rank:R" (R from
//                 OMPI_COMM_WORLD_RANK) and hold the connection until exit
//   program=MS,CODE  start the program: a child that ends after MS
//                 milliseconds with exit status CODE, or killed by signal
//                 -CODE when it is negative; reaped as soon as it ends, as the
//                 debug server reaps its program
//   orphan=PATH   fork a process that leaves for a session of its own and
//                 sleeps 60 s, as the debug server starts the rank's program;
//                 write its process id to PATH
// Built without sanitizers: the agent preloads libraries into it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string port_of(const char* address) {
  std::string text = address;
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

bool in_list(const std::string& list, const std::string& port) {
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == port) return true;
  }
  return false;
}

void dump(const std::string& path, int argc, char** argv) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << "arg\t" << argv[i] << '\0';
  for (char** entry = environ; *entry != nullptr; ++entry) out << "env\t" << *entry << '\0';
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      out << "sig\t" << line << '\0';
    }
  }
}

void write_fully(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void flood(long bytes) {
  std::string block;
  for (long line = 0; static_cast<long>(block.size()) < bytes; ++line) {
    block += "flood line " + std::to_string(line) + "\n";
  }
  write_fully(1, block + "flood-end\n");
  write_fully(2, block + "flood-end\n");
}

}  // namespace

// The connection stays open until the process ends, as a traced program's.
void trace_and_hold() {
  const char* dir = std::getenv("ROOT_DIR");
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/server.sock",
                              dir != nullptr ? dir : "");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string trace = std::string("operation:MPI_Init;rank:") + (rank ? rank : "");
  if (dir == nullptr || n >= static_cast<int>(sizeof addr.sun_path) || fd < 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, trace.data(), trace.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(trace.size())) {
    std::perror("fake_lldb_server: trace");
  }
}

// Started on the thread that reaps it; `how` is "MS[,CODE]": it lives MS ms
// and ends with CODE, or with the signal -CODE when negative.
void start_program(const std::string& how) {
  const long ms = std::atol(how.c_str());
  const size_t comma = how.find(',');
  const int code = comma == std::string::npos ? 0 : std::atoi(how.c_str() + comma + 1);
  const pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (code < 0) {
      signal(-code, SIG_DFL);
      raise(-code);
    }
    _exit(code);
  }
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

int attach_to_ended(const char* pid_text) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(pid_text), 0));
  pollfd p = {fd, POLLIN, 0};
  if (fd >= 0) poll(&p, 1, 60000);
  std::fprintf(stderr, "error: failed to attach to process %s: no such process\n", pid_text);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[2]) == "--fd" && std::string(argv[4]) == "--attach") {
    return attach_to_ended(argv[5]);
  }
  // Options between the address and "--" (the agent's log options) are
  // passed over.
  int first = 3;
  while (first < argc && std::string(argv[first]) != "--") ++first;
  if (argc < 4 || std::string(argv[1]) != "g" || first == argc) {
    std::fprintf(stderr, "usage: lldb-server g HOST:PORT [OPTION...] -- DIRECTIVE...\n");
    return 2;
  }
  const std::string port = port_of(argv[2]);
  for (int i = first + 1; i < argc; ++i) {
    std::string directive = argv[i];
    size_t eq = directive.find('=');
    std::string key = directive.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : directive.substr(eq + 1);
    if (key == "record") {
      std::ofstream(value, std::ios::app) << port << "\n";
    } else if (key == "dump") {
      dump(value, argc, argv);
    } else if (key == "busy" && in_list(value, port)) {
      std::fprintf(stderr,
                   "error: failed to connect to client at 'listen://0.0.0.0:%s': "
                   "Address already in use\n",
                   port.c_str());
      return 255;
    } else if (key == "fail") {
      write_fully(2, value);
      return 1;
    } else if (key == "failbig") {
      std::string block;
      for (long line = 0; static_cast<long>(block.size()) < std::atol(value.c_str()); ++line) {
        block += "noise line " + std::to_string(line) + "\n";
      }
      write_fully(2, block + "the real error");
      return 1;
    } else if (key == "exit") {
      return std::atoi(value.c_str());
    } else if (key == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    } else if (key == "flood") {
      flood(std::atol(value.c_str()));
    } else if (key == "touch") {
      std::ofstream touched(value);
    } else if (key == "pid") {
      std::ofstream(value) << getpid() << "\n";
    } else if (key == "fds") {
      std::string lines;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error);
        if (fd > 2 && !error && target.rfind("/proc/", 0) != 0) lines += std::to_string(fd) + " " + target + "\n";
      }
      std::ofstream(value) << lines;
    } else if (key == "trace") {
      trace_and_hold();
    } else if (key == "program") {
      start_program(value);
    } else if (key == "orphan") {
      pid_t child = fork();
      if (child == 0) {
        setsid();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(0);
      }
      std::ofstream(value) << child << "\n";
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
