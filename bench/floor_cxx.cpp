// Memory floor of a C++ program: one thread, the C++ runtime loaded, a string
// made. Prints "ready" and then waits for the end of its standard input, so
// that its peak and proportional memory can be read meanwhile.
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? argv[0] : "floor_cxx";
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return name.empty() ? 1 : 0;
}
