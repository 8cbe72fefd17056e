// An MPI program of two ranks for the tracing library's test of calls a rank
// waits in, one of each family:
//
//   dravi_waits PATH
//
// For each step, rank 0 creates PATH.STEP and enters the step's call, which
// waits for rank 1; rank 1 enters its part only once PATH.go.STEP exists
// (the test creates it when it has seen rank 0's trace), at most 30 s later.
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int rank;
static const char* base;
static int step;

static void create(const char* path) {
  FILE* file = fopen(path, "w");
  if (file == NULL) exit(3);
  fclose(file);
}

// Rank 0 announces the step; rank 1 waits for the test's word (bounded: a
// test that never gives it fails on its own timeout, the job ends anyway).
static void next_step(void) {
  char path[4096];
  ++step;
  if (rank == 0) {
    snprintf(path, sizeof path, "%s.%d", base, step);
    create(path);
    return;
  }
  snprintf(path, sizeof path, "%s.go.%d", base, step);
  struct timespec pause = {0, 10000000L};
  for (int i = 0; i < 3000 && access(path, F_OK) != 0; ++i) nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc != 2) return 2;
  base = argv[1];
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int peer = 1 - rank;
  int in = rank, out = -1, both[2];
  MPI_Status status;

  next_step();  // 1: point to point
  MPI_Sendrecv(&in, 1, MPI_INT, peer, 5 + rank, &out, 1, MPI_INT, peer, 5 + peer, MPI_COMM_WORLD,
               &status);

  next_step();  // 2: matched probe (rank 1 sends)
  if (rank == 0) {
    MPI_Message message;
    MPI_Mprobe(1, 8, MPI_COMM_WORLD, &message, &status);
    MPI_Mrecv(&out, 1, MPI_INT, &message, &status);
  } else {
    MPI_Send(&in, 1, MPI_INT, 0, 8, MPI_COMM_WORLD);
  }

  next_step();  // 3: completion (rank 1 sends)
  if (rank == 0) {
    MPI_Request request;
    int index;
    MPI_Irecv(&out, 1, MPI_INT, 1, 9, MPI_COMM_WORLD, &request);
    MPI_Waitany(1, &request, &index, &status);
  } else {
    MPI_Send(&in, 1, MPI_INT, 0, 9, MPI_COMM_WORLD);
  }

  next_step();  // 4: collective
  MPI_Allgather(&in, 1, MPI_INT, both, 1, MPI_INT, MPI_COMM_WORLD);

  next_step();  // 5: a communicator made
  MPI_Comm copy;
  MPI_Comm_dup(MPI_COMM_WORLD, &copy);

  next_step();  // 6: the first call on it, whose size is known
  MPI_Barrier(copy);
  MPI_Comm_free(&copy);

  next_step();  // 7: a topology made
  int dims[1] = {2}, periods[1] = {0};
  MPI_Comm line;
  MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &line);

  next_step();  // 8: neighbourhood collective
  int from[2] = {-1, -1};
  MPI_Neighbor_allgather(&in, 1, MPI_INT, from, 1, MPI_INT, line);
  MPI_Comm_free(&line);

  next_step();  // 9: one-sided: a window made
  MPI_Win win;
  MPI_Win_create(both, sizeof both, sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win);

  next_step();  // 10: fence
  MPI_Win_fence(0, win);
  MPI_Win_fence(0, win);
  MPI_Win_free(&win);

  next_step();  // 11: file I/O
  char path[4096];
  snprintf(path, sizeof path, "%s.file", base);
  MPI_File file;
  MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR, MPI_INFO_NULL, &file);

  next_step();  // 12: collective write
  MPI_File_write_at_all(file, rank * (MPI_Offset)sizeof in, &in, 1, MPI_INT, &status);
  MPI_File_close(&file);

  MPI_Finalize();
  return out == peer ? 0 : 1;
}
