/*
 * Turns blocked signals into plain calls of a handler: the loop polls a signalfd for them and an
 * eventfd that the destructor writes to end it.
 */
#include "signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "log.h"

namespace agent {

SignalWatcher::SignalWatcher(std::initializer_list<int> signals,
                             std::function<void(int)> handler)
    : handler_(std::move(handler)) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // Comes before signalfd(): an unblocked signal would still take its normal disposition instead
  // of waiting to be read.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!signal_fd_.valid() || !stop_fd_.valid()) {
    LOG_ERROR("Failed to watch signals: %s", errno_text(errno));
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

SignalWatcher::~SignalWatcher() {
  // No thread exists when setup failed, so there is nothing to wake.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  write_all(stop_fd_.get(),
            std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
  // Waits for a handler call in progress, so the handler must not destroy the watcher.
  thread_.join();
}

void SignalWatcher::loop() {
  set_thread_name("signal");
  for (;;) {
    pollfd p[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("Failed to wait for signals: %s", errno_text(errno));
      return;
    }
    // Checked first: once stopping, a signal that is also ready goes unhandled.
    if (p[1].revents) return;
    signalfd_siginfo info;
    long n = read_some(signal_fd_.get(), reinterpret_cast<char*>(&info), sizeof info);
    if (n == static_cast<long>(sizeof info)) handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace agent
