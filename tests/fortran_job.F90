! A Fortran MPI program for the tracing library's tests: a ring of sends and
! receives, a barrier, a reduction, and a barrier on a communicator split off
! MPI_COMM_WORLD. Prints "sum N" on rank 0. With `use mpi`, or with
! `use mpi_f08` when built with -DUSE_MPI_F08.
program fortran_job
#ifdef USE_MPI_F08
  use mpi_f08
  implicit none
  integer :: ierr, rank, size, next, prev, token, total
  type(MPI_Comm) :: half
  type(MPI_Status) :: status
#else
  use mpi
  implicit none
  integer :: ierr, rank, size, next, prev, token, total, half
  integer :: status(MPI_STATUS_SIZE)
#endif
  call MPI_Init(ierr)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
  call MPI_Comm_size(MPI_COMM_WORLD, size, ierr)
  next = mod(rank + 1, size)
  prev = mod(rank + size - 1, size)
  token = rank
  if (rank == 0) then
    call MPI_Send(token, 1, MPI_INTEGER, next, 7, MPI_COMM_WORLD, ierr)
    call MPI_Recv(token, 1, MPI_INTEGER, prev, 7, MPI_COMM_WORLD, status, ierr)
  else
    call MPI_Recv(token, 1, MPI_INTEGER, prev, 7, MPI_COMM_WORLD, status, ierr)
    call MPI_Send(token, 1, MPI_INTEGER, next, 7, MPI_COMM_WORLD, ierr)
  end if
  call MPI_Barrier(MPI_COMM_WORLD, ierr)
  call MPI_Allreduce(rank, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD, ierr)
  call MPI_Comm_split(MPI_COMM_WORLD, 0, rank, half, ierr)
  call MPI_Barrier(half, ierr)
  call MPI_Comm_free(half, ierr)
  if (rank == 0) print '(a,i0)', 'sum ', total
  call MPI_Finalize(ierr)
end program fortran_job
