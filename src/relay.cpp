#include "relay.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "constant.h"
#include "https_client.h"
#include "log.h"
#include "quorvin_client.h"
#include "utf8.h"

namespace agent {
namespace {

// What peers send wrongly is logged, but a peer that keeps doing it must not
// fill the log.
RateLimit g_warnings(20, 60);
// Rank entries the server refused: each is worth a line, but a node of
// malformed entries must not fill the log either.
RateLimit g_refusals(20, 60);
// Status posts the server could not take: retried every few seconds for as
// long as that lasts.
RateLimit g_not_taken(10, 60);

// Only these answers say that something in the body is wrong: sending it
// again would be refused again. Any other answer, no answer at all included,
// says the server cannot take it now: a 401 or 403 of a certificate being
// renewed, a 404 of a proxy being set up, a 408 or 429, a 5xx.
bool refuses_the_body(const HTTPSAnswer& answer) {
  return answer.status == 400 || answer.status == 413 || answer.status == 422;
}

// What the server answered, for the log.
std::string describe(const HTTPSAnswer& answer) {
  if (answer.status == 0) return "no answer";
  return "status " + std::to_string(answer.status) + " (" + log_excerpt(answer.text, 256) + ")";
}

// A merged rank-info body of `task_name` and the entries [begin, end) of `list`.
Json status_body(const Json& task_name, const Json& list, size_t begin, size_t end) {
  return {{constant::TASK_NAME, task_name},
          {constant::RANK_INFO_LIST,
           Json(list.begin() + static_cast<std::ptrdiff_t>(begin),
                list.begin() + static_cast<std::ptrdiff_t>(end))}};
}

// The pieces of `text` between separators, at most `max_parts`.
std::vector<std::string_view> split(std::string_view text, char separator,
                                    size_t max_parts = SIZE_MAX) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_parts) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// The call site a trace map names (its module already decoded); false when
// it names none or its offset is not "0x" and hex digits.
bool site_key_of(const Json& map, SiteKey* key) {
  auto module = map.find("site_module");
  auto offset = map.find("site_offset");
  auto build_id = map.find("site_build_id");
  if (module == map.end() || offset == map.end() || !offset->is_string()) return false;
  const std::string& hex = offset->get_ref<const std::string&>();
  if (hex.size() < 3 || hex.size() > 18 || hex.compare(0, 2, "0x") != 0 ||
      hex.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
    return false;
  }
  key->module = module->get<std::string>();
  key->build_id = build_id != map.end() && build_id->is_string() ? build_id->get<std::string>()
                                                                  : "";
  key->offset = std::stoull(hex.substr(2), nullptr, 16);
  return true;
}

// Adds `value` under `key` unless empty or the map has the key already.
void add_absent(Json* map, const char* key, const std::string& value) {
  if (!value.empty() && !map->contains(key)) (*map)[key] = value;
}

}  // namespace

std::unique_ptr<NodeRelay> NodeRelay::create(const std::string& socket_path,
                                             size_t pool_capacity,
                                             QuorvinClient* quorvin,
                                             std::string* error, Timings timings) {
  std::unique_ptr<NodeRelay> relay(new NodeRelay(pool_capacity, quorvin, timings));
  relay->uds_server_ = AgentServer::create(socket_path, &relay->buffer_,
                                           &relay->status_buffer_, error);
  if (!relay->uds_server_) return nullptr;
  return relay;
}

NodeRelay::NodeRelay(size_t pool_capacity, QuorvinClient* quorvin, Timings timings)
    : buffer_(pool_capacity), quorvin_(quorvin), timings_(timings) {}

NodeRelay::~NodeRelay() { stop(); }

void NodeRelay::start_uds_server() {
  uds_server_thread_ = std::thread([this] { uds_server_->start(); });
}

void NodeRelay::start_report() {
  report_thread_ = std::thread([this] { report(); });
  thread_ = std::thread([this] { report_start_status(); });
}

void NodeRelay::report() {
  set_thread_name("traces");
  do {
    report_traces_once();
  } while (pause(timings_.trace_pace));
}

void NodeRelay::report_start_status() {
  set_thread_name("status");
  do {
    report_statuses_once();
  } while (pause(status_pause()));
}

double NodeRelay::status_pause() const {
  double pause = timings_.status_pace;
  for (int n = 1; n < failed_status_posts_ && pause < MAX_STATUS_RETRY_PAUSE; ++n) pause *= 2;
  return std::min(pause, MAX_STATUS_RETRY_PAUSE);
}

Json NodeRelay::report_traces_once() {
  Json list = Json::array();
  for (const std::string& trace : buffer_.take(MAX_MAPS_PER_POST)) {
    list.push_back(parse_trace(trace));
  }
  if (list.empty()) return nullptr;
  name_sites(&list);
  quorvin_->update_group_info(list);
  return list;
}

void NodeRelay::name_sites(Json* maps) {
  std::vector<Json*> sited;
  std::vector<SiteKey> keys;
  for (Json& map : *maps) {
    auto module = map.find("site_module");
    if (module == map.end()) continue;
    *module = decode_site_module(module->get_ref<const std::string&>());
    SiteKey key;
    if (!site_key_of(map, &key)) continue;
    sited.push_back(&map);
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return;
  const std::vector<std::optional<SiteName>> names = site_names_.name(keys, MAX_SITE_WAIT);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i]) continue;
    add_absent(sited[i], "site", names[i]->site);
    add_absent(sited[i], "site_fn", names[i]->function);
    add_absent(sited[i], "site_error", names[i]->error);
  }
}

Json NodeRelay::report_statuses_once() {
  Json merged = {{constant::TASK_NAME, ""},
                 {constant::RANK_INFO_LIST, Json::array()}};
  Json& entries = merged[constant::RANK_INFO_LIST];
  // What a failed post held goes again, after what arrived since (newer);
  // the post's bound leaves room for all of it.
  const size_t unsent =
      unsent_statuses_ ? (*unsent_statuses_)[constant::RANK_INFO_LIST].size() : 0;
  std::string message;
  while (entries.size() + unsent < MAX_MAPS_PER_POST && status_buffer_.pop_back(&message)) {
    LOG_DEBUG("body_str is %s", log_excerpt(message, 4096));
    if (message.size() > MAX_STATUS_BYTES) {
      if (g_warnings.allow()) LOG_WARNING("Skipping a status message of %s bytes", message.size());
      continue;
    }
    // The body is written out again as text, recursively: nesting far deeper
    // than any agent writes would exhaust the stack, so such a message counts
    // as malformed. Keys are counted because each one costs a search of its
    // object: very many would make the parse quadratic.
    bool too_deep = false;
    size_t keys = 0;
    Json body = Json::parse(
        message,
        [&too_deep, &keys](int depth, Json::parse_event_t event, Json&) {
          if (depth > MAX_STATUS_DEPTH) too_deep = true;
          if (event == Json::parse_event_t::key) ++keys;
          return depth <= MAX_STATUS_DEPTH && keys <= MAX_STATUS_KEYS;
        },
        /*allow_exceptions=*/false);
    // One malformed message must not end the reporter: every later rank's
    // status would be lost with it.
    if (keys > MAX_STATUS_KEYS) {
      if (g_warnings.allow()) {
        LOG_WARNING("Skipping a status message of more than %s keys", MAX_STATUS_KEYS);
      }
      continue;
    }
    if (too_deep || body.is_discarded() || !body.is_object()) {
      if (g_warnings.allow()) {
        LOG_WARNING("Skipping a status message that is not a JSON object of usable depth: %s",
                    log_excerpt(message, 256));
      }
      continue;
    }
    Json& task_name = merged[constant::TASK_NAME];
    if (task_name.is_null() || task_name == "") {
      task_name = body.value(constant::TASK_NAME, Json(nullptr));
    }
    auto list = body.find(constant::RANK_INFO_LIST);
    if (list == body.end() || !list->is_array()) continue;
    if (list->size() > MAX_ENTRIES_PER_MESSAGE && g_warnings.allow()) {
      LOG_WARNING("Dropped %s of the %s rank entries of one status message",
                  list->size() - MAX_ENTRIES_PER_MESSAGE, list->size());
    }
    size_t taken = 0;
    for (Json& entry : *list) {
      if (taken++ == MAX_ENTRIES_PER_MESSAGE) break;
      entries.push_back(std::move(entry));
    }
  }
  if (unsent > 0) {
    Json& task_name = merged[constant::TASK_NAME];
    if (task_name.is_null() || task_name == "") {
      task_name = (*unsent_statuses_)[constant::TASK_NAME];
    }
    for (Json& entry : (*unsent_statuses_)[constant::RANK_INFO_LIST]) {
      entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return nullptr;
  Json undelivered = Json::array();
  if (post_statuses(merged, &undelivered)) {
    unsent_statuses_.reset();
    failed_status_posts_ = 0;
  } else {
    unsent_statuses_ = std::make_unique<Json>(
        status_body(merged[constant::TASK_NAME], undelivered, 0, undelivered.size()));
    ++failed_status_posts_;
  }
  return merged;
}

bool NodeRelay::post_statuses(const Json& body, Json* undelivered) {
  HTTPSAnswer answer;
  if (quorvin_->batch_update_rank_info(body, &answer)) return true;
  const Json& list = body[constant::RANK_INFO_LIST];
  if (!refuses_the_body(answer)) {
    if (g_not_taken.allow()) {
      LOG_WARNING("The server could not take %s rank entries: %s; they go again",
                  list.size(), describe(answer));
    }
    for (const Json& entry : list) undelivered->push_back(entry);
    return false;
  }
  if (list.size() == 1) {
    ++refused_entries_;
    if (g_refusals.allow()) {
      LOG_WARNING("The server refused a rank entry with status %s (%s); dropped: %s",
                  answer.status, log_excerpt(answer.text, 256),
                  log_excerpt(to_json_text(list[0]), 512));
    }
    return true;
  }
  // Halving finds k refused entries of n in about 2k log2(n) posts; the rest
  // arrive in this pass.
  const Json& task_name = body[constant::TASK_NAME];
  const size_t half = list.size() / 2;
  if (!post_statuses(status_body(task_name, list, 0, half), undelivered)) {
    for (size_t i = half; i < list.size(); ++i) undelivered->push_back(list[i]);
    return false;
  }
  return post_statuses(status_body(task_name, list, half, list.size()), undelivered);
}

void NodeRelay::finish() {
  // A reporter still running would race the passes for what waits, and its
  // post in flight would be cut by the process's end.
  stop_reporters();
  for (int pass = 0; pass < FINAL_PASSES && buffer_.size() > 0; ++pass) report_traces_once();
  for (int pass = 0;
       pass < FINAL_PASSES && (status_buffer_.size() > 0 || unsent_statuses_ != nullptr);
       ++pass) {
    report_statuses_once();
  }
  uds_server_->remove_socket_file();
}

Json NodeRelay::parse_trace(const std::string& trace) {
  Json map = Json::object();
  // The map's members sit in a vector: a key is found through `at`, so that
  // a trace of many pairs costs time linear in its length.
  auto& members = map.get_ref<Json::object_t&>();
  std::unordered_map<std::string_view, size_t> at;
  for (std::string_view piece : split(trim_unicode_space(trace), ';')) {
    // A third part is enough to tell the piece is skipped.
    std::vector<std::string_view> parts = split(trim_unicode_space(piece), ':', 3);
    if (parts.size() != 2) continue;
    auto [it, added] = at.emplace(parts[0], members.size());
    if (added) {
      members.emplace_back(std::string(parts[0]), std::string(parts[1]));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second =
          std::string(parts[1]);
    }
  }
  return map;
}

void NodeRelay::check_trace_pool(double timeout) {
  const double steps = timeout / timings_.drain_step;
  for (int counter = 0; buffer_.size() > 0 && counter < steps; ++counter) {
    if (!pause(timings_.drain_step)) return;
  }
}

void NodeRelay::wait_for_connections_closed() {
  uds_server_->wait_for_connections_closed();
}

bool NodeRelay::pause(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  MutexLock lock(&mutex_);
  while (!stopping_ && wake_.wait_until(&mutex_, deadline)) {
  }
  return !stopping_;
}

void NodeRelay::stop_reporters() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread* t : {&report_thread_, &thread_}) {
    if (t->joinable()) t->join();
  }
}

void NodeRelay::stop() {
  stop_reporters();
  if (uds_server_) uds_server_->stop();
  if (uds_server_thread_.joinable()) uds_server_thread_.join();
}

}  // namespace agent
