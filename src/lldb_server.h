// The debug server's command line and environment, derived from the agent's
// own, what it records of its program, and the checks before it starts one.
// Functions of their arguments and the file system; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "io.h"

namespace agent {

// The agent's environment as "NAME=value" entries, in the order of environ.
std::vector<std::string> current_environment();

// `own_env` ("NAME=value" entries) with LD_PRELOAD extended by the root
// directory's interposer and runtime libraries, ROOT_DIR set to the local
// master's rank directory, DYLD_INSERT_LIBRARIES set to /dev/null and
// LD_LIBRARY_PATH without its first entry (absent when it was unset or empty).
// Other entries keep their order; changed ones keep their place.
std::vector<std::string> lldb_server_env(const std::vector<std::string>& own_env,
                                         const std::string& root_dir,
                                         long local_master);

// ROOT/lldb-server g 0.0.0.0:PORT -- WORKLOAD...
std::vector<std::string> lldb_server_argv(const std::string& root_dir, int port,
                                          const std::vector<std::string>& workload);

// ROOT/lldb-server g --fd FD --attach PID: a debug server for a program that
// already runs (one a debugger has left), serving the client connected on FD.
std::vector<std::string> lldb_server_attach_argv(const std::string& root_dir, int fd,
                                                 pid_t pid);

// Whether `path` can be started as a program, false with why in the form
// "[Errno 13] Permission denied: '/path'": missing, not a regular file, not
// executable, or a script whose interpreter is missing or not executable.
// The debug server says less, at times in pieces.
bool check_program(const std::string& path, std::string* error);

// Whether a listener could bind 0.0.0.0:`port` now, as the debug server
// does (address reuse on, so a port whose old connections linger in
// TIME_WAIT counts as free); false with the reason in `error`. The debug
// server starts the program before it binds its port, and a program whose
// server then gives up runs on untraced: a port is tried only when it is free.
bool port_can_be_bound(int port, std::string* error);

// A listener on 0.0.0.0:`port`, bound as the debug server binds; invalid with
// the reason in `error`.
UniqueFd listen_on_port(int port, std::string* error);

// The program `name` as launchers find it, since the debug server does not
// search PATH: a name with a "/" unchanged; any other the first executable
// regular file of that name in the directories of PATH in `env` (the system's
// default path when it is unset; an empty entry is the working directory).
// None when there is none, with the reason in `error`, whole: the debug
// server's own report of a failed start loses it at times.
std::optional<std::string> find_program(const std::string& name,
                                        const std::vector<std::string>& env,
                                        std::string* error);

// Elements joined by single spaces.
std::string join_args(const std::vector<std::string>& args);

}  // namespace agent
