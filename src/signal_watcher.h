// Takes signals on a thread of its own instead of in an asynchronous handler.
// The watcher blocks its signals in the constructing thread, so every thread
// started afterwards inherits the block; construct it before any thread
// starts. It owns its signalfd and thread; destroying it stops the thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <thread>

#include "io.h"

namespace agent {

class SignalWatcher {
 public:
  // Calls `handler` with the signal number, on the watcher's thread, for
  // every one of `signals` that arrives. False from started() when the
  // watcher could not be set up (the signals stay blocked).
  SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> handler);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool started() const { return thread_.joinable(); }

 private:
  void loop();

  std::function<void(int)> handler_;
  UniqueFd signal_fd_;
  UniqueFd stop_fd_;  // eventfd: written once to end the thread
  std::thread thread_;
};

}  // namespace agent
