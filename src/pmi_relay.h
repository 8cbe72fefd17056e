// Carries the rank's connection to its process manager, which the launcher
// hands on as an inherited descriptor (PMI_FD), past the debug server, which
// closes every descriptor above 2 before the program starts. The program is
// told to reach a loopback TCP port of the agent instead (PMI_PORT); the
// relay answers the port mode's opening handshake itself and copies bytes
// both ways. A PmiRelay owns the launcher's descriptor, its listener, the
// one accepted connection and its one thread; destroying it stops the thread
// and closes all three. Its members are for the owning thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "log.h"

namespace agent {

class PmiRelay {
 public:
  // The value of PMI_FD in `env` ("NAME=value" entries) when it is set and
  // not empty: the launcher then hands the rank its process manager as a
  // descriptor.
  static std::optional<std::string> descriptor_name(const std::vector<std::string>& env);

  // Takes `launcher_fd`, listens on 127.0.0.1 on a free port and starts the
  // relay's thread, which takes as the program the first connection that
  // sends anything, among open connections of processes of `owner` only,
  // then relays until either side closes. The handshake's answer comes
  // from PMI_SIZE, PMI_RANK and PMI_DEBUG of `env`. Null with *error when
  // the launcher's end is already closed or the listener cannot be set up.
  static std::unique_ptr<PmiRelay> start(UniqueFd launcher_fd,
                                         const std::vector<std::string>& env,
                                         uid_t owner, std::string* error);
  ~PmiRelay();
  PmiRelay(const PmiRelay&) = delete;
  PmiRelay& operator=(const PmiRelay&) = delete;

  int port() const { return port_; }

  // `env` for the program: PMI_FD removed, PMI_PORT=127.0.0.1:<port()> and
  // PMI_ID=<PMI_RANK> in place of any PMI_PORT and PMI_ID it held, at its
  // end; every other entry unchanged and in its place.
  std::vector<std::string> program_environment(const std::vector<std::string>& env) const;

 private:
  PmiRelay(UniqueFd launcher, UniqueFd listener, UniqueFd stop, int port,
           std::string handshake, uid_t owner);
  void run();
  // The program's connection and, in *received, what it sent first; invalid
  // when the relay ended before the program spoke.
  UniqueFd accept_program(std::string* received);
  // Accepts one connection into *waiting when its peer is the owner's open
  // socket; false when accepting has failed for good.
  bool accept_peer(std::vector<UniqueFd>* waiting);
  void relay(int program, std::string received);
  // Reads the program's first line into *received; false when the program
  // or the relay ended first.
  bool read_first_line(int program, std::string* received);
  void copy_both_ways(int program, std::string to_program, std::string to_launcher);

  // Both belong to the thread once it runs.
  UniqueFd launcher_;          // closed when the relay ends
  UniqueFd listener_;          // closed once a connection is accepted
  const UniqueFd stop_;        // eventfd that ends the thread
  const int port_;
  const std::string handshake_;  // the answer to the program's initack
  const uid_t owner_;
  RateLimit refusals_{10, 60};  // the warnings about refused connections
  std::thread thread_;
};

// The owner of the other end of the loopback TCP connection `fd`, as the
// kernel's socket table gives it. False with *error when it cannot be told,
// or when the other end is no longer an open socket of a process.
bool loopback_peer_uid(int fd, uid_t* uid, std::string* error);

}  // namespace agent
