// The rings of records between the callers that record traced calls
// (dravi/trace_stream.c) and the consumer that takes them
// (dravi/trace_flusher.c): what both sides read and write. Internal to the
// tracing library.
//
// Every atomic here has one writer, named beside it with what a reader may
// rely on. "Owner": the thread that owns the ring. "Consumer": whoever holds
// the flusher's lock. Orderings are given where the atomics are used.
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
// Set to TRACING once by stream_start (release: the ring key, the descriptors
// and the socket are ready), to STOPPED by the consumer or a fork's child.
// A caller that loads TRACING with acquire may record.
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
  // Owner; only grows. The records before it, and `before` beside each, are
  // written: a consumer that loaded it with acquire may read them. Records
  // from `head` up to it are the consumer's to read, the others the owner's.
  _Alignas(64) atomic_uint_fast64_t tail;
  // Owner. The newest ring record's position (high half, its low 32 bits)
  // and the calls it stands for so far (low half), in one word so that a
  // reader never pairs one record's count with another's position. The
  // count of a position only grows; it is final once the next record is
  // published (which carries it in `before`) or an overflow record follows
  // it (the owner folds no call into a record an overflow record follows).
  atomic_uint_fast64_t newest;
  bool may_fold;  // owner only: the newest record is the owner's own
  // Owner: how many traced calls it is in. A reader may take it for the
  // state of the ring's newest call only once it has seen that record; it
  // orders nothing.
  atomic_uint in_calls;
  // Owner. A sequence count guarding `overflow`, overflow_at and
  // overflow_repeats: odd while the owner writes them, 2 more for each call
  // written there. A copy made between two loads of the same even value
  // (the first acquire, the second after an acquire fence) is whole.
  atomic_uint_fast64_t overflow_seq;
  atomic_uint_fast64_t overflow_at;  // owner: the ring position it comes before
  // Owner: how many calls before the newest one written there were the same.
  atomic_uint_fast64_t overflow_repeats;
  // Consumer; only grows. The records before it are taken and their slots
  // free: stored with release after the consumer's last read of them, and
  // loaded with acquire by an owner about to write a slot again.
  _Alignas(64) atomic_uint_fast64_t head;
  // Consumer: the overflow_seq of the last overflow record taken, and how
  // many calls the overflow records taken stood for. Counts only: the
  // sequence count, not these, guards the overflow record.
  atomic_uint_fast64_t overflow_taken, overflow_sent;
  // Claimed by a thread that adopts the ring (acquire: it sees everything the
  // previous owner wrote), cleared with release when the owner ends.
  atomic_bool owned;
  // Owner: its index, set on adoption before its first record, so a consumer
  // that took a record (through tail or overflow_seq) reads its thread.
  atomic_uint thread;
  struct ring* next;  // set before the ring is listed, then fixed
  struct ring_view view;  // the consumer's
  struct record overflow;
  struct record overflow_before;  // the owner's copy of the one it replaces
  struct record records[RING_RECORDS];
  // The calls the thread's record before each one stands for, set when the
  // record is published (a record has no room left for it).
  uint32_t before[RING_RECORDS];
};

// Every ring, newest first; the list only grows. Pushed by adopting threads
// (a release compare-exchange: the ring is whole before it is listed), read
// by anyone with acquire, after which the whole list may be walked.
extern _Atomic(struct ring*) rings;

// The flusher's state, which a caller reads after publishing a record: the
// flusher sets IDLE or GATHERING, anyone who wakes it sets AWAKE. IDLE is
// one half of a store-load handshake with the callers (trace_stream.c).
enum { AWAKE, IDLE, GATHERING };
extern atomic_int flusher_state;

// Calls made inside their thread's recording: a count, added to by any
// thread, read by stream_dropped.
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
