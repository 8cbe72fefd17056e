// The communicators the tracing library knows: the caller's rank,
// MPI_COMM_WORLD, MPI_COMM_SELF and the null handles as the program sees
// them, the descriptions a trace gives of a communicator, the table of known
// communicators, and the identity of each one made, the same on every member.
// Thread-safe: the table is read without a lock and changed under one.
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <mpi.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "comms.h"
#include "resolve.h"
#include "trace_stream.h"

// world_rank is stored last, with release: once it is known, so are the
// others.
atomic_int world_rank = -1;
static atomic_int world_size = -1;

#if defined(OPEN_MPI)
// Open MPI's handles name objects of its library, which cannot be referenced
// here (the library links no MPI library, and it may have been loaded with
// local scope); MPI_COMM_WORLD's and MPI_COMM_SELF's Fortran handles are
// fixed at 0 and 1, and MPI_COMM_NULL and MPI_REQUEST_NULL are the addresses
// of their objects.
static MPI_Comm comm_world(void) { return PROFILING(MPI_Comm_f2c)(0); }
static MPI_Comm comm_self(void) { return PROFILING(MPI_Comm_f2c)(1); }

// The object a predefined handle names, as the program and Open MPI use it;
// NULL when it cannot be found. A program built without -fPIC holds its own
// copy of each object it names (a copy relocation), and Open MPI uses that
// copy too: the global lookup finds it before Open MPI's, where a lookup past
// this library would find the original, which names nothing. An Open MPI
// loaded with local scope is looked up in its own scope, where no program
// refers to it.
static void* predefined_object(_Atomic(void*)* slot, const char* name) {
  void* found = atomic_load_explicit(slot, memory_order_acquire);
  if (found != NULL) return found;
  int saved_errno = errno;
  found = dlsym(RTLD_DEFAULT, name);
  if (found == NULL || defined_here(found)) found = find_in_local_scopes(name);
  if (found != NULL) atomic_store_explicit(slot, found, memory_order_release);
  errno = saved_errno;
  return found;
}

MPI_Comm comm_null(void) {
  static _Atomic(void*) slot;
  return (MPI_Comm)predefined_object(&slot, "ompi_mpi_comm_null");
}
MPI_Request request_null(void) {
  static _Atomic(void*) slot;
  return (MPI_Request)predefined_object(&slot, "ompi_request_null");
}
// Whether the null handles are known. When they are not, the library asks
// nothing of the handles a call is given or makes: one of them may be null.
bool nulls_known(void) { return comm_null() != NULL && request_null() != NULL; }
#else
static MPI_Comm comm_world(void) { return MPI_COMM_WORLD; }
static MPI_Comm comm_self(void) { return MPI_COMM_SELF; }
MPI_Comm comm_null(void) { return MPI_COMM_NULL; }
MPI_Request request_null(void) { return MPI_REQUEST_NULL; }
bool nulls_known(void) { return true; }
#endif

static bool mpi_running(void) {
  int initialized = 0, finalized = 0;
  PROFILING(MPI_Initialized)(&initialized);
  if (initialized) PROFILING(MPI_Finalized)(&finalized);
  return initialized && !finalized;
}

static void remember_comm(MPI_Comm comm, int size, uint64_t id, int rank, int remote_size);

// Asks the world rank and size when MPI runs and they are not known yet.
void learn_world(void) {
  if (atomic_load_explicit(&world_rank, memory_order_relaxed) >= 0 || !mpi_running()) return;
  MPI_Comm world = comm_world();
  int rank = -1, size = -1;
  if (PROFILING(MPI_Comm_size)(world, &size) != MPI_SUCCESS ||
      PROFILING(MPI_Comm_rank)(world, &rank) != MPI_SUCCESS) {
    return;
  }
  remember_comm(world, size, 0, rank, -1);
  remember_comm(comm_self(), 1, ID_SELF, 0, -1);
  atomic_store_explicit(&world_size, size, memory_order_relaxed);
  atomic_store_explicit(&world_rank, rank, memory_order_release);
}

int world_size_now(void) { return atomic_load_explicit(&world_size, memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Communicator descriptions: what a trace says of its communicator besides
// the size (identity, the caller's rank in it, the remote group's size). A
// record holds the description's number, 4 bytes the caller copies; the
// flusher formats the rest. A description is written once, under
// comm_lock, into the next slot of a circle that no known communicator
// holds, so that a freed communicator's stays readable until DESCRIPTIONS
// later ones have been written; the flusher checks the number it reads (a
// record that waited longer loses the keys, and never shows another
// communicator's).

#define DESCRIPTIONS 1024

struct description {
  atomic_uint number;  // NO_DESCRIPTION while it is written
  _Atomic uint64_t id;
  atomic_int rank;
  atomic_int remote_size;  // -1 for an intra-communicator
  // Under comm_lock:
  bool held;      // by a communicator of the table
  uint32_t made;  // communicators made on it so far
};

static pthread_mutex_t comm_lock = PTHREAD_MUTEX_INITIALIZER;

void lock_comms(void) { pthread_mutex_lock(&comm_lock); }
void unlock_comms(void) { pthread_mutex_unlock(&comm_lock); }
static struct description descriptions[DESCRIPTIONS];
static uint32_t last_description;  // under comm_lock

// Under comm_lock. There are fewer communicators in the table than
// descriptions, so a free slot is always found.
static uint32_t new_description(uint64_t id, int rank, int remote_size) {
  uint32_t number;
  struct description* d;
  do {
    number = ++last_description;
    d = &descriptions[number % DESCRIPTIONS];
  } while (number == NO_DESCRIPTION || d->held);
  atomic_store_explicit(&d->number, NO_DESCRIPTION, memory_order_relaxed);
  atomic_thread_fence(memory_order_release);
  atomic_store_explicit(&d->id, id, memory_order_relaxed);
  atomic_store_explicit(&d->rank, rank, memory_order_relaxed);
  atomic_store_explicit(&d->remote_size, remote_size, memory_order_relaxed);
  atomic_store_explicit(&d->number, number, memory_order_release);
  d->held = true;
  d->made = 0;
  return number;
}

// Under comm_lock: the description `number`, while a communicator holds it.
static struct description* held_description(uint32_t number) {
  struct description* d = &descriptions[number % DESCRIPTIONS];
  if (number == NO_DESCRIPTION || !d->held ||
      atomic_load_explicit(&d->number, memory_order_relaxed) != number) {
    return NULL;
  }
  return d;
}

// For the flusher: false when `number` names no description, or one
// written over since.
bool read_description(uint32_t number, struct comm_view* view) {
  if (number == NO_DESCRIPTION) return false;
  const struct description* d = &descriptions[number % DESCRIPTIONS];
  if (atomic_load_explicit(&d->number, memory_order_acquire) != number) return false;
  view->id = atomic_load_explicit(&d->id, memory_order_relaxed);
  view->rank = atomic_load_explicit(&d->rank, memory_order_relaxed);
  view->remote_size = atomic_load_explicit(&d->remote_size, memory_order_relaxed);
  atomic_thread_fence(memory_order_acquire);
  return atomic_load_explicit(&d->number, memory_order_relaxed) == number;
}

// ---------------------------------------------------------------------------
// The table of known communicators: open addressing on the handle's bits,
// read without a lock (a reader may see an entry stored for a handle that
// was just freed and made again: that of a communicator with that handle
// either way); changed under `comm_lock`. An entry is the description's
// number in its high half and the size in its low half, so that a caller
// reads both at once.

_Atomic uint64_t comm_key[COMM_SLOTS];
_Atomic uint64_t comm_entry_of[COMM_SLOTS];

// The slot that holds `key`, else the first free one on its probe path, else
// -1 (the table is crowded there: the communicator stays unknown). Under
// comm_lock.
static int comm_slot_for(uint64_t key) {
  int free_slot = -1;
  unsigned slot = hash_slot(key, COMM_SLOTS);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_relaxed);
    if (found == key) return (int)slot;
    if (found == FREED_KEY && free_slot < 0) free_slot = (int)slot;
    if (found == EMPTY_KEY) return free_slot >= 0 ? free_slot : (int)slot;
  }
  return free_slot;
}

// Under comm_lock.
static void release_slot(int slot) {
  struct description* d = held_description(
      entry_description(atomic_load_explicit(&comm_entry_of[slot], memory_order_relaxed)));
  if (d != NULL) d->held = false;
}

static void remember_comm(MPI_Comm comm, int size, uint64_t id, int rank, int remote_size) {
  uint64_t key = comm_bits(comm);
  if (key == EMPTY_KEY || key == FREED_KEY) return;
  pthread_mutex_lock(&comm_lock);
  int slot = comm_slot_for(key);
  if (slot >= 0) {
    if (atomic_load_explicit(&comm_key[slot], memory_order_relaxed) == key) release_slot(slot);
    uint64_t number = new_description(id, rank, remote_size);
    atomic_store_explicit(&comm_entry_of[slot], number << 32 | (uint32_t)size,
                          memory_order_relaxed);
    atomic_store_explicit(&comm_key[slot], key, memory_order_release);
  }
  pthread_mutex_unlock(&comm_lock);
}

void forget_comm(MPI_Comm comm) {
  if (!stream_tracing()) return;
  uint64_t key = comm_bits(comm);
  pthread_mutex_lock(&comm_lock);
  unsigned slot = hash_slot(key, COMM_SLOTS);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_relaxed);
    if (found == EMPTY_KEY) break;
    if (found == key) {
      release_slot((int)slot);
      atomic_store_explicit(&comm_key[slot], FREED_KEY, memory_order_release);
      break;
    }
  }
  pthread_mutex_unlock(&comm_lock);
}

// ---------------------------------------------------------------------------
// Learning communicators, after a call made one or succeeded on one (then
// the handles may be asked without raising an error).

// What the communicator's own handle tells.
struct comm_facts {
  int size, rank, remote_size;
};

static bool ask_facts(MPI_Comm comm, struct comm_facts* facts) {
  int inter = 0;
  facts->remote_size = -1;
  if (PROFILING(MPI_Comm_size)(comm, &facts->size) != MPI_SUCCESS ||
      PROFILING(MPI_Comm_rank)(comm, &facts->rank) != MPI_SUCCESS ||
      PROFILING(MPI_Comm_test_inter)(comm, &inter) != MPI_SUCCESS) {
    return false;
  }
  return !inter || PROFILING(MPI_Comm_remote_size)(comm, &facts->remote_size) == MPI_SUCCESS;
}

// A communicator the library did not see made: its size is known from
// here on, not its identity.
void learn_comm(MPI_Comm comm) {
  if (!stream_tracing() || !nulls_known() || comm == comm_null()) return;
  int saved_errno = errno;
  struct comm_facts facts;
  if (ask_facts(comm, &facts)) remember_comm(comm, facts.size, ID_UNKNOWN, -1, facts.remote_size);
  errno = saved_errno;
}


static uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

static uint64_t derive(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t id = mix(mix(mix(a) ^ b) ^ c);
  return id == 0 || id >= ID_UNKNOWN ? id + 3 : id;
}

static bool collective_over_parent(enum making how) {
  return how != MADE_BY_GROUP && how != MADE_BETWEEN && how != MADE_ELSEWHERE;
}

// At the entry of a call on `parent` that makes a communicator; counts the
// call on the parent when it is collective over it.
struct parent_count count_on_parent(MPI_Comm parent, enum making how) {
  struct parent_count count = {ID_UNKNOWN, 0};
  if (!stream_tracing()) return count;
  pthread_mutex_lock(&comm_lock);
  struct description* d = held_description(entry_description(comm_entry(parent)));
  if (d != NULL) {
    count.id = atomic_load_explicit(&d->id, memory_order_relaxed);
    if (collective_over_parent(how)) count.before = d->made++;
  }
  pthread_mutex_unlock(&comm_lock);
  return count;
}

// For a call without a parent.
struct parent_count no_parent(void) {
  struct parent_count count = {ID_UNKNOWN, 0};
  return count;
}

// The rank in `in` of rank 0 of the group of `comm` (of its remote group);
// MPI_UNDEFINED when that process is not a member of `in`.
static int leader_rank(MPI_Comm comm, bool remote, MPI_Comm in) {
  MPI_Group group, other;
  int zero = 0, found = MPI_UNDEFINED;
  int rc = remote ? PROFILING(MPI_Comm_remote_group)(comm, &group)
                  : PROFILING(MPI_Comm_group)(comm, &group);
  if (rc != MPI_SUCCESS) return MPI_UNDEFINED;
  if (PROFILING(MPI_Comm_group)(in, &other) == MPI_SUCCESS) {
    if (PROFILING(MPI_Group_translate_ranks)(group, 1, &zero, other, &found) != MPI_SUCCESS) {
      found = MPI_UNDEFINED;
    }
    PROFILING(MPI_Group_free)(&other);
  }
  PROFILING(MPI_Group_free)(&group);
  return found;
}

// The world ranks of `group`'s members, in its order, as one number; false
// when they cannot be asked.
static bool hash_members(MPI_Group group, MPI_Group world, uint64_t* hash) {
  int size = 0;
  if (PROFILING(MPI_Group_size)(group, &size) != MPI_SUCCESS || size <= 0) return false;
  int* ranks = malloc(2 * (size_t)size * sizeof *ranks);
  if (ranks == NULL) return false;
  for (int i = 0; i < size; ++i) ranks[i] = i;
  bool asked = PROFILING(MPI_Group_translate_ranks)(group, size, ranks, world, ranks + size) ==
               MPI_SUCCESS;
  *hash = mix((uint64_t)size);
  for (int i = 0; asked && i < size; ++i) *hash = mix(*hash ^ (uint32_t)ranks[size + i]);
  free(ranks);
  return asked;
}

// The members of `comm`'s group (its remote group) as one number.
static bool members_of(MPI_Comm comm, bool remote, uint64_t* hash) {
  MPI_Group group, world;
  int rc = remote ? PROFILING(MPI_Comm_remote_group)(comm, &group)
                  : PROFILING(MPI_Comm_group)(comm, &group);
  if (rc != MPI_SUCCESS) return false;
  bool asked = false;
  if (PROFILING(MPI_Comm_group)(comm_world(), &world) == MPI_SUCCESS) {
    asked = hash_members(group, world, hash);
    PROFILING(MPI_Group_free)(&world);
  }
  PROFILING(MPI_Group_free)(&group);
  return asked;
}

// How many communicators were made with `key` (their members, and what else
// names them) before, counted here; false when the table is full (the
// communicator is not named then). Under comm_lock.
#define MEMBER_COUNTS 1024
static uint64_t member_count_key[MEMBER_COUNTS];
static uint32_t member_count[MEMBER_COUNTS];

static bool count_members_locked(uint64_t key, uint32_t* before) {
  unsigned slot = hash_slot(key, MEMBER_COUNTS);
  for (int i = 0; i < MEMBER_COUNTS; ++i, slot = (slot + 1) % MEMBER_COUNTS) {
    if (member_count_key[slot] != key && member_count_key[slot] != EMPTY_KEY) continue;
    member_count_key[slot] = key;
    *before = member_count[slot]++;
    return true;
  }
  return false;
}

// The identity of a communicator named by its members.
static uint64_t identity_by_members(uint64_t key) {
  uint32_t before = 0;
  pthread_mutex_lock(&comm_lock);
  bool counted = count_members_locked(key, &before);
  pthread_mutex_unlock(&comm_lock);
  return counted ? derive(key, before, ID_SELF) : ID_UNKNOWN;
}

static uint64_t made_identity(MPI_Comm made, MPI_Comm parent, struct parent_count count,
                              enum making how, int64_t colour) {
  if (how == MADE_ELSEWHERE) return ID_UNKNOWN;
  uint64_t local, remote;
  if (how == MADE_BETWEEN) {
    if (!members_of(made, false, &local) || !members_of(made, true, &remote)) return ID_UNKNOWN;
    return identity_by_members(derive(ID_UNKNOWN, local < remote ? local : remote,
                                      local < remote ? remote : local));
  }
  if (how == MADE_BY_GROUP) {
    if (!members_of(made, false, &local)) return ID_UNKNOWN;
    return identity_by_members(derive(ID_SELF, local, (uint64_t)colour));
  }
  if (count.id == ID_UNKNOWN) return ID_UNKNOWN;
  if (how == MADE_BY_LEADER) colour = leader_rank(made, false, parent);
  if (how != MADE_BY_COLOUR && how != MADE_BY_LEADER) colour = 0;
  return derive(count.id, count.before, (uint64_t)colour);
}

// After a call on `parent` (MPI_COMM_NULL for none) succeeded that made
// `made` (MPI_COMM_NULL on a member that gets none); `count` was taken when
// the call was entered.
void learn_made(MPI_Comm made, MPI_Comm parent, struct parent_count count, enum making how,
                int64_t colour) {
  if (!stream_tracing() || !nulls_known() || made == comm_null()) return;
  int saved_errno = errno;
  struct comm_facts facts;
  if (ask_facts(how == MADE_AS_DUPLICATE ? parent : made, &facts)) {
    uint64_t id = made_identity(made, parent, count, how, colour);
    remember_comm(made, facts.size, id, facts.rank, facts.remote_size);
  }
  errno = saved_errno;
}

#if defined(OPEN_MPI)
MPI_Comm fortran_comm(const void* handle) {
  return PROFILING(MPI_Comm_f2c)(*(const MPI_Fint*)handle);
}
#endif

