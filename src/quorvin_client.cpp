/*
 * Wraps rank and group records in JSON bodies that carry the task name, and funnels each of them
 * through post_to_quorvin. That method picks the route by whether a socket client was given at
 * construction: if so the body is written there, otherwise it goes to the HTTPS component. Callers
 * get a bool, and the batch path can also hand back the server's answer, which the relay uses to
 * tell a refused body from a server that cannot take it now.
 */
#include "quorvin_client.h"

#include <nlohmann/json.hpp>

#include "constant.h"
#include "https_client.h"
#include "log.h"
#include "node_socket_format.h"
#include "utils.h"

namespace agent {

QuorvinClient::QuorvinClient(std::string ip, std::string port, std::string task_name,
                             HTTPSClient* https)
    : ip_(std::move(ip)), port_(std::move(port)), task_name_(std::move(task_name)),
      https_(https) {}

QuorvinClient::QuorvinClient(std::string ip, std::string port, std::string task_name,
                             std::unique_ptr<UDSClient> uds_client)
    : ip_(std::move(ip)), port_(std::move(port)), task_name_(std::move(task_name)),
      uds_client_(std::move(uds_client)) {}

bool QuorvinClient::post_to_quorvin(const std::string& url, const Json& data,
                                    HTTPSAnswer* answer) {
  if (log_enabled(LogLevel::DEBUG)) {
    LOG_DEBUG("Post to quorvin; url: %s, data: %s.", url, to_json_text(data));
  }
  HTTPSAnswer unused;
  if (answer == nullptr) answer = &unused;
  *answer = HTTPSAnswer();
  // The url is not sent on this route.
  if (uds_client_) {
    // The JSON text alone, in one write. A status must not hold the word
    // that marks traces (node_socket_format.h).
    return uds_client_->write(to_json_text(data, /*escape_operation=*/true));
  }
  // Without an HTTPS component this is false with status 0, which the relay treats as not taken
  // and keeps for a later pass.
  return https_ != nullptr && https_->PostWithAnswer(url, to_json_text(data), answer);
}

bool QuorvinClient::update_rank_info(const Json& lldb_server_port,
                                     const std::string& msg, int status) {
  return post_to_quorvin(RANK_INFO_URL, rank_info_body(lldb_server_port, msg, status));
}

Json QuorvinClient::rank_info_body(const Json& lldb_server_port, const std::string& msg,
                                   int status) const {
  Rank rank = get_global_rank();
  // An unknown rank goes out as null, not as a number that could pass for a real rank.
  Json entry = {{"port", lldb_server_port},
                {"rank", rank ? Json(*rank) : Json(nullptr)},
                {"pid", get_pid()},
                {"status", status},
                {"msg", msg}};
  // Even a single entry is wrapped in an array, because the relay skips a body whose list is not
  // one.
  return {{constant::TASK_NAME, task_name_}, {constant::RANK_INFO_LIST, Json::array({entry})}};
}

bool QuorvinClient::batch_update_rank_info(const Json& data, HTTPSAnswer* answer) {
  if (log_enabled(LogLevel::DEBUG)) {
    LOG_DEBUG("Batch update rank info: %s", to_json_text(data));
  }
  return post_to_quorvin(RANK_INFO_URL, data, answer);
}

bool QuorvinClient::update_group_info(const std::optional<Json>& body_list) {
  // None, an empty array and a non-array value all leave this as "", so [] is sent as "" and [m]
  // as [m].
  Json list = "";
  if (body_list && body_list->is_array() && !body_list->empty()) {
    list = *body_list;
  }
  Json body = {{constant::TASK_NAME, task_name_},
               {constant::GROUP_INFO_LIST, list}};
  return post_to_quorvin(GROUP_INFO_URL, body);
}

}  // namespace agent
