// Builds the bodies the quorvin server receives and sends them: over HTTPS in
// the local master, over the node socket to the local master elsewhere.
// The client owns its node socket connection, not the HTTPS component. It
// holds no state that changes after construction; post_to_quorvin may be
// called from several threads in the local master.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "uds_client.h"

class HTTPSClient;
struct HTTPSAnswer;

namespace agent {

class QuorvinClient {
 public:
  static constexpr const char* AGENT_ROOT_URL =
      "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
  static inline const std::string RANK_INFO_URL =
      std::string(AGENT_ROOT_URL) + "/rank_info/";
  static inline const std::string GROUP_INFO_URL =
      std::string(AGENT_ROOT_URL) + "/group_info/";

  // The local master's client: `https` (not owned, may be null) carries the
  // posts.
  QuorvinClient(std::string ip, std::string port, std::string task_name,
                HTTPSClient* https);
  // Any other agent's client: the posts go through `uds_client`, connected
  // to the node socket.
  QuorvinClient(std::string ip, std::string port, std::string task_name,
                std::unique_ptr<UDSClient> uds_client);

  // `answer`, when given, tells what the server answered (an HTTPS post
  // only; a write to the node socket leaves it saying no answer came).
  bool post_to_quorvin(const std::string& url, const Json& data,
                       HTTPSAnswer* answer = nullptr);
  // `lldb_server_port` is an integer, "" or null.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg,
                        int status = 1);
  // The rank-info body update_rank_info posts.
  Json rank_info_body(const Json& lldb_server_port, const std::string& msg,
                      int status) const;
  bool batch_update_rank_info(const Json& data, HTTPSAnswer* answer = nullptr);
  // The probe body when `body_list` is none or an empty list.
  bool update_group_info(const std::optional<Json>& body_list = std::nullopt);

  const std::string& task_name() const { return task_name_; }

 private:
  std::string ip_, port_, task_name_;
  HTTPSClient* https_ = nullptr;
  std::unique_ptr<UDSClient> uds_client_;  // null in the local master
};

}  // namespace agent
