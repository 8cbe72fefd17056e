/* A job of 6 ranks that hangs in one of three ways, chosen by argv[1]:
 *   crossed    ranks 0 and 1 each in MPI_Recv from the other, 2-5 in
 *              MPI_Barrier;
 *   split      the world split by parity; world ranks 1 and 3 each in
 *              MPI_Wait on an MPI_Irecv from the other, world rank 5 in a
 *              barrier of the odd ranks, the even ranks in a world barrier;
 *   straggler  ranks 0-4 in MPI_Allreduce while rank 5 computes outside MPI
 *              for argv[3] seconds (60 when not given) before it joins.
 * Once every rank is past MPI_Init, rank 0 creates the file argv[2], so that
 * whoever watches knows when the pattern began. */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void crossed(int rank) {
  int value = 0;
  if (rank < 2) {
    MPI_Recv(&value, 1, MPI_INT, 1 - rank, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else {
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

static void split(int rank) {
  MPI_Comm half;
  MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
  int value = 0;
  if (rank == 1 || rank == 3) {
    int half_rank;
    MPI_Comm_rank(half, &half_rank);
    MPI_Request request;
    MPI_Irecv(&value, 1, MPI_INT, 1 - half_rank, 5, half, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
  } else if (rank == 5) {
    MPI_Barrier(half);
  } else {
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

/* Busy for `seconds` without a call into MPI. */
static void compute(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  volatile double sum = 0;
  do {
    for (int i = 0; i < 1000000; ++i) sum += i * 0.5;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

static void straggler(int rank, double seconds) {
  if (rank == 5) compute(seconds);
  int one = 1, sum = 0;
  MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s crossed|split|straggler STARTED_FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  MPI_Init(&argc, &argv);
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) close(open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (strcmp(argv[1], "crossed") == 0) {
    crossed(rank);
  } else if (strcmp(argv[1], "split") == 0) {
    split(rank);
  } else {
    straggler(rank, argc > 3 ? atof(argv[3]) : 60);
  }
  MPI_Finalize();
  return 0;
}
