# A Python MPI program (mpi4py) for the tests of whole jobs: each rank sends
# its rank to the next one, the ranks meet at a barrier, and each prints what
# it received, and writes the same line to DIR/line.<rank> when given DIR.
import sys

from mpi4py import MPI

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
out = bytearray([rank])
got = bytearray(1)
if rank == 0:
    comm.Send([out, MPI.BYTE], dest=(rank + 1) % size, tag=5)
    comm.Recv([got, MPI.BYTE], source=(rank - 1) % size, tag=5)
else:
    comm.Recv([got, MPI.BYTE], source=(rank - 1) % size, tag=5)
    comm.Send([out, MPI.BYTE], dest=(rank + 1) % size, tag=5)
comm.Barrier()
line = f"mpi4py rank {rank} of {size}: got {got[0]}"
print(line, flush=True)
if len(sys.argv) > 1:
    with open(f"{sys.argv[1]}/line.{rank}", "w") as out:
        print(line, file=out)
