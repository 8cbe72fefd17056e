// An MPI program of four ranks for the tracing library's tests of what a
// trace says of communicators, peers and requests; built for each MPI.
//
//   dravi_comms
//
// Splits MPI_COMM_WORLD by parity and, in each half: a barrier; an
// MPI_Irecv from the other member and its MPI_Wait; the same from
// MPI_ANY_SOURCE with MPI_ANY_TAG; an MPI_Sendrecv; an MPI_Waitall on an
// MPI_Irecv and an MPI_Isend. Then, on MPI_COMM_WORLD: an MPI_Ibarrier and
// its MPI_Wait; a generalized request (made by a call the library does not
// trace) and its MPI_Wait; an MPI_Send and an MPI_Recv to and from
// MPI_PROC_NULL; an inter-communicator between the halves and a barrier on
// it. Prints "rank R reused N": whether the generalized request had the
// handle of the MPI_Irecv waited for before it.
#include <mpi.h>
#include <stdio.h>
#include <string.h>

#include "grequest.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 4) MPI_Abort(MPI_COMM_WORLD, 2);
  MPI_Comm half;
  MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
  const int other = 1 - rank / 2;
  int in = 0, out = rank, both[2];
  MPI_Request request, pair[2];

  MPI_Barrier(half);
  MPI_Irecv(&in, 1, MPI_INT, other, 5, half, &request);
  MPI_Request received = request;
  MPI_Send(&out, 1, MPI_INT, other, 5, half);
  MPI_Wait(&request, MPI_STATUS_IGNORE);

  MPI_Irecv(&in, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, half, &request);
  MPI_Send(&out, 1, MPI_INT, other, 6, half);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  MPI_Sendrecv(&out, 1, MPI_INT, other, 7, &in, 1, MPI_INT, other, 7, half, MPI_STATUS_IGNORE);
  MPI_Irecv(&both[0], 1, MPI_INT, other, 8, half, &pair[0]);
  MPI_Isend(&out, 1, MPI_INT, other, 8, half, &pair[1]);
  MPI_Status statuses[2];
  MPI_Waitall(2, pair, statuses);

  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  MPI_Grequest_start(grequest_query, grequest_free, grequest_cancel, NULL, &request);
  int reused = memcmp(&request, &received, sizeof request) == 0;
  MPI_Grequest_complete(request);
  MPI_Wait(&request, MPI_STATUS_IGNORE);

  MPI_Send(&out, 1, MPI_INT, MPI_PROC_NULL, 9, MPI_COMM_WORLD);
  MPI_Recv(&in, 1, MPI_INT, MPI_PROC_NULL, 9, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

  MPI_Comm inter;
  MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, rank % 2 == 0 ? 1 : 0, 10, &inter);
  MPI_Barrier(inter);
  MPI_Comm_free(&inter);
  MPI_Comm_free(&half);
  printf("rank %d reused %d\n", rank, reused);
  MPI_Finalize();
  return 0;
}
