// Prints the directories the agent derives from its own executable's path.
#include <cstdio>

#include "utils.h"

int main() {
  std::printf("%s\n%s\n", agent::get_executable_directory().c_str(),
              agent::get_work_directory().c_str());
  return 0;
}
