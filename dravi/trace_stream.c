// The stream of traces: per-thread rings of records, the batch, the node
// socket and the flusher thread.
//
// Rings. Each thread that records has a ring of its own, a single-producer,
// single-consumer queue: the thread appends at `tail`, the consumer (the
// flusher, or a thread in stream_send_now, one at a time under `lock`) takes
// from `head`. The caller never waits: when its ring is full, its call goes to
// the ring's overflow record instead, which the consumer takes after the
// ring's records that came before it; a newer call replaces an overflow record
// the consumer has not taken, which counts as dropped unless it was the same
// call (then the overflow record stands for both). So the newest call of
// every thread always reaches the socket, and a thread repeating one call
// loses none while the flusher gets no processor time. Rings are kept in a list that only
// grows, and a thread that ends leaves its ring to the next new thread once
// the consumer has emptied it, so there are at most as many rings as threads
// ever recorded at once.
//
// Signals. A thread is busy from record_begin to record_end; a call a signal
// handler makes meanwhile is dropped (counted), so that it never takes the
// slot the interrupted call is filling.
//
// Calls. A thread counts the traced calls it is in (a handler's call may come
// inside another): one store on entry, one on return. The flusher watches
// each thread: a call that lasts is announced again about once a second with
// `lasted`, and a thread out of its last call for a second is announced once
// with `returned`.
//
// Order. Each ring is taken in its order; between rings, the record taken
// first goes first, by a time stamp from the processor's counter (a few
// cycles, no shared cache line). So a thread's call that happened before
// another thread's (the program's first call before the threads it starts,
// their calls before the join that ends them) is sent before it.
//
// Folding. A run of identical calls of one thread goes as one trace with
// `calls` (how many); the run ends at the next different call and at the end
// of every drain, so the newest call is never held back. A caller whose call
// is the same as its ring's newest record only counts it there (`newest`, the
// record's position and its calls so far; `before` beside the next record keeps
// the final count), so a fast caller repeating one call writes no record and
// costs the node one trace per drain, not one per call.
//
// Waking the flusher. The flusher sleeps on a futex while every ring and the
// batch are empty (IDLE), and once a record woke it, gathers a batch
// (GATHERING) for at most FLUSH_DELAY_NS: less when records come fast, so
// that the fullest ring is a quarter full by the end (see adapt_gather). A
// caller publishes its record with a sequentially consistent store and then
// reads `flusher_state`; the flusher sets it with a sequentially consistent
// store and then reads every ring's tail, so one of the two always sees the
// other. A caller makes a system call
// only for the first record after IDLE, and for the record that fills its
// ring half while GATHERING (so a fast caller's ring is emptied long before
// it is full), or that finds it full. While a thread is in a call or has not been announced out of
// it, the flusher's sleep is bounded by WATCH_NS.
//
// Batching. The consumer formats records as trace texts, each followed by
// NODE_SOCKET_MARK, into one batch of at most 64 KiB, and writes it with one
// non-blocking send, at most FLUSH_DELAY_NS after the record that woke the
// flusher. The connection's first byte is the mark. A socket that takes part
// of a batch gets the rest first, so the stream always consists of whole
// traces; while the socket is full, records wait in the rings. A peer that
// hung up ends the tracing. The socket is non-blocking and sends never raise
// SIGPIPE. At MPI_Finalize and at exit everything recorded is sent, waiting
// for the socket FINAL_WAIT_NS at most; at exit the stream then ends between
// two traces (a trace the socket took part of gets as long again for its
// rest).
//
// fork: the child stops tracing: it closes its copy of the socket at once
// (the local master must see the connection end with the parent) and drops
// the parent's records, which the parent sends.
#define _GNU_SOURCE

#include "trace_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "node_socket_format.h"

#define BATCH_CAPACITY 65536
// The longest trace text: an operation name, TRACE_VALUES + 6 pairs and
// what the call's format function adds.
#define TRACE_CAPACITY (512 + TRACE_EXTRA_CAPACITY)
#define RING_RECORDS 4096
#define FLUSH_DELAY_NS 50000000L
#define MIN_GATHER_NS 1000000L
#define NS_PER_S 1000000000LL
// How often the flusher looks at threads in a call, or not yet announced
// out of one.
#define WATCH_NS 250000000L
#define FINAL_WAIT_NS NS_PER_S
// Connecting to a listener whose queue is full is retried by the flusher,
// every FLUSH_DELAY_NS, this many times.
#define CONNECT_RETRIES 40

enum { NOT_STARTED, TRACING, STOPPED };
static atomic_int state = NOT_STARTED;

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

static _Atomic(struct ring*) rings;
static __thread struct ring* own_ring __attribute__((tls_model("initial-exec")));
static __thread volatile bool own_busy __attribute__((tls_model("initial-exec")));
static pthread_key_t ring_key;
static atomic_uint threads_seen;
enum { AWAKE, IDLE, GATHERING };
static atomic_int flusher_state;
// How many records the thread's ring held when it took its last one.
static __thread uint_fast64_t own_fill __attribute__((tls_model("initial-exec")));
// Calls made inside their thread's recording.
static atomic_uint_fast64_t nested_dropped;

// Guarded by `lock`: the batch, the socket and the consumer's side of the rings.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static const struct call_descriptor* descriptors;
static char batch[BATCH_CAPACITY];
static size_t batch_used;
static bool batch_cut;  // the socket took part of the batch's first trace
static int node_fd = -1;
static char* node_dir;
static bool connected;
static int connect_tries;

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

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * NS_PER_S + now.tv_nsec;
}

static struct timespec timespec_of(long long ns) {
  struct timespec t = {(time_t)(ns / NS_PER_S), (long)(ns % NS_PER_S)};
  return t;
}

static void futex(atomic_int* word, int op, int value) {
  syscall(SYS_futex, word, op, value, NULL, NULL, 0);
}

static void wake_flusher(void) {
  if (atomic_exchange(&flusher_state, AWAKE) != AWAKE) {
    futex(&flusher_state, FUTEX_WAKE_PRIVATE, 1);
  }
}

static void stop_tracing_locked(void) {
  atomic_store(&state, STOPPED);
  if (node_fd >= 0) close(node_fd);
  node_fd = -1;
  batch_used = 0;
  wake_flusher();
}

// ---------------------------------------------------------------------------
// The recording side.

static void release_ring(void* ring) {
  atomic_store_explicit(&((struct ring*)ring)->owned, false, memory_order_release);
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
  return atomic_load_explicit(&state, memory_order_relaxed) == TRACING;
}

// Two records of one call: the same call with the same values, on the same
// communicator.
static bool same_call(const struct record* a, const struct record* b) {
  if (a->call != b->call || a->rank != b->rank || a->size != b->size ||
      a->context != b->context) {
    return false;
  }
  return memcmp(a->value, b->value, sizeof a->value) == 0;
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

struct record* record_begin(uint32_t call, int32_t rank) {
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
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
  own_fill = tail - atomic_load_explicit(&r->head, memory_order_acquire);
  struct record* record = own_fill == RING_RECORDS ? open_overflow(r, tail)
                                                   : &r->records[tail % RING_RECORDS];
  record->stamp = stamp_now();
  record->call = call;
  record->rank = rank;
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
  unsigned calls = atomic_load_explicit(&r->in_calls, memory_order_relaxed);
  atomic_store_explicit(&r->in_calls, calls + 1, memory_order_relaxed);
  atomic_signal_fence(memory_order_seq_cst);
  own_busy = false;
  int flusher = atomic_load(&flusher_state);
  if (flusher == IDLE ||
      (flusher == GATHERING && (own_fill == RING_RECORDS / 2 || own_fill == RING_RECORDS))) {
    wake_flusher();
  }
}

void record_returned(void) {
  struct ring* r = own_ring;
  unsigned calls = atomic_load_explicit(&r->in_calls, memory_order_relaxed);
  atomic_store_explicit(&r->in_calls, calls - 1, memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Formatting. Under `lock`.

char* put_text(char* out, const char* text) {
  size_t length = strlen(text);
  memcpy(out, text, length);
  return out + length;
}

char* put_pair(char* out, const char* key, long long value) {
  *out++ = ';';
  out = put_text(out, key);
  *out++ = ':';
  char digits[24];
  char* p = digits + sizeof digits;
  unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value
                                           : (unsigned long long)value;
  do {
    *--p = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  size_t length = (size_t)(digits + sizeof digits - p);
  memcpy(out, p, length);
  return out + length;
}

// What a trace says beside its call's record; a pair with value 0 (1 for
// calls) is left out.
struct trace_extras {
  uint64_t calls;
  uint32_t thread;
  long long lasted, returned;
};

// operation:NAME;rank:R;KEY:VALUE...;size:S, the call's own pairs, the
// extras and the mark, into the batch.
static void format_trace(const struct record* record, const struct trace_extras* extras) {
  const struct call_descriptor* call = &descriptors[record->call];
  char* out = batch + batch_used;
  char* end = put_text(out, NODE_SOCKET_OPERATION ":");
  end = put_text(end, call->name);
  end = put_pair(end, "rank", record->rank);
  for (int i = 0; i < call->values; ++i) end = put_pair(end, call->keys[i], record->value[i]);
  if (record->size != NO_SIZE) end = put_pair(end, "size", record->size);
  if (call->format != NULL) end = call->format(record, end);
  if (extras->calls > 1) end = put_pair(end, "calls", (long long)extras->calls);
  if (extras->thread != 0) end = put_pair(end, "thread", extras->thread);
  if (extras->lasted > 0) end = put_pair(end, "lasted", extras->lasted);
  if (extras->returned > 0) end = put_pair(end, "returned", extras->returned);
  *end++ = NODE_SOCKET_MARK;
  batch_used += (size_t)(end - out);
}

static bool batch_has_room(void) { return batch_used + TRACE_CAPACITY <= sizeof batch; }

// ---------------------------------------------------------------------------
// Taking records. Under `lock`.

// The ring's next record in its order, or NULL: the overflow record when the
// consumer has reached the position it comes before, else the ring's record
// there. An overflow record being written comes before every record after
// the ring's tail: the ring waits for it.
static const struct record* next_record(struct ring* r, bool* overflow) {
  struct ring_view* v = &r->view;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_acquire);
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_acquire);
  *overflow = false;
  if (seq != atomic_load_explicit(&r->overflow_taken, memory_order_relaxed)) {
    uint_fast64_t at = tail;
    if (seq % 2 == 0) {
      uint_fast64_t copied_at = atomic_load_explicit(&r->overflow_at, memory_order_relaxed);
      memcpy(&v->overflow, &r->overflow, sizeof v->overflow);
      v->overflow_repeats = atomic_load_explicit(&r->overflow_repeats, memory_order_relaxed);
      atomic_thread_fence(memory_order_acquire);
      *overflow = atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) == seq;
      if (*overflow) at = copied_at;
      v->overflow_copied = seq;
    }
    if (v->taken >= at) return *overflow ? &v->overflow : NULL;
    *overflow = false;
  }
  return v->taken != tail ? &r->records[v->taken % RING_RECORDS] : NULL;
}

// Counts into the ring's run the calls that the last ring record taken gained
// after it was taken, `final` in all. They come before any later record: the
// owner counts no call in a record that an overflow record follows.
static void count_folded(struct ring_view* v, uint32_t final) {
  uint32_t more = final - v->newest_calls;
  v->newest_calls = final;
  v->run_calls += more;  // a run already formatted starts again
}

// The same, as far as the ring's newest record is the last one taken.
static void count_folded_in_newest(struct ring* r) {
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_acquire);
  if (r->view.taken > 0 && (uint32_t)(newest >> 32) == (uint32_t)(r->view.taken - 1)) {
    count_folded(&r->view, (uint32_t)newest);
  }
}

// The calls the ring's last record taken stands for, as far as they are
// known: the next record says how many in all.
static void settle_folded(struct ring* r) {
  if (r->view.taken == atomic_load_explicit(&r->tail, memory_order_acquire)) {
    count_folded_in_newest(r);
  } else {
    count_folded(&r->view, r->before[r->view.taken % RING_RECORDS]);
  }
}

// Formats the ring's run with every call it stands for so far.
static void emit_run(struct ring* r) {
  struct ring_view* v = &r->view;
  settle_folded(r);
  struct trace_extras extras = {v->run_calls, v->run_thread, 0, 0};
  format_trace(&v->run, &extras);
  v->run_calls = 0;
}

// The ring whose run not yet formatted began first.
static struct ring* earliest_run(void) {
  struct ring* earliest = NULL;
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (r->view.run_calls > 0 &&
        (earliest == NULL || r->view.run.stamp < earliest->view.run.stamp)) {
      earliest = r;
    }
  }
  return earliest;
}

// Formats the ring's run, after every other thread's run that began before
// it (a run's trace stands where its first call was); false when the batch
// had no room for them all.
static bool emit_runs_to(struct ring* last) {
  for (;;) {
    if (!batch_has_room()) return false;
    struct ring* r = earliest_run();
    emit_run(r);
    if (r == last) return true;
  }
}

// The calls the overflow record copied stands for: of those written there
// since the last one taken, the newest and the same calls just before it.
static uint64_t overflow_calls(struct ring* r) {
  struct ring_view* v = &r->view;
  uint64_t written = (v->overflow_copied - atomic_load(&r->overflow_taken)) / 2;
  return 1 + (v->overflow_repeats < written - 1 ? v->overflow_repeats : written - 1);
}

static bool folded_waiting(struct ring* r) {
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_relaxed);
  return r->view.taken > 0 && (uint32_t)(newest >> 32) == (uint32_t)(r->view.taken - 1) &&
         (uint32_t)newest != r->view.newest_calls;
}

// Formats the announcement that the thread of the ring's departed call is out
// of it, `returned` whole seconds after it was first seen out.
static void announce_departed(struct ring_view* v, long long returned) {
  struct trace_extras extras = {1, v->departed_thread, 0, returned};
  format_trace(&v->departed, &extras);
  v->departed_waiting = false;
}

// The ring's owner ended and a new thread took the ring over: the old
// thread's run goes first, and its last call, unless it was announced out of
// it, is to be announced returned (the watch does it). False when the batch
// has no room.
static bool hand_over(struct ring* r) {
  struct ring_view* v = &r->view;
  if (v->run_calls > 0 && !emit_runs_to(r)) return false;
  if (!v->returned_said) {
    if (v->departed_waiting) {
      // Two threads left within a second: the earlier goes now.
      if (!batch_has_room()) return false;
      announce_departed(v, 1);
    }
    long long now = now_ns();
    v->departed = v->run;
    v->departed_thread = v->run_thread;
    v->departed_ns = v->out_ns != 0 ? v->out_ns : now;
    v->departed_waiting = true;
  }
  v->returned_said = false;
  v->lasted_said = 0;
  v->out_ns = 0;
  v->has_run = false;
  return true;
}

// Takes the ring's next record into its run; false when the batch has no
// room for the run that the record ends.
static bool take(struct ring* r, const struct record* record, bool overflow) {
  struct ring_view* v = &r->view;
  if (overflow) {
    count_folded_in_newest(r);
  } else {
    count_folded(v, r->before[v->taken % RING_RECORDS]);
  }
  uint64_t calls = overflow ? overflow_calls(r) : 1;
  uint32_t thread = atomic_load_explicit(&r->thread, memory_order_relaxed);
  if (v->has_run && thread != v->run_thread && !hand_over(r)) return false;
  if (v->run_calls > 0 && same_call(record, &v->run)) {
    v->run_calls += calls;
  } else {
    if (v->run_calls > 0 && !emit_runs_to(r)) return false;
    v->run = *record;
    v->run_thread = thread;
    v->run_calls = calls;
    v->has_run = true;
  }
  if (!overflow) {
    ++v->taken;
    v->newest_calls = 1;
    return true;
  }
  atomic_store_explicit(&r->overflow_taken, v->overflow_copied, memory_order_relaxed);
  atomic_store_explicit(&r->overflow_sent, atomic_load(&r->overflow_sent) + calls,
                        memory_order_relaxed);
  return true;
}

// The ring whose next record was taken first, with that record, or NULL
// when every ring waits.
static struct ring* earliest_ring(const struct record** first, bool* overflow) {
  struct ring* earliest = NULL;
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    bool from_overflow;
    const struct record* next = next_record(r, &from_overflow);
    if (next != NULL && (earliest == NULL || next->stamp < (*first)->stamp)) {
      earliest = r;
      *first = next;
      *overflow = from_overflow;
    }
  }
  return earliest;
}

// Takes records in the order they were taken and formats them into the batch
// while it has room, then the runs they end with. The rings' heads are
// published once at the end, so that a caller's view of its head is not
// invalidated for every record. True when it took or formatted anything.
static bool drain_locked(void) {
  size_t used = batch_used;
  bool took = false;
  struct ring* r;
  const struct record* record;
  bool overflow;
  while ((r = earliest_ring(&record, &overflow)) != NULL && take(r, record, overflow)) took = true;
  for (r = atomic_load(&rings); r != NULL; r = r->next) {
    uint64_t before = r->view.run_calls;
    settle_folded(r);
    if (r->view.run_calls != before) took = true;
  }
  while (batch_has_room() && (r = earliest_run()) != NULL) emit_run(r);
  for (r = atomic_load(&rings); r != NULL; r = r->next) {
    if (atomic_load_explicit(&r->head, memory_order_relaxed) != r->view.taken) {
      atomic_store_explicit(&r->head, r->view.taken, memory_order_release);
    }
  }
  return took || batch_used != used;
}

// True when the ring holds anything not yet formatted.
static bool ring_waiting(struct ring* r) {
  return r->view.run_calls > 0 || folded_waiting(r) ||
         atomic_load(&r->head) != atomic_load(&r->tail) ||
         r->view.taken != atomic_load(&r->tail) ||
         atomic_load(&r->overflow_seq) != atomic_load(&r->overflow_taken);
}

static bool records_waiting(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (ring_waiting(r)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Watching the threads' calls. Under `lock`.

// Announces the ring's owner again when its newest call, already sent, has
// lasted another second, or when the owner has been out of it for a
// second. True while it may have more to announce.
static bool watch_ring(struct ring* r, long long now) {
  struct ring_view* v = &r->view;
  // Records not taken yet may be a new owner's: the hand-over comes first.
  if (ring_waiting(r)) return true;
  if (v->departed_waiting && now - v->departed_ns >= NS_PER_S && batch_has_room()) {
    announce_departed(v, (now - v->departed_ns) / NS_PER_S);
  }
  bool departing = v->departed_waiting;
  uint_fast64_t tail = atomic_load(&r->tail), seq = atomic_load(&r->overflow_seq);
  uint_fast64_t newest = atomic_load(&r->newest);
  if (tail != v->seen_tail || seq != v->seen_overflow || newest != v->seen_newest) {
    v->seen_tail = tail;
    v->seen_overflow = seq;
    v->seen_newest = newest;
    v->seen_ns = now;
    v->out_ns = 0;
    v->lasted_said = 0;
    v->returned_said = false;
  }
  if (!v->has_run || v->returned_said) return departing;
  struct trace_extras extras = {1, v->run_thread, 0, 0};
  if (atomic_load_explicit(&r->in_calls, memory_order_relaxed) > 0) {
    v->out_ns = 0;
    extras.lasted = (now - v->seen_ns) / NS_PER_S;
    if (extras.lasted <= v->lasted_said || !batch_has_room()) return true;
    v->lasted_said = extras.lasted;
  } else {
    if (v->out_ns == 0) v->out_ns = now;
    extras.returned = (now - v->out_ns) / NS_PER_S;
    if (extras.returned < 1 || !batch_has_room()) return true;
    v->returned_said = true;
  }
  format_trace(&v->run, &extras);
  return !v->returned_said || departing;
}

// True while a thread may have more to announce.
static bool watch_locked(void) {
  bool watching = false;
  long long now = now_ns();
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (watch_ring(r, now)) watching = true;
  }
  return watching;
}

// ---------------------------------------------------------------------------
// The socket. Under `lock`.

// The node socket's address; a path too long for a socket address is reached
// through a descriptor of its directory, never truncated (a truncated path
// could name another socket). Returns false when it cannot be formed.
static bool node_address(const char* dir, int dir_fd, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int written = dir_fd < 0
                    ? snprintf(addr->sun_path, sizeof addr->sun_path, "%s/" NODE_SOCKET_FILE, dir)
                    : snprintf(addr->sun_path, sizeof addr->sun_path,
                               "/proc/self/fd/%d/" NODE_SOCKET_FILE, dir_fd);
  return written >= 0 && (size_t)written < sizeof addr->sun_path;
}

// One non-blocking connection attempt. A listener with a full queue answers
// EAGAIN: the flusher tries again later.
static void try_connect_locked(void) {
  struct sockaddr_un addr;
  int dir_fd = -1;
  if (!node_address(node_dir, -1, &addr)) {
    dir_fd = open(node_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || !node_address(node_dir, dir_fd, &addr)) {
      if (dir_fd >= 0) close(dir_fd);
      stop_tracing_locked();
      return;
    }
  }
  int rc;
  do {
    rc = connect(node_fd, (const struct sockaddr*)&addr, sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (dir_fd >= 0) close(dir_fd);
  if (rc == 0 || errno == EISCONN) {
    connected = true;
  } else if (errno != EAGAIN || ++connect_tries > CONNECT_RETRIES) {
    stop_tracing_locked();
  }
}

// Writes as much of the batch as the socket takes, without waiting; true
// when it took all of it.
static bool flush_locked(void) {
  if (!connected && node_fd >= 0) try_connect_locked();
  if (!connected) return false;
  if (batch_used == 0) return true;
  ssize_t sent;
  do {
    sent = send(node_fd, batch, batch_used, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) stop_tracing_locked();
    return false;
  }
  if (sent > 0) batch_cut = batch[sent - 1] != NODE_SOCKET_MARK;
  batch_used -= (size_t)sent;
  memmove(batch, batch + sent, batch_used);
  return batch_used == 0;
}

// Waits until the socket may take more, `deadline` at most; false once it
// has passed.
static bool wait_for_socket(long long deadline) {
  long long left = deadline - now_ns();
  if (left <= 0 || !stream_tracing()) return false;
  if (!connected) {
    struct timespec pause = timespec_of(left < MIN_GATHER_NS ? left : MIN_GATHER_NS);
    nanosleep(&pause, NULL);
    return true;
  }
  struct pollfd writable = {node_fd, POLLOUT, 0};
  int ms = (int)((left + 999999) / 1000000);
  return poll(&writable, 1, ms) >= 0 || errno == EINTR;
}

// Sends everything taken so far, waiting for the socket until `deadline`.
// A record another thread is still writing is waited for a millisecond at a
// time.
static void send_all_locked(long long deadline) {
  for (;;) {
    bool progress = drain_locked();
    bool sent_all = flush_locked();
    if (sent_all && !records_waiting()) return;
    if (sent_all && !progress) {
      struct timespec pause = timespec_of(MIN_GATHER_NS);
      if (now_ns() >= deadline) return;
      nanosleep(&pause, NULL);
      continue;
    }
    if (!wait_for_socket(deadline)) return;
  }
}

// Ends the stream between two traces: the rest of a trace the socket took
// part of gets until `deadline`, the traces after it are dropped.
static void end_stream_locked(long long deadline) {
  if (batch_cut && batch_used > 0) {
    batch_used = (size_t)((char*)memchr(batch, NODE_SOCKET_MARK, batch_used) - batch) + 1;
    while (!flush_locked() && wait_for_socket(deadline)) {
    }
  }
  stop_tracing_locked();
}

void stream_send_now(void) {
  if (!stream_tracing()) return;
  int saved_errno = errno;
  pthread_mutex_lock(&lock);
  send_all_locked(now_ns() + FINAL_WAIT_NS);
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The flusher.

// Returns when a record may be waiting (true), or tracing stopped, or after
// `timeout_ns` when it is not negative.
static bool sleep_until_recorded(long timeout_ns) {
  atomic_store(&flusher_state, IDLE);
  long long deadline = now_ns() + timeout_ns;
  while (stream_tracing() && !records_waiting() &&
         atomic_load(&flusher_state) == IDLE) {
    long long left = deadline - now_ns();
    if (timeout_ns >= 0 && left <= 0) break;
    struct timespec wait = timespec_of(left);
    syscall(SYS_futex, &flusher_state, FUTEX_WAIT_PRIVATE, IDLE,
            timeout_ns >= 0 ? &wait : NULL, NULL, 0);
  }
  atomic_store(&flusher_state, AWAKE);
  return records_waiting();
}

static bool ring_half_full(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (atomic_load(&r->tail) - atomic_load(&r->head) >= RING_RECORDS / 2) return true;
  }
  return false;
}

static long gather_ns = FLUSH_DELAY_NS;  // the flusher's

// The next gather's length: short enough that the fullest ring, filling as
// fast as during the last one, holds a quarter of its records at its end, so
// that callers seldom wake the flusher (a system call in the middle of their
// call, where a busy processor may well give their time to another thread).
static void adapt_gather(long elapsed_ns) {
  uint_fast64_t fullest = 0;
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    uint_fast64_t fill = atomic_load(&r->tail) - atomic_load(&r->head);
    if (fill > fullest) fullest = fill;
  }
  double ns = fullest == 0 ? FLUSH_DELAY_NS : (double)elapsed_ns * (RING_RECORDS / 4) / fullest;
  gather_ns = ns < MIN_GATHER_NS ? MIN_GATHER_NS : ns > FLUSH_DELAY_NS ? FLUSH_DELAY_NS : (long)ns;
}

// Returns after gather_ns, or sooner when a ring is half full, when the
// socket took the last batch; while it is full, after FLUSH_DELAY_NS (there
// is no hurry).
static void gather(bool socket_took_all) {
  atomic_store(&flusher_state, GATHERING);
  long long start = now_ns();
  if (socket_took_all && ring_half_full()) {
    atomic_store(&flusher_state, AWAKE);
    adapt_gather(1);  // records come faster than any gather: the shortest
    return;
  }
  long long deadline = start + (socket_took_all ? gather_ns : FLUSH_DELAY_NS);
  while (atomic_load(&flusher_state) == GATHERING) {
    long long left = deadline - now_ns();
    if (left < 0) break;
    struct timespec wait = timespec_of(left);
    syscall(SYS_futex, &flusher_state, FUTEX_WAIT_PRIVATE, GATHERING, &wait, NULL, 0);
  }
  atomic_store(&flusher_state, AWAKE);
  if (socket_took_all) adapt_gather((long)(now_ns() - start));
}

static void* flusher_main(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "dravi-flush");
  pthread_mutex_lock(&lock);
  bool watching = false;
  while (stream_tracing()) {
    bool took_all = batch_used == 0 && connected;
    bool idle = took_all && !records_waiting();
    pthread_mutex_unlock(&lock);
    if (!idle || sleep_until_recorded(watching ? WATCH_NS : -1)) gather(took_all);
    pthread_mutex_lock(&lock);
    drain_locked();
    watching = watch_locked();
    flush_locked();
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

// The flusher blocks every signal, so that none meant for the program is
// delivered to it; its stack is small.
static bool start_flusher(void) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, flusher_main, NULL) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  return started;
}

static void before_fork(void) { pthread_mutex_lock(&lock); }
static void after_fork_in_parent(void) { pthread_mutex_unlock(&lock); }

static void after_fork_in_child(void) {
  stop_tracing_locked();
  pthread_mutex_unlock(&lock);
}

bool stream_start(const char* dir, const struct call_descriptor* calls) {
  if (dir == NULL || dir[0] == '\0' || pthread_key_create(&ring_key, release_ring) != 0 ||
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0 ||
      (node_dir = strdup(dir)) == NULL) {
    atomic_store(&state, STOPPED);
    return false;
  }
  pthread_mutex_lock(&lock);
  descriptors = calls;
  batch[batch_used++] = NODE_SOCKET_MARK;
  node_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  atomic_store(&state, node_fd >= 0 ? TRACING : STOPPED);
  if (node_fd >= 0) try_connect_locked();
  if (stream_tracing() && !start_flusher()) stop_tracing_locked();
  pthread_mutex_unlock(&lock);
  return stream_tracing();
}

// Sends what is left when the program exits, MPI_Finalize or not, and ends
// the stream between two traces. A lock held past the wait (exit called from
// a signal handler that interrupted this thread's send) gives up.
__attribute__((destructor)) static void send_at_exit(void) {
  if (!stream_tracing()) return;
  int saved_errno = errno;
  long long deadline = now_ns() + FINAL_WAIT_NS;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += FINAL_WAIT_NS / NS_PER_S;
  if (pthread_mutex_timedlock(&lock, &until) == 0) {
    send_all_locked(deadline);
    end_stream_locked(deadline + FINAL_WAIT_NS);
    pthread_mutex_unlock(&lock);
  }
  errno = saved_errno;
}
