// The stream of traces: per-thread rings of records, the batch, the node
// socket and the flusher thread.
//
// Rings. Each thread that records has a ring of its own, a single-producer,
// single-consumer queue: the thread appends at `tail`, the consumer (the
// flusher, or a thread in stream_send_now, one at a time under `lock`) takes
// from `head`. A full ring drops the record and counts it; the caller never
// waits. Rings are kept in a list that only grows, and a thread that ends
// leaves its ring to the next new thread once the consumer has emptied it,
// so there are at most as many rings as threads ever recorded at once.
//
// Order. Each ring is taken in its order; between rings, the record taken
// first goes first, by a time stamp from the processor's counter (a few
// cycles, no shared cache line). So a thread's call that happened before
// another thread's (the program's first call before the threads it starts,
// their calls before the join that ends them) is sent before it.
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
// it is full).
//
// Batching. The consumer formats records as trace texts, each followed by
// NODE_SOCKET_MARK, into one batch of at most 64 KiB, and writes it with one
// non-blocking send, at most FLUSH_DELAY_NS after the record that woke the
// flusher. The connection's first byte is the mark. A socket that takes part
// of a batch gets the rest first, so the stream always consists of whole
// traces; while the socket is full, records wait in the rings and new ones
// are dropped when a ring fills up. A peer that hung up ends the tracing. The
// socket is non-blocking and sends never raise SIGPIPE.
//
// fork: the child stops tracing: it closes its copy of the socket at once
// (the local master must see the connection end with the parent) and drops
// the parent's records, which the parent sends.
#define _GNU_SOURCE

#include "trace_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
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
// The longest trace text: an operation name, TRACE_VALUES + 2 pairs and
// what the call's format function adds.
#define TRACE_CAPACITY (512 + TRACE_EXTRA_CAPACITY)
#define RING_RECORDS 4096
#define FLUSH_DELAY_NS 50000000L
#define MIN_GATHER_NS 1000000L
// Connecting to a listener whose queue is full is retried by the flusher,
// every FLUSH_DELAY_NS, this many times.
#define CONNECT_RETRIES 40

enum { NOT_STARTED, TRACING, STOPPED };
static atomic_int state = NOT_STARTED;

struct ring {
  _Alignas(64) atomic_uint_fast64_t tail;  // written by the owner
  atomic_uint_fast64_t dropped;  // records it had no room for; written by the owner
  _Alignas(64) atomic_uint_fast64_t head;  // written by the consumer
  uint_fast64_t taken;  // the consumer's own head, published as `head` after a drain
  atomic_bool owned;
  struct ring* next;  // set before the ring is listed, then fixed
  struct record records[RING_RECORDS];
};

static _Atomic(struct ring*) rings;
static __thread struct ring* own_ring __attribute__((tls_model("initial-exec")));
static pthread_key_t ring_key;
enum { AWAKE, IDLE, GATHERING };
static atomic_int flusher_state;
// How many records the thread's ring held when it took its last one.
static __thread uint_fast64_t own_fill __attribute__((tls_model("initial-exec")));

// Guarded by `lock`: the batch, the socket and the consumer's side of the rings.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static const struct call_descriptor* descriptors;
static char batch[BATCH_CAPACITY];
static size_t batch_used;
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

// A ring for the calling thread: one a finished thread left, emptied, or a
// new one.
static struct ring* adopt_ring(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    bool free = false;
    if (atomic_load(&r->head) == atomic_load(&r->tail) &&
        atomic_compare_exchange_strong(&r->owned, &free, true)) {
      own_ring = r;
      pthread_setspecific(ring_key, r);
      return r;
    }
  }
  struct ring* r = aligned_alloc(64, sizeof *r);
  if (r == NULL) return NULL;
  atomic_init(&r->tail, 0);
  atomic_init(&r->dropped, 0);
  atomic_init(&r->head, 0);
  r->taken = 0;
  atomic_init(&r->owned, true);
  r->next = atomic_load(&rings);
  while (!atomic_compare_exchange_weak(&rings, &r->next, r)) {
  }
  own_ring = r;
  pthread_setspecific(ring_key, r);
  return r;
}

uint64_t stream_dropped(void) {
  uint64_t dropped = 0;
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    dropped += atomic_load_explicit(&r->dropped, memory_order_relaxed);
  }
  return dropped;
}

bool stream_tracing(void) {
  return atomic_load_explicit(&state, memory_order_relaxed) == TRACING;
}

struct record* record_begin(uint32_t call, int32_t rank) {
  if (!stream_tracing()) return NULL;
  struct ring* r = own_ring != NULL ? own_ring : adopt_ring();
  if (r == NULL) return NULL;
  uint_fast64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
  own_fill = tail - atomic_load_explicit(&r->head, memory_order_acquire);
  if (own_fill == RING_RECORDS) {
    // One writer: a plain increment, not a locked one.
    uint_fast64_t dropped = atomic_load_explicit(&r->dropped, memory_order_relaxed);
    atomic_store_explicit(&r->dropped, dropped + 1, memory_order_relaxed);
    return NULL;
  }
  struct record* record = &r->records[tail % RING_RECORDS];
  record->stamp = stamp_now();
  record->call = call;
  record->rank = rank;
  return record;
}

void record_end(struct record* record) {
  (void)record;
  struct ring* r = own_ring;
  atomic_store(&r->tail, atomic_load_explicit(&r->tail, memory_order_relaxed) + 1);
  int flusher = atomic_load(&flusher_state);
  if (flusher == IDLE || (flusher == GATHERING && own_fill == RING_RECORDS / 2)) wake_flusher();
}

// ---------------------------------------------------------------------------
// The consuming side. Under `lock`.

static bool records_waiting(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (atomic_load(&r->head) != atomic_load(&r->tail)) return true;
  }
  return false;
}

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

// operation:NAME;rank:R;KEY:VALUE...;size:S, the call's own pairs and the
// mark.
static size_t format_trace(const struct record* record, char* out) {
  const struct call_descriptor* call = &descriptors[record->call];
  char* end = put_text(out, NODE_SOCKET_OPERATION ":");
  end = put_text(end, call->name);
  end = put_pair(end, "rank", record->rank);
  for (int i = 0; i < call->values; ++i) end = put_pair(end, call->keys[i], record->value[i]);
  if (record->size != NO_SIZE) end = put_pair(end, "size", record->size);
  if (call->format != NULL) end = call->format(record, end);
  *end++ = NODE_SOCKET_MARK;
  return (size_t)(end - out);
}

// The ring whose oldest record was taken first, or NULL when all are empty.
static struct ring* earliest_ring(void) {
  struct ring* earliest = NULL;
  uint64_t first = 0;
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (r->taken == atomic_load_explicit(&r->tail, memory_order_acquire)) continue;
    uint64_t stamp = r->records[r->taken % RING_RECORDS].stamp;
    if (earliest == NULL || stamp < first) {
      earliest = r;
      first = stamp;
    }
  }
  return earliest;
}

// Moves records into the batch, in the order they were taken, while it has
// room. The rings' heads are published once at the end, so that a caller's
// view of its head is not invalidated for every record.
static void drain_locked(void) {
  struct ring* r;
  while (batch_used + TRACE_CAPACITY <= sizeof batch && (r = earliest_ring()) != NULL) {
    batch_used += format_trace(&r->records[r->taken % RING_RECORDS], batch + batch_used);
    ++r->taken;
  }
  for (r = atomic_load(&rings); r != NULL; r = r->next) {
    if (atomic_load_explicit(&r->head, memory_order_relaxed) != r->taken) {
      atomic_store_explicit(&r->head, r->taken, memory_order_release);
    }
  }
}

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
  batch_used -= (size_t)sent;
  memmove(batch, batch + sent, batch_used);
  return batch_used == 0;
}

void stream_send_now(void) {
  if (!stream_tracing()) return;
  int saved_errno = errno;
  pthread_mutex_lock(&lock);
  do {
    drain_locked();
  } while (flush_locked() && records_waiting());
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The flusher.

// Returns when a record may be waiting (or tracing stopped).
static void sleep_until_recorded(void) {
  atomic_store(&flusher_state, IDLE);
  while (stream_tracing() && !records_waiting() && atomic_load(&flusher_state) == IDLE) {
    futex(&flusher_state, FUTEX_WAIT_PRIVATE, IDLE);
  }
  atomic_store(&flusher_state, AWAKE);
}

static bool ring_half_full(void) {
  for (struct ring* r = atomic_load(&rings); r != NULL; r = r->next) {
    if (atomic_load(&r->tail) - atomic_load(&r->head) >= RING_RECORDS / 2) return true;
  }
  return false;
}

static long gather_ns = FLUSH_DELAY_NS;  // the flusher's

static long ns_between(const struct timespec* from, const struct timespec* to) {
  return (long)(to->tv_sec - from->tv_sec) * 1000000000L + (to->tv_nsec - from->tv_nsec);
}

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
  struct timespec start, now, deadline;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (socket_took_all && ring_half_full()) {
    atomic_store(&flusher_state, AWAKE);
    adapt_gather(1);  // records come faster than any gather: the shortest
    return;
  }
  deadline = start;
  deadline.tv_nsec += socket_took_all ? gather_ns : FLUSH_DELAY_NS;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (atomic_load(&flusher_state) == GATHERING) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) break;
    syscall(SYS_futex, &flusher_state, FUTEX_WAIT_PRIVATE, GATHERING, &left, NULL, 0);
  }
  atomic_store(&flusher_state, AWAKE);
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (socket_took_all) adapt_gather(ns_between(&start, &now));
}

static void* flusher_main(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "dravi-flush");
  pthread_mutex_lock(&lock);
  while (stream_tracing()) {
    bool took_all = batch_used == 0 && connected;
    bool idle = took_all && !records_waiting();
    pthread_mutex_unlock(&lock);
    if (idle) sleep_until_recorded();
    gather(took_all);
    pthread_mutex_lock(&lock);
    drain_locked();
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

// Sends what is left when the program exits without MPI_Finalize. A lock
// held (exit called from inside a wrapper's signal) gives up the flush.
__attribute__((destructor)) static void send_at_exit(void) {
  if (!stream_tracing() || pthread_mutex_trylock(&lock) != 0) return;
  int saved_errno = errno;
  drain_locked();
  flush_locked();
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}
