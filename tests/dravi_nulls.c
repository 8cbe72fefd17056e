// An MPI program of four ranks whose ranks are handed MPI_COMM_NULL and
// MPI_REQUEST_NULL, as programs that split off sub-groups are; built by the
// MPIs' own compiler wrappers, as they build by default and with -fPIC, for
// the tracing library's tests.
//
//   dravi_nulls
//
// In turn: MPI_Comm_split with MPI_UNDEFINED on rank 3; MPI_Comm_create of
// ranks 0 and 1; MPI_Cart_create of two ranks; MPI_Comm_split_type with
// MPI_UNDEFINED on rank 0. A rank given a communicator prints its size and
// rank in it and makes a barrier on it, a rank given none prints "null".
// Then MPI_Waitall, MPI_Waitany, MPI_Testall and MPI_Waitsome on arrays
// holding MPI_REQUEST_NULL beside an MPI_Irecv and an MPI_Isend to the
// neighbour, and what each reports. Last, ten requests at once, their
// MPI_Waitall, and a generalized request (made by a call the library does
// not trace, which may take the handle of one of the ten) and its MPI_Wait;
// prints "rank R reused N": whether it took one.
#include <mpi.h>
#include <stdio.h>
#include <string.h>

#include "grequest.h"

static void report(int rank, const char* what, MPI_Comm comm) {
  if (comm == MPI_COMM_NULL) {
    printf("rank %d %s null\n", rank, what);
    return;
  }
  int size, in;
  MPI_Comm_size(comm, &size);
  MPI_Comm_rank(comm, &in);
  MPI_Barrier(comm);
  printf("rank %d %s size %d rank %d\n", rank, what, size, in);
  MPI_Comm_free(&comm);
}

// An MPI_Irecv from the previous rank and an MPI_Isend to the next, at
// `requests[1]` and `requests[3]`, between null requests.
static void exchange(int rank, int tag, int* in, int* out, MPI_Request requests[4]) {
  requests[0] = requests[2] = MPI_REQUEST_NULL;
  *out = rank * 10 + tag;
  MPI_Irecv(in, 1, MPI_INT, (rank + 3) % 4, tag, MPI_COMM_WORLD, &requests[1]);
  MPI_Isend(out, 1, MPI_INT, (rank + 1) % 4, tag, MPI_COMM_WORLD, &requests[3]);
}

static void waits(int rank) {
  MPI_Request requests[4];
  MPI_Status statuses[4];
  int in, out;
  exchange(rank, 1, &in, &out, requests);
  MPI_Waitall(4, requests, statuses);
  printf("rank %d waitall %d\n", rank, in);

  exchange(rank, 2, &in, &out, requests);
  int done = 0, index;
  for (int i = 0; i < 2; ++i) {
    MPI_Waitany(4, requests, &index, MPI_STATUS_IGNORE);
    done += index == 1 || index == 3;
  }
  MPI_Waitany(4, requests, &index, MPI_STATUS_IGNORE);
  printf("rank %d waitany %d %d %s\n", rank, in, done,
         index == MPI_UNDEFINED ? "undefined" : "index");

  exchange(rank, 3, &in, &out, requests);
  int flag = 0;
  while (!flag) MPI_Testall(4, requests, &flag, statuses);
  printf("rank %d testall %d\n", rank, in);

  exchange(rank, 4, &in, &out, requests);
  int completed = 0, outcount, indices[4];
  while (completed < 2) {
    MPI_Waitsome(4, requests, &outcount, indices, statuses);
    completed += outcount;
  }
  MPI_Waitsome(4, requests, &outcount, indices, statuses);
  printf("rank %d waitsome %d %s\n", rank, in,
         outcount == MPI_UNDEFINED ? "undefined" : "count");
  MPI_Wait(&requests[0], MPI_STATUS_IGNORE);
}

static void many(int rank) {
  MPI_Request requests[10], made[10], generalized;
  MPI_Status statuses[10];
  int in[5], out[5];
  for (int i = 0; i < 5; ++i) {
    out[i] = rank;
    MPI_Irecv(&in[i], 1, MPI_INT, (rank + 3) % 4, 10 + i, MPI_COMM_WORLD, &requests[2 * i]);
    MPI_Isend(&out[i], 1, MPI_INT, (rank + 1) % 4, 10 + i, MPI_COMM_WORLD, &requests[2 * i + 1]);
  }
  memcpy(made, requests, sizeof made);
  MPI_Waitall(10, requests, statuses);
  MPI_Grequest_start(grequest_query, grequest_free, grequest_cancel, NULL, &generalized);
  int reused = 0;
  for (int i = 0; i < 10; ++i) reused |= memcmp(&generalized, &made[i], sizeof generalized) == 0;
  MPI_Grequest_complete(generalized);
  MPI_Wait(&generalized, MPI_STATUS_IGNORE);
  printf("rank %d reused %d\n", rank, reused);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 4) MPI_Abort(MPI_COMM_WORLD, 2);
  MPI_Comm comm;

  MPI_Comm_split(MPI_COMM_WORLD, rank == 3 ? MPI_UNDEFINED : 0, rank, &comm);
  report(rank, "split", comm);

  MPI_Group world, pair;
  const int members[2] = {0, 1};
  MPI_Comm_group(MPI_COMM_WORLD, &world);
  MPI_Group_incl(world, 2, members, &pair);
  MPI_Comm_create(MPI_COMM_WORLD, pair, &comm);
  MPI_Group_free(&pair);
  MPI_Group_free(&world);
  report(rank, "create", comm);

  int dims[1] = {2}, periods[1] = {0};
  MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &comm);
  report(rank, "cart", comm);

  MPI_Comm_split_type(MPI_COMM_WORLD, rank == 0 ? MPI_UNDEFINED : MPI_COMM_TYPE_SHARED, rank,
                      MPI_INFO_NULL, &comm);
  report(rank, "split_type", comm);

  waits(rank);
  many(rank);
  MPI_Finalize();
  return 0;
}
