// The status reporter's merge over a batch of status messages of arbitrary
// bytes (the input cut at 0x1E, the JSON text sequence separator). The batch
// is appended to the relay's status list and merged pass by pass until the
// list is empty. Each pass must take messages newest first until it holds 256
// entries, skip everything that is not a JSON object of usable depth, take the
// task name from the newest message that has one, post the entries of the
// messages' "rank_info_list" arrays in that order (the first 16 of each;
// messages too long or with too many keys skipped), and write out as ASCII JSON
// text that reads back as the merged body.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "fuzz_util.h"
#include "https_client.h"
#include "log.h"
#include "quorvin_client.h"
#include "relay.h"

namespace {

using agent::Json;
using agent::NodeRelay;
using agent::fuzz::check;

constexpr size_t kMaxMessages = 1024;

// Takes every post and keeps nothing: a refused post would be sent again
// with the next pass, which is not the pass this target checks.
class AcceptingHttps : public HTTPSClient {
 public:
  bool SetInfo(const std::string&, int, const std::string&) override { return true; }
  bool PostToQuorvin(const std::string&, const std::string&) override { return true; }
};

// One relay for the whole run; its posts all succeed and go nowhere.
struct Fixture {
  std::string dir;
  AcceptingHttps https;
  std::unique_ptr<agent::QuorvinClient> client;
  std::unique_ptr<NodeRelay> relay;
};
Fixture* fixture = nullptr;

void remove_fixture() {
  fixture->relay.reset();  // removes the socket file
  ::rmdir(fixture->dir.c_str());
}

// Depth of the deepest element, the top level at 0; stops counting past
// `limit` so that absurd nesting costs nothing.
int depth_of(const Json& value, int limit, int depth = 0) {
  int deepest = depth;
  if (depth > limit || !value.is_structured()) return deepest;
  for (const Json& element : value) {
    deepest = std::max(deepest, depth_of(element, limit, depth + 1));
  }
  return deepest;
}

// The body a status message contributes, or null when it is skipped: too
// long, too many keys, not a JSON object, or nested too deep.
Json usable_body(const std::string& message) {
  if (message.size() > NodeRelay::MAX_STATUS_BYTES) return nullptr;
  size_t keys = 0;
  (void)Json::parse(
      message,
      [&keys](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::key) ++keys;
        return true;
      },
      /*allow_exceptions=*/false);
  if (keys > NodeRelay::MAX_STATUS_KEYS) return nullptr;
  Json body = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return nullptr;
  if (depth_of(body, NodeRelay::MAX_STATUS_DEPTH) >
      NodeRelay::MAX_STATUS_DEPTH) {
    return nullptr;
  }
  return body;
}

// The merged body of one pass over `pending` (taken from its end), or null
// when nothing is posted.
Json expected_pass(std::vector<std::string>* pending) {
  Json task_name = "";
  Json entries = Json::array();
  while (entries.size() < NodeRelay::MAX_MAPS_PER_POST && !pending->empty()) {
    Json body = usable_body(pending->back());
    pending->pop_back();
    if (body.is_null()) continue;
    if (task_name.is_null() || task_name == "") {
      task_name =
          body.contains("task_name") ? body["task_name"] : Json(nullptr);
    }
    if (body.contains("rank_info_list") && body["rank_info_list"].is_array()) {
      size_t taken = 0;
      for (const Json& entry : body["rank_info_list"]) {
        if (taken++ == NodeRelay::MAX_ENTRIES_PER_MESSAGE) break;
        entries.push_back(entry);
      }
    }
  }
  if (entries.empty()) return nullptr;
  return Json{{"task_name", task_name}, {"rank_info_list", entries}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Skipped messages are logged as warnings; keep them off standard error.
  agent::config_logging("/dev/null");
  char dir[] = "/tmp/status_merge_fuzz.XXXXXX";
  check(::mkdtemp(dir) != nullptr, "mkdtemp failed");
  fixture = new Fixture{dir, {}, nullptr, nullptr};
  const std::string socket_path = fixture->dir + "/server.sock";
  fixture->client = std::make_unique<agent::QuorvinClient>(
      "127.0.0.1", "1", "fuzz", &fixture->https);
  std::string error;
  fixture->relay = NodeRelay::create(socket_path, agent::Agent::BUFFER_CAPACITY,
                                     fixture->client.get(), &error,
                                     {.drain_step = agent::Agent::EXIT_INTERVAL});
  check(fixture->relay != nullptr, "relay set-up failed", error);
  std::atexit(remove_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pending;
  for (std::string_view message :
       agent::fuzz::split_input(input, "\x1e", kMaxMessages)) {
    pending.emplace_back(message);
    fixture->relay->status_buffer().append(std::string(message));
  }

  while (!pending.empty()) {
    Json expected = expected_pass(&pending);
    Json merged = fixture->relay->report_statuses_once();
    if (merged != expected) {
      agent::fuzz::fail(
          "merged body differs",
          agent::to_json_text(merged) + " vs " + agent::to_json_text(expected));
    }
    check(fixture->relay->status_buffer().size() == pending.size(),
          "pass took another number of messages");
    if (merged.is_null()) continue;
    const std::string text = agent::to_json_text(merged);
    check(agent::fuzz::is_printable_ascii(text), "merged text is not ASCII",
          text);
    Json back = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    check(!back.is_discarded() && back == agent::fuzz::written_form(merged),
          "merged text does not read back as the merged body", text);
  }
  return 0;
}
