// The debug server's command line and environment, derived from the agent's
// own. Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Whether a listener could bind 0.0.0.0:`port` now, as the debug server
// does (address reuse on, so a port whose old connections linger in
// TIME_WAIT counts as free); false with the reason in `error`. The debug
// server starts the program before it binds its port, and a program whose
// server then gives up runs on untraced: a port is tried only when it is free.
bool port_can_be_bound(int port, std::string* error);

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
