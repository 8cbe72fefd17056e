// A program that calls MPI_Barrier with no MPI library to define it, linked
// with the symbol left unresolved and bound lazily: it prints "calling" and
// then fails at the call, as a program whose MPI library went missing.
#include <stdio.h>

int MPI_Barrier(int comm);

int main(void) {
  printf("calling\n");
  fflush(stdout);
  return MPI_Barrier(0);
}
