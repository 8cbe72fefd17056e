! The Fortran form of dravi_errno.c for the tracing library's test of errno,
! through the Fortran entry points: each call made with errno set to 4242,
! then "CALL errno=N" with the errno the call left. Its file open succeeds:
! MPICH's Fortran binding converts the handle a failed one leaves unset.
!
!   dravi_errno_fortran DIR       DIR: a directory for its files
program dravi_errno_fortran
  use, intrinsic :: iso_c_binding
  use mpi
  implicit none
  interface
    function errno_location() bind(C, name='__errno_location')
      import :: c_ptr
      type(c_ptr) :: errno_location
    end function errno_location
  end interface
  integer(c_int), pointer :: errno
  integer, parameter :: mark = 4242
  integer :: ierr, file, copy
  character(len=4096) :: dir

  call get_command_argument(1, dir)
  call c_f_pointer(errno_location(), errno)
  errno = mark
  call MPI_Init(ierr)
  call report('MPI_Init', errno)
  errno = mark
  call MPI_File_open(MPI_COMM_SELF, trim(dir) // '/created', &
                     MPI_MODE_CREATE + MPI_MODE_RDWR + MPI_MODE_DELETE_ON_CLOSE, &
                     MPI_INFO_NULL, file, ierr)
  call report('MPI_File_open created', errno)
  errno = mark
  call MPI_File_close(file, ierr)
  call report('MPI_File_close', errno)
  errno = mark
  call MPI_Comm_dup(MPI_COMM_WORLD, copy, ierr)
  call report('MPI_Comm_dup', errno)
  errno = mark
  call MPI_Barrier(copy, ierr)
  call report('MPI_Barrier', errno)
  call MPI_Comm_free(copy, ierr)
  errno = mark
  call MPI_Finalize(ierr)
  call report('MPI_Finalize', errno)

contains

  ! `seen` is copied on the way in: printing may change errno.
  subroutine report(call, seen)
    character(len=*), intent(in) :: call
    integer(c_int), value :: seen
    print '(a,a,i0)', call, ' errno=', seen
  end subroutine report
end program dravi_errno_fortran
