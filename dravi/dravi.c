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
// docs/tracing.md for the keys.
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
// before it ends the job. How traces travel: dravi/trace_stream.c (the
// caller's side) and dravi/trace_flusher.c (the flusher's).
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
// - errno is the program's when the real call is made, and after the wrapper
//   what the real call left, as without the library. Tracing errors are
//   never reported to the program.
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

#include "comms.h"
#include "requests.h"
#include "resolve.h"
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

bool defined_here(void* address) {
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
void* find_in_local_scopes(const char* symbol) {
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
void* resolve(_Atomic(void*)* slot, const char* name) {
  return resolve_in(slot, name, name[0] == 'M');
}
// A Fortran entry point's next definition (there is no PMPI_ fallback: the
// Fortran library defines both or neither).
static void* resolve_fortran(_Atomic(void*)* slot, const char* name) {
  return resolve_in(slot, name, false);
}

// Where the program made the call the wrapper records. Open MPI's Fortran
// bindings call the PMPI_ functions, so a C wrapper's caller is the
// program. MPICH's call the C functions: its Fortran entry points are
// wrapped to keep their caller, the program's line, for the C wrapper.
#if defined(OPEN_MPI)
#define CALL_SITE() __builtin_return_address(0)
#else
static __thread const void* fortran_caller __attribute__((tls_model("initial-exec")));
#define CALL_SITE() (fortran_caller != NULL ? fortran_caller : __builtin_return_address(0))
#endif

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

static void before_fork(void) { lock_comms(); }
static void after_fork(void) { unlock_comms(); }

// The fork handlers are registered before the library can hold a lock.
static void start_tracing(void) {
  if (pthread_atfork(before_fork, after_fork, after_fork) != 0) return;
  stream_start(getenv("ROOT_DIR"), dravi_calls);
}

// Starts tracing at the first wrapped call; a record of the call made at
// `site` by the wrapper whose frame is at `frame`, or NULL.
static struct record* record_call_from(uint32_t call, const void* site, const void* frame) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  if (!stream_tracing()) {
    pthread_once(&once, start_tracing);
    if (!stream_tracing()) return NULL;
  }
  if (atomic_load_explicit(&world_rank, memory_order_acquire) < 0) learn_world();
  return record_begin(call, atomic_load_explicit(&world_rank, memory_order_relaxed),
                      (uintptr_t)site, (uintptr_t)frame);
}

// The wrappers' way in. The wrapper's own CFA (its caller's stack pointer at
// the call, whatever the wrapper's frame size) is what tells a call made
// inside an earlier one from a call made after the earlier one was left
// without returning.
#define record_call(call, site) record_call_from(call, site, __builtin_dwarf_cfa())

#define EXPORT __attribute__((visibility("default")))

#include "dravi_wrappers.h"

// How many traces this process dropped because a thread's ring was full (the
// node socket not keeping up), for benchmarks and tests to read by name.
EXPORT unsigned long long dravi_dropped_traces(void) { return stream_dropped(); }
