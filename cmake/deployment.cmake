# The parts of the deployment tree around the agent: the debug server, the
# runtime library and the interposer library preloaded into it, and the HTTPS
# component's directory.
#
#   ROOT/lldb-server    the system's lldb-server (a copy of the real file)
#   ROOT/libstdc++.so   the toolchain's C++ runtime
#   ROOT/libdravi.so    the interposer library
#   ROOT/talvik/        handed to the HTTPS component; holds ca.crt when
#                       AGENT_CA_FILE names the CA that signed the server
#
# (ROOT/bin/agent and ROOT/lib/libagent_https.so are installed with their
# targets.) AGENT_LLDB_SERVER and AGENT_LIBSTDCXX name the real files, for the
# tests' deployment trees as well.

set(AGENT_CA_FILE "" CACHE FILEPATH
    "CA certificate (PEM) installed as talvik/ca.crt; empty: the HTTPS component uses the system's trust store")

if(CMAKE_CROSSCOMPILING)
  # The host's lldb-server cannot serve a tree for another processor.
  set(AGENT_LLDB_SERVER "" CACHE FILEPATH
      "lldb-server built for the target; empty: the tree gets none")
else()
  find_program(LLDB_SERVER NAMES lldb-server lldb-server-14 lldb-server-15
               lldb-server-16 lldb-server-17 lldb-server-18 lldb-server-19 REQUIRED)
  # /usr/bin/lldb-server is a chain of links; the file itself is copied.
  file(REAL_PATH "${LLDB_SERVER}" AGENT_LLDB_SERVER)
endif()

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
  OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${libstdcxx}" OR NOT EXISTS "${libstdcxx}")
  message(FATAL_ERROR "the compiler names no libstdc++.so.6 ('${libstdcxx}')")
endif()
file(REAL_PATH "${libstdcxx}" AGENT_LIBSTDCXX)

if(AGENT_LLDB_SERVER)
  install(PROGRAMS "${AGENT_LLDB_SERVER}" DESTINATION . RENAME lldb-server)
endif()
install(FILES "${AGENT_LIBSTDCXX}" DESTINATION . RENAME libstdc++.so)
install(DIRECTORY DESTINATION talvik)
if(AGENT_CA_FILE)
  if(NOT EXISTS "${AGENT_CA_FILE}")
    message(FATAL_ERROR "AGENT_CA_FILE '${AGENT_CA_FILE}' does not exist")
  endif()
  install(FILES "${AGENT_CA_FILE}" DESTINATION talvik RENAME ca.crt)
endif()

add_subdirectory(dravi)
