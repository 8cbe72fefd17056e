// A program whose MPI library lacks the MPI_Barrier it was linked against
// (see mpi_stub.c): bound lazily, it prints "calling" and then fails at the
// call.
#include <stdio.h>

int MPI_Barrier(int comm);

int main(void) {
  printf("calling\n");
  fflush(stdout);
  return MPI_Barrier(0);
}
