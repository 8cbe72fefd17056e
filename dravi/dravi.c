// The interposer library that the agent preloads into the debug server and
// the rank's program. It wraps the MPI calls a rank can wait in and sends a
// trace text of each to the node socket in the directory named by ROOT_DIR
// (its format: src/node_socket_format.h):
//
//   operation:MPI_Send;rank:0;dest:1;tag:7;count:4;size:2
//
// "rank" is the caller's rank in MPI_COMM_WORLD (-1 before MPI is
// initialized), "size" the size of the communicator of the call (-1 when it is
// not known yet, see below; a call without a communicator has none); keys are
// names, values decimal integers.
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
// call on any other communicator it is -1. MPI_COMM_WORLD is known from
// initialization on. MPI_Comm_free and MPI_Comm_disconnect forget their
// communicator, whose handle may be reused. The traces taken before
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
// communicators is read without a lock and changed under one.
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
// The caller's rank and MPI_COMM_WORLD.

// world_rank is stored last, with release: once it is known, so are the
// others.
static atomic_int world_rank = -1;
static atomic_int world_size = -1;

#if defined(OPEN_MPI)
// Open MPI's handles name objects of its library, which cannot be referenced
// here (the library links no MPI library, and it may have been loaded with
// local scope); MPI_COMM_WORLD's Fortran handle is fixed at 0, and
// MPI_COMM_NULL is the address of its object.
static MPI_Comm comm_world(void) { return PROFILING(MPI_Comm_f2c)(0); }
static MPI_Comm comm_null(void) {
  static _Atomic(void*) slot;
  return (MPI_Comm)resolve(&slot, "ompi_mpi_comm_null");
}
#else
static MPI_Comm comm_world(void) { return MPI_COMM_WORLD; }
static MPI_Comm comm_null(void) { return MPI_COMM_NULL; }
#endif

static bool mpi_running(void) {
  int initialized = 0, finalized = 0;
  PROFILING(MPI_Initialized)(&initialized);
  if (initialized) PROFILING(MPI_Finalized)(&finalized);
  return initialized && !finalized;
}

static void remember_size(MPI_Comm comm, int size);

// Asks the world rank and size when MPI runs and they are not known yet.
static void learn_world(void) {
  if (atomic_load_explicit(&world_rank, memory_order_relaxed) >= 0 || !mpi_running()) return;
  MPI_Comm world = comm_world();
  int rank = -1, size = -1;
  if (PROFILING(MPI_Comm_size)(world, &size) != MPI_SUCCESS ||
      PROFILING(MPI_Comm_rank)(world, &rank) != MPI_SUCCESS) {
    return;
  }
  remember_size(world, size);
  atomic_store_explicit(&world_size, size, memory_order_relaxed);
  atomic_store_explicit(&world_rank, rank, memory_order_release);
}

static int world_size_now(void) { return atomic_load_explicit(&world_size, memory_order_relaxed); }

// ---------------------------------------------------------------------------
// The table of known communicator sizes: open addressing on the handle's
// bits, read without a lock (a reader may see a size stored for a handle
// that was just freed and made again: the size of a communicator with that
// handle either way); changed under `comm_lock`.

#define COMM_SLOTS 256
#define COMM_PROBES 16
#define EMPTY_KEY 0
#define FREED_KEY UINT64_MAX

static pthread_mutex_t comm_lock = PTHREAD_MUTEX_INITIALIZER;
static _Atomic uint64_t comm_key[COMM_SLOTS];
static atomic_int comm_size_of[COMM_SLOTS];

static uint64_t comm_bits(MPI_Comm comm) {
  uint64_t bits = 0;
  memcpy(&bits, &comm, sizeof comm < sizeof bits ? sizeof comm : sizeof bits);
  return bits;
}

static unsigned comm_slot(uint64_t key) {
  return (unsigned)((key * 0x9E3779B97F4A7C15ULL) >> 56) % COMM_SLOTS;
}

static int comm_size(MPI_Comm comm) {
  uint64_t key = comm_bits(comm);
  unsigned slot = comm_slot(key);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_acquire);
    if (found == key) return atomic_load_explicit(&comm_size_of[slot], memory_order_relaxed);
    if (found == EMPTY_KEY) return -1;
  }
  return -1;
}

// The slot that holds `key`, else the first free one on its probe path, else
// -1 (the table is crowded there: the size stays unknown). Under comm_lock.
static int comm_slot_for(uint64_t key) {
  int free_slot = -1;
  unsigned slot = comm_slot(key);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_relaxed);
    if (found == key) return (int)slot;
    if (found == FREED_KEY && free_slot < 0) free_slot = (int)slot;
    if (found == EMPTY_KEY) return free_slot >= 0 ? free_slot : (int)slot;
  }
  return free_slot;
}

static void remember_size(MPI_Comm comm, int size) {
  uint64_t key = comm_bits(comm);
  if (key == EMPTY_KEY || key == FREED_KEY) return;
  pthread_mutex_lock(&comm_lock);
  int slot = comm_slot_for(key);
  if (slot >= 0) {
    atomic_store_explicit(&comm_size_of[slot], size, memory_order_relaxed);
    atomic_store_explicit(&comm_key[slot], key, memory_order_release);
  }
  pthread_mutex_unlock(&comm_lock);
}

static void forget_comm(MPI_Comm comm) {
  if (!stream_tracing()) return;
  uint64_t key = comm_bits(comm);
  pthread_mutex_lock(&comm_lock);
  unsigned slot = comm_slot(key);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_relaxed);
    if (found == EMPTY_KEY) break;
    if (found == key) {
      atomic_store_explicit(&comm_key[slot], FREED_KEY, memory_order_release);
      break;
    }
  }
  pthread_mutex_unlock(&comm_lock);
}

// After a call made `comm` or succeeded on it, when its size was not known.
static void learn_comm(MPI_Comm comm) {
  if (!stream_tracing() || comm == comm_null()) return;
  int saved_errno = errno;
  int size = -1;
  if (PROFILING(MPI_Comm_size)(comm, &size) == MPI_SUCCESS) remember_size(comm, size);
  errno = saved_errno;
}

// A duplicate has its original's group. Its size is known from the original
// while a nonblocking duplication is still under way, when the new handle may
// not be asked yet.
static void learn_duplicate(MPI_Comm made, MPI_Comm original) {
  if (!stream_tracing() || made == comm_null()) return;
  int size = comm_size(original);
  if (size < 0) {
    int saved_errno = errno;
    if (PROFILING(MPI_Comm_size)(original, &size) != MPI_SUCCESS) size = -1;
    errno = saved_errno;
  }
  if (size >= 0) remember_size(made, size);
}

#if defined(OPEN_MPI)
static MPI_Comm fortran_comm(const void* handle) {
  return PROFILING(MPI_Comm_f2c)(*(const MPI_Fint*)handle);
}
#endif

// ---------------------------------------------------------------------------
// Recording.

// Written by dravi/wrappers.py with the wrappers.
extern const struct call_descriptor dravi_calls[];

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
