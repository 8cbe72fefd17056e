/*
 * Checks what is prepared before a debug server starts: its environment and command line, whether
 * the program can start, where a bare name is found in PATH, and whether a port is free. The
 * environment and command line tests compare whole vectors, so order counts as much as content.
 * The program tests use files made in a temporary directory, and the port test takes one loopback
 * socket through bound, listening and closed.
 */
#include "lldb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "io.h"
#include "test_util.h"

namespace agent {
namespace {

// Keeps the entries of the four variables in the order they stand, duplicates included. The "=" in
// the prefixes keeps longer names that begin alike out, and lets the tests tell an unset variable
// (no entry) from one set to the empty string ("LD_LIBRARY_PATH=").
std::vector<std::string> changed_entries(const std::vector<std::string>& env) {
  std::vector<std::string> changed;
  for (const std::string& entry : env) {
    for (const char* name : {"LD_PRELOAD=", "ROOT_DIR=", "DYLD_INSERT_LIBRARIES=",
                             "LD_LIBRARY_PATH="}) {
      if (entry.rfind(name, 0) == 0) changed.push_back(entry);
    }
  }
  return changed;
}

TEST(LldbServerEnvTest, PreloadAndLibraryPathRules) {
  const std::string kPreload = "LD_PRELOAD=:/r/libdravi.so:/r/libstdc++.so";
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> expected;  // the four variables, in environ order
  } cases[] = {
      // Unset LD_PRELOAD leaves a leading ":"; unset LD_LIBRARY_PATH stays unset.
      {{}, {kPreload, "ROOT_DIR=/r/rank8", "DYLD_INSERT_LIBRARIES=/dev/null"}},
      {{"LD_PRELOAD=", "LD_LIBRARY_PATH="},
       {kPreload, "ROOT_DIR=/r/rank8", "DYLD_INSERT_LIBRARIES=/dev/null"}},
      {{"LD_PRELOAD=/a.so:/b.so"},
       {"LD_PRELOAD=/a.so:/b.so:/r/libdravi.so:/r/libstdc++.so", "ROOT_DIR=/r/rank8",
        "DYLD_INSERT_LIBRARIES=/dev/null"}},
      // One entry: the variable is set, to the empty string.
      {{"LD_LIBRARY_PATH=/launcher/lib"},
       {"LD_LIBRARY_PATH=", kPreload, "ROOT_DIR=/r/rank8", "DYLD_INSERT_LIBRARIES=/dev/null"}},
      // Entries trimmed, empty ones dropped, then the first one dropped.
      {{"LD_LIBRARY_PATH= /launcher/lib : :\t/usr/x ::/usr/y\n"},
       {"LD_LIBRARY_PATH=/usr/x:/usr/y", kPreload, "ROOT_DIR=/r/rank8",
        "DYLD_INSERT_LIBRARIES=/dev/null"}},
      // Unicode white space (here U+00A0 and U+3000) is white space too.
      {{"LD_LIBRARY_PATH=/l:\xC2\xA0/usr/z\xE3\x80\x80"},
       {"LD_LIBRARY_PATH=/usr/z", kPreload, "ROOT_DIR=/r/rank8", "DYLD_INSERT_LIBRARIES=/dev/null"}},
      {{"LD_LIBRARY_PATH= : "},
       {"LD_LIBRARY_PATH=", kPreload, "ROOT_DIR=/r/rank8", "DYLD_INSERT_LIBRARIES=/dev/null"}},
      // Own values of ROOT_DIR and DYLD_INSERT_LIBRARIES are replaced in place.
      {{"DYLD_INSERT_LIBRARIES=/x.dylib", "ROOT_DIR=/elsewhere"},
       {"DYLD_INSERT_LIBRARIES=/dev/null", "ROOT_DIR=/r/rank8", kPreload}},
  };
  for (const Case& c : cases) {
    // The root "/r" and the number 8 together give ROOT_DIR=/r/rank8, and the root alone gives the
    // two preloaded paths.
    EXPECT_EQ(changed_entries(lldb_server_env(c.own, "/r", 8)), c.expected)
        << ::testing::PrintToString(c.own);
  }
}

TEST(LldbServerEnvTest, OtherEntriesPassUnchangedInOrder) {
  // The first LD_PRELOAD entry is extended where it stands and the later duplicate disappears, so
  // /shadowed.so must not reach the result. ROOT_DIR and DYLD_INSERT_LIBRARIES, absent here, are
  // appended. ODD has a second "=" that belongs to its value.
  std::vector<std::string> own = {"PATH=/bin", "LD_PRELOAD=/p.so", "EMPTY=",
                                  "ODD=a=b c", "LD_PRELOAD=/shadowed.so"};
  EXPECT_EQ(lldb_server_env(own, "/root", 0),
            (std::vector<std::string>{
                "PATH=/bin", "LD_PRELOAD=/p.so:/root/libdravi.so:/root/libstdc++.so",
                "EMPTY=", "ODD=a=b c", "ROOT_DIR=/root/rank0",
                "DYLD_INSERT_LIBRARIES=/dev/null"}));
}

TEST(LldbServerArgvTest, CommandLineKeepsTheWorkloadUnchanged) {
  // The workload has a "--" and an empty argument of its own. Both must arrive as they are, after
  // the "--" that ends the server's options.
  std::vector<std::string> workload = {"./app", "-a", "two words", "--", ""};
  EXPECT_EQ(lldb_server_argv("/opt/root", 10082, workload),
            (std::vector<std::string>{"/opt/root/lldb-server", "g", "0.0.0.0:10082", "--",
                                      "./app", "-a", "two words", "--", ""}));
  // The joined text is not quoted: an empty argument shows only as two spaces in a row, so the
  // text cannot be split back into the arguments.
  EXPECT_EQ(join_args({"/r/lldb-server", "g", "0.0.0.0:10000", "--", "", "x"}),
            "/r/lldb-server g 0.0.0.0:10000 --  x");
}

TEST(LldbServerArgvTest, AttachMode) {
  // 7 is the descriptor and 4242 the process id; different numbers make a swap of the two show.
  EXPECT_EQ(lldb_server_attach_argv("/r", 7, 4242),
            (std::vector<std::string>{"/r/lldb-server", "g", "--fd", "7", "--attach", "4242"}));
}

TEST(CheckProgramTest, ProgramsThatCanStartPass) {
  testing::TempDir dir;
  const std::string script = dir.path() + "/job.sh", odd = dir.path() + "/odd";
  testing::write_file(script, "#! /bin/sh -e\nexit 0\n");
  testing::write_file(odd, "#!");  // no interpreter named: the system's to judge
  // Both files get their execute bits, so their first lines are what is left to tell them apart.
  for (const std::string& path : {script, odd}) chmod(path.c_str(), 0755);
  for (const std::string& path : {script, odd, std::string("/bin/true")}) {
    std::string error;
    EXPECT_TRUE(check_program(path, &error)) << path << ": " << error;
  }
}

TEST(FindProgramTest, LooksUpNamesWithoutASlashInPathAsLaunchersDo) {
  testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  // A directory normally has execute bits too, so a lookup that tests only for execute permission
  // would wrongly find "sub".
  std::filesystem::create_directories(a + "/sub");
  std::filesystem::create_directories(b);
  testing::write_file(a + "/plain", "");  // not executable
  chmod((a + "/plain").c_str(), 0644);
  for (const std::string& path : {b + "/plain", b + "/prog", a + "/prog"}) {
    testing::write_file(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
  }
  struct Case {
    std::string name, path;
    std::optional<std::string> found;
    std::string error;
  } cases[] = {
      {"prog", a + ":" + b, a + "/prog", ""},
      {"prog", "::" + b, b + "/prog", ""},  // empty entries name the working directory
      {"plain", a + ":" + b, b + "/plain", ""},  // one not executable is passed over
      {"sub", a + ":" + b, std::nullopt,  // a directory is not a program
       "[Errno 2] No such file or directory: 'sub', searched in PATH=" + a + ":" + b},
      {"plain", a, std::nullopt,
       "[Errno 13] Permission denied: 'plain', searched in PATH=" + a},
      {"python-nowhere", a + ":" + b, std::nullopt,
       "[Errno 2] No such file or directory: 'python-nowhere', searched in PATH=" + a + ":" + b},
      // With a "/" the name is the debug server's to start, unchanged.
      {"./prog", "", "./prog", ""},
      {"record=/tmp/x", a, "record=/tmp/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    std::string error;
    // HOME stands before PATH, so the lookup has to search the environment for it. The error is
    // compared on success as well: passing over a/plain on the way to b/plain must leave it empty.
    EXPECT_EQ(find_program(c.name, {"HOME=/h", "PATH=" + c.path}, &error), c.found);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_EQ(find_program("sh", {}, &error), "/bin/sh") << "the default path without PATH";
}

TEST(PortCanBeBoundTest, APortWithAListenerIsTaken) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One address holds 0.0.0.0's port too.
  sockaddr_in address = testing::ipv4_address(INADDR_LOOPBACK, 0);
  socklen_t length = sizeof address;
  const int on = 1;  // as the debug server binds
  ASSERT_EQ(setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  std::string error;
  // Bound but not listening yet, as a debug server with address reuse may be.
  EXPECT_TRUE(port_can_be_bound(port, &error)) << error;
  // On Linux, sockets that set SO_REUSEADDR may share a port until one of them listens; from here
  // on another bind fails with "Address already in use".
  ASSERT_EQ(listen(listener.get(), 1), 0);
  EXPECT_FALSE(port_can_be_bound(port, &error));
  EXPECT_EQ(error, "0.0.0.0:" + std::to_string(port) + ": Address already in use");
  // Closing the listener frees the port at once, as no connection was ever made to it.
  listener.reset();
  EXPECT_TRUE(port_can_be_bound(port, &error)) << error;
}

}  // namespace
}  // namespace agent
