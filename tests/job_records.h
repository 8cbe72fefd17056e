// What a whole job left at the development server and in its agents' logs:
// the rank entries, the traces, and the statuses and traces a local master's
// node socket took in. Pure functions of the records and the log text.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dev_server.h"
#include "json_text.h"

namespace agent::testing {

// One rank entry as the server received it, with the ranks of the body it
// came in.
struct ReceivedEntry {
  Json entry;
  std::set<int> body_ranks;
};

// Every rank entry received so far, by rank; a rank reported twice keeps all
// its entries.
std::map<int, std::vector<ReceivedEntry>> rank_entries(const std::vector<DevRecord>& records);

// Every trace map received so far, in the order received.
std::vector<Json> traces(const std::vector<DevRecord>& records);

// The ranks whose trace of `operation` has arrived.
std::set<std::string> ranks_traced(const std::vector<Json>& all, const std::string& operation);

// Path and body of every record, one a line.
std::string describe(const std::vector<DevRecord>& records);

// Ranks of the status messages a master's node socket took in, from its
// debug log.
std::set<int> statuses_arrived_at(const std::string& log);

// Ranks of the traces a master's node socket took in, from its debug log.
std::set<int> traces_arrived_at(const std::string& log);

}  // namespace agent::testing
