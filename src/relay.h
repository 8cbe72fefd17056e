// The local master's node relay: the trace pool and the status list that the
// node socket server fills, and the two reporters that forward them to the
// quorvin server (traces as group-info bodies every second, statuses merged
// into one rank-info body every five seconds), with the names of the traces'
// call sites added. It owns the pool, the list, the server, the three
// threads and the names' cache (SiteNames, with its resolver thread); the
// report client is borrowed.
// The agent never destroys its relay (see process_agent() in agent.h);
// stop() and the destructor are for tests, which need a relay that ends.
// Thread-safe: the pool and the status list each have their own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "json_text.h"
#include "mutex.h"
#include "server.h"
#include "site_names.h"
#include "trace_pool.h"

namespace agent {

class QuorvinClient;

// Paces of the relay in seconds. The reporters' are the relay's own; the
// draining step is the agent's to give.
struct RelayTimings {
  double trace_pace = 1;
  double status_pace = 5;
  double drain_step;
};

class NodeRelay {
 public:
  using Timings = RelayTimings;

  // Traces of a post, the oldest in the pool. A rank flooding the node loses
  // its own oldest traces when the pool is full (TracePool), so any other
  // rank's trace reaches a post within capacity / 256 passes.
  static constexpr size_t MAX_MAPS_PER_POST = 256;
  // Nesting a status message may have; agents write 3 levels.
  static constexpr int MAX_STATUS_DEPTH = 64;
  // What is parsed of a status: a rank entry has 5 members, so a hostile
  // text costs little.
  static constexpr size_t MAX_STATUS_BYTES = 65536;
  static constexpr size_t MAX_STATUS_KEYS = 256;
  // Entries taken from one status message; an agent's holds one. The rest
  // are dropped, so one message cannot fill a post on its own.
  static constexpr size_t MAX_ENTRIES_PER_MESSAGE = 16;

  // Binds the node socket at `socket_path`, with a trace pool of
  // `pool_capacity` traces; null with the reason in `error`. `quorvin` must
  // outlive the relay.
  static std::unique_ptr<NodeRelay> create(const std::string& socket_path,
                                           size_t pool_capacity,
                                           QuorvinClient* quorvin,
                                           std::string* error, Timings timings);
  ~NodeRelay();
  NodeRelay(const NodeRelay&) = delete;
  NodeRelay& operator=(const NodeRelay&) = delete;

  void start_uds_server();
  // Starts the trace reporter, then the status reporter.
  void start_report();

  // The reporter loops, each on its own thread.
  void report();
  void report_start_status();
  // One pass of each loop; what it posted (null when nothing was waiting).
  Json report_traces_once();
  Json report_statuses_once();

  // The local master's last word once its peers have gone: ends the
  // reporters (a post in flight completes first), then passes of each until
  // nothing waits, at most FINAL_PASSES of each; then the node socket file
  // goes.
  void finish();
  static constexpr int FINAL_PASSES = 8;
  // A status post the server could not take (no answer, any status but
  // 400, 413 and 422) is logged with the answer and tried again, merged
  // with what has arrived meanwhile, after the status pace doubled for each
  // failure in a row, at most this long. A body the server refuses (400,
  // 413, 422) is halved until the refused entries are found; those are
  // logged with the server's answer and dropped, the others posted in the
  // same pass. Traces are not tried again.
  static constexpr double MAX_STATUS_RETRY_PAUSE = 30;
  // Rank entries dropped because the server refused them.
  size_t refused_entries() const { return refused_entries_; }

  // A trace text as an ordered map of its "key:value" pairs, every one of
  // them; time linear in the text's length.
  static Json parse_trace(const std::string& trace);

  // How long a trace pass waits for the call sites of its traces to be
  // named; those named later are in the next traces of their ranks.
  static constexpr double MAX_SITE_WAIT = 0.5;

  // Waits in drain steps while traces are waiting, at most `timeout` seconds.
  void check_trace_pool(double timeout);

  // Blocks until every node connection has been closed by its peer.
  void wait_for_connections_closed();
  // Ends the reporters and the server and joins them. Tests only.
  void stop();

  TracePool& buffer() { return buffer_; }
  StatusBuffer& status_buffer() { return status_buffer_; }
  AgentServer& uds_server() { return *uds_server_; }

 private:
  NodeRelay(size_t pool_capacity, QuorvinClient* quorvin, Timings timings);
  // Sleeps for `seconds`; false once stop() was called.
  bool pause(double seconds);
  // Sets the stop flag, wakes the reporters and joins them.
  void stop_reporters();
  double status_pause() const;
  // Decodes the module of each map that carries a call site and adds the
  // site's names once known; a map without one is left as it is.
  void name_sites(Json* maps);
  // Posts a merged rank-info body as the status pace above says; false when
  // the server could not be reached, with the entries not delivered added
  // to `undelivered`.
  bool post_statuses(const Json& body, Json* undelivered);

  TracePool buffer_;
  SiteNames site_names_;
  StatusBuffer status_buffer_;
  std::unique_ptr<AgentServer> uds_server_;  // set in create(), never null after
  QuorvinClient* const quorvin_;
  const Timings timings_;
  std::thread uds_server_thread_;
  std::thread report_thread_;  // runs report(): the traces
  std::thread thread_;         // runs report_start_status(): the statuses
  Mutex mutex_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The body of the last status post when it failed (null otherwise), and
  // how many failed in a row. The status reporter's, and finish()'s once
  // the reporter has ended.
  std::unique_ptr<Json> unsent_statuses_;
  int failed_status_posts_ = 0;
  std::atomic<size_t> refused_entries_{0};
};

}  // namespace agent
