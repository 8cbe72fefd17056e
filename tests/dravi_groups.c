// An MPI program of four ranks for the tracing library's tests of
// communicator identities made by calls that are not collective over a
// parent; built for each MPI.
//
//   dravi_groups
//
// MPI_Comm_create_group on MPI_COMM_WORLD with the same tag, first by ranks
// 0, 1 and 2 ("a"), then by ranks 0, 1 and 3 ("b"); two
// inter-communicators between the halves of a split by parity, with tags 10
// ("x") and 11 ("y"); two communicators of ranks 0 and 1 by
// MPI_Comm_create_group with the same tag ("c", "d"). All alive at once, a
// barrier on each, in that order, by its members.
#include <mpi.h>

static MPI_Comm create_group(const int* ranks, int count, int tag) {
  MPI_Group world, group;
  MPI_Comm made;
  MPI_Comm_group(MPI_COMM_WORLD, &world);
  MPI_Group_incl(world, count, ranks, &group);
  MPI_Comm_create_group(MPI_COMM_WORLD, group, tag, &made);
  MPI_Group_free(&group);
  MPI_Group_free(&world);
  return made;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 4) MPI_Abort(MPI_COMM_WORLD, 2);
  const int first[3] = {0, 1, 2}, second[3] = {0, 1, 3}, pair[2] = {0, 1};
  MPI_Comm a = MPI_COMM_NULL, b = MPI_COMM_NULL;
  if (rank != 3) a = create_group(first, 3, 5);
  if (rank != 2) b = create_group(second, 3, 5);
  if (a != MPI_COMM_NULL) MPI_Barrier(a);
  if (b != MPI_COMM_NULL) MPI_Barrier(b);

  MPI_Comm half, x, y;
  MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
  const int other_leader = rank % 2 == 0 ? 1 : 0;
  MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, other_leader, 10, &x);
  MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, other_leader, 11, &y);
  MPI_Barrier(x);
  MPI_Barrier(y);

  if (rank < 2) {
    MPI_Comm c = create_group(pair, 2, 7);
    MPI_Comm d = create_group(pair, 2, 7);
    MPI_Barrier(c);
    MPI_Barrier(d);
    MPI_Comm_free(&c);
    MPI_Comm_free(&d);
  }
  MPI_Comm_free(&x);
  MPI_Comm_free(&y);
  MPI_Comm_free(&half);
  if (a != MPI_COMM_NULL) MPI_Comm_free(&a);
  if (b != MPI_COMM_NULL) MPI_Comm_free(&b);
  MPI_Finalize();
  return 0;
}
