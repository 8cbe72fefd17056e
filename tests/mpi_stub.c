// A stand-in for an MPI library, built twice under one name: with
// MPI_Barrier (what mpi_missing is linked against) and without it (what it
// finds at run time when the test points LD_LIBRARY_PATH there).
#ifdef WITH_BARRIER
int MPI_Barrier(int comm) { return comm; }
#endif
int mpi_stub_version(void) { return 1; }
