/*
 * Turns recorded requests and log text into maps, sets and lists that a test can compare. The
 * record readers pick requests by path before parsing the body, so other paths may hold anything,
 * while a body that is not JSON on a matching path throws. Nothing is kept between calls: each one
 * rescans its whole input.
 */
#include "job_records.h"

#include <cstdlib>
#include <sstream>

#include "quorvin_client.h"

namespace agent::testing {
namespace {

// Ranks named after `key` in the log lines that hold `marker`.
std::set<int> ranks_in_lines(const std::string& log, const std::string& marker,
                             const std::string& key) {
  std::set<int> ranks;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // Searching from the marker on ignores a key earlier in the line. One rank at most is taken
    // per line, and atoi stops at the first non-digit, so `"rank": 12,` gives 12.
    const size_t rank = line.find(key, at);
    if (rank != std::string::npos) ranks.insert(std::atoi(line.c_str() + rank + key.size()));
  }
  return ranks;
}

}  // namespace

std::map<int, std::vector<ReceivedEntry>> rank_entries(const std::vector<DevRecord>& records) {
  std::map<int, std::vector<ReceivedEntry>> entries;
  for (const DevRecord& record : records) {
    if (record.path != QuorvinClient::RANK_INFO_URL) continue;
    Json body = Json::parse(record.body);
    // Collected in a pass of its own so that each entry carries the full set: a body with ranks 2
    // and 5 stores {2, 5} under both.
    std::set<int> ranks;
    for (const Json& entry : body["rank_info_list"]) ranks.insert(entry["rank"].get<int>());
    for (const Json& entry : body["rank_info_list"]) {
      entries[entry["rank"].get<int>()].push_back({entry, ranks});
    }
  }
  return entries;
}

std::vector<Json> traces(const std::vector<DevRecord>& records) {
  std::vector<Json> all;
  for (const DevRecord& record : records) {
    if (record.path != QuorvinClient::GROUP_INFO_URL) continue;
    Json body = Json::parse(record.body);
    if (!body["group_info_list"].is_array()) continue;  // the probe's ""
    for (const Json& trace : body["group_info_list"]) all.push_back(trace);
  }
  return all;
}

std::set<std::string> ranks_traced(const std::vector<Json>& all, const std::string& operation) {
  std::set<std::string> ranks;
  for (const Json& trace : all) {
    // A missing field reads as "", so a matching trace without a rank adds "" to the set.
    if (trace.value("operation", "") == operation) ranks.insert(trace.value("rank", ""));
  }
  return ranks;
}

std::string describe(const std::vector<DevRecord>& records) {
  std::ostringstream out;
  for (const DevRecord& record : records) out << record.path << " " << record.body << "\n";
  return out.str();
}

std::set<int> statuses_arrived_at(const std::string& log) {
  return ranks_in_lines(log, "Original data: ", "\"rank\": ");
}

std::set<int> traces_arrived_at(const std::string& log) {
  return ranks_in_lines(log, "Recevied trace: [", ";rank:");
}

}  // namespace agent::testing
