#include "left_breakpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "io.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// The trap lldb-server writes for a software breakpoint.
#if defined(__x86_64__) || defined(__i386__)
constexpr size_t TRAP_SIZE = 1;
bool is_trap(const char* at) { return static_cast<unsigned char>(at[0]) == 0xCC; }
#elif defined(__aarch64__)
constexpr size_t TRAP_SIZE = 4;
// brk with any immediate: lldb-server writes brk #0, other LLDB parts brk #0xf000.
bool is_trap(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return (word & 0xffe0001fu) == 0xd4200000u;
}
#else
#error "the debug server's breakpoint instruction is not known on this machine"
#endif

// An executable private mapping of a file, as /proc/PID/smaps shows it.
struct CodeMapping {
  uint64_t start = 0, end = 0, offset = 0;
  unsigned dev_major = 0, dev_minor = 0;
  uint64_t inode = 0;
  std::string path;
};

std::string read_whole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[65536];
  long n;
  while (fd.valid() && (n = read_some(fd.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The header line of one mapping: "START-END PERMS OFFSET MAJOR:MINOR INODE PATH".
// Other lines leave `mapping` as it was, also those that begin like a
// number ("Anonymous:").
bool parse_header(const std::string& line, CodeMapping* mapping, bool* code) {
  CodeMapping parsed;
  char perms[8] = {};
  int path_at = 0;
  if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %x:%x %" SCNu64 " %n",
                  &parsed.start, &parsed.end, perms, &parsed.offset, &parsed.dev_major,
                  &parsed.dev_minor, &parsed.inode, &path_at) != 7) {
    return false;
  }
  parsed.path = line.substr(static_cast<size_t>(path_at));
  *code = std::strchr(perms, 'x') != nullptr && perms[3] == 'p' && parsed.inode != 0 &&
          !parsed.path.empty() && parsed.path[0] == '/';
  *mapping = std::move(parsed);
  return true;
}

// The code mappings of files with pages of their own: a debugger's write
// gives the page it changes a private copy, which smaps counts as Anonymous.
std::vector<CodeMapping> written_code(const std::string& smaps) {
  std::vector<CodeMapping> found;
  CodeMapping mapping;
  bool code = false;
  for (size_t start = 0; start < smaps.size();) {
    size_t end = smaps.find('\n', start);
    if (end == std::string::npos) end = smaps.size();
    const std::string line = smaps.substr(start, end - start);
    start = end + 1;
    if (parse_header(line, &mapping, &code)) continue;
    if (code && line.compare(0, 10, "Anonymous:") == 0 &&
        std::strtoul(line.c_str() + 10, nullptr, 10) > 0) {
      found.push_back(mapping);
    }
  }
  return found;
}

bool read_at(int fd, std::string* bytes, uint64_t at) {
  for (size_t done = 0; done < bytes->size();) {
    const ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done,
                              static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Counts the traps of one mapping of process memory `mem` that the file does
// not hold, writing the file's bytes back over them when `write`. Returns how
// many; -1 with the reason in `error`. A file that is no longer the one mapped
// (replaced since, or by something that is no regular file) is left alone.
int traps_in_mapping(int mem, const CodeMapping& mapping, bool write, std::string* error) {
  // Never waits: the path may now name a FIFO.
  UniqueFd file(::open(mapping.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_ino != mapping.inode || major(st.st_dev) != mapping.dev_major ||
      minor(st.st_dev) != mapping.dev_minor) {
    return 0;
  }
  const uint64_t in_file = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  const uint64_t size = std::min(mapping.end - mapping.start,
                                 in_file > mapping.offset ? in_file - mapping.offset : 0);
  std::string original(size, '\0'), code(size, '\0');
  if (!read_at(file.get(), &original, mapping.offset) || !read_at(mem, &code, mapping.start)) {
    *error = "cannot read " + mapping.path + ": " + errno_text(errno);
    return -1;
  }
  int traps = 0;
  for (size_t at = 0; at + TRAP_SIZE <= size; at += TRAP_SIZE) {
    if (!is_trap(code.data() + at) || code.compare(at, TRAP_SIZE, original, at, TRAP_SIZE) == 0) {
      continue;
    }
    if (write && ::pwrite(mem, original.data() + at, TRAP_SIZE,
                          static_cast<off_t>(mapping.start + at)) !=
                     static_cast<ssize_t>(TRAP_SIZE)) {
      *error = "cannot write the code of " + mapping.path + ": " + errno_text(errno);
      return -1;
    }
    ++traps;
  }
  return traps;
}

// The same for every written code mapping of the process whose /proc
// directory is `proc`.
int traps_left(const std::string& proc, int mem, bool write, std::string* error) {
  int traps = 0;
  for (const CodeMapping& mapping : written_code(read_whole(proc + "/smaps"))) {
    const int n = traps_in_mapping(mem, mapping, write, error);
    if (n < 0) return -1;
    traps += n;
  }
  return traps;
}

// Whether no thread of process `pid` runs: each stopped, or ended.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return true;
  bool stopped = true;
  while (dirent* task = ::readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    // "TID (COMM) STATE ...", where COMM may hold spaces and parentheses.
    const std::string stat = read_whole(tasks + "/" + task->d_name + "/stat");
    const size_t close = stat.rfind(')');
    // A thread that has gone between the listing and the read runs no more.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    if (std::strchr("TtZX", stat[close + 2]) == nullptr) stopped = false;
  }
  ::closedir(dir);
  return stopped;
}

// Stops the program for as long as it lives: a group stop, which every
// thread joins, and which SIGCONT ends also for threads that had not joined
// yet. The debug server attached again does the same. A program stopped
// already (by its user, say) is neither stopped nor continued.
class HeldProgram {
 public:
  HeldProgram(pid_t pid, int pidfd)
      : pidfd_(pidfd), was_stopped_(all_threads_stopped(pid)),
        sent_(!was_stopped_ && send(SIGSTOP)) {}
  ~HeldProgram() {
    if (sent_) send(SIGCONT);
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  bool held() const { return was_stopped_ || sent_; }

 private:
  bool send(int sig) const {
    return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  }

  const int pidfd_;
  const bool was_stopped_;
  const bool sent_;
};

}  // namespace

int remove_left_breakpoints(pid_t pid, int pidfd, double timeout_s, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  const std::string proc = "/proc/" + std::to_string(pid);
  UniqueFd mem(::open((proc + "/mem").c_str(), O_RDWR | O_CLOEXEC));
  if (!mem.valid()) {
    *error = os_error_text(errno, proc + "/mem");
    return -1;
  }
  // Looked for while it runs: after a detach its client asked for, nothing
  // is left, and the program is not stopped at all.
  const int found = traps_left(proc, mem.get(), false, error);
  if (found <= 0) return found;
  // Its code is written while no thread of it runs, so none meets a trap
  // half taken out.
  HeldProgram held(pid, pidfd);
  if (!held.held()) {
    *error = "cannot stop it: " + errno_text(errno);
    return -1;
  }
  while (!all_threads_stopped(pid)) {
    if (Clock::now() >= deadline) {
      *error = "not all its threads stopped within " + std::to_string(timeout_s) + " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return traps_left(proc, mem.get(), true, error);
}

}  // namespace agent
