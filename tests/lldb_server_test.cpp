#include "lldb_server.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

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
    EXPECT_EQ(changed_entries(lldb_server_env(c.own, "/r", 8)), c.expected)
        << ::testing::PrintToString(c.own);
  }
}

TEST(LldbServerEnvTest, OtherEntriesPassUnchangedInOrder) {
  std::vector<std::string> own = {"PATH=/bin", "LD_PRELOAD=/p.so", "EMPTY=",
                                  "ODD=a=b c", "LD_PRELOAD=/shadowed.so"};
  EXPECT_EQ(lldb_server_env(own, "/root", 0),
            (std::vector<std::string>{
                "PATH=/bin", "LD_PRELOAD=/p.so:/root/libdravi.so:/root/libstdc++.so",
                "EMPTY=", "ODD=a=b c", "ROOT_DIR=/root/rank0",
                "DYLD_INSERT_LIBRARIES=/dev/null"}));
}

TEST(LldbServerArgvTest, CommandLineKeepsTheWorkloadUnchanged) {
  std::vector<std::string> workload = {"./app", "-a", "two words", "--", ""};
  EXPECT_EQ(lldb_server_argv("/opt/root", 10082, workload),
            (std::vector<std::string>{"/opt/root/lldb-server", "g", "0.0.0.0:10082", "--",
                                      "./app", "-a", "two words", "--", ""}));
  EXPECT_EQ(join_args({"/r/lldb-server", "g", "0.0.0.0:10000", "--", "", "x"}),
            "/r/lldb-server g 0.0.0.0:10000 --  x");
}

}  // namespace
}  // namespace agent
