/* A job of 6 ranks that hangs in one of these ways, chosen by argv[1]:
 *   crossed    ranks 0 and 1 each in MPI_Recv from the other, 2-5 in
 *              MPI_Barrier;
 *   split      the world split by parity; world ranks 1 and 3 each in
 *              MPI_Wait on an MPI_Irecv from the other, world rank 5 in a
 *              barrier of the odd ranks, the even ranks in a world barrier;
 *   straggler  ranks 0-4 in MPI_Allreduce while rank 5 computes outside MPI
 *              for argv[3] seconds (60 when not given) before it joins;
 *   waitall    rank 0 in MPI_Waitall on receives from 1 and 2; rank 1 sent
 *              its message and waits in MPI_Barrier, as do 2-5;
 *   created    MPI_Comm_create of world ranks 5, 4, 3, 2, 1 in that order;
 *              world ranks 5 and 3 each in MPI_Recv from the other on it,
 *              the others in a world barrier;
 *   polling    rank 0 calls MPI_Iprobe for a message nobody sends, for
 *              argv[3] seconds (60 when not given), while 1-5 wait in
 *              MPI_Barrier.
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

static void waitall(int rank) {
  int values[2] = {0, 0};
  if (rank == 0) {
    MPI_Request requests[2];
    MPI_Irecv(&values[0], 1, MPI_INT, 1, 0, MPI_COMM_WORLD, &requests[0]);
    MPI_Irecv(&values[1], 1, MPI_INT, 2, 0, MPI_COMM_WORLD, &requests[1]);
    MPI_Status statuses[2];
    MPI_Waitall(2, requests, statuses);
  } else {
    if (rank == 1) MPI_Send(&values[0], 1, MPI_INT, 0, 0, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

static void created(int rank) {
  MPI_Group world, reversed;
  const int members[] = {5, 4, 3, 2, 1};
  MPI_Comm_group(MPI_COMM_WORLD, &world);
  MPI_Group_incl(world, 5, members, &reversed);
  MPI_Comm comm;
  MPI_Comm_create(MPI_COMM_WORLD, reversed, &comm);
  int value = 0;
  if (rank == 5 || rank == 3) {
    /* World rank 5 is rank 0 of the new communicator, world rank 3 its rank 2. */
    MPI_Recv(&value, 1, MPI_INT, rank == 5 ? 2 : 0, 3, comm, MPI_STATUS_IGNORE);
  } else {
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

static void polling(int rank, double seconds) {
  if (rank == 0) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int flag = 0;
    do {
      MPI_Iprobe(MPI_ANY_SOURCE, 9, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!flag &&
             (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: %s crossed|split|straggler|waitall|created|polling STARTED_FILE [SECONDS]\n",
            argv[0]);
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
  } else if (strcmp(argv[1], "waitall") == 0) {
    waitall(rank);
  } else if (strcmp(argv[1], "created") == 0) {
    created(rank);
  } else if (strcmp(argv[1], "polling") == 0) {
    polling(rank, argc > 3 ? atof(argv[3]) : 60);
  } else {
    straggler(rank, argc > 3 ? atof(argv[3]) : 60);
  }
  MPI_Finalize();
  return 0;
}
