// How the rank's program ended, as a process that holds a pidfd of it learns
// it: its own child's end from waitid(), anyone else's (the debug server is
// the program's parent and reaps it) from the pidfd's exit information, which
// the kernel keeps for holders since Linux 6.15. Functions only; safe from any
// thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace agent {

struct ProgramEnd {
  enum class How { EXITED, KILLED, UNKNOWN };
  How how = How::UNKNOWN;
  int value = 0;  // the exit status, or the signal

  // From what waitid() returned for it.
  static ProgramEnd from_wait(const siginfo_t& info);
  // From a wait status as waitpid() gives it.
  static ProgramEnd from_wait_status(int status);
  // A signal, or an exit status other than 0; never an unknown end.
  bool failed() const;
  // What the agent ends with for it: the exit status, 128 + the signal, or 0.
  int exit_status() const;
  // "the program exited with status 2", "the program was killed by signal 11
  // (Segmentation fault)", or that it ended and how is not known.
  std::string message() const;
  bool operator==(const ProgramEnd&) const = default;
};

// What a pidfd tells of its process's end.
enum class ExitInfo {
  KNOWN,        // *end holds it
  PENDING,      // still running, or ended and not yet reaped by its parent
  UNAVAILABLE,  // ended, and this kernel keeps no end for a pidfd's holder
};

// Asks the kernel how the process of `pidfd` ended (PIDFD_GET_INFO with
// PIDFD_INFO_EXIT).
ExitInfo pidfd_exit_info(int pidfd, ProgramEnd* end);

using ExitInfoSource = std::function<ExitInfo(int pidfd, ProgramEnd* end)>;

// How the program of `pidfd`, which ended at `ended_at`, ended: reaped here
// when it is this process's child, otherwise as `exit_info` tells. None while
// its parent has not reaped it, for at most `timeout_s`; after that, and
// where the kernel keeps no end, an end not known.
std::optional<ProgramEnd> learn_end(int pidfd, std::chrono::steady_clock::time_point ended_at,
                                    const ExitInfoSource& exit_info, double timeout_s);

}  // namespace agent
