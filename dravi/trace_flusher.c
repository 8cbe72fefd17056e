// The flusher's side of the stream of traces: it takes the records of every
// thread's ring (dravi/trace_stream.c), folds runs, formats trace texts into
// the batch and writes it to the node socket, and watches the threads' calls.
//
// Order. Each ring is taken in its order; between rings, the record taken
// first goes first, by its time stamp. So a thread's call that happened
// before another thread's (the program's first call before the threads it
// starts, their calls before the join that ends them) is sent before it.
//
// Folding. A run of identical calls of one thread goes as one trace with
// `calls` (how many); the run ends at the next different call, at the end of
// every drain, so the newest call is never held back, and when a new thread
// takes over the ring. The calls a caller counted in its newest record are
// added to its run, so a fast caller repeating one call costs the node one
// trace per drain, not one per call.
//
// Watching. A call that lasts is announced again about once a second with
// `lasted`, and a thread out of its last call for a second is announced once
// with `returned`, also when it ended and a new thread took over its ring.
//
// Waking. The flusher sleeps on a futex while every ring and the batch are
// empty (IDLE), and once a record woke it, gathers a batch (GATHERING) for at
// most FLUSH_DELAY_NS: less when records come fast, so that the fullest ring
// is a quarter full by the end (see adapt_gather). While a thread is in a
// call or has not been announced out of it, the flusher's sleep is bounded by
// WATCH_NS.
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
// Memory order: trace_ring.h says who writes each of the ring's atomics and
// what a reader may rely on; the reason for each ordering is beside it.
//
// fork: the child stops tracing: it closes its copy of the socket at once
// (the local master must see the connection end with the parent) and drops
// the parent's records, which the parent sends.
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "node_socket_format.h"
#include "sites.h"
#include "trace_ring.h"
#include "trace_stream.h"

#define BATCH_CAPACITY 65536
// The longest trace text: an operation name, TRACE_VALUES + 6 pairs, what
// the call's format function adds and the call's site.
#define TRACE_CAPACITY (512 + TRACE_EXTRA_CAPACITY + SITE_CAPACITY)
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

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * NS_PER_S + now.tv_nsec;
}

static struct timespec timespec_of(long long ns) {
  struct timespec t = {(time_t)(ns / NS_PER_S), (long)(ns % NS_PER_S)};
  return t;
}

static void stop_tracing_locked(void) {
  // Relaxed: it publishes nothing; a caller that sees it records no more.
  atomic_store_explicit(&stream_state, STOPPED, memory_order_relaxed);
  if (node_fd >= 0) close(node_fd);
  node_fd = -1;
  batch_used = 0;
  wake_flusher();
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
  end = put_site(end, record->site);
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
  // Acquire: the records before it are written.
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_acquire);
  // The sequence count's reader side. Acquire: an even count's record, and
  // the repeats and position beside it, are written.
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_acquire);
  *overflow = false;
  if (seq != atomic_load_explicit(&r->overflow_taken, memory_order_relaxed)) {  // its own
    uint_fast64_t at = tail;
    if (seq % 2 == 0) {
      // Relaxed under the count, like the copy.
      uint_fast64_t copied_at = atomic_load_explicit(&r->overflow_at, memory_order_relaxed);
      memcpy(&v->overflow, &r->overflow, sizeof v->overflow);
      v->overflow_repeats = atomic_load_explicit(&r->overflow_repeats, memory_order_relaxed);
      // Keeps the copy's reads above the count's second load: an owner that
      // wrote any of them meanwhile (after its release fence) shows a new
      // count, and the copy is not used.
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
  // Relaxed: the word is its own datum. Before an overflow record its count
  // is final once the overflow record was loaded (acquire on overflow_seq);
  // at the tail, any count seen will do.
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_relaxed);
  if (r->view.taken > 0 && (uint32_t)(newest >> 32) == (uint32_t)(r->view.taken - 1)) {
    count_folded(&r->view, (uint32_t)newest);
  }
}

// The calls the ring's last record taken stands for, as far as they are
// known: the next record says how many in all.
static void settle_folded(struct ring* r) {
  // Acquire: `before` of the next record, read when there is one, is written.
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
  // Acquire on the list, here and below: the rings listed are whole.
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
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
  uint64_t written =
      (v->overflow_copied - atomic_load_explicit(&r->overflow_taken, memory_order_relaxed)) / 2;
  return 1 + (v->overflow_repeats < written - 1 ? v->overflow_repeats : written - 1);
}

// Relaxed: a fold is outside the wake handshake (trace_stream.c); taking it
// reads the word again.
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
  // Relaxed: the owner set it before the record, which was loaded with acquire.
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
  // Counts, relaxed: the copy is the consumer's own and the sequence count
  // guards the record.
  atomic_store_explicit(&r->overflow_taken, v->overflow_copied, memory_order_relaxed);
  atomic_store_explicit(&r->overflow_sent,
                        atomic_load_explicit(&r->overflow_sent, memory_order_relaxed) + calls,
                        memory_order_relaxed);
  return true;
}

// The ring whose next record was taken first, with that record, or NULL
// when every ring waits.
static struct ring* earliest_ring(const struct record** first, bool* overflow) {
  struct ring* earliest = NULL;
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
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
  sites_recheck();
  size_t used = batch_used;
  bool took = false;
  struct ring* r;
  const struct record* record = NULL;
  bool overflow;
  while ((r = earliest_ring(&record, &overflow)) != NULL && take(r, record, overflow)) took = true;
  for (r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL; r = r->next) {
    uint64_t before = r->view.run_calls;
    settle_folded(r);
    if (r->view.run_calls != before) took = true;
  }
  while (batch_has_room() && (r = earliest_run()) != NULL) emit_run(r);
  for (r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL; r = r->next) {
    if (atomic_load_explicit(&r->head, memory_order_relaxed) != r->view.taken) {  // its own
      // Release: every read of the slots freed is done before the owner,
      // loading head with acquire, writes them again.
      atomic_store_explicit(&r->head, r->view.taken, memory_order_release);
    }
  }
  return took || batch_used != used;
}

// True when the ring holds anything not yet formatted. Its tail is loaded
// seq_cst: after IDLE is stored, this is the flusher's load of the wake
// handshake (trace_stream.c). An overflow record is outside it (relaxed:
// taking it loads the count again with acquire); head and overflow_taken
// are the consumer's own.
static bool ring_waiting(struct ring* r) {
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_seq_cst);
  return r->view.run_calls > 0 || folded_waiting(r) ||
         atomic_load_explicit(&r->head, memory_order_relaxed) != tail || r->view.taken != tail ||
         atomic_load_explicit(&r->overflow_seq, memory_order_relaxed) !=
             atomic_load_explicit(&r->overflow_taken, memory_order_relaxed);
}

static bool records_waiting(void) {
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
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
  // Relaxed: only whether the owner recorded since the last look.
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
  uint_fast64_t seq = atomic_load_explicit(&r->overflow_seq, memory_order_relaxed);
  uint_fast64_t newest = atomic_load_explicit(&r->newest, memory_order_relaxed);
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
  // Relaxed: a hint, which orders nothing (trace_ring.h).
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
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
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
  // The flusher's store of the wake handshake: seq_cst, before the rings'
  // tails are loaded (records_waiting).
  atomic_store_explicit(&flusher_state, IDLE, memory_order_seq_cst);
  long long deadline = now_ns() + timeout_ns;
  // Relaxed: whether a caller woke it; the kernel compares the word itself.
  while (stream_tracing() && !records_waiting() &&
         atomic_load_explicit(&flusher_state, memory_order_relaxed) == IDLE) {
    long long left = deadline - now_ns();
    if (timeout_ns >= 0 && left <= 0) break;
    struct timespec wait = timespec_of(left);
    syscall(SYS_futex, &flusher_state, FUTEX_WAIT_PRIVATE, IDLE,
            timeout_ns >= 0 ? &wait : NULL, NULL, 0);
  }
  // Relaxed here and below: a caller that still sees the old state only
  // wakes a flusher that is awake.
  atomic_store_explicit(&flusher_state, AWAKE, memory_order_relaxed);
  return records_waiting();
}

// The tails loaded seq_cst: after GATHERING is stored, the same handshake as
// IDLE's with a caller whose record fills its ring half.
static bool ring_half_full(void) {
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
    if (atomic_load_explicit(&r->tail, memory_order_seq_cst) -
            atomic_load_explicit(&r->head, memory_order_relaxed) >=
        RING_RECORDS / 2) {
      return true;
    }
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
  for (struct ring* r = atomic_load_explicit(&rings, memory_order_acquire); r != NULL;
       r = r->next) {
    // Relaxed: an estimate of the rate.
    uint_fast64_t fill = atomic_load_explicit(&r->tail, memory_order_relaxed) -
                         atomic_load_explicit(&r->head, memory_order_relaxed);
    if (fill > fullest) fullest = fill;
  }
  double ns = fullest == 0 ? FLUSH_DELAY_NS : (double)elapsed_ns * (RING_RECORDS / 4) / fullest;
  gather_ns = ns < MIN_GATHER_NS ? MIN_GATHER_NS : ns > FLUSH_DELAY_NS ? FLUSH_DELAY_NS : (long)ns;
}

// Returns after gather_ns, or sooner when a ring is half full, when the
// socket took the last batch; while it is full, after FLUSH_DELAY_NS (there
// is no hurry).
static void gather(bool socket_took_all) {
  // Seq_cst: the store of the half-full handshake (ring_half_full).
  atomic_store_explicit(&flusher_state, GATHERING, memory_order_seq_cst);
  long long start = now_ns();
  if (socket_took_all && ring_half_full()) {
    atomic_store_explicit(&flusher_state, AWAKE, memory_order_relaxed);
    adapt_gather(1);  // records come faster than any gather: the shortest
    return;
  }
  long long deadline = start + (socket_took_all ? gather_ns : FLUSH_DELAY_NS);
  while (atomic_load_explicit(&flusher_state, memory_order_relaxed) == GATHERING) {
    long long left = deadline - now_ns();
    if (left < 0) break;
    struct timespec wait = timespec_of(left);
    syscall(SYS_futex, &flusher_state, FUTEX_WAIT_PRIVATE, GATHERING, &wait, NULL, 0);
  }
  atomic_store_explicit(&flusher_state, AWAKE, memory_order_relaxed);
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
  if (dir == NULL || dir[0] == '\0' || !rings_start() ||
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0 ||
      (node_dir = strdup(dir)) == NULL) {
    atomic_store_explicit(&stream_state, STOPPED, memory_order_relaxed);  // publishes nothing
    return false;
  }
  pthread_mutex_lock(&lock);
  descriptors = calls;
  batch[batch_used++] = NODE_SOCKET_MARK;
  node_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Release: a thread that sees TRACING records at once, with the ring key.
  atomic_store_explicit(&stream_state, node_fd >= 0 ? TRACING : STOPPED, memory_order_release);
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
