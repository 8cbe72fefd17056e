/*
 * Prepares the start of lldb-server: builds its argument lists and environment from plain string
 * lists, and tests beforehand whether a program and a port can be used. Nothing here starts a
 * process or keeps state between calls. Environment lists share one "NAME=value" form, which
 * lookup reads and set_entry edits for the functions below them. Checks that fail give false, none
 * or an invalid descriptor, with the reason in `error`.
 */
#include "lldb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "io.h"
#include "utf8.h"

extern char** environ;

namespace agent {
namespace {

// Bytes from 0x80 up fail each range whether char is signed or not, so text in another encoding
// keeps them.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// White space as the launcher's tooling strips it: Unicode white space, or
// only the ASCII kind where the text is not UTF-8.
std::string trim(const std::string& s) {
  if (is_valid_utf8(s)) return std::string(trim_unicode_space(s));
  size_t begin = 0, end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The launcher puts its own directory first; the rank's program must not
// inherit it.
std::string without_first_entry(const std::string& path_list) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t colon = path_list.find(':', start);
    // Without a further colon the length wraps to a huge count, which substr cuts to the rest of
    // the list.
    std::string entry = trim(path_list.substr(start, colon - start));
    // Blank entries go before the first is counted: ":/a:/b" gives "/b", not "/a:/b".
    if (!entry.empty()) entries.push_back(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::string result;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (i > 1) result += ":";
    result += entries[i];
  }
  return result;
}

std::optional<std::string> lookup(const std::vector<std::string>& env,
                                  const std::string& name) {
  for (const std::string& entry : env) {
    // The "=" is part of the comparison, so looking up "PATH" does not match "PATH_X=1". With
    // duplicates the first one wins.
    if (entry.compare(0, name.size() + 1, name + "=") == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Replaces the first entry of `name` in place, or appends one; drops
// duplicates, which would otherwise shadow the new value for some readers.
void set_entry(std::vector<std::string>* env, const std::string& name,
               const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  // Without a value this stays false and each entry of that name is dropped, which is how a
  // variable is removed.
  bool placed = false;
  std::vector<std::string> result;
  for (std::string& entry : *env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) {
      result.push_back(std::move(entry));
    } else if (!placed && value) {
      result.push_back(prefix + *value);
      placed = true;
    }
  }
  if (!placed && value) result.push_back(prefix + *value);
  *env = std::move(result);
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

std::vector<std::string> lldb_server_env(const std::vector<std::string>& own_env,
                                         const std::string& root_dir,
                                         long local_master) {
  std::vector<std::string> env = own_env;
  // The old value is kept in front, so libraries preloaded already come first in symbol lookup.
  // With none set and the root /r this gives ":/r/libdravi.so:/r/libstdc++.so".
  set_entry(&env, "LD_PRELOAD",
            lookup(own_env, "LD_PRELOAD").value_or("") + ":" + root_dir +
                "/libdravi.so:" + root_dir + "/libstdc++.so");
  set_entry(&env, "ROOT_DIR", root_dir + "/rank" + std::to_string(local_master));
  set_entry(&env, "DYLD_INSERT_LIBRARIES", "/dev/null");
  std::optional<std::string> library_path = lookup(own_env, "LD_LIBRARY_PATH");
  if (library_path && !library_path->empty()) {
    // A list of one entry leaves the variable present with an empty value; only an unset or empty
    // one removes it.
    set_entry(&env, "LD_LIBRARY_PATH", without_first_entry(*library_path));
  } else {
    set_entry(&env, "LD_LIBRARY_PATH", std::nullopt);
  }
  return env;
}

std::vector<std::string> lldb_server_argv(const std::string& root_dir, int port,
                                          const std::vector<std::string>& workload) {
  // The "--" ends the server's own options, so that those of the workload reach the program.
  std::vector<std::string> argv = {root_dir + "/lldb-server", "g",
                                   "0.0.0.0:" + std::to_string(port), "--"};
  argv.insert(argv.end(), workload.begin(), workload.end());
  return argv;
}

// The descriptor is passed by number, so it must be open under that same number in the new process
// and survive its exec.
std::vector<std::string> lldb_server_attach_argv(const std::string& root_dir, int fd,
                                                 pid_t pid) {
  return {root_dir + "/lldb-server", "g", "--fd", std::to_string(fd), "--attach",
          std::to_string(pid)};
}

namespace {

// The interpreter a "#!" line of `path` names; empty when it has none.
std::string interpreter_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[256];
  // A file that cannot be opened or read counts as having no interpreter, so a binary with execute
  // but no read permission still passes check_program.
  const long n = fd.valid() ? read_some(fd.get(), buf, sizeof buf) : -1;
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return "";
  const std::string line(buf + 2, static_cast<size_t>(n - 2));
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  // "#! /usr/bin/env python3" gives "/usr/bin/env": leading blanks are skipped and the
  // interpreter's argument is cut off. A line that fills the buffer without a delimiter yields
  // what was read of it.
  return line.substr(start, line.find_first_of(" \t\n", start) - start);
}

}  // namespace

bool check_program(const std::string& path, std::string* error) {
  struct stat st;
  int err = 0;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // Directories commonly carry execute bits, so access() would accept them; they are told apart
    // first to get their own error.
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
  }
  if (err != 0) {
    *error = os_error_text(err, path);
    return false;
  }
  const std::string interpreter = interpreter_of(path);
  if (interpreter.empty()) return true;
  // A relative interpreter path is resolved against this process's working directory. `err` is
  // still 0 here, so it now speaks for the interpreter alone.
  if (::stat(interpreter.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || ::access(interpreter.c_str(), X_OK) != 0) {
    err = EACCES;
  }
  if (err == 0) return true;
  *error = os_error_text(err, interpreter) + " (the interpreter of '" + path + "')";
  return false;
}

std::optional<std::string> find_program(const std::string& name,
                                        const std::vector<std::string>& env,
                                        std::string* error) {
  // Returned without a look at the file system, so only check_program tells whether such a path
  // can be started.
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) {
    *error = os_error_text(ENOENT, name);
    return std::nullopt;
  }
  // The default applies only when PATH is unset. A PATH that is set but empty holds one empty
  // entry and searches the working directory.
  const std::string path = lookup(env, "PATH").value_or("/bin:/usr/bin");
  // As execvp: a file found but not executable is reported when nothing
  // better comes later.
  int err = ENOENT;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon - start);
    // "/a::/b" tries /a/NAME, ./NAME and /b/NAME in that order; a colon at the end also adds the
    // working directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  *error = os_error_text(err, name) + ", searched in PATH=" + path;
  return std::nullopt;
}

namespace {

// A socket bound to 0.0.0.0:`port` with address reuse; invalid with the
// reason in `error`.
UniqueFd bind_port(int port, std::string* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port must lie in 0 to 65535, as the cast keeps only the low 16 bits. With 0 the kernel
  // picks a port.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Address reuse must be set before bind to have an effect on it. The chain ends at the first
  // failing call, so no later one overwrites its errno.
  if (fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  *error = "0.0.0.0:" + std::to_string(port) + ": " + errno_text(errno);
  return UniqueFd();
}

}  // namespace

// The temporary socket is closed when the expression ends, which frees the port again. The answer
// holds for that moment only: another process may take the port before the server binds it.
bool port_can_be_bound(int port, std::string* error) { return bind_port(port, error).valid(); }

UniqueFd listen_on_port(int port, std::string* error) {
  UniqueFd fd = bind_port(port, error);
  // Linux lets two sockets with address reuse bind one port while neither listens, so a clash may
  // show only here, after bind_port has succeeded.
  if (fd.valid() && ::listen(fd.get(), 1) != 0) {
    *error = "0.0.0.0:" + std::to_string(port) + ": " + errno_text(errno);
    return UniqueFd();
  }
  return fd;
}

// Nothing is quoted: {"a b", "c"} and {"a", "b c"} both give "a b c", so the result cannot be
// split back into arguments.
std::string join_args(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += " ";
    joined += args[i];
  }
  return joined;
}

}  // namespace agent
