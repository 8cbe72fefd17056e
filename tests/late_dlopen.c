// The rank's program for a debugger that is lost while the program runs:
// marks that it runs, waits for a file to appear (a minute at most), loading
// nothing meanwhile, then loads a library that is not loaded yet (through the
// dynamic loader's breakpoint, which a debugger sets), calls reached() (where
// a test's debugger sets one of its own) and marks its end.
// Usage: late_dlopen RUNNING GO LIBRARY DONE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// Not inlined: a debugger's breakpoint on it must be in the code that runs.
__attribute__((noinline)) int reached(int value) { return value + 1; }

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int running = open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (running < 0) return 2;
  close(running);
  // Given up after a minute, so that a test that fails leaves nothing behind.
  for (int waited = 0; access(argv[2], F_OK) != 0; ++waited) {
    if (waited == 6000) return 5;
    usleep(10000);
  }
  void* library = dlopen(argv[3], RTLD_NOW);
  int (*answer)(void) = library ? (int (*)(void))dlsym(library, "late_library_answer") : NULL;
  if (answer == NULL || reached(answer()) != 43) return 3;
  FILE* done = fopen(argv[4], "we");
  if (done == NULL) return 4;
  fputs("loaded\n", done);
  return fclose(done) == 0 ? 0 : 4;
}
