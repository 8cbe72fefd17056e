// The rings of records between the callers that record traced calls
// (dravi/trace_stream.c) and the consumer that takes them
// (dravi/trace_flusher.c): what both sides read and write. Internal to the
// tracing library.
#pragma once

#include <linux/futex.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trace_stream.h"

#define RING_RECORDS 2048

enum { NOT_STARTED, TRACING, STOPPED };
extern atomic_int stream_state;

// The consumer's view of one ring.
struct ring_view {
  uint_fast64_t taken;  // its own head, published as `head` after a drain
  struct record overflow;  // a whole copy of the overflow record, to be taken
  uint_fast64_t overflow_copied, overflow_repeats;  // its overflow_seq and repeats
  // The ring's newest record taken, and how many identical calls it stands
  // for that are not formatted yet.
  struct record run;
  uint32_t run_thread;
  uint64_t run_calls;
  bool has_run;
  uint32_t newest_calls;  // the calls of the last ring record taken counted so far
  // Watching the owner: its tail and overflow when last looked at, when they
  // were first seen so, and when it was first seen out of calls since.
  uint_fast64_t seen_tail, seen_overflow, seen_newest;
  long long seen_ns, out_ns;
  long long lasted_said;  // whole seconds
  bool returned_said;
  // The last call of a thread that left the ring to another, to be announced
  // as returned a second after it was first seen out of it.
  struct record departed;
  uint32_t departed_thread;
  long long departed_ns;
  bool departed_waiting;
};

struct ring {
  // Written by the owner.
  _Alignas(64) atomic_uint_fast64_t tail;
  // The newest record's position (high half, its low 32 bits) and the calls
  // it stands for so far (low half).
  atomic_uint_fast64_t newest;
  bool may_fold;  // the newest record is the owner's own
  atomic_uint in_calls;
  // Odd while the owner writes `overflow`; 2 more for each call written there.
  atomic_uint_fast64_t overflow_seq;
  atomic_uint_fast64_t overflow_at;  // the ring position it comes before
  // How many calls before the newest one written there were the same call.
  atomic_uint_fast64_t overflow_repeats;
  // Written by the consumer.
  _Alignas(64) atomic_uint_fast64_t head;
  // The overflow_seq of the last overflow record taken, and how many calls
  // the overflow records taken stood for.
  atomic_uint_fast64_t overflow_taken, overflow_sent;
  atomic_bool owned;
  atomic_uint thread;  // the owner's index, set by the owner on adoption
  struct ring* next;  // set before the ring is listed, then fixed
  struct ring_view view;  // the consumer's
  struct record overflow;
  struct record overflow_before;  // the owner's copy of the one it replaces
  struct record records[RING_RECORDS];
  // The calls the thread's record before each one stands for, set when the
  // record is published (a record has no room left for it).
  uint32_t before[RING_RECORDS];
};

// Every ring, newest first; the list only grows.
extern _Atomic(struct ring*) rings;

// The flusher's state, which a caller reads after publishing a record.
enum { AWAKE, IDLE, GATHERING };
extern atomic_int flusher_state;

// Calls made inside their thread's recording.
extern atomic_uint_fast64_t nested_dropped;

static inline void futex(atomic_int* word, int op, int value) {
  syscall(SYS_futex, word, op, value, NULL, NULL, 0);
}

void wake_flusher(void);

// Before the first record: false when the rings cannot be kept.
bool rings_start(void);

// Two records of one call: the same call with the same values, on the same
// communicator, from the same place in the program.
static inline bool same_call(const struct record* a, const struct record* b) {
  if (a->call != b->call || a->rank != b->rank || a->size != b->size ||
      a->context != b->context || a->site != b->site) {
    return false;
  }
  return memcmp(a->value, b->value, sizeof a->value) == 0;
}
