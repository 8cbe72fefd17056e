/* A program whose call sites the node names in the tests: built with -g,
   without, and stripped. Each call to record_call is on its marked line. */
#include "site_fixture.h"

int exchange_halo(int steps) {
  int sum = record_call(0, (void*)exchange_halo); /* SITE0 */
  for (int i = 0; i < steps; ++i) sum += i;
  /* The call's return address is the first of the next line's code. */
  record_call(1, (void*)exchange_halo); /* SITE1 */
  return sum + steps;
}

int reduce_sum(int value);

/* Inlined also without optimisation: its call is reduce_sum's code, with
   this function's line. */
static inline __attribute__((always_inline)) int halo_step(int value) {
  return record_call(3, (void*)reduce_sum) + value; /* SITE3 */
}

int reduce_sum(int value) {
  return record_call(2, (void*)reduce_sum) + halo_step(value); /* SITE2 */
}

int main(void) {
  int total = exchange_halo(3) + reduce_sum(4);
  print_sites();
  return total > 0 ? 0 : 1;
}
