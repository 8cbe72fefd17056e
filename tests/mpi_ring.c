// A small MPI program for the interposer library's tests. It checks every
// result it gets, so a wrapper that passes on a wrong argument fails the run
// (exit status 1), and it prints nothing on success.
//
//   mpi_ring [rounds]   each round: a token passed around the ring with
//                       MPI_Send/MPI_Recv (tag 7, 4 ints), neighbour exchanges
//                       with MPI_Isend/MPI_Irecv completed by MPI_Waitall
//                       (tag 8) and by MPI_Wait (tag 9), then MPI_Barrier,
//                       MPI_Bcast, MPI_Reduce, MPI_Allreduce, MPI_Gather,
//                       MPI_Scatter and MPI_Alltoall. One round by default.
//   mpi_ring R drops    R rounds, then prints "rank N dropped D": the traces
//                       the tracing library counted as dropped (-1 without it).
//   mpi_ring threads N  MPI_Init_thread with MPI_THREAD_MULTIPLE; four threads
//                       of rank 0 each send N messages (tag = thread number)
//                       to four threads of rank 1. Needs 2 ranks.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 4

static int rank, size;

static void check(int ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "rank %d: wrong result of %s\n", rank, what);
  exit(1);
}

static void pass_token(int round) {
  int next = (rank + 1) % size, previous = (rank + size - 1) % size;
  int token[4] = {round, 0, 0, 0};
  if (rank == 0) {
    MPI_Send(token, 4, MPI_INT, next, 7, MPI_COMM_WORLD);
    MPI_Recv(token, 4, MPI_INT, previous, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    check(token[0] == round && token[1] == size - 1, "the token");
    return;
  }
  MPI_Recv(token, 4, MPI_INT, previous, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  token[1] += 1;
  MPI_Send(token, 4, MPI_INT, next, 7, MPI_COMM_WORLD);
}

static void exchange(void) {
  int next = (rank + 1) % size, previous = (rank + size - 1) % size;
  int out[2] = {rank, rank * 10}, in[2] = {-1, -1};
  MPI_Request requests[2];
  MPI_Isend(out, 2, MPI_INT, next, 8, MPI_COMM_WORLD, &requests[0]);
  MPI_Irecv(in, 2, MPI_INT, previous, 8, MPI_COMM_WORLD, &requests[1]);
  MPI_Waitall(2, requests, MPI_STATUSES_IGNORE);
  check(in[0] == previous && in[1] == previous * 10, "MPI_Waitall");

  int value = -1;
  MPI_Irecv(&value, 1, MPI_INT, next, 9, MPI_COMM_WORLD, &requests[1]);
  MPI_Isend(&rank, 1, MPI_INT, previous, 9, MPI_COMM_WORLD, &requests[0]);
  MPI_Wait(&requests[1], MPI_STATUS_IGNORE);
  MPI_Wait(&requests[0], MPI_STATUS_IGNORE);
  check(value == next, "MPI_Wait");
}

static void collectives(int round) {
  MPI_Barrier(MPI_COMM_WORLD);
  int shared[3] = {0, 0, 0};
  if (rank == 0) shared[0] = shared[1] = shared[2] = round + 5;
  MPI_Bcast(shared, 3, MPI_INT, 0, MPI_COMM_WORLD);
  check(shared[2] == round + 5, "MPI_Bcast");

  int sum = -1, expected = size * (size - 1) / 2;
  MPI_Reduce(&rank, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  check(rank != 0 || sum == expected, "MPI_Reduce");
  MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(sum == expected, "MPI_Allreduce");

  int* all = calloc((size_t)size, sizeof(int));
  MPI_Gather(&rank, 1, MPI_INT, all, 1, MPI_INT, 0, MPI_COMM_WORLD);
  for (int i = 0; rank == 0 && i < size; ++i) check(all[i] == i, "MPI_Gather");
  int part = -1;
  MPI_Scatter(all, 1, MPI_INT, &part, 1, MPI_INT, 0, MPI_COMM_WORLD);
  check(part == rank, "MPI_Scatter");

  int* mine = calloc((size_t)size, sizeof(int));
  for (int i = 0; i < size; ++i) mine[i] = rank * 100 + i;
  MPI_Alltoall(mine, 1, MPI_INT, all, 1, MPI_INT, MPI_COMM_WORLD);
  for (int i = 0; i < size; ++i) check(all[i] == i * 100 + rank, "MPI_Alltoall");
  free(mine);
  free(all);
}

static int rounds_per_thread;

static void* thread_main(void* arg) {
  int tag = (int)(long)arg;
  for (int i = 0; i < rounds_per_thread; ++i) {
    int value = i;
    if (rank == 0) {
      MPI_Send(&value, 1, MPI_INT, 1, tag, MPI_COMM_WORLD);
    } else {
      MPI_Recv(&value, 1, MPI_INT, 0, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      check(value == i, "a threaded MPI_Recv");
    }
  }
  return NULL;
}

static int run_threads(int argc, char** argv) {
  int provided = -1;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  check(provided == MPI_THREAD_MULTIPLE, "MPI_Init_thread (no MPI_THREAD_MULTIPLE)");
  check(size == 2, "MPI_Comm_size (threads need 2 ranks)");
  pthread_t threads[THREADS];
  for (long i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, thread_main, (void*)i);
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "threads") == 0) {
    rounds_per_thread = atoi(argv[2]);
    return run_threads(argc, argv);
  }
  int rounds = argc > 1 ? atoi(argv[1]) : 1;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  for (int round = 0; round < rounds; ++round) {
    pass_token(round);
    exchange();
    collectives(round);
  }
  MPI_Finalize();
  if (argc > 2 && strcmp(argv[2], "drops") == 0) {
    unsigned long long (*dropped)(void) =
        (unsigned long long (*)(void))dlsym(RTLD_DEFAULT, "dravi_dropped_traces");
    printf("rank %d dropped %lld\n", rank, dropped != NULL ? (long long)dropped() : -1LL);
  }
  return 0;
}
