// The caller's side of the stream of traces: each thread's ring of records,
// the records, and whether the thread is in a call. What happens to the
// records once taken: dravi/trace_flusher.c.
//
// Rings. Each thread that records has a ring of its own, a single-producer,
// single-consumer queue: the thread appends at `tail`, the consumer (the
// flusher, or a thread in stream_send_now, one at a time) takes from `head`.
// The caller never waits: when its ring is full, its call goes to the ring's
// overflow record instead, which the consumer takes after the ring's records
// that came before it; a newer call replaces an overflow record the consumer
// has not taken, which counts as dropped unless it was the same call (then
// the overflow record stands for both). So the newest call of every thread
// always reaches the socket, and a thread repeating one call loses none while
// the flusher gets no processor time. Rings are kept in a list that only
// grows, and a thread that ends leaves its ring to the next new thread once
// the consumer has emptied it, so there are at most as many rings as threads
// ever recorded at once.
//
// Signals. A thread is busy from record_begin to record_end; a call a signal
// handler makes meanwhile is dropped (counted), so that it never takes the
// slot the interrupted call is filling.
//
// Calls. A thread counts the traced calls it is in (a handler's call may come
// inside another): one store on entry, one on return; the flusher watches the
// count. A call can end without returning through its wrapper (a longjmp out
// of an error handler, an exception): the thread's next call proves it over
// when it is made from the frame that made it or from above, since a call
// made inside it would lie deeper on the stack. So does the thread's end.
//
// Order. Each record carries a time stamp from the processor's counter (a
// few cycles, no shared cache line), by which the consumer orders records of
// different rings.
//
// Memory order. Each atomic has one writer (trace_ring.h says which, and
// what a reader may rely on). A record, and the overflow record under its
// sequence count, are published by a release store that the consumer loads
// with acquire; the consumer frees slots the same way through `head`. The
// reason for each ordering is beside it.
//
// Folding. A caller whose call is the same as its ring's newest record only
// counts it there (`newest`, the record's position and its calls so far;
// `before` beside the next record keeps the final count), so a fast caller
// repeating one call writes no record.
//
// Waking the flusher: a store-load handshake. A caller stores its ring's
// tail, then loads `flusher_state`; the flusher stores IDLE, then loads every
// ring's tail; all four seq_cst, so that at least one of the two sees the
// other's store (release and acquire would let each load come before its
// own store is seen). A caller makes a system call only for the first record
// after IDLE, and for the record that fills its ring half while GATHERING
// (so a fast caller's ring is emptied long before it is full), or that finds
// it full. A folded call and an overflow record are outside the handshake
// (stored relaxed and with release): the flusher going idle at that very
// instant takes them when it next wakes (a record, its watch, the end).
#define _GNU_SOURCE

#include "trace_stream.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "trace_ring.h"

atomic_int stream_state = NOT_STARTED;
_Atomic(struct ring*) rings;
atomic_int flusher_state;
atomic_uint_fast64_t nested_dropped;

static __thread struct ring* own_ring __attribute__((tls_model("initial-exec")));
static __thread volatile bool own_busy __attribute__((tls_model("initial-exec")));
static pthread_key_t ring_key;
static atomic_uint threads_seen;
// How many records the thread's ring held when it took its last one.
static __thread uint_fast64_t own_fill __attribute__((tls_model("initial-exec")));
// The calls the thread is in, and the frames (trace_stream.h) of the
// OPEN_FRAMES outermost, innermost last. The ring's in_calls is published
// from own_depth.
#define OPEN_FRAMES 8
static __thread unsigned own_depth __attribute__((tls_model("initial-exec")));
static __thread uintptr_t own_frames[OPEN_FRAMES] __attribute__((tls_model("initial-exec")));

// The processor's time stamp counter; constant rate and synchronized between
// cores on the machines this runs on.
static inline uint64_t stamp_now(void) {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
  uint64_t ticks;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
  return ticks;
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
#endif
}

void wake_flusher(void) {
  // Relaxed: the records it wakes the flusher for are published by their own
  // stores, and the kernel reads the futex word under its own lock.
  if (atomic_exchange_explicit(&flusher_state, AWAKE, memory_order_relaxed) != AWAKE) {
    futex(&flusher_state, FUTEX_WAKE_PRIVATE, 1);
  }
}

// The thread ended: it is in no call, whatever call it left without
// returning, and its ring goes to the next new thread in that state.
static void release_ring(void* ring) {
  struct ring* r = ring;
  atomic_store_explicit(&r->in_calls, 0, memory_order_relaxed);
  // Release: the next owner, claiming the ring with acquire, sees every
  // record, count and overflow this thread wrote.
  atomic_store_explicit(&r->owned, false, memory_order_release);
}

static struct ring* own(struct ring* r) {
  // Relaxed both: the index only has to be unique, and it reaches the
  // consumer with the owner's first record (its release store).
  unsigned index = atomic_fetch_add_explicit(&threads_seen, 1, memory_order_relaxed);
  atomic_store_explicit(&r->thread, index, memory_order_relaxed);
  r->may_fold = false;
  own_ring = r;
  pthread_setspecific(ring_key, r);
  return r;
}

// True when the consumer has taken every record of a ring claimed from a
// finished thread, its overflow record too. After the claim (acquire) the
// owner's tail and overflow_seq are final, so relaxed loads read them; head
// is loaded with acquire so that the consumer's reads of the slots come
// before the new owner writes them. overflow_taken is a count only.
static bool emptied(struct ring* r) {
  return atomic_load_explicit(&r->head, memory_order_acquire) ==
             atomic_load_explicit(&r->tail, memory_order_relaxed) &&
         atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) ==
             atomic_load_explicit(&r->overflow_taken, memory_order_relaxed);
}

// A ring for the calling thread: one a finished thread left, emptied (so that
// every record the consumer takes later is the new owner's), or a new one.
// The ring is claimed before it is found empty: looked at before, its thread
// could still be publishing its last record.
static struct ring* adopt_ring(void) {
  // Acquire: a ring listed is whole (the release push below).
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
    bool free = false;
    // Acquire on the claim: the previous owner released it at its end.
    if (!atomic_compare_exchange_strong_explicit(&r->owned, &free, true, memory_order_acquire,
                                                 memory_order_relaxed)) {
      continue;
    }
    if (emptied(r)) return own(r);
    atomic_store_explicit(&r->owned, false, memory_order_release);  // as the owner left it
  }
  struct ring* r = aligned_alloc(64, sizeof *r);
  if (r == NULL) return NULL;
  memset(r, 0, offsetof(struct ring, records));
  atomic_init(&r->owned, true);
  // Release on the push: a thread that finds the ring in the list sees it
  // zeroed, claimed and linked. A failed exchange only reloads the head.
  r->next = atomic_load_explicit(&rings, memory_order_relaxed);
  while (!atomic_compare_exchange_weak_explicit(&rings, &r->next, r, memory_order_release,
                                                memory_order_relaxed)) {
  }
  return own(r);
}

// Nested calls, and the calls written to an overflow record that a different
// newer call replaced before the consumer took it: all but those taken and
// the one still waiting (with the same calls just before it, which the
// count leaves in as dropped until it is taken).
// Counts only, relaxed: exact once the threads that recorded were joined and
// the consumer's updates reached the caller (stream_send_now takes the lock).
uint64_t stream_dropped(void) {
  uint64_t dropped = atomic_load_explicit(&nested_dropped, memory_order_relaxed);
  // Acquire: the rings listed are whole.
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
    uint_fast64_t written =
        atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) & ~(uint_fast64_t)1;
    dropped += written / 2 - atomic_load_explicit(&r->overflow_sent, memory_order_relaxed) -
               (written != atomic_load_explicit(&r->overflow_taken, memory_order_relaxed) ? 1 : 0);
  }
  return dropped;
}

// Acquire: a thread that sees TRACING without having started it records at
// once, and must see the ring key stream_start made before it.
bool stream_tracing(void) {
  return atomic_load_explicit(&stream_state, memory_order_acquire) == TRACING;
}

// The ring's overflow record, opened for writing: the ring is full.
// The sequence count's writer side: odd first, then a release fence, so that
// a consumer whose copy read any of the writes after the fence finds the
// count changed when it loads it again after its acquire fence.
static struct record* open_overflow(struct ring* r, uint_fast64_t tail) {
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_relaxed);  // its own
  atomic_store_explicit(&r->overflow_seq, seq + 1, memory_order_relaxed);
  atomic_thread_fence(memory_order_release);
  atomic_store_explicit(&r->overflow_at, tail, memory_order_relaxed);
  r->overflow_before = r->overflow;
  return &r->overflow;
}

// Loads relaxed: the owner's own values. The repeats are guarded by the
// count; the even count is stored with release, which publishes the record
// to a consumer that loads it with acquire.
static void close_overflow(struct ring* r) {
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_relaxed);
  uint_fast64_t repeats = atomic_load_explicit(&r->overflow_repeats, memory_order_relaxed);
  bool repeated = seq > 1 && same_call(&r->overflow, &r->overflow_before);
  atomic_store_explicit(&r->overflow_repeats, repeated ? repeats + 1 : 0, memory_order_relaxed);
  atomic_store_explicit(&r->overflow_seq, seq + 1, memory_order_release);
}

// Forgets the calls the thread is in that a call from `frame` proves over:
// their frames are not above it (the stack grows down). A call nested inside
// them lies below them all; one nested deeper than OPEN_FRAMES is never
// proved over early.
static void close_left_calls(uintptr_t frame) {
  while (own_depth > 0 && own_depth <= OPEN_FRAMES && own_frames[own_depth - 1] <= frame) {
    --own_depth;
  }
}

struct record* record_begin(uint32_t call, int32_t rank, uintptr_t site, uintptr_t frame) {
  if (!stream_tracing()) return NULL;
  if (own_busy) {
    atomic_fetch_add_explicit(&nested_dropped, 1, memory_order_relaxed);  // a count
    return NULL;
  }
  own_busy = true;
  // A compiler barrier: no access to the ring moves above the store, which
  // a handler on this thread must see first. Only seq_cst orders a store
  // before later loads.
  atomic_signal_fence(memory_order_seq_cst);
  struct ring* r = own_ring != NULL ? own_ring : adopt_ring();
  if (r == NULL) {
    own_busy = false;
    return NULL;
  }
  close_left_calls(frame);
  // record_end counts the call; nothing in between changes own_depth.
  if (own_depth < OPEN_FRAMES) own_frames[own_depth] = frame;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);  // its own
  // Acquire: the consumer's reads of the slot about to be written, which come
  // before its release store of head, are over.
  own_fill = tail - atomic_load_explicit(&r->head, memory_order_acquire);
  struct record* record = own_fill == RING_RECORDS ? open_overflow(r, tail)
                                                   : &r->records[tail % RING_RECORDS];
  record->stamp = stamp_now();
  record->call = call;
  record->rank = rank;
  record->site = site;
  return record;
}

// Counts the call in the ring's newest record when it is the same call and
// no overflow record came after that one; true when it did. The loads are of
// the owner's own values.
static bool fold_into_newest(struct ring* r, const struct record* record, uint_fast64_t tail) {
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_relaxed);
  if (!r->may_fold || (uint32_t)newest == UINT32_MAX ||
      (atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) != 0 &&
       atomic_load_explicit(&r->overflow_at, memory_order_relaxed) == tail) ||
      !same_call(record, &r->records[(tail - 1) % RING_RECORDS])) {
    return false;
  }
  // Relaxed: the word is its own datum, position and count together, and
  // publishes nothing else. The consumer needs the final count only after it
  // synchronized with a later store (tail, with `before`; or overflow_seq).
  atomic_store_explicit(&r->newest, newest + 1, memory_order_relaxed);
  return true;
}

void record_end(struct record* record) {
  struct ring* r = own_ring;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);  // its own
  if (record == &r->overflow) {
    close_overflow(r);
  } else if (!fold_into_newest(r, record, tail)) {
    r->before[tail % RING_RECORDS] =
        (uint32_t)atomic_load_explicit(&r->newest, memory_order_relaxed);
    // Relaxed: a new position can be seen before its record only by a reader
    // that has not taken the record yet, which ignores it.
    atomic_store_explicit(&r->newest, (uint_fast64_t)(uint32_t)tail << 32 | 1,
                          memory_order_relaxed);
    // Publishes the record, its `before` and the newest position (release),
    // and is the caller's store of the wake handshake (seq_cst).
    atomic_store_explicit(&r->tail, tail + 1, memory_order_seq_cst);
    r->may_fold = true;
  }
  // Relaxed: a hint for the watch. On a weakly ordered processor it may be
  // seen before the record above, and taken for the previous call's state
  // until the watch looks again.
  atomic_store_explicit(&r->in_calls, ++own_depth, memory_order_relaxed);
  // A compiler barrier: every access to the ring stays above the store that
  // frees the thread for a handler's call.
  atomic_signal_fence(memory_order_seq_cst);
  own_busy = false;
  // The caller's load of the wake handshake: seq_cst, after the tail store.
  int flusher = atomic_load_explicit(&flusher_state, memory_order_seq_cst);
  if (flusher == IDLE ||
      (flusher == GATHERING && (own_fill == RING_RECORDS / 2 || own_fill == RING_RECORDS))) {
    wake_flusher();
  }
}

void record_returned(void) {
  // At 0 only when a call was wrongly proved over by one made on another
  // stack above (a coroutine's, a signal handler's on an alternate stack):
  // the count must not wrap to a call for ever.
  if (own_depth > 0) --own_depth;
  atomic_store_explicit(&own_ring->in_calls, own_depth, memory_order_relaxed);  // the hint
}

bool rings_start(void) { return pthread_key_create(&ring_key, release_ring) == 0; }
