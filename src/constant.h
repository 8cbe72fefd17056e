// Member names of the bodies sent to the quorvin server.
#pragma once

namespace agent::constant {

inline constexpr const char* TASK_NAME = "task_name";
inline constexpr const char* RANK_INFO_LIST = "rank_info_list";
inline constexpr const char* GROUP_INFO_LIST = "group_info_list";

}  // namespace agent::constant
