// The interposer library that the agent preloads into the debug server and
// the rank's program. It wraps the MPI calls a rank can wait in and sends a
// trace text of each to the node socket in the directory named by ROOT_DIR
// (its format: src/node_socket_format.h):
//
//   operation:MPI_Send;rank:0;dest:1;tag:7;count:4;size:2;comm:0;comm_rank:0;peer:1
//
// "rank" is the caller's rank in MPI_COMM_WORLD (-1 before MPI is
// initialized), then the call's own parameters, "size" the size of the
// communicator of the call (-1 when it is not known yet, see below; a call
// without a communicator has none). The flusher adds what the caller only
// names by number: the communicator's identity, the same on every member
// ("comm"), the caller's rank in it ("comm_rank") and the remote group's size
// of an inter-communicator ("remote_size"); the peers of a point-to-point
// call ("peer", with MPI_ANY_SOURCE and MPI_PROC_NULL as "any" and "null");
// for a wait or test, what each of its requests is ("req_op", "req_peer",
// "req_tag", "req_comm", "req_comm_rank", comma-separated lists). See
// README.md for the keys.
//
// The traced calls are the table in dravi/wrappers.py, which the build runs
// to write the wrappers against the installed mpi.h: point to point (every
// mode, blocking, nonblocking, persistent and partitioned, send-receive, probe
// and matched probe and receive), completion (wait and test, one, any, some,
// all), collectives (blocking, nonblocking, persistent, neighbourhood, v and w
// variants, reductions, scans, reduce-scatter), the calls that make communicators
// (dup, split, create, intercommunicators, spawn, connect and accept,
// cartesian and graph topologies), one-sided (windows, fence, lock, post,
// start, complete, wait, flush, put, get, accumulate), file I/O (open, close,
// set_view, blocking and collective reads and writes), MPI_Init,
// MPI_Init_thread, MPI_Finalize and MPI_Abort; and the large-count variants
// (suffix _c) the header declares. A call the header does not declare is left
// out. To trace another call, add a line to the table: its name, and the
// parameters its trace carries.
//
// Fortran. Open MPI's Fortran bindings call the PMPI_ functions, past the C
// wrappers: the Open MPI build also wraps every call's Fortran entry points
// in each form Open MPI exports (mpi_send_, mpi_send__, mpi_send, MPI_SEND
// and the mpi_f08 name mpi_send_f08_), chained like the C ones to their next
// definition. Their handles are converted with MPI_Comm_f2c. MPICH's Fortran
// bindings call the C functions, so its build wraps only those.
//
// Built by dravi/CMakeLists.txt.
//
// When traces are taken. A trace is taken when its call is entered, so that a
// rank blocked in a call has already sent that call's trace; MPI_Init and
// MPI_Init_thread are traced when they return, since the rank is not known
// before. Nothing asked at entry may raise an MPI error (the program's error
// handler must run once, for the real call), so the size comes from a table of
// communicators that a call has made or already succeeded on; on the first
// call on any other communicator it is -1. MPI_COMM_WORLD and MPI_COMM_SELF
// are known from initialization on. MPI_Comm_free and MPI_Comm_disconnect
// forget their communicator, whose handle may be reused. What the library
// asks of a communicator it made (its rank, groups) it asks once the call
// that made it has succeeded. The traces taken before
// MPI_Finalize returns are sent before it returns, and MPI_Abort sends them
// before it ends the job. How traces travel: dravi/trace_stream.c.
//
// It must never disturb the program it lives in:
// - Nothing happens before the first wrapped call: no constructor, no thread,
//   no socket. A process that never calls MPI (the debug server) is untouched.
// - The library links no MPI library. The call a wrapper makes is the next
//   definition of its MPI_ function after this library, another profiling
//   tool's or the MPI library's, and only when there is none its PMPI_
//   function. Both are looked for in the global scope and then in the objects
//   loaded after this library, which finds an MPI library that was dlopen'ed
//   with local scope (mpi4py does that). When neither exists, the wrapper says
//   so and ends the process as the dynamic linker would for the missing symbol.
// - errno is the same before the real call and after the wrapper as without
//   the library. Tracing errors are never reported to the program.
// - A child of fork stops tracing (its parent sends the traces); a child
//   forked before the parent's first trace traces on its own connection.
//
// Thread-safe: a caller records into a buffer of its own thread; the table of
// communicators is read without a lock and changed under one; the table of
// requests is read and changed without one.
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <mpi.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "trace_stream.h"

// ---------------------------------------------------------------------------
// Finding the real entry points.

// The base address of this library, to tell its own definitions apart.
static void* own_base(void) {
  static void* base;
  if (base == NULL) {
    Dl_info info;
    if (dladdr((void*)&own_base, &info) != 0) base = info.dli_fbase;
  }
  return base;
}

static bool defined_here(void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 && info.dli_fbase == own_base();
}

#define MAX_OBJECTS 512

struct loaded_objects {
  const char* names[MAX_OBJECTS];
  int count;
  bool after_self;
};

// Collects the names of the objects loaded after this library. dlopen must
// not be called from inside dl_iterate_phdr (it takes the loader's locks in
// the other order).
static int collect_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct loaded_objects* objects = data;
  if ((void*)info->dlpi_addr == own_base()) {
    objects->after_self = true;
    return 0;
  }
  if (!objects->after_self || info->dlpi_name == NULL || info->dlpi_name[0] == '\0') return 0;
  if (objects->count == MAX_OBJECTS) return 1;
  objects->names[objects->count++] = info->dlpi_name;
  return 0;
}

// `symbol` as the objects loaded after this library see it, each in its own
// scope (itself and its dependencies).
static void* find_in_local_scopes(const char* symbol) {
  struct loaded_objects objects;
  objects.count = 0;
  objects.after_self = false;
  dl_iterate_phdr(collect_object, &objects);
  for (int i = 0; i < objects.count; ++i) {
    void* handle = dlopen(objects.names[i], RTLD_LAZY | RTLD_NOLOAD);
    if (handle == NULL) continue;
    void* found = dlsym(handle, symbol);
    dlclose(handle);
    if (found != NULL && !defined_here(found)) return found;
  }
  return NULL;
}

static void* find_next(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found != NULL && !defined_here(found)) return found;
  return find_in_local_scopes(symbol);
}

static void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// As the dynamic linker ends a program whose lazily bound symbol is missing.
static void missing_symbol(const char* name) {
  say("symbol lookup error: libdravi.so: undefined symbol: ");
  say(name);
  say("\n");
  _exit(127);
}

// The next definition of `name`, else, with `profiling` set, of its PMPI_
// function; looked up once, with errno kept.
static void* resolve_in(_Atomic(void*)* slot, const char* name, bool profiling) {
  void* found = atomic_load_explicit(slot, memory_order_acquire);
  if (found != NULL) return found;
  int saved_errno = errno;
  char pmpi[64];
  found = find_next(name);
  if (found == NULL && profiling &&
      snprintf(pmpi, sizeof pmpi, "P%s", name) < (int)sizeof pmpi) {
    found = find_next(pmpi);
  }
  if (found == NULL) missing_symbol(name);
  atomic_store_explicit(slot, found, memory_order_release);
  errno = saved_errno;
  return found;
}

// For an MPI_ name, with its PMPI_ function as the fallback.
static void* resolve(_Atomic(void*)* slot, const char* name) {
  return resolve_in(slot, name, name[0] == 'M');
}

// The entry point a wrapper calls, with the type of the function.
#define REAL(name)                                           \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&name))resolve(&slot_, #name);               \
  })

// The library's own questions go to the PMPI_ function directly: another
// profiling tool sees only the program's calls.
#define PROFILING(name)                                      \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&P##name))resolve(&slot_, "P" #name);        \
  })


#if defined(OPEN_MPI)
// A Fortran entry point's next definition (there is no PMPI_ fallback: the
// Fortran library defines both or neither).
static void* resolve_fortran(_Atomic(void*)* slot, const char* name) {
  return resolve_in(slot, name, false);
}
#endif

// ---------------------------------------------------------------------------
// The caller's rank, MPI_COMM_WORLD and MPI_COMM_SELF.

// world_rank is stored last, with release: once it is known, so are the
// others.
static atomic_int world_rank = -1;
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

static MPI_Comm comm_null(void) {
  static _Atomic(void*) slot;
  return (MPI_Comm)predefined_object(&slot, "ompi_mpi_comm_null");
}
static MPI_Request request_null(void) {
  static _Atomic(void*) slot;
  return (MPI_Request)predefined_object(&slot, "ompi_request_null");
}
// Whether the null handles are known. When they are not, the library asks
// nothing of the handles a call is given or makes: one of them may be null.
static bool nulls_known(void) { return comm_null() != NULL && request_null() != NULL; }
#else
static MPI_Comm comm_world(void) { return MPI_COMM_WORLD; }
static MPI_Comm comm_self(void) { return MPI_COMM_SELF; }
static MPI_Comm comm_null(void) { return MPI_COMM_NULL; }
static MPI_Request request_null(void) { return MPI_REQUEST_NULL; }
static bool nulls_known(void) { return true; }
#endif

static bool mpi_running(void) {
  int initialized = 0, finalized = 0;
  PROFILING(MPI_Initialized)(&initialized);
  if (initialized) PROFILING(MPI_Finalized)(&finalized);
  return initialized && !finalized;
}

// Identities of communicators, the same on every member: MPI_COMM_WORLD's
// is 0, MPI_COMM_SELF's ID_SELF; one that this library cannot name the same
// way on every member is ID_UNKNOWN. Derived ones are never any of these.
#define ID_SELF UINT64_MAX
#define ID_UNKNOWN (UINT64_MAX - 1)

static void remember_comm(MPI_Comm comm, int size, uint64_t id, int rank, int remote_size);

// Asks the world rank and size when MPI runs and they are not known yet.
static void learn_world(void) {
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

static int world_size_now(void) { return atomic_load_explicit(&world_size, memory_order_relaxed); }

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
#define NO_DESCRIPTION 0u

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

struct comm_view {
  uint64_t id;
  int rank, remote_size;
};

// For the flusher: false when `number` names no description, or one
// written over since.
static bool read_description(uint32_t number, struct comm_view* view) {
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

#define COMM_SLOTS 256
#define COMM_PROBES 16
#define EMPTY_KEY 0
#define FREED_KEY UINT64_MAX
#define UNKNOWN_ENTRY ((uint64_t)(uint32_t)-1)

static _Atomic uint64_t comm_key[COMM_SLOTS];
static _Atomic uint64_t comm_entry_of[COMM_SLOTS];

static uint64_t handle_bits(const void* handle, size_t size) {
  uint64_t bits = 0;
  memcpy(&bits, handle, size < sizeof bits ? size : sizeof bits);
  return bits;
}

static uint64_t comm_bits(MPI_Comm comm) { return handle_bits(&comm, sizeof comm); }

static unsigned hash_slot(uint64_t key, unsigned slots) {
  return (unsigned)((key * 0x9E3779B97F4A7C15ULL) >> 40) % slots;
}

// Size -1 and no description when the communicator is not known.
static uint64_t comm_entry(MPI_Comm comm) {
  uint64_t key = comm_bits(comm);
  unsigned slot = hash_slot(key, COMM_SLOTS);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_acquire);
    if (found == key) return atomic_load_explicit(&comm_entry_of[slot], memory_order_relaxed);
    if (found == EMPTY_KEY) return UNKNOWN_ENTRY;
  }
  return UNKNOWN_ENTRY;
}

static int entry_size(uint64_t entry) { return (int32_t)(uint32_t)entry; }
static uint32_t entry_description(uint64_t entry) { return (uint32_t)(entry >> 32); }

// The caller's part of a trace of a call on `comm`.
static inline void record_comm(struct record* r, MPI_Comm comm) {
  uint64_t entry = comm_entry(comm);
  r->size = entry_size(entry);
  r->context = entry_description(entry);
}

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

static void forget_comm(MPI_Comm comm) {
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
static void learn_comm(MPI_Comm comm) {
  if (!stream_tracing() || !nulls_known() || comm == comm_null()) return;
  int saved_errno = errno;
  struct comm_facts facts;
  if (ask_facts(comm, &facts)) remember_comm(comm, facts.size, ID_UNKNOWN, -1, facts.remote_size);
  errno = saved_errno;
}

// How a call makes a communicator, which decides its identity: from the
// parent's identity and the number of communicators made on the parent
// before (those calls are collective over the parent, so each member counts
// the same) and, when members may get different ones, a colour that tells
// them apart. The calls that are not collective over one parent are named
// by what their members share: two communicators that exist at once, made
// from the same group with the same tag, or between the same two leaders,
// share an identity.
enum making {
  MADE_AS_DUPLICATE,  // nonblocking: the new handle may not be asked yet
  MADE_ONE,           // every member gets the same one
  MADE_BY_COLOUR,     // MPI_Comm_split: the colour tells
  MADE_BY_LEADER,     // the parent's rank of the new one's rank 0 tells
  MADE_BY_GROUP,      // not collective over the parent: tag and leader
  MADE_BETWEEN,       // an inter-communicator: the two leaders' world ranks
  MADE_ELSEWHERE,     // joins another job: no identity
};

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

// The parent's identity; with `before`, also the number of communicators
// made on it before this one, counted here.
static uint64_t parent_identity(MPI_Comm parent, uint32_t* before) {
  uint64_t id = ID_UNKNOWN;
  pthread_mutex_lock(&comm_lock);
  struct description* d = held_description(entry_description(comm_entry(parent)));
  if (d != NULL) {
    id = atomic_load_explicit(&d->id, memory_order_relaxed);
    if (before != NULL) *before = d->made++;
  }
  pthread_mutex_unlock(&comm_lock);
  return id;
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

static uint64_t made_identity(MPI_Comm made, MPI_Comm parent, uint64_t parent_id,
                              uint32_t before, enum making how, int64_t colour,
                              const struct comm_facts* facts) {
  if (how == MADE_ELSEWHERE) return ID_UNKNOWN;
  if (how == MADE_BETWEEN) {
    int local = leader_rank(made, false, comm_world());
    int remote = leader_rank(made, true, comm_world());
    if (local == MPI_UNDEFINED || remote == MPI_UNDEFINED) return ID_UNKNOWN;
    return derive(ID_UNKNOWN, (uint64_t)(local < remote ? local : remote),
                  (uint64_t)(local < remote ? remote : local));
  }
  if (parent_id == ID_UNKNOWN) return ID_UNKNOWN;
  if (how == MADE_BY_GROUP) {
    uint64_t leader = (uint32_t)leader_rank(made, false, parent);
    return derive(parent_id ^ ID_SELF, (uint64_t)colour, leader << 32 | (uint32_t)facts->size);
  }
  if (how == MADE_BY_LEADER) colour = leader_rank(made, false, parent);
  if (how != MADE_BY_COLOUR && how != MADE_BY_LEADER) colour = 0;
  return derive(parent_id, before, (uint64_t)colour);
}

// After a call on `parent` (MPI_COMM_NULL for none) succeeded that made
// `made` (MPI_COMM_NULL on a member that gets none). Calls collective over
// the parent count on it whether they give this member one or not.
static void learn_made(MPI_Comm made, MPI_Comm parent, enum making how, int64_t colour) {
  if (!stream_tracing() || !nulls_known()) return;
  int saved_errno = errno;
  uint32_t before = 0;
  uint64_t parent_id = ID_UNKNOWN;
  if (parent != comm_null()) {
    parent_id = parent_identity(parent, how == MADE_BY_GROUP ? NULL : &before);
  }
  struct comm_facts facts;
  if (made != comm_null() &&
      ask_facts(how == MADE_AS_DUPLICATE ? parent : made, &facts)) {
    uint64_t id = made_identity(made, parent, parent_id, before, how, colour, &facts);
    remember_comm(made, facts.size, id, facts.rank, facts.remote_size);
  }
  errno = saved_errno;
}

#if defined(OPEN_MPI)
static MPI_Comm fortran_comm(const void* handle) {
  return PROFILING(MPI_Comm_f2c)(*(const MPI_Fint*)handle);
}
#endif

// ---------------------------------------------------------------------------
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
#define MAX_DESCRIBED 8
// The values of a wait's record that hold its requests' numbers, the last.
#define REQUEST_VALUES 4
#define NO_REQUEST 0u               // ends a wait's list of numbers
#define UNKNOWN_REQUEST UINT32_MAX  // a request not described
#define NO_CALL UINT32_MAX
#define PEER_ALL INT32_MIN        // a collective's request waits on every member
#define PEER_UNKNOWN (INT32_MIN + 1)
#define NO_TAG INT32_MIN

_Static_assert(MAX_DESCRIBED * sizeof(uint32_t) == REQUEST_VALUES * sizeof(int64_t),
               "a wait's request numbers fill its last values");

struct request_facts {
  uint32_t call;  // the descriptor of the call that made it; NO_CALL: unknown
  int32_t peer, tag;
  uint32_t comm;  // its communicator's description
};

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
static void remember_request(MPI_Request request, uint32_t call, int32_t peer, int32_t tag,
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
static void forget_freed_request(const MPI_Request* request) {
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
static struct request_facts read_request(uint32_t number) {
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
struct captured_requests {
  int count;
  uint64_t* key;
  uint64_t few[MAX_DESCRIBED];
};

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

static void capture_requests(struct captured_requests* captured, const MPI_Request* requests,
                             int count) {
  captured->count = 0;
  if (requests == NULL || count <= 0 || !stream_tracing() || !nulls_known()) return;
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
static void describe_requests(struct record* r, const struct captured_requests* captured) {
  uint32_t numbers[MAX_DESCRIBED] = {0};
  uint64_t null = request_bits(request_null());
  int described = 0;
  for (int i = 0; i < captured->count && described < MAX_DESCRIBED; ++i) {
    if (captured->key[i] != null) numbers[described++] = find_request(captured->key[i]);
  }
  memcpy(&r->value[TRACE_VALUES - REQUEST_VALUES], numbers, sizeof numbers);
}

// After the wait or test: a captured request that is null now completed and
// was freed, and its handle may be given to the next request made.
static void forget_completed(const struct captured_requests* captured,
                             const MPI_Request* requests) {
  if (captured->count == 0) return;
  MPI_Request null = request_null();
  uint64_t null_bits = request_bits(null);
  for (int i = 0; i < captured->count; ++i) {
    if (captured->key[i] != null_bits && requests[i] == null) forget_request(captured->key[i]);
  }
}

// ---------------------------------------------------------------------------
// What a trace says beyond its values and size, written by the flusher from
// the record: its communicator's description, the peers normalised, and the
// descriptions of the requests of a wait or test.

struct call_traits {
  int8_t peer[2];  // the values that name the peers, -1 for none
  bool completes;  // a wait or test: the last values name its requests
};

// Written by dravi/wrappers.py with the wrappers.
extern const struct call_descriptor dravi_calls[];
extern const struct call_traits dravi_traits[];

static char* put_unsigned(char* out, unsigned long long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t length = (size_t)(digits + sizeof digits - p);
  memcpy(out, p, length);
  return out + length;
}

static char* put_signed(char* out, long long value) {
  if (value >= 0) return put_unsigned(out, (unsigned long long)value);
  *out++ = '-';
  return put_unsigned(out, 0ULL - (unsigned long long)value);
}

// MPI_ANY_SOURCE and MPI_PROC_NULL differ between the MPIs: named here.
static char* put_peer(char* out, int64_t peer) {
  if (peer == MPI_ANY_SOURCE) return put_text(out, "any");
  if (peer == MPI_PROC_NULL) return put_text(out, "null");
  if (peer == PEER_ALL) return put_text(out, "all");
  if (peer == PEER_UNKNOWN) return put_text(out, "-");
  return put_signed(out, peer);
}

static char* put_identity(char* out, uint64_t id) {
  return id == ID_SELF ? put_text(out, "self") : put_unsigned(out, id);
}

static char* put_comm(char* out, uint32_t number) {
  struct comm_view view;
  if (!read_description(number, &view)) return out;
  if (view.id != ID_UNKNOWN) {
    out = put_identity(put_text(out, ";comm:"), view.id);
    out = put_pair(out, "comm_rank", view.rank);
  }
  if (view.remote_size >= 0) out = put_pair(out, "remote_size", view.remote_size);
  return out;
}

enum request_key { REQ_OP, REQ_PEER, REQ_TAG, REQ_COMM, REQ_COMM_RANK, REQ_KEYS };

static char* put_request_item(char* out, enum request_key key, const struct request_facts* facts) {
  struct comm_view view;
  bool known_comm = read_description(facts->comm, &view) && view.id != ID_UNKNOWN;
  switch (key) {
    case REQ_OP:
      return put_text(out, facts->call == NO_CALL ? "-" : dravi_calls[facts->call].name);
    case REQ_PEER:
      return put_peer(out, facts->call == NO_CALL ? PEER_UNKNOWN : facts->peer);
    case REQ_TAG:
      if (facts->call == NO_CALL || facts->tag == NO_TAG) return put_text(out, "-");
      return facts->tag == MPI_ANY_TAG ? put_text(out, "any") : put_signed(out, facts->tag);
    case REQ_COMM:
      return known_comm ? put_identity(out, view.id) : put_text(out, "-");
    default:
      return known_comm ? put_signed(out, view.rank) : put_text(out, "-");
  }
}

// ";req_op:A,B;req_peer:..." from the request descriptions a wait's record
// names.
static char* put_requests(char* out, const struct record* record) {
  static const char* const keys[REQ_KEYS] = {";req_op:", ";req_peer:", ";req_tag:",
                                             ";req_comm:", ";req_comm_rank:"};
  uint32_t numbers[MAX_DESCRIBED];
  memcpy(numbers, &record->value[TRACE_VALUES - REQUEST_VALUES], sizeof numbers);
  struct request_facts facts[MAX_DESCRIBED];
  int count = 0;
  while (count < MAX_DESCRIBED && numbers[count] != NO_REQUEST) {
    facts[count] = read_request(numbers[count]);
    ++count;
  }
  if (count == 0) return out;
  for (int key = 0; key < REQ_KEYS; ++key) {
    out = put_text(out, keys[key]);
    for (int i = 0; i < count; ++i) {
      if (i > 0) *out++ = ',';
      out = put_request_item(out, (enum request_key)key, &facts[i]);
    }
  }
  return out;
}

static char* format_call(const struct record* record, char* out) {
  const struct call_traits* traits = &dravi_traits[record->call];
  out = put_comm(out, record->context);
  if (traits->peer[0] >= 0) {
    out = put_peer(put_text(out, ";peer:"), record->value[traits->peer[0]]);
    if (traits->peer[1] >= 0) out = put_peer(put_text(out, ","), record->value[traits->peer[1]]);
  }
  if (traits->completes) out = put_requests(out, record);
  return out;
}

// ---------------------------------------------------------------------------
// Recording.

static void before_fork(void) { pthread_mutex_lock(&comm_lock); }
static void after_fork(void) { pthread_mutex_unlock(&comm_lock); }

// The fork handlers are registered before the library can hold a lock.
static void start_tracing(void) {
  if (pthread_atfork(before_fork, after_fork, after_fork) != 0) return;
  stream_start(getenv("ROOT_DIR"), dravi_calls);
}

// Starts tracing at the first wrapped call; a record of the call, or NULL.
static struct record* record_call(uint32_t call) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  if (!stream_tracing()) {
    pthread_once(&once, start_tracing);
    if (!stream_tracing()) return NULL;
  }
  if (atomic_load_explicit(&world_rank, memory_order_acquire) < 0) learn_world();
  return record_begin(call, atomic_load_explicit(&world_rank, memory_order_relaxed));
}

#define EXPORT __attribute__((visibility("default")))

#include "dravi_wrappers.h"

// How many traces this process dropped because a thread's ring was full (the
// node socket not keeping up), for benchmarks and tests to read by name.
EXPORT unsigned long long dravi_dropped_traces(void) { return stream_dropped(); }
