// The demo's MPI program. Every rank says hello, then a token travels around
// the ring of ranks a few times (MPI_Send/MPI_Recv), each lap closed by an
// MPI_Allreduce and an MPI_Barrier; at the end rank 0 gathers every rank's
// process id and reduces the laps counted by all ranks. Each rank checks what
// it receives; a wrong value ends the program with exit status 1.
//
//   mpi_hello [laps]   3 laps by default, a short pause after each
//
// Rank 0 reads the argument and broadcasts it, so the ranks always agree.
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define LAP_PAUSE_US 200000

static int rank, size;

static void check(int ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "rank %d: wrong result of %s\n", rank, what);
  MPI_Abort(MPI_COMM_WORLD, 1);
}

// Rank 0 starts the token at 0; every rank adds its rank number and passes
// it on, so it comes back holding 0 + 1 + ... + (size - 1).
static void ring_lap(void) {
  int next = (rank + 1) % size, previous = (rank + size - 1) % size;
  int token = 0;
  if (rank == 0) {
    MPI_Send(&token, 1, MPI_INT, next, 7, MPI_COMM_WORLD);
    MPI_Recv(&token, 1, MPI_INT, previous, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    check(token == size * (size - 1) / 2, "the token");
    return;
  }
  MPI_Recv(&token, 1, MPI_INT, previous, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  token += rank;
  MPI_Send(&token, 1, MPI_INT, next, 7, MPI_COMM_WORLD);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  int laps = 3;
  if (rank == 0 && argc > 1) laps = atoi(argv[1]);
  MPI_Bcast(&laps, 1, MPI_INT, 0, MPI_COMM_WORLD);
  printf("rank %d of %d: hello from pid %d\n", rank, size, (int)getpid());
  fflush(stdout);

  for (int lap = 0; lap < laps; ++lap) {
    if (size > 1) ring_lap();
    int laps_done = -1;
    MPI_Allreduce(&lap, &laps_done, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    check(laps_done == lap, "MPI_Allreduce");
    MPI_Barrier(MPI_COMM_WORLD);
    usleep(LAP_PAUSE_US);
  }

  int pid = (int)getpid(), total_laps = -1;
  int* pids = rank == 0 ? calloc((size_t)size, sizeof(int)) : NULL;
  MPI_Gather(&pid, 1, MPI_INT, pids, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Reduce(&laps, &total_laps, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    check(total_laps == laps * size, "MPI_Reduce");
    printf("rank 0: %d laps around %d ranks done, gathered pids:", laps, size);
    for (int i = 0; i < size; ++i) printf(" %d", pids[i]);
    printf("\n");
    free(pids);
  }
  MPI_Finalize();
  return 0;
}
