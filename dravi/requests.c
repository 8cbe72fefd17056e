// The requests the tracing library describes: what call made each one, and
// what a wait or test on them records. Thread-safe without a lock.
#define _GNU_SOURCE

#include <errno.h>
#include <mpi.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "comms.h"
#include "requests.h"
#include "trace_stream.h"

// Requests. A request a traced call made is described (the call, its peer,
// tag and communicator) once, in a circle of descriptions, and the table of
// requests maps the handle's bits to its description's number from the
// call's return until a wait or test finds it completed and freed,
// MPI_Request_free frees it, or a new request takes its handle. A
// description is held while its request is in the table, so that no other
// request's is written over it; a forgotten one stays readable until the
// circle comes round to it. A wait or test records the numbers of the
// descriptions of the requests it is given, so that polling the same
// requests records the same call each time (the calls fold), and a handle
// reused later never changes what an earlier trace says. Both are changed
// without a lock: a thread claims a table slot by setting its key to
// BUSY_KEY and a description by setting `held`; the flusher checks a
// description's number around what it read.

#define REQUEST_SLOTS 1024
#define REQUEST_PROBES 16
#define BUSY_KEY (UINT64_MAX - 1)
#define REQUEST_DESCRIPTIONS 8192

_Static_assert(MAX_DESCRIBED * sizeof(uint32_t) == REQUEST_VALUES * sizeof(int64_t),
               "a wait's request numbers fill its last values");

struct request_description {
  atomic_uint number;  // NO_REQUEST while it is written
  atomic_bool held;    // by a request of the table
  atomic_uint call, comm;
  atomic_int peer, tag;
};

struct request_slot {
  _Atomic uint64_t key;
  atomic_uint description;
};

static struct request_slot request_table[REQUEST_SLOTS];
static struct request_description request_descriptions[REQUEST_DESCRIPTIONS];
static atomic_uint last_request_description;

static uint64_t request_bits(MPI_Request request) { return handle_bits(&request, sizeof request); }

// A new description of `facts`, held; UNKNOWN_REQUEST when every one tried
// is held.
static uint32_t new_request_description(const struct request_facts* facts) {
  for (int tries = 0; tries < REQUEST_PROBES; ++tries) {
    uint32_t number = atomic_fetch_add_explicit(&last_request_description, 1,
                                                memory_order_relaxed) + 1;
    struct request_description* d = &request_descriptions[number % REQUEST_DESCRIPTIONS];
    bool free = false;
    if (number == NO_REQUEST || number == UNKNOWN_REQUEST ||
        !atomic_compare_exchange_strong(&d->held, &free, true)) {
      continue;
    }
    atomic_store_explicit(&d->number, NO_REQUEST, memory_order_relaxed);
    atomic_thread_fence(memory_order_release);
    atomic_store_explicit(&d->call, facts->call, memory_order_relaxed);
    atomic_store_explicit(&d->comm, facts->comm, memory_order_relaxed);
    atomic_store_explicit(&d->peer, facts->peer, memory_order_relaxed);
    atomic_store_explicit(&d->tag, facts->tag, memory_order_relaxed);
    atomic_store_explicit(&d->number, number, memory_order_release);
    return number;
  }
  return UNKNOWN_REQUEST;
}

static void release_request_description(uint32_t number) {
  if (number == NO_REQUEST || number == UNKNOWN_REQUEST) return;
  atomic_store_explicit(&request_descriptions[number % REQUEST_DESCRIPTIONS].held, false,
                        memory_order_release);
}

static bool usable_key(uint64_t key) { return key != EMPTY_KEY && key < BUSY_KEY; }

// The slot that holds `key`, else the first free one on its probe path, with
// what it held; NULL when the table is crowded there.
static struct request_slot* request_slot_for(uint64_t key, uint64_t* held) {
  struct request_slot* free_slot = NULL;
  unsigned slot = hash_slot(key, REQUEST_SLOTS);
  for (int i = 0; i < REQUEST_PROBES; ++i, slot = (slot + 1) % REQUEST_SLOTS) {
    struct request_slot* s = &request_table[slot];
    uint64_t found = atomic_load_explicit(&s->key, memory_order_acquire);
    if (found == key) {
      *held = key;
      return s;
    }
    if ((found == FREED_KEY || found == EMPTY_KEY) && free_slot == NULL) {
      free_slot = s;
      *held = found;
    }
    if (found == EMPTY_KEY) break;
  }
  return free_slot;
}

// After a traced call made `request`. A crowded table leaves it unknown.
void remember_request(MPI_Request request, uint32_t call, int32_t peer, int32_t tag,
                      uint32_t comm) {
  uint64_t key = request_bits(request);
  if (!stream_tracing() || !usable_key(key) || !nulls_known() || request == request_null()) {
    return;
  }
  uint64_t held = EMPTY_KEY;
  struct request_slot* s = request_slot_for(key, &held);
  if (s == NULL || !atomic_compare_exchange_strong(&s->key, &held, BUSY_KEY)) return;
  // The handle's earlier request, when it was not seen completed.
  if (held == key) {
    release_request_description(atomic_load_explicit(&s->description, memory_order_relaxed));
  }
  struct request_facts facts = {call, peer, tag, comm};
  atomic_store_explicit(&s->description, new_request_description(&facts), memory_order_relaxed);
  atomic_store_explicit(&s->key, key, memory_order_release);
}

static void forget_request(uint64_t key) {
  if (!usable_key(key)) return;
  unsigned slot = hash_slot(key, REQUEST_SLOTS);
  for (int i = 0; i < REQUEST_PROBES; ++i, slot = (slot + 1) % REQUEST_SLOTS) {
    struct request_slot* s = &request_table[slot];
    uint64_t found = atomic_load_explicit(&s->key, memory_order_acquire);
    if (found == EMPTY_KEY) return;
    if (found != key) continue;
    uint32_t number = atomic_load_explicit(&s->description, memory_order_relaxed);
    if (atomic_compare_exchange_strong(&s->key, &found, FREED_KEY)) {
      release_request_description(number);
    }
    return;
  }
}

// MPI_Request_free's: before the call.
void forget_freed_request(const MPI_Request* request) {
  if (stream_tracing() && request != NULL) forget_request(request_bits(*request));
}

// The number of the description of the request with `key`.
static uint32_t find_request(uint64_t key) {
  unsigned slot = hash_slot(key, REQUEST_SLOTS);
  for (int i = 0; i < REQUEST_PROBES; ++i, slot = (slot + 1) % REQUEST_SLOTS) {
    const struct request_slot* s = &request_table[slot];
    uint64_t found = atomic_load_explicit(&s->key, memory_order_acquire);
    if (found == EMPTY_KEY) break;
    if (found != key) continue;
    uint32_t number = atomic_load_explicit(&s->description, memory_order_relaxed);
    atomic_thread_fence(memory_order_acquire);
    return atomic_load_explicit(&s->key, memory_order_relaxed) == key ? number : UNKNOWN_REQUEST;
  }
  return UNKNOWN_REQUEST;
}

// For the flusher: unknown facts when the description was written over.
struct request_facts read_request(uint32_t number) {
  struct request_facts facts = {NO_CALL, PEER_UNKNOWN, NO_TAG, NO_DESCRIPTION};
  if (number == UNKNOWN_REQUEST) return facts;
  const struct request_description* d = &request_descriptions[number % REQUEST_DESCRIPTIONS];
  if (atomic_load_explicit(&d->number, memory_order_acquire) != number) return facts;
  struct request_facts read = {atomic_load_explicit(&d->call, memory_order_relaxed),
                               atomic_load_explicit(&d->peer, memory_order_relaxed),
                               atomic_load_explicit(&d->tag, memory_order_relaxed),
                               atomic_load_explicit(&d->comm, memory_order_relaxed)};
  atomic_thread_fence(memory_order_acquire);
  return atomic_load_explicit(&d->number, memory_order_relaxed) == number ? read : facts;
}

// The requests a wait or test is given, by the handles' bits before the
// call: all of them, so that each one the call completes is forgotten; the
// first MAX_DESCRIBED that are not null are described. A long array's keys
// go to a buffer of the thread's, which grows to the longest array the
// thread waited on and is freed when the thread ends, so that a program that
// runs each task on a thread of its own does not grow with them. The buffer
// is taken from the capture to forget_completed: a wait from a signal handler
// that interrupted the one holding it maps storage of its own for the call
// (neither malloc nor the MPI library's hooks on munmap may be entered from
// the handler, hence the system calls), so that the outer wait's keys never
// move or change under it.
struct thread_keys {
  int capacity;
  uint64_t key[];
};

static __thread struct thread_keys* thread_keys;
static __thread atomic_bool thread_keys_taken;
static pthread_key_t thread_keys_owner;
static bool thread_keys_owned;

// At the thread's end.
static void free_thread_keys(void* keys) {
  free(keys);
  thread_keys = NULL;
}

static void own_thread_keys(void) {
  thread_keys_owned = pthread_key_create(&thread_keys_owner, free_thread_keys) == 0;
}

// The thread's buffer with room for `count` keys; NULL when it cannot be had
// with its freeing at the thread's end.
static uint64_t* grow_thread_keys(int count) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, own_thread_keys);
  if (!thread_keys_owned) return NULL;
  if (thread_keys != NULL && thread_keys->capacity >= count) return thread_keys->key;
  struct thread_keys* grown =
      realloc(thread_keys, sizeof *grown + (size_t)count * sizeof grown->key[0]);
  if (grown == NULL) return NULL;
  grown->capacity = count;
  thread_keys = grown;
  // Only the first registration of a thread can fail: nothing else holds the
  // buffer then.
  if (pthread_setspecific(thread_keys_owner, grown) != 0) {
    free(grown);
    thread_keys = NULL;
    return NULL;
  }
  return grown->key;
}

static uint64_t* map_keys(int count, size_t* length) {
  *length = (size_t)count * sizeof(uint64_t);
  long mapped = syscall(SYS_mmap, NULL, *length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped < 0 && mapped > -4096) {
    *length = 0;
    return NULL;
  }
  return (uint64_t*)mapped;
}

// Room for `count` keys for the capture; NULL when there is none.
static uint64_t* take_keys(struct captured_requests* captured, int count) {
  if (atomic_exchange(&thread_keys_taken, true)) return map_keys(count, &captured->mapped);
  uint64_t* keys = grow_thread_keys(count);
  if (keys == NULL) {
    atomic_store(&thread_keys_taken, false);
    return NULL;
  }
  captured->thread_keys = true;
  return keys;
}

static void release_keys(const struct captured_requests* captured) {
  if (captured->thread_keys) atomic_store(&thread_keys_taken, false);
  if (captured->mapped != 0) syscall(SYS_munmap, captured->key, captured->mapped);
}

void capture_requests(struct captured_requests* captured, const MPI_Request* requests,
                      int count) {
  captured->count = 0;
  captured->thread_keys = false;
  captured->mapped = 0;
  if (requests == NULL || count <= 0 || !stream_tracing() || !nulls_known()) return;
  captured->null = request_bits(request_null());
  captured->key = count <= MAX_DESCRIBED ? captured->few : take_keys(captured, count);
  if (captured->key == NULL) {
    captured->key = captured->few;
    count = MAX_DESCRIBED;
  }
  for (int i = 0; i < count; ++i) captured->key[i] = request_bits(requests[i]);
  captured->count = count;
}

// The numbers of the descriptions of the captured requests that are not
// null, the first MAX_DESCRIBED, into the record's last values.
void describe_requests(struct record* r, const struct captured_requests* captured) {
  uint32_t numbers[MAX_DESCRIBED] = {0};
  int described = 0;
  for (int i = 0; i < captured->count && described < MAX_DESCRIBED; ++i) {
    if (captured->key[i] != captured->null) numbers[described++] = find_request(captured->key[i]);
  }
  memcpy(&r->value[TRACE_VALUES - REQUEST_VALUES], numbers, sizeof numbers);
}

// After the wait or test: a captured request that is null now completed and
// was freed, and its handle may be given to the next request made.
void forget_completed(const struct captured_requests* captured, const MPI_Request* requests) {
  for (int i = 0; i < captured->count; ++i) {
    if (captured->key[i] != captured->null && request_bits(requests[i]) == captured->null) {
      forget_request(captured->key[i]);
    }
  }
  release_keys(captured);
}
