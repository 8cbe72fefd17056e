// Preloaded after the tracing library: another thread of the program forks
// while the tracing library opens its node socket, the moment of its first
// trace. The hook on connect() lets a thread fork and gives it 300 ms; the
// child makes one traced call and exits. A child still running after 5 s is
// stuck on a lock inherited from the parent: the process then ends with
// status 3 and says so.
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <mpi.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static sem_t go, forked;
static pthread_t forker;
static int started;

static void* fork_now(void* unused) {
  (void)unused;
  sem_wait(&go);
  pid_t pid = fork();
  if (pid == 0) {
    MPI_Barrier(MPI_COMM_SELF);
    _exit(0);
  }
  sem_post(&forked);
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return NULL;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  static const char text[] = "the child forked at the first trace hung in a traced call\n";
  ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
  (void)ignored;
  _exit(3);
}

static int is_node_socket(const struct sockaddr* addr) {
  const char* name = "/server.sock";
  const struct sockaddr_un* un = (const struct sockaddr_un*)addr;
  if (addr->sa_family != AF_UNIX) return 0;
  size_t length = strnlen(un->sun_path, sizeof un->sun_path);
  return length >= strlen(name) && strcmp(un->sun_path + length - strlen(name), name) == 0;
}

int connect(int fd, const struct sockaddr* addr, socklen_t length) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (!started && is_node_socket(addr)) {
    started = 1;
    sem_init(&go, 0, 0);
    sem_init(&forked, 0, 0);
    if (pthread_create(&forker, NULL, fork_now, NULL) == 0) {
      sem_post(&go);
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 300000000L;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
      }
      while (sem_timedwait(&forked, &until) != 0 && errno == EINTR) {
      }
    } else {
      started = 0;
    }
  }
  return real(fd, addr, length);
}

__attribute__((destructor)) static void wait_for_the_child(void) {
  if (started) pthread_join(forker, NULL);
}
