# Cross builds run the tests' target programs under CMAKE_CROSSCOMPILING_EMULATOR
# (qemu-user, without binfmt registration). CTest starts the test binaries
# through it; the tests' helpers start the target programs they run (the
# agent, print_dirs, ...) through it as well (TEST_EMULATOR, the command's
# words separated by spaces). An emulated process cannot start a target
# program by itself, so the stand-in debug server that the agent starts is
# reached through emulated_exec, a static host program that runs it under the
# emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "a cross build of the tests needs CMAKE_CROSSCOMPILING_EMULATOR")
endif()
find_program(AGENT_HOST_CC NAMES gcc cc REQUIRED NO_CMAKE_FIND_ROOT_PATH)

list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_words)
set(emulator_c "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(APPEND emulator_c "\"${word}\", ")
endforeach()
set(wrapper "${CMAKE_CURRENT_BINARY_DIR}/fake_lldb_server.emulated")
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/fake_lldb_server_emulated.h"
     CONTENT "#define EMULATOR ${emulator_c}\n#define TARGET_PROGRAM \"$<TARGET_FILE:fake_lldb_server>\"\n")
add_custom_command(OUTPUT "${wrapper}"
  COMMAND "${AGENT_HOST_CC}" -static -O2 -Wall -Wextra
          -include "${CMAKE_CURRENT_BINARY_DIR}/fake_lldb_server_emulated.h"
          -o "${wrapper}" "${CMAKE_CURRENT_SOURCE_DIR}/emulated_exec.c"
  DEPENDS emulated_exec.c "${CMAKE_CURRENT_BINARY_DIR}/fake_lldb_server_emulated.h"
  COMMENT "Building the host's entry to the emulated stand-in debug server")
add_custom_target(fake_lldb_server_emulated DEPENDS "${wrapper}" fake_lldb_server)

list(TRANSFORM deploy_tree_definitions REPLACE "^FAKE_LLDB_SERVER_EXE=.*"
     "FAKE_LLDB_SERVER_EXE=\"${wrapper}\"")
list(APPEND deploy_tree_definitions TEST_EMULATOR="${emulator_words}")
list(APPEND deploy_tree_targets fake_lldb_server_emulated)
