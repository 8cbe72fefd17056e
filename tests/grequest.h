// Callbacks of a generalized request that completes with nothing to say, for
// the MPI test programs that start one (a request the tracing library did not
// see made). Header-only: each program is one file built by mpicc.
#pragma once

#include <mpi.h>

static int grequest_query(void* state, MPI_Status* status) {
  (void)state;
  MPI_Status_set_elements(status, MPI_BYTE, 0);
  MPI_Status_set_cancelled(status, 0);
  status->MPI_SOURCE = MPI_UNDEFINED;
  status->MPI_TAG = MPI_UNDEFINED;
  return MPI_SUCCESS;
}

static int grequest_free(void* state) {
  (void)state;
  return MPI_SUCCESS;
}

static int grequest_cancel(void* state, int complete) {
  (void)state;
  (void)complete;
  return MPI_SUCCESS;
}
