// An MPI program for the tracing library's tests of what a program must not
// notice, and of when traces arrive.
//
//   dravi_probe errno             every wrapped call made with errno set to
//                                 4242; prints "CALL errno=N" after each
//   dravi_probe fork exit         rank 0 forks after MPI_Barrier; the child
//                                 calls MPI_Barrier on MPI_COMM_SELF and
//                                 exits, the parent waits for it and goes on
//   dravi_probe fork stay PATH    the child closes its standard files, calls
//                                 MPI_Barrier on MPI_COMM_SELF, writes its pid
//                                 to PATH and sleeps 30 s; the parent goes on
//   dravi_probe compute S PATH    MPI_Barrier, then PATH created, then S
//                                 seconds without MPI, then MPI_Finalize
//   dravi_probe handover S        MPI_Init_thread (serialized); a thread makes
//                                 MPI_Barrier and is joined, 0.3 s later
//                                 another thread does the same; then S
//                                 seconds without MPI, then MPI_Finalize
//   dravi_probe jump S            with an error handler on MPI_COMM_WORLD that
//                                 longjmps out of the call: MPI_Send to a rank
//                                 that does not exist, S seconds without MPI,
//                                 MPI_Barrier, S seconds without MPI, then
//                                 MPI_Finalize
//   dravi_probe jump-thread S     the same handler, MPI_Init_thread
//                                 (serialized); a thread makes that MPI_Send
//                                 and ends; S seconds later another thread
//                                 makes MPI_Barrier and ends; then S seconds
//                                 without MPI, then MPI_Finalize
//   dravi_probe block PATH        creates PATH.RANK, then MPI_Recv from the
//                                 next rank, which never sends
//   dravi_probe flood S PATH      rank 0 calls MPI_Iprobe at full speed for S
//                                 seconds, then sends to rank 1, which has
//                                 created PATH.1 and waits in MPI_Recv
//   dravi_probe comms             with an error handler that counts on
//                                 MPI_COMM_WORLD and MPI_COMM_SELF: two
//                                 MPI_Barrier on a duplicate of
//                                 MPI_COMM_WORLD, which is freed, one on a
//                                 nonblocking duplicate, freed too, one on a
//                                 communicator of the rank alone, one on
//                                 MPI_COMM_NULL; prints "errors N"
//   dravi_probe calls N R END [PATH]
//                                 N calls in runs of R identical ones: MPI_Send
//                                 of i / 32768 bytes to MPI_PROC_NULL with tag
//                                 i % 32768 (i from 0, the call's index
//                                 divided by R); then END: "exit"
//                                 (exit(0) without MPI_Finalize), "finalize"
//                                 (prints "dropped D") or "block" (creates
//                                 PATH, then MPI_Recv from itself, which never
//                                 comes)
//   dravi_probe signal N          the calls of `calls N 1` while a timer
//                                 signal to the main thread every 50 us
//                                 runs a handler that
//                                 sends 63 bytes to MPI_PROC_NULL with tag
//                                 32767; then MPI_Finalize, and prints
//                                 "handled H dropped D"
// The parent of a fork then calls MPI_Barrier three times on MPI_COMM_WORLD.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MARK 4242

static int rank, size;

static void create(const char* path) {
  FILE* file = fopen(path, "w");
  if (file == NULL) exit(3);
  fprintf(file, "%d\n", (int)getpid());
  fclose(file);
}

static void report(const char* call) { printf("%s errno=%d\n", call, errno); }

static int run_errno(int argc, char** argv) {
  errno = MARK;
  MPI_Init(&argc, &argv);
  report("MPI_Init");
  int in = 1, out = 0;
  errno = MARK;
  MPI_Barrier(MPI_COMM_WORLD);
  report("MPI_Barrier");
  errno = MARK;
  MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  report("MPI_Allreduce");
  errno = MARK;
  MPI_Finalize();
  report("MPI_Finalize");
  return 0;
}

static void child(const char* how, const char* path) {
  if (strcmp(how, "stay") == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  }
  if (MPI_Barrier(MPI_COMM_SELF) != MPI_SUCCESS) _exit(4);
  if (strcmp(how, "exit") == 0) exit(0);
  create(path);
  sleep(30);
  _exit(0);
}

static int run_fork(int argc, char** argv) {
  const char* how = argv[2];
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    pid_t pid = fork();
    if (pid == 0) child(how, argc > 3 ? argv[3] : "");
    int status = 0;
    if (strcmp(how, "exit") == 0 && (waitpid(pid, &status, 0) != pid || status != 0)) {
      fprintf(stderr, "the child failed: %d\n", status);
      return 1;
    }
  }
  for (int i = 0; i < 3; ++i) MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}

static int run_compute(int argc, char** argv) {
  double seconds = atof(argv[2]);
  MPI_Init(&argc, &argv);
  MPI_Barrier(MPI_COMM_WORLD);
  create(argv[3]);
  struct timespec pause = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  while (nanosleep(&pause, &pause) != 0) {
  }
  MPI_Finalize();
  return 0;
}

static void* barrier_thread(void* unused) {
  (void)unused;
  MPI_Barrier(MPI_COMM_WORLD);
  return NULL;
}

static void pause_for(double seconds) {
  struct timespec pause = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

static int run_handover(int argc, char** argv) {
  double seconds = atof(argv[2]);
  int provided;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  for (int i = 0; i < 2; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, barrier_thread, NULL) != 0) return 3;
    pthread_join(thread, NULL);
    pause_for(0.3);
  }
  pause_for(seconds);
  MPI_Finalize();
  return 0;
}

// Where an erroneous call's handler jumps to: one thread at a time makes one.
static jmp_buf escape;

static void jump_out(MPI_Comm* comm, int* code, ...) {
  (void)comm;
  (void)code;
  longjmp(escape, 1);
}

static void jump_out_on_errors(void) {
  MPI_Errhandler handler;
  MPI_Comm_create_errhandler(jump_out, &handler);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, handler);
  MPI_Errhandler_free(&handler);
}

// Sends to a rank past the last: the handler jumps out of MPI_Send.
static void send_nowhere_and_jump(void) {
  int value = 0;
  if (setjmp(escape) == 0) {
    MPI_Send(&value, 1, MPI_INT, 1000, 5, MPI_COMM_WORLD);
    fprintf(stderr, "MPI_Send to rank 1000 returned\n");
    exit(3);
  }
}

static int run_jump(int argc, char** argv) {
  double seconds = atof(argv[2]);
  MPI_Init(&argc, &argv);
  jump_out_on_errors();
  send_nowhere_and_jump();
  pause_for(seconds);
  MPI_Barrier(MPI_COMM_WORLD);
  pause_for(seconds);
  MPI_Finalize();
  return 0;
}

static void* jump_thread(void* unused) {
  (void)unused;
  send_nowhere_and_jump();
  return NULL;
}

static int run_jump_thread(int argc, char** argv) {
  double seconds = atof(argv[2]);
  int provided;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
  jump_out_on_errors();
  void* (*mains[])(void*) = {jump_thread, barrier_thread};
  for (int i = 0; i < 2; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, mains[i], NULL) != 0) return 3;
    pthread_join(thread, NULL);
    pause_for(seconds);
  }
  MPI_Finalize();
  return 0;
}

static int run_block(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  char path[4096];
  snprintf(path, sizeof path, "%s.%d", argv[2], rank);
  create(path);
  int value = 0;
  MPI_Recv(&value, 1, MPI_INT, (rank + 1) % size, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Finalize();
  return 0;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int run_flood(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int value = 0;
  if (rank == 0) {
    const double end = now() + atof(argv[2]);
    int flag = 0;
    // A new tag each call, so that no two calls in a row are the same and the
    // library cannot fold the flood into a few traces.
    for (int tag = 0; now() < end; tag = (tag + 1) % 32768) {
      MPI_Iprobe(1, tag, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
    }
    MPI_Send(&value, 1, MPI_INT, 1, 99, MPI_COMM_WORLD);
  } else if (rank == 1) {
    char path[4096];
    snprintf(path, sizeof path, "%s.1", argv[3]);
    create(path);
    MPI_Recv(&value, 1, MPI_INT, 0, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  MPI_Finalize();
  return 0;
}

static int errors;

static void count_error(MPI_Comm* comm, int* code, ...) {
  (void)comm;
  (void)code;
  ++errors;
}

static int run_comms(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Errhandler handler;
  MPI_Comm_create_errhandler(count_error, &handler);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, handler);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, handler);
  MPI_Comm dup, alone;
  MPI_Comm_dup(MPI_COMM_WORLD, &dup);
  MPI_Barrier(dup);
  MPI_Barrier(dup);
  MPI_Comm_free(&dup);
  MPI_Request request;
  MPI_Comm_idup(MPI_COMM_WORLD, &dup, &request);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  MPI_Barrier(dup);
  MPI_Comm_free(&dup);
  MPI_Comm_split(MPI_COMM_WORLD, rank, 0, &alone);
  MPI_Barrier(alone);
  MPI_Comm_free(&alone);
  int rc = MPI_Barrier(MPI_COMM_NULL);
  printf("errors %d, MPI_Barrier on MPI_COMM_NULL %s\n", errors,
         rc == MPI_SUCCESS ? "succeeded" : "failed");
  MPI_Errhandler_free(&handler);
  MPI_Finalize();
  return 0;
}

static char bytes[64];

static void send_nowhere(long i) {
  MPI_Send(bytes, (int)(i / 32768), MPI_BYTE, MPI_PROC_NULL, (int)(i % 32768), MPI_COMM_WORLD);
}

static unsigned long long dropped(void) {
  unsigned long long (*count)(void) =
      (unsigned long long (*)(void))dlsym(RTLD_DEFAULT, "dravi_dropped_traces");
  return count != NULL ? count() : 0;
}

static int run_calls(int argc, char** argv) {
  long calls = atol(argv[2]), run = atol(argv[3]);
  const char* end = argv[4];
  MPI_Init(&argc, &argv);
  for (long i = 0; i < calls; ++i) send_nowhere(i / (run > 0 ? run : 1));
  if (strcmp(end, "exit") == 0) exit(0);
  if (strcmp(end, "block") == 0 && argc > 5) {
    create(argv[5]);
    int value = 0;
    MPI_Recv(&value, 1, MPI_INT, 0, 99, MPI_COMM_SELF, MPI_STATUS_IGNORE);
  }
  MPI_Finalize();
  printf("dropped %llu\n", dropped());
  return 0;
}

// The same call from two places in the program, in runs of `run` each (not
// as tail calls, which would leave their callers no frame, and different
// enough that the compiler keeps both).
__attribute__((noinline)) static void barrier_here(void) {
  if (MPI_Barrier(MPI_COMM_SELF) != MPI_SUCCESS) exit(3);
}
__attribute__((noinline)) static void barrier_there(void) {
  if (MPI_Barrier(MPI_COMM_SELF) != MPI_SUCCESS) exit(4);
}

static int run_sites(int argc, char** argv) {
  long rounds = atol(argv[2]), run = atol(argv[3]);
  MPI_Init(&argc, &argv);
  for (long i = 0; i < rounds; ++i) {
    for (long k = 0; k < run; ++k) barrier_here();
    for (long k = 0; k < run; ++k) barrier_there();
  }
  MPI_Finalize();
  return 0;
}

static volatile sig_atomic_t handled;

static void on_timer(int signal) {
  (void)signal;
  int saved_errno = errno;
  MPI_Send(bytes, 63, MPI_BYTE, MPI_PROC_NULL, 32767, MPI_COMM_WORLD);
  ++handled;
  errno = saved_errno;
}

static int run_signal(int argc, char** argv) {
  long calls = atol(argv[2]);
  MPI_Init(&argc, &argv);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_timer;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  // To this thread: the MPI library's threads do not block the signal.
  struct sigevent to_main;
  memset(&to_main, 0, sizeof to_main);
  to_main.sigev_notify = SIGEV_THREAD_ID;
  to_main.sigev_signo = SIGALRM;
  to_main._sigev_un._tid = (pid_t)syscall(SYS_gettid);
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &to_main, &timer) != 0) return 3;
  struct itimerspec every = {{0, 50000}, {0, 50000}};
  timer_settime(timer, 0, &every, NULL);
  for (long i = 0; i < calls; ++i) send_nowhere(i);
  timer_delete(timer);
  MPI_Finalize();
  printf("handled %d dropped %llu\n", (int)handled, dropped());
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "errno") == 0) return run_errno(argc, argv);
  if (strcmp(mode, "fork") == 0 && argc > 2) return run_fork(argc, argv);
  if (strcmp(mode, "compute") == 0 && argc > 3) return run_compute(argc, argv);
  if (strcmp(mode, "block") == 0 && argc > 2) return run_block(argc, argv);
  if (strcmp(mode, "handover") == 0 && argc > 2) return run_handover(argc, argv);
  if (strcmp(mode, "jump") == 0 && argc > 2) return run_jump(argc, argv);
  if (strcmp(mode, "jump-thread") == 0 && argc > 2) return run_jump_thread(argc, argv);
  if (strcmp(mode, "flood") == 0 && argc > 3) return run_flood(argc, argv);
  if (strcmp(mode, "comms") == 0) return run_comms(argc, argv);
  if (strcmp(mode, "calls") == 0 && argc > 4) return run_calls(argc, argv);
  if (strcmp(mode, "signal") == 0 && argc > 2) return run_signal(argc, argv);
  if (strcmp(mode, "sites") == 0 && argc > 3) return run_sites(argc, argv);
  fprintf(stderr, "usage: dravi_probe errno | fork exit | fork stay PATH | compute S PATH | "
                  "handover S | jump S | jump-thread S | block PATH | flood S PATH | comms | calls N R exit|finalize|block [PATH] | "
                  "signal N | sites ROUNDS RUN\n");
  return 2;
}
