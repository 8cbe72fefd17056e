#include "rank_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// Creates the directories above `path` that are missing, as mkdir -p does.
// False with errno set and *failed naming the directory that could not be
// made. By hand: the standard library's filesystem code would bring its
// locales and streams into every agent's resident code.
bool make_parent_directories(const std::string& path, std::string* failed) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) continue;
    *failed = dir;
    return false;
  }
  return true;
}

}  // namespace

RankLock lock_rank_directory(const std::string& dir, const std::string& task, UniqueFd* held,
                             std::string* detail) {
  const std::string path = dir + RANK_LOCK_SUFFIX;
  std::string parent;
  if (!make_parent_directories(path, &parent)) {
    *detail = "Failed to create the rank directory: " + os_error_text(errno, parent);
    return RankLock::FAILED;
  }
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // The holder's task, for an agent that finds the rank held.
    if (::ftruncate(lock.get(), 0) != 0 ||
        ::pwrite(lock.get(), task.data(), task.size(), 0) != static_cast<ssize_t>(task.size())) {
      LOG_WARNING("Cannot note the task in %s: %s", path, errno_text(errno));
    }
    *held = std::move(lock);
    return RankLock::TAKEN;
  }
  if (lock.valid() && errno == EWOULDBLOCK) {
    char holder[4096];
    const ssize_t n = ::pread(lock.get(), holder, sizeof holder, 0);
    detail->assign(holder, n > 0 ? static_cast<size_t>(n) : 0);
    return RankLock::HELD;
  }
  *detail = "Failed to lock the rank directory: " + os_error_text(errno, path);
  return RankLock::FAILED;
}

bool recreate_rank_directory(const std::string& dir_path, std::string* error) {
  delete_dir(dir_path);
  // A symbolic link, or any other non-directory, in its place goes too: the
  // agent never writes where a link points.
  ::unlink(dir_path.c_str());
  struct stat st;
  if (::lstat(dir_path.c_str(), &st) == 0) {
    // Still there: removing it once more gives the reason (a read-only
    // tree, a directory of someone else's).
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(dir_path.c_str())
                                       : ::unlink(dir_path.c_str());
    if (rc != 0) {
      *error = "Failed to remove the old rank directory: " +
               os_error_text(errno, dir_path);
      return false;
    }
  }
  std::string parent;
  if (!make_parent_directories(dir_path, &parent)) {
    *error = "Failed to create the rank directory: " + os_error_text(errno, parent);
    return false;
  }
  // Made here and opened without following links, so the mode is set on
  // this directory and nothing else.
  UniqueFd dir;
  if (::mkdir(dir_path.c_str(), 0700) == 0) {
    dir.reset(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid() || ::fchmod(dir.get(), 0700) != 0) {
    *error = "Failed to create the rank directory: " + os_error_text(errno, dir_path);
    return false;
  }
  return true;
}

}  // namespace agent
