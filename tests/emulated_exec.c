/* A host program that stands for one target program (TARGET_PROGRAM) in
 * cross builds: it runs it under the emulator (EMULATOR, the command's words)
 * with the same arguments, argv[0] included, and the same environment. A
 * program under emulation cannot start a target program itself without binfmt
 * registration; this one it can. Linked statically, so that the target
 * libraries in LD_PRELOAD reach only the emulated program: no host loader
 * reads them on the way. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* emulator[] = {EMULATOR};
  const size_t words = sizeof emulator / sizeof emulator[0];
  char* args[words + 3 + (size_t)argc];
  size_t n = 0;
  for (size_t i = 0; i < words; ++i) args[n++] = (char*)emulator[i];
  args[n++] = "-0";  /* qemu-user: the target program's argv[0] */
  args[n++] = argv[0];
  args[n++] = TARGET_PROGRAM;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  execv(args[0], args);
  fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], args[0], strerror(errno));
  return 127;
}
