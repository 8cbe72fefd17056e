// An MPI program of two ranks for the tracing library's tests of polling
// loops: rank 0 computes for SECONDS, then sends rank 1 one number; rank 1
// polls its MPI_Irecv with CALL (MPI_Test, MPI_Testany, MPI_Testsome or
// MPI_Testall; the array forms on the receive and a null request) until it
// arrives. Every tenth of a second, rank 1 also sends itself a message with
// an MPI_Isend, an MPI_Irecv and an MPI_Waitall, so that other requests are
// made and freed while the first one lives.
//
//   dravi_polls CALL SECONDS
//
// Rank 1 prints "CALL calls N": how many times it called CALL.
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static int poll_once(const char* call, MPI_Request requests[2]) {
  int flag = 0, index, outcount, indices[2];
  MPI_Status statuses[2];
  if (strcmp(call, "MPI_Test") == 0) {
    MPI_Test(&requests[0], &flag, &statuses[0]);
  } else if (strcmp(call, "MPI_Testany") == 0) {
    MPI_Testany(2, requests, &index, &flag, &statuses[0]);
  } else if (strcmp(call, "MPI_Testsome") == 0) {
    MPI_Testsome(2, requests, &outcount, indices, statuses);
    flag = outcount > 0;
  } else {
    MPI_Testall(2, requests, &flag, statuses);
  }
  return flag;
}

static void to_self(void) {
  int in, out = 7;
  MPI_Request pair[2];
  MPI_Status statuses[2];
  MPI_Isend(&out, 1, MPI_INT, 1, 3, MPI_COMM_WORLD, &pair[0]);
  MPI_Irecv(&in, 1, MPI_INT, 1, 3, MPI_COMM_WORLD, &pair[1]);
  MPI_Waitall(2, pair, statuses);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 2 || argc != 3) MPI_Abort(MPI_COMM_WORLD, 2);
  double seconds = 0;
  sscanf(argv[2], "%lf", &seconds);
  int value = 42;
  if (rank == 0) {
    double end = MPI_Wtime() + seconds;
    volatile double sum = 0;
    while (MPI_Wtime() < end) sum += 1;
    MPI_Send(&value, 1, MPI_INT, 1, 1, MPI_COMM_WORLD);
  } else {
    MPI_Request requests[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    MPI_Irecv(&value, 1, MPI_INT, 0, 1, MPI_COMM_WORLD, &requests[0]);
    long long calls = 0;
    double next = MPI_Wtime() + 0.1;
    for (;;) {
      ++calls;
      if (poll_once(argv[1], requests)) break;
      if (MPI_Wtime() >= next) {
        to_self();
        next += 0.1;
      }
    }
    printf("%s calls %lld\n", argv[1], calls);
  }
  MPI_Finalize();
  return 0;
}
