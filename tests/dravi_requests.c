// An MPI program for the tracing library's tests of what its waits keep of
// their requests; built by the MPIs' own compiler wrappers, as a user builds
// it.
//
//   dravi_requests threads N K    one rank, MPI_THREAD_MULTIPLE: N threads one
//                                 after another, each waiting with MPI_Waitall
//                                 on K requests (K/2 sends to itself and their
//                                 receives); prints "heap after T threads B"
//                                 (the bytes malloc has handed out) after a
//                                 tenth of them and after all
//   dravi_requests signal R       two ranks, R rounds: rank 0 waits with
//                                 MPI_Waitall on 16 receives from rank 1,
//                                 which sends 20 ms later, while a timer signal
//                                 every 200 us runs a handler that waits with
//                                 MPI_Waitall on 64 null requests; then it
//                                 starts a generalized request (made by a call
//                                 the library does not trace), completes it
//                                 and waits on it with MPI_Wait. Prints
//                                 "interrupted I reused U shown S": the rounds
//                                 whose wait a handler interrupted, whose
//                                 generalized request took the handle of one of
//                                 the 16, and both
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <mpi.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "grequest.h"

#define MAX_PAIRS 512

static int pairs;

static void* exchange_with_self(void* unused) {
  (void)unused;
  int in[MAX_PAIRS], out[MAX_PAIRS];
  MPI_Request requests[2 * MAX_PAIRS];
  MPI_Status statuses[2 * MAX_PAIRS];
  for (int i = 0; i < pairs; ++i) {
    out[i] = i;
    MPI_Irecv(&in[i], 1, MPI_INT, 0, i, MPI_COMM_SELF, &requests[2 * i]);
    MPI_Isend(&out[i], 1, MPI_INT, 0, i, MPI_COMM_SELF, &requests[2 * i + 1]);
  }
  MPI_Waitall(2 * pairs, requests, statuses);
  for (int i = 0; i < pairs; ++i) {
    if (in[i] != i) exit(4);
  }
  return NULL;
}

static int run_threads(int argc, char** argv) {
  const int threads = atoi(argv[2]);
  pairs = atoi(argv[3]) / 2;
  if (pairs < 1 || pairs > MAX_PAIRS) return 2;
  // Every thread's allocations in the one arena that mallinfo2 counts.
  mallopt(M_ARENA_MAX, 1);
  int provided;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  if (provided != MPI_THREAD_MULTIPLE) return 3;
  for (int t = 1; t <= threads; ++t) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, exchange_with_self, NULL) != 0) return 3;
    pthread_join(thread, NULL);
    if (t == threads / 10 || t == threads) {
      printf("heap after %d threads %zu\n", t, mallinfo2().uordblks);
    }
  }
  MPI_Finalize();
  return 0;
}

#define OUTER 16
#define NESTED 64

static volatile sig_atomic_t waiting, interrupted;

static void wait_on_nulls(int signal) {
  (void)signal;
  int saved_errno = errno;
  MPI_Request nulls[NESTED];
  MPI_Status statuses[NESTED];
  for (int i = 0; i < NESTED; ++i) nulls[i] = MPI_REQUEST_NULL;
  MPI_Waitall(NESTED, nulls, statuses);
  if (waiting) interrupted = 1;
  errno = saved_errno;
}

// A timer signal to this thread (the MPI library's threads do not block it)
// every 200 us.
static int start_timer(timer_t* timer) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = wait_on_nulls;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  struct sigevent to_me;
  memset(&to_me, 0, sizeof to_me);
  to_me.sigev_notify = SIGEV_THREAD_ID;
  to_me.sigev_signo = SIGALRM;
  to_me._sigev_un._tid = (pid_t)syscall(SYS_gettid);
  if (timer_create(CLOCK_MONOTONIC, &to_me, timer) != 0) return -1;
  struct itimerspec every = {{0, 200000}, {0, 200000}};
  return timer_settime(*timer, 0, &every, NULL);
}

// Rank 0's part of a round: whether the generalized request took one of the
// handles of the receives.
static int receive_round(int in[OUTER]) {
  MPI_Request requests[OUTER], made[OUTER], generalized;
  MPI_Status statuses[OUTER];
  for (int i = 0; i < OUTER; ++i) MPI_Irecv(&in[i], 1, MPI_INT, 1, i, MPI_COMM_WORLD, &requests[i]);
  memcpy(made, requests, sizeof made);
  waiting = 1;
  MPI_Waitall(OUTER, requests, statuses);
  waiting = 0;
  MPI_Grequest_start(grequest_query, grequest_free, grequest_cancel, NULL, &generalized);
  int reused = 0;
  for (int i = 0; i < OUTER; ++i) reused |= memcmp(&generalized, &made[i], sizeof generalized) == 0;
  MPI_Grequest_complete(generalized);
  MPI_Wait(&generalized, MPI_STATUS_IGNORE);
  return reused;
}

static void send_round(void) {
  struct timespec pause = {0, 20000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  for (int i = 0; i < OUTER; ++i) MPI_Send(&i, 1, MPI_INT, 0, i, MPI_COMM_WORLD);
}

static int run_signal(int argc, char** argv) {
  const int rounds = atoi(argv[2]);
  MPI_Init(&argc, &argv);
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  timer_t timer;
  if (rank == 0 && start_timer(&timer) != 0) return 3;
  int interrupted_rounds = 0, reused_rounds = 0, shown = 0;
  for (int round = 0; round < rounds; ++round) {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank != 0) {
      send_round();
      continue;
    }
    int in[OUTER];
    interrupted = 0;
    int reused = receive_round(in);
    for (int i = 0; i < OUTER; ++i) {
      if (in[i] != i) return 4;
    }
    interrupted_rounds += interrupted;
    reused_rounds += reused;
    shown += interrupted && reused;
  }
  if (rank == 0) {
    timer_delete(timer);
    printf("interrupted %d reused %d shown %d\n", interrupted_rounds, reused_rounds, shown);
  }
  MPI_Finalize();
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "threads") == 0 && argc > 3) return run_threads(argc, argv);
  if (strcmp(mode, "signal") == 0 && argc > 2) return run_signal(argc, argv);
  fprintf(stderr, "usage: dravi_requests threads N K | signal ROUNDS\n");
  return 2;
}
