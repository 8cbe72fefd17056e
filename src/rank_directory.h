// The rank directory ROOT/rank<G> and its lock ROOT/rank<G>.lock beside it:
// of two agents of one rank, only the one that holds the lock touches the
// directory. Functions of the file system; safe from any thread.
#pragma once

#include <string>

#include "io.h"

namespace agent {

// Beside the rank directory: locked for the agent's whole life, so that
// another agent of the same rank never takes the directory over; it holds
// the task name of the agent that locked it.
constexpr const char* RANK_LOCK_SUFFIX = ".lock";

enum class RankLock { TAKEN, HELD, FAILED };

// Locks the lock file of the rank directory `dir` (made with its missing
// parents) into *held, where it stays locked until the descriptor is
// closed, and notes `task` in it. HELD with the holder's task in *detail
// ("" when not known) when a running agent has it; FAILED with the reason in
// *detail.
RankLock lock_rank_directory(const std::string& dir, const std::string& task, UniqueFd* held,
                             std::string* detail);

// Removes the rank directory `dir`, or whatever stands in its place (a
// symbolic link is never followed), and makes it afresh with mode 0700;
// false with the first step that failed and its error in `error`.
bool recreate_rank_directory(const std::string& dir, std::string* error);

}  // namespace agent
