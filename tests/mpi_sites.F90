! A job of 6 ranks hung in MPI_Allreduce on MPI_COMM_WORLD at two places in
! the code: ranks 0-2 in exchange_halo, ranks 3-5 in check_residual, as
! tests/mpi_sites.c, in Fortran. The reduction's operation takes 60 seconds.
! Once every rank is past MPI_Init, rank 0 creates the file named by the
! first argument. The lines of the two calls carry a comment "site:" with
! the call's name, by which the tests find them.
program mpi_sites
  use mpi
  implicit none
  integer :: ierr, rank, slow_sum, unit
  double precision :: total
  character(len=4096) :: started
  external :: sum_slowly
  call MPI_Init(ierr)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
  call MPI_Op_create(sum_slowly, .true., slow_sum, ierr)
  call MPI_Barrier(MPI_COMM_WORLD, ierr)
  if (rank == 0 .and. command_argument_count() > 0) then
    call get_command_argument(1, started)
    open(newunit=unit, file=trim(started), status='replace')
    close(unit)
  end if
  if (rank < 3) then
    call exchange_halo(dble(rank), slow_sum, total)
  else
    call check_residual(dble(rank), slow_sum, total)
  end if
  call MPI_Finalize(ierr)
end program mpi_sites

subroutine exchange_halo(value, op, total)
  use mpi
  implicit none
  double precision, intent(in) :: value
  integer, intent(in) :: op
  double precision, intent(out) :: total
  integer :: ierr
  call MPI_Allreduce(value, total, 1, MPI_DOUBLE_PRECISION, op, MPI_COMM_WORLD, ierr) ! site: halo
end subroutine exchange_halo

subroutine check_residual(value, op, total)
  use mpi
  implicit none
  double precision, intent(in) :: value
  integer, intent(in) :: op
  double precision, intent(out) :: total
  integer :: ierr
  call MPI_Allreduce(value, total, 1, MPI_DOUBLE_PRECISION, op, MPI_COMM_WORLD, ierr) ! site: residual
  total = total / 2
end subroutine check_residual

subroutine sum_slowly(invec, inoutvec, len, datatype)
  use mpi
  implicit none
  integer, intent(in) :: len, datatype
  double precision, intent(in) :: invec(len)
  double precision, intent(inout) :: inoutvec(len)
  if (datatype == MPI_DATATYPE_NULL) return
  call sleep(60)
  inoutvec = inoutvec + invec
end subroutine sum_slowly
