// The requests the tracing library describes: what call made each one, and
// what a wait or test on them records. Thread-safe without a lock.
#define _GNU_SOURCE

#include <errno.h>
#include <mpi.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
// call: all of them, so that each one the call completes is forgotten (a
// long array's in a buffer of the thread's, which only grows); the first
// MAX_DESCRIBED that are not null are described.
static __thread uint64_t* captured_buffer;
static __thread int captured_capacity;

static uint64_t* capture_buffer(int count) {
  if (count > captured_capacity) {
    uint64_t* grown = realloc(captured_buffer, (size_t)count * sizeof *grown);
    if (grown == NULL) return NULL;
    captured_buffer = grown;
    captured_capacity = count;
  }
  return captured_buffer;
}

void capture_requests(struct captured_requests* captured, const MPI_Request* requests,
                      int count) {
  captured->count = 0;
  if (requests == NULL || count <= 0 || !stream_tracing() || !nulls_known()) return;
  captured->null = request_bits(request_null());
  captured->key = count <= MAX_DESCRIBED ? captured->few : capture_buffer(count);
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
  if (captured->count == 0) return;
  for (int i = 0; i < captured->count; ++i) {
    if (captured->key[i] != captured->null && request_bits(requests[i]) == captured->null) {
      forget_request(captured->key[i]);
    }
  }
}
