// A second profiling tool for the tracing library's tests, preloaded after
// it: counts the calls of a few MPI functions, passing each to its PMPI_
// function, and prints the counts at MPI_Finalize:
//   count_tool rank R: MPI_Send N MPI_Recv N MPI_Barrier N MPI_Allreduce N MPI_Finalize 1
#include <mpi.h>
#include <stdatomic.h>
#include <stdio.h>

static atomic_int sends, receives, barriers, allreduces;

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  ++sends;
  return PMPI_Send(buf, count, type, dest, tag, comm);
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
  ++receives;
  return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

int MPI_Barrier(MPI_Comm comm) {
  ++barriers;
  return PMPI_Barrier(comm);
}

int MPI_Allreduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm) {
  ++allreduces;
  return PMPI_Allreduce(in, out, count, type, op, comm);
}

int MPI_Finalize(void) {
  int rank = -1;
  PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
  printf("count_tool rank %d: MPI_Send %d MPI_Recv %d MPI_Barrier %d MPI_Allreduce %d "
         "MPI_Finalize 1\n",
         rank, sends, receives, barriers, allreduces);
  fflush(stdout);
  return PMPI_Finalize();
}
