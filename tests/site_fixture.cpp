// The C++ caller of the site fixtures: its sites are in functions whose
// symbols are mangled.
#include "site_fixture.h"

namespace solver {

struct Grid {
  int cells;
};

__attribute__((noinline)) int exchange_halo(Grid& grid, int steps) {
  int sum = record_call(0, reinterpret_cast<void*>(&exchange_halo)) + grid.cells;  // SITE0
  record_call(1, reinterpret_cast<void*>(&exchange_halo));  // SITE1
  return sum + steps;
}

template <typename T>
__attribute__((noinline)) T reduce_sum(T value);

// Inlined also without optimisation: its call is reduce_sum's code.
template <typename T>
inline __attribute__((always_inline)) T halo_step(T value) {
  return record_call(3, reinterpret_cast<void*>(&reduce_sum<T>)) + value;  // SITE3
}

template <typename T>
__attribute__((noinline)) T reduce_sum(T value) {
  return record_call(2, reinterpret_cast<void*>(&reduce_sum<T>)) + halo_step(value);  // SITE2
}

}  // namespace solver

int main() {
  solver::Grid grid{2};
  int total = solver::exchange_halo(grid, 3) + solver::reduce_sum<long>(4);
  print_sites();
  return total > 0 ? 0 : 1;
}
