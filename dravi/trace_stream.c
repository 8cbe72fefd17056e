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
// Folding. A caller whose call is the same as its ring's newest record only
// counts it there (`newest`, the record's position and its calls so far;
// `before` beside the next record keeps the final count), so a fast caller
// repeating one call writes no record.
//
// Waking the flusher. A caller publishes its record with a sequentially
// consistent store and then reads `flusher_state`; the flusher sets it with a
// sequentially consistent store and then reads every ring's tail, so one of
// the two always sees the other. A caller makes a system call only for the
// first record after IDLE, and for the record that fills its ring half while
// GATHERING (so a fast caller's ring is emptied long before it is full), or
// that finds it full.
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
  if (atomic_exchange(&flusher_state, AWAKE) != AWAKE) {
    futex(&flusher_state, FUTEX_WAKE_PRIVATE, 1);
  }
}

// The thread ended: it is in no call, whatever call it left without
// returning, and its ring goes to the next new thread in that state.
static void release_ring(void* ring) {
  struct ring* r = ring;
  atomic_store_explicit(&r->in_calls, 0, memory_order_relaxed);
  atomic_store_explicit(&r->owned, false, memory_order_release);
}

static struct ring* own(struct ring* r) {
  atomic_store_explicit(&r->thread, atomic_fetch_add(&threads_seen, 1), memory_order_relaxed);
  r->may_fold = false;
  own_ring = r;
  pthread_setspecific(ring_key, r);
  return r;
}

// A ring for the calling thread: one a finished thread left, emptied (its
// overflow record too, so that every record the consumer takes later is the
// new owner's), or a new one.
static struct ring* adopt_ring(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    bool free = false;
    if (atomic_load(&r->head) == atomic_load(&r->tail) &&
        atomic_load(&r->overflow_seq) == atomic_load(&r->overflow_taken) &&
        atomic_compare_exchange_strong(&r->owned, &free, true)) {
      return own(r);
    }
  }
  struct ring* r = aligned_alloc(64, sizeof *r);
  if (r == NULL) return NULL;
  memset(r, 0, offsetof(struct ring, records));
  atomic_init(&r->owned, true);
  r->next = atomic_load(&rings);
  while (!atomic_compare_exchange_weak(&rings, &r->next, r)) {
  }
  return own(r);
}

// Nested calls, and the calls written to an overflow record that a different
// newer call replaced before the consumer took it: all but those taken and
// the one still waiting (with the same calls just before it, which the
// count leaves in as dropped until it is taken).
uint64_t stream_dropped(void) {
  uint64_t dropped = atomic_load_explicit(&nested_dropped, memory_order_relaxed);
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    uint_fast64_t written = atomic_load(&r->overflow_seq) & ~(uint_fast64_t)1;
    dropped += written / 2 - atomic_load(&r->overflow_sent) -
               (written != atomic_load(&r->overflow_taken) ? 1 : 0);
  }
  return dropped;
}

bool stream_tracing(void) {
  return atomic_load_explicit(&stream_state, memory_order_relaxed) == TRACING;
}

// The ring's overflow record, opened for writing: the ring is full.
static struct record* open_overflow(struct ring* r, uint_fast64_t tail) {
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_relaxed);
  atomic_store_explicit(&r->overflow_seq, seq + 1, memory_order_relaxed);
  atomic_thread_fence(memory_order_release);
  atomic_store_explicit(&r->overflow_at, tail, memory_order_relaxed);
  r->overflow_before = r->overflow;
  return &r->overflow;
}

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
    atomic_fetch_add_explicit(&nested_dropped, 1, memory_order_relaxed);
    return NULL;
  }
  own_busy = true;
  atomic_signal_fence(memory_order_seq_cst);
  struct ring* r = own_ring != NULL ? own_ring : adopt_ring();
  if (r == NULL) {
    own_busy = false;
    return NULL;
  }
  close_left_calls(frame);
  // record_end counts the call; nothing in between changes own_depth.
  if (own_depth < OPEN_FRAMES) own_frames[own_depth] = frame;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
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
// no overflow record came after that one; true when it did.
static bool fold_into_newest(struct ring* r, const struct record* record, uint_fast64_t tail) {
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_relaxed);
  if (!r->may_fold || (uint32_t)newest == UINT32_MAX ||
      (atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) != 0 &&
       atomic_load_explicit(&r->overflow_at, memory_order_relaxed) == tail) ||
      !same_call(record, &r->records[(tail - 1) % RING_RECORDS])) {
    return false;
  }
  atomic_store_explicit(&r->newest, newest + 1, memory_order_release);
  return true;
}

void record_end(struct record* record) {
  struct ring* r = own_ring;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
  if (record == &r->overflow) {
    close_overflow(r);
  } else if (!fold_into_newest(r, record, tail)) {
    r->before[tail % RING_RECORDS] =
        (uint32_t)atomic_load_explicit(&r->newest, memory_order_relaxed);
    atomic_store_explicit(&r->newest, (uint_fast64_t)(uint32_t)tail << 32 | 1,
                          memory_order_relaxed);
    atomic_store(&r->tail, tail + 1);
    r->may_fold = true;
  }
  atomic_store_explicit(&r->in_calls, ++own_depth, memory_order_relaxed);
  atomic_signal_fence(memory_order_seq_cst);
  own_busy = false;
  int flusher = atomic_load(&flusher_state);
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
  atomic_store_explicit(&own_ring->in_calls, own_depth, memory_order_relaxed);
}

bool rings_start(void) { return pthread_key_create(&ring_key, release_ring) == 0; }
