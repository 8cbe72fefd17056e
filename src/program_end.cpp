#include "program_end.h"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log.h"
#include "reaper.h"

namespace agent {
namespace {

// The kernel's struct pidfd_info as Linux 6.15 gives it; the C library's
// headers may predate it. Later kernels take this size as well.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "PIDFD_INFO_SIZE_VER0");

constexpr unsigned long PIDFD_GET_INFO_REQUEST = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t PIDFD_INFO_EXIT_BIT = 1u << 3;

}  // namespace

ProgramEnd ProgramEnd::from_wait(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {How::EXITED, info.si_status};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return {How::KILLED, info.si_status};
  }
  return {};
}

ProgramEnd ProgramEnd::from_wait_status(int status) {
  if (WIFEXITED(status)) return {How::EXITED, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {How::KILLED, WTERMSIG(status)};
  return {};
}

bool ProgramEnd::failed() const {
  return how == How::KILLED || (how == How::EXITED && value != 0);
}

int ProgramEnd::exit_status() const {
  if (how == How::EXITED) return value;
  if (how == How::KILLED) return 128 + value;
  return 0;
}

std::string ProgramEnd::message() const {
  if (how == How::EXITED) return "the program exited with status " + std::to_string(value);
  if (how == How::KILLED) {
    const char* name = ::sigdescr_np(value);
    return "the program was killed by signal " + std::to_string(value) +
           (name ? std::string(" (") + name + ")" : "");
  }
  return "the program ended; how is not known on this kernel";
}

ExitInfo pidfd_exit_info(int pidfd, ProgramEnd* end) {
  PidfdInfo info;
  std::memset(&info, 0, sizeof info);
  info.mask = PIDFD_INFO_EXIT_BIT;
  if (::ioctl(pidfd, PIDFD_GET_INFO_REQUEST, &info) != 0) {
    // ESRCH: reaped, by a kernel that kept nothing of its end (6.13, 6.14);
    // older ones know no such request.
    return ExitInfo::UNAVAILABLE;
  }
  // Kept from the reaping on; until then the process runs or is a zombie.
  if ((info.mask & PIDFD_INFO_EXIT_BIT) == 0) return ExitInfo::PENDING;
  *end = ProgramEnd::from_wait_status(info.exit_code);
  return ExitInfo::KNOWN;
}

std::optional<ProgramEnd> learn_end(int pidfd, std::chrono::steady_clock::time_point ended_at,
                                    const ExitInfoSource& exit_info, double timeout_s) {
  // Once a debugger has left, the program is the agent's child, and its end
  // is the agent's to collect.
  siginfo_t info;
  if (reap_if_ended(pidfd, &info)) return ProgramEnd::from_wait(info);
  ProgramEnd end;
  switch (exit_info(pidfd, &end)) {
    case ExitInfo::KNOWN:
      return end;
    case ExitInfo::UNAVAILABLE:
      return ProgramEnd();
    case ExitInfo::PENDING:
      break;
  }
  if (std::chrono::steady_clock::now() - ended_at < std::chrono::duration<double>(timeout_s)) {
    return std::nullopt;
  }
  LOG_WARNING("The debug server has not reaped the program %s s after its end", timeout_s);
  return ProgramEnd();
}

}  // namespace agent
