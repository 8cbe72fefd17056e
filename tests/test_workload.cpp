// The rank's program in tests with the real lldb-server: prints a line and
// creates the file named by its first argument, so a test can tell that it ran
// to its end.
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  std::puts("test workload done");
  if (argc > 1) std::ofstream(argv[1]) << "ran\n";
  return 0;
}
