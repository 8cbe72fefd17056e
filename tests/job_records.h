// What the development server and the agents' logs tell about a whole job,
// and a job started by an MPI launcher, for the tests that run jobs under the
// real lldb-server.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_server.h"
#include "json_text.h"
#include "quorvin_client.h"
#include "test_util.h"

namespace agent::testing {

// One rank entry as the server received it, with the ranks of the body it
// came in.
struct ReceivedEntry {
  Json entry;
  std::set<int> body_ranks;
};

// Every rank entry received so far, by rank; a rank reported twice keeps all
// its entries.
inline std::map<int, std::vector<ReceivedEntry>> rank_entries(const std::vector<DevRecord>& records) {
  std::map<int, std::vector<ReceivedEntry>> entries;
  for (const DevRecord& record : records) {
    if (record.path != QuorvinClient::RANK_INFO_URL) continue;
    Json body = Json::parse(record.body);
    std::set<int> ranks;
    for (const Json& entry : body["rank_info_list"]) ranks.insert(entry["rank"].get<int>());
    for (const Json& entry : body["rank_info_list"]) {
      entries[entry["rank"].get<int>()].push_back({entry, ranks});
    }
  }
  return entries;
}

// The rank entries received so far under the task name `task`, in the order
// received.
inline std::vector<Json> task_entries(const std::vector<DevRecord>& records,
                                      const std::string& task) {
  std::vector<Json> entries;
  for (const DevRecord& record : records) {
    if (record.path != QuorvinClient::RANK_INFO_URL) continue;
    Json body = Json::parse(record.body);
    if (body["task_name"] != task) continue;
    for (Json& entry : body["rank_info_list"]) entries.push_back(std::move(entry));
  }
  return entries;
}

// Every trace map received so far, in the order received.
inline std::vector<Json> traces(const std::vector<DevRecord>& records) {
  std::vector<Json> all;
  for (const DevRecord& record : records) {
    if (record.path != QuorvinClient::GROUP_INFO_URL) continue;
    Json body = Json::parse(record.body);
    if (!body["group_info_list"].is_array()) continue;  // the probe's ""
    for (const Json& trace : body["group_info_list"]) all.push_back(trace);
  }
  return all;
}

// The ranks whose trace of `operation` has arrived.
inline std::set<std::string> ranks_traced(const std::vector<Json>& all, const std::string& operation) {
  std::set<std::string> ranks;
  for (const Json& trace : all) {
    if (trace.value("operation", "") == operation) ranks.insert(trace.value("rank", ""));
  }
  return ranks;
}

// Waits at most `timeout_s` until each of `ranks`, and no other, has traced
// `operation` at `server`. The traces seen last go to *received when given.
inline bool await_traced(const DevServer& server, const std::string& operation,
                         const std::set<std::string>& ranks, double timeout_s,
                         std::vector<Json>* received = nullptr) {
  std::vector<Json> seen;
  const bool traced = wait_until(
      [&] {
        seen = traces(server.records());
        return ranks_traced(seen, operation) == ranks;
      },
      timeout_s);
  if (received != nullptr) *received = std::move(seen);
  return traced;
}

inline std::string describe(const std::vector<DevRecord>& records) {
  std::ostringstream out;
  for (const DevRecord& record : records) out << record.path << " " << record.body << "\n";
  return out.str();
}

inline bool agent_alive(int pid, const std::string& agent) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind(agent, 0) == 0;
}

// mpirun with its agents. The launcher puts every rank into a process group of
// its own, so ending mpirun's group leaves them: SIGTERM makes mpirun end its
// ranks, and the agents known by pid that outlive that are killed.
class Job {
 public:
  Job(const std::vector<std::string>& argv, const std::vector<std::string>& env,
      std::string agent)
      : mpirun_(argv, &env), agent_(std::move(agent)) {}
  ~Job() { stop(); }

  BackgroundProcess& mpirun() { return mpirun_; }
  void add_agent(int pid) { agents_.insert(pid); }
  bool any_agent_alive() const {
    for (int pid : agents_) {
      if (agent_alive(pid, agent_)) return true;
    }
    return false;
  }
  void stop() {
    if (mpirun_.running()) {
      mpirun_.signal(SIGTERM);
      mpirun_.wait(kStopTimeout);
    }
    // Agents the launcher left (they linger by design) are killed, and gone
    // when this returns.
    for (int pid : agents_) {
      if (agent_alive(pid, agent_)) kill(pid, SIGKILL);
    }
    wait_until([&] { return !any_agent_alive(); }, kStopTimeout);
  }

 private:
  static constexpr double kStopTimeout = 15;
  BackgroundProcess mpirun_;
  std::string agent_;
  std::set<int> agents_;
};

// Ranks of the status messages a master's node socket took in, from its
// debug log.
inline std::set<int> arrived_at(const std::string& log) {
  const std::string kData = "Original data: ", kRank = "\"rank\": ";
  std::set<int> ranks;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t data = line.find(kData);
    if (data == std::string::npos) continue;
    const size_t rank = line.find(kRank, data);
    if (rank != std::string::npos) ranks.insert(std::atoi(line.c_str() + rank + kRank.size()));
  }
  return ranks;
}

// Ranks of the traces a master's node socket took in, from its debug log.
inline std::set<int> traced_at(const std::string& log) {
  const std::string kTrace = "Recevied trace: [", kRank = "rank:";
  std::set<int> ranks;
  size_t at = 0;
  while ((at = log.find(kTrace, at)) != std::string::npos) {
    at += kTrace.size();
    const size_t rank = log.find(kRank, at);
    if (rank != std::string::npos) ranks.insert(std::atoi(log.c_str() + rank + kRank.size()));
  }
  return ranks;
}

// What `show_records.py where --json` must name of a hung job: its
// deadlocks, whom each listed rank waits for from inside its call, the ranks
// out of any call (or polling), and its stragglers.
struct HangView {
  Json deadlocks;
  std::map<int, std::vector<int>> waits_for;
  std::set<int> out_of_call;
  Json stragglers = Json::array();
};

// The view `show_records.py where --json` gives of `task` in the server's
// records; null when the tool failed.
inline Json where_view(const DevServer& server, const std::string& show_records,
                       const std::string& task) {
  ProcessResult where = run_process(
      {"/usr/bin/python3", show_records, "where", "--json", server.record_file(), "--task", task},
      30);
  if (where.exit_status != 0) return Json();
  return Json::parse(where.out, nullptr, false);
}

// The member `key` of `object`, null when there is none: a const Json's
// operator[] must not be asked for a key it lacks.
inline const Json& member(const Json& object, const std::string& key) {
  static const Json kNone;
  if (!object.is_object()) return kNone;
  const auto found = object.find(key);
  return found == object.end() ? kNone : *found;
}

// What the view must name of tests/mpi_hang.c's job of 6 ranks, by its
// pattern (the program's first argument); for another, a view nothing names.
inline HangView mpi_hang_view(const std::string& pattern) {
  const std::map<int, std::vector<int>> all_wait_for_0 = {
      {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}, {5, {0}}};
  if (pattern == "crossed") {
    return {Json::parse("[[0, 1]]"),
            {{0, {1}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1}}, {4, {0, 1}}, {5, {0, 1}}},
            {}};
  }
  if (pattern == "split") return {Json::parse("[[1, 3]]"), {{1, {3}}, {3, {1}}, {5, {1, 3}}}, {}};
  if (pattern == "straggler") {
    return {Json::array(), {{0, {5}}, {1, {5}}, {2, {5}}, {3, {5}}, {4, {5}}}, {5},
            Json::parse("[5]")};
  }
  if (pattern == "waitall") {
    // Rank 1's message came: rank 0 waits only for rank 2.
    HangView view{Json::parse("[[0, 2]]"), all_wait_for_0, {}};
    view.waits_for[0] = {2};
    return view;
  }
  if (pattern == "created") {
    return {Json::parse("[[3, 5]]"), {{3, {5}}, {5, {3}}, {0, {3, 5}}, {1, {3, 5}}}, {}};
  }
  if (pattern == "polling") return {Json::array(), all_wait_for_0, {0}, Json::parse("[0]")};
  return {Json("unknown pattern " + pattern), {}, {}};
}

inline bool names(const Json& view, const HangView& hang) {
  if (member(view, "deadlocks") != hang.deadlocks) return false;
  if (member(view, "stragglers") != hang.stragglers) return false;
  const Json& ranks = member(view, "ranks");
  for (const auto& [rank, expected] : hang.waits_for) {
    const Json& state = member(ranks, std::to_string(rank));
    if (member(state, "waits_for") != Json(expected) || member(state, "in_call") != true) {
      return false;
    }
  }
  for (int rank : hang.out_of_call) {
    if (member(member(ranks, std::to_string(rank)), "in_call") != false) return false;
  }
  return true;
}

}  // namespace agent::testing
