// An MPI program of one rank for the tracing library's test of errno: each
// call is made with errno set to 4242 and prints "CALL errno=N" right after,
// for calls that set errno (file opens, which fail, or succeed by way of
// failed system calls) and calls that leave it alone, through each kind of
// wrapper (traced at its return, one that learns its communicator or the
// one it makes, one that waits on requests, one without a communicator).
// Built by the MPIs' own compiler wrappers, as a user builds it.
//
//   dravi_errno DIR       DIR: a directory for its files
#include <errno.h>
#include <mpi.h>
#include <stdio.h>

#define MARK 4242

static void report(const char* call) {
  int seen = errno;
  printf("%s errno=%d\n", call, seen);
}

static void open_file(const char* dir, const char* name, int mode, const char* label) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  MPI_File file;
  errno = MARK;
  int rc = MPI_File_open(MPI_COMM_SELF, path, mode, MPI_INFO_NULL, &file);
  report(label);
  if (rc != MPI_SUCCESS) return;
  errno = MARK;
  MPI_File_close(&file);
  report("MPI_File_close");
}

static void exchange_with_self(void) {
  int in = 1, out = 0;
  MPI_Request requests[2];
  MPI_Status statuses[2];
  MPI_Irecv(&out, 1, MPI_INT, 0, 5, MPI_COMM_SELF, &requests[0]);
  MPI_Isend(&in, 1, MPI_INT, 0, 5, MPI_COMM_SELF, &requests[1]);
  errno = MARK;
  MPI_Waitall(2, requests, statuses);
  report("MPI_Waitall");
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* dir = argv[1];
  char present[4096];
  snprintf(present, sizeof present, "%s/present", dir);
  FILE* made = fopen(present, "w");
  if (made == NULL) return 3;
  fclose(made);

  errno = MARK;
  MPI_Init(&argc, &argv);
  report("MPI_Init");
  open_file(dir, "missing/file", MPI_MODE_RDONLY, "MPI_File_open missing");
  open_file(dir, "present", MPI_MODE_CREATE | MPI_MODE_EXCL | MPI_MODE_WRONLY,
            "MPI_File_open exclusive");
  open_file(dir, "present", MPI_MODE_RDONLY, "MPI_File_open present");
  open_file(dir, "created", MPI_MODE_CREATE | MPI_MODE_RDWR | MPI_MODE_DELETE_ON_CLOSE,
            "MPI_File_open created");
  MPI_Comm copy;
  errno = MARK;
  MPI_Comm_dup(MPI_COMM_WORLD, &copy);
  report("MPI_Comm_dup");
  errno = MARK;
  MPI_Barrier(copy);
  report("MPI_Barrier");
  MPI_Comm_free(&copy);
  exchange_with_self();
  errno = MARK;
  MPI_Finalize();
  report("MPI_Finalize");
  return 0;
}
