// A stand-in debug server for the start-up benchmark. Started by the agent as
//   lldb-server g HOST:PORT -- FIFO
// it takes CLOCK_MONOTONIC first thing in main, writes it to FIFO as
// "SECONDS NANOSECONDS\n" and then stays up (at most 60 s) like a debug server
// waiting for its client, so the agent counts it as started. Plain C on libc
// alone: what it adds to the figure is its exec and the loading of libc and of
// the libraries the agent preloads into it.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc < 5) {
    fprintf(stderr, "usage: lldb-server g HOST:PORT -- FIFO\n");
    return 2;
  }
  int fd = open(argv[4], O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[4]);
    return 1;
  }
  dprintf(fd, "%lld %ld\n", (long long)now.tv_sec, now.tv_nsec);
  close(fd);
  sleep(60);
  return 0;
}
