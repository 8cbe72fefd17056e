// The cost of the interposer library per traced call: a cheap wrapped MPI
// operation in a loop on one rank, timed. bench/run_dravi_bench.sh runs it
// with and without libdravi.so preloaded and compares.
//
//   dravi_bench [calls]   1000000 calls per operation by default
//
// Prints one line per operation: "OPERATION CALLS calls NS ns/call", the
// median of a few rounds, so that a pause of the machine does not count.
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define ROUNDS 7

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void allreduce(void) {
  int in = 1, out = 0;
  MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (out != 1) MPI_Abort(MPI_COMM_WORLD, 1);
}

static void barrier(void) { MPI_Barrier(MPI_COMM_WORLD); }

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void measure(const char* name, void (*call)(void), long calls) {
  double per_call[ROUNDS];
  for (int round = 0; round < ROUNDS; ++round) {
    double start = now_ns();
    for (long i = 0; i < calls; ++i) call();
    per_call[round] = (now_ns() - start) / (double)calls;
  }
  qsort(per_call, ROUNDS, sizeof per_call[0], by_value);
  printf("%s %ld calls %.1f ns/call\n", name, calls, per_call[ROUNDS / 2]);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  long calls = argc > 1 ? atol(argv[1]) : 1000000;
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 1 || calls <= 0) {
    fprintf(stderr, "usage: one rank, dravi_bench [calls > 0]\n");
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  measure("MPI_Allreduce", allreduce, calls);
  measure("MPI_Barrier", barrier, calls);
  MPI_Finalize();
  return 0;
}
