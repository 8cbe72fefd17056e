/* A job of 6 ranks hung in MPI_Allreduce on MPI_COMM_WORLD at two places in
 * the code: ranks 0-2 in exchange_halo, ranks 3-5 in check_residual. The
 * reduction's operation takes argv[2] seconds (60 when not given), so every
 * rank stays in its call that long. Once every rank is past MPI_Init, rank 0
 * creates the file argv[1]. The lines of the two calls carry a comment
 * "site:" with the call's name, by which the tests find them. */
#include <fcntl.h>
#include <mpi.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned seconds = 60;
static MPI_Op slow_sum;

static void sum_slowly(void* in, void* inout, int* len, MPI_Datatype* type) {
  (void)type;
  sleep(seconds);
  for (int i = 0; i < *len; ++i) ((double*)inout)[i] += ((double*)in)[i];
}

__attribute__((noinline)) static double exchange_halo(double value) {
  double total = 0;
  MPI_Allreduce(&value, &total, 1, MPI_DOUBLE, slow_sum, MPI_COMM_WORLD); /* site: halo */
  return total;
}

__attribute__((noinline)) static double check_residual(double value) {
  double total = 0;
  MPI_Allreduce(&value, &total, 1, MPI_DOUBLE, slow_sum, MPI_COMM_WORLD); /* site: residual */
  return total / 2;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc > 2) seconds = (unsigned)atoi(argv[2]);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Op_create(sum_slowly, 1, &slow_sum);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0 && argc > 1) close(open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  double total = rank < 3 ? exchange_halo(rank) : check_residual(rank);
  MPI_Op_free(&slow_sum);
  MPI_Finalize();
  return total < 0;
}
