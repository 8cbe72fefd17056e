// The interposer library that the agent preloads into the debug server and
// the rank's program. It wraps the common MPI calls and sends a trace text of
// each to the node socket in the directory named by ROOT_DIR (its format:
// src/node_socket_format.h):
//
//   operation:MPI_Send;rank:0;dest:1;tag:7;count:4;size:2
//
// "rank" is the caller's rank in MPI_COMM_WORLD (-1 before MPI is
// initialized), "size" the size of the communicator of the call (-1 when it is
// not known yet, see below); keys are names, values decimal integers.
//
// Built by dravi/CMakeLists.txt; by hand for Open MPI, from the top of the
// source tree (MPICH: pkg-config mpich, and -DHAVE_VISIBILITY):
//   cc -shared -fPIC -fvisibility=hidden -Isrc $(pkg-config --cflags ompi-c) dravi/dravi.c -ldl -o libdravi.so
//
// When traces are taken. A trace is taken when its call is entered, so that a
// rank blocked in a call has already sent that call's trace; MPI_Init and
// MPI_Init_thread are traced when they return, since the rank is not known
// before. Nothing asked at entry may raise an MPI error (the program's error
// handler must run once, for the real call), so the size comes from a small
// table of communicators that a call has already succeeded on; on the first
// call on any other communicator it is -1. MPI_COMM_WORLD is known from
// initialization on. MPI_Comm_free and MPI_Comm_disconnect are wrapped only to
// forget their communicator, whose handle may be reused.
//
// Batching. Traces are appended to one buffer, each ended by the node
// socket's mark, after the mark that opens the connection (the marked form of
// src/node_socket_format.h); a batch is one non-blocking write of whole
// traces, at most 64 KiB. The buffer is written when it is
// full, by a flusher thread at most 50 ms after the first trace that found it
// empty, when MPI_Finalize returns and when the process exits normally. A
// socket that takes part of a batch gets the rest first, so the stream always
// consists of whole traces; a full socket drops the traces that do not fit
// (until the flusher's next try succeeds, callers make no system call), a
// peer that hung up ends the tracing. The socket is non-blocking and sends
// never raise SIGPIPE.
//
// The flusher thread is started with the node socket, at the first trace
// (the return of MPI_Init), detached, with every signal blocked so that none
// meant for the program reaches it. It sleeps on a condition while there is
// nothing to send, takes no part in the program's exit (a destructor sends
// what is left) and ends when the tracing stops. It also retries a connection
// refused for a full listen queue, for 2 s.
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
//
// fork: the child of a process that traces stops tracing. It closes its copy
// of the node socket at once (the local master must see the connection end
// with the parent), drops the parent's pending traces (the parent sends them)
// and has no flusher thread; its wrapped calls go straight to the real ones.
// A child forked before the parent's first trace traces on its own connection
// like any process. Children made without the fork handlers (vfork,
// posix_spawn) exec at once and lose the socket through O_CLOEXEC.
//
// Thread-safe: the buffer, the communicator table and the socket are guarded
// by one mutex, held only for bounded work (a non-blocking write at most).
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <mpi.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "node_socket_format.h"

#define BATCH_CAPACITY 65536
#define TRACE_CAPACITY 256
#define FLUSH_DELAY_NS 50000000L
// Connecting to a listener whose queue is full is retried by the flusher,
// every FLUSH_DELAY_NS, this many times.
#define CONNECT_RETRIES 40
#define KNOWN_COMMS 16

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

// The next definition of `name`, else, for an MPI_ function, of its PMPI_
// function; looked up once, with errno kept.
static void* resolve(_Atomic(void*)* slot, const char* name) {
  void* found = atomic_load_explicit(slot, memory_order_acquire);
  if (found != NULL) return found;
  int saved_errno = errno;
  char profiling[64];
  found = find_next(name);
  if (found == NULL && name[0] == 'M' &&
      snprintf(profiling, sizeof profiling, "P%s", name) < (int)sizeof profiling) {
    found = find_next(profiling);
  }
  if (found == NULL) missing_symbol(name);
  atomic_store_explicit(slot, found, memory_order_release);
  errno = saved_errno;
  return found;
}

// The entry point a wrapper calls, with the type of the PMPI_ function.
#define REAL(name)                                           \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&P##name))resolve(&slot_, #name);            \
  })

// The library's own questions go to the PMPI_ function directly: another
// profiling tool sees only the program's calls.
#define PROFILING(name)                                      \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&P##name))resolve(&slot_, "P" #name);        \
  })

// ---------------------------------------------------------------------------
// The caller's rank and MPI_COMM_WORLD.

// world_rank is stored last, with release: once it is known, so are the
// others.
static atomic_int world_rank = -1;
static atomic_int world_size = -1;
static MPI_Comm world_comm;

#if defined(OPEN_MPI)
// Open MPI's MPI_COMM_WORLD names an object of its library, which cannot be
// referenced here (the library links no MPI library, and it may have been
// loaded with local scope); its Fortran handle is fixed at 0.
static MPI_Comm comm_world(void) { return PROFILING(MPI_Comm_f2c)(0); }
#else
static MPI_Comm comm_world(void) { return MPI_COMM_WORLD; }
#endif

static bool mpi_running(void) {
  int initialized = 0, finalized = 0;
  PROFILING(MPI_Initialized)(&initialized);
  if (initialized) PROFILING(MPI_Finalized)(&finalized);
  return initialized && !finalized;
}

// Asks the world rank and size when MPI runs and they are not known yet.
static void learn_world(void) {
  if (atomic_load_explicit(&world_rank, memory_order_relaxed) >= 0 || !mpi_running()) return;
  MPI_Comm world = comm_world();
  int rank = -1, size = -1;
  if (PROFILING(MPI_Comm_size)(world, &size) != MPI_SUCCESS ||
      PROFILING(MPI_Comm_rank)(world, &rank) != MPI_SUCCESS) {
    return;
  }
  world_comm = world;
  atomic_store_explicit(&world_size, size, memory_order_relaxed);
  atomic_store_explicit(&world_rank, rank, memory_order_release);
}

static bool world_known(void) {
  return atomic_load_explicit(&world_rank, memory_order_acquire) >= 0;
}

// ---------------------------------------------------------------------------
// The batch, the node socket and the flusher. All guarded by `lock`.

enum { NOT_STARTED, TRACING, STOPPED };
static atomic_int state = NOT_STARTED;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static char batch[BATCH_CAPACITY];
static size_t batch_used;
static int node_fd = -1;
static char* node_dir;  // ROOT_DIR as it was at the first trace
static bool connected;
static bool socket_full;  // the last write did not take the whole batch
static int connect_tries;
static bool flusher_running;
static bool flusher_idle;  // waiting for a trace, to be woken

// Known communicator sizes; `comm_count` entries are in use.
static MPI_Comm known_comm[KNOWN_COMMS];
static int known_size[KNOWN_COMMS];
static int comm_count, comm_next;

static void stop_tracing_locked(void) {
  atomic_store_explicit(&state, STOPPED, memory_order_relaxed);
  if (node_fd >= 0) close(node_fd);
  node_fd = -1;
  batch_used = 0;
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
  const char* dir = node_dir;
  struct sockaddr_un addr;
  int dir_fd = -1;
  if (!node_address(dir, -1, &addr)) {
    dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || !node_address(dir, dir_fd, &addr)) {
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

// Writes as much of the batch as the socket takes, without waiting.
static void flush_locked(void) {
  if (!connected && node_fd >= 0) try_connect_locked();
  if (!connected || batch_used == 0) return;
  ssize_t sent;
  do {
    sent = send(node_fd, batch, batch_used, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) stop_tracing_locked();
    socket_full = true;
    return;
  }
  socket_full = (size_t)sent < batch_used;
  batch_used -= (size_t)sent;
  memmove(batch, batch + sent, batch_used);
}

static void flush(void) {
  if (atomic_load_explicit(&state, memory_order_relaxed) != TRACING) return;
  int saved_errno = errno;
  pthread_mutex_lock(&lock);
  flush_locked();
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

static void* flusher_main(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "dravi-flush");
  pthread_mutex_lock(&lock);
  while (atomic_load_explicit(&state, memory_order_relaxed) == TRACING) {
    if (batch_used == 0 && connected) {
      flusher_idle = true;
      pthread_cond_wait(&wake, &lock);
      continue;
    }
    pthread_mutex_unlock(&lock);
    struct timespec delay = {0, FLUSH_DELAY_NS};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
    }
    pthread_mutex_lock(&lock);
    flush_locked();
  }
  flusher_running = false;
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void before_fork(void) { pthread_mutex_lock(&lock); }
static void after_fork_in_parent(void) { pthread_mutex_unlock(&lock); }

static void after_fork_in_child(void) {
  pthread_mutex_unlock(&lock);
  stop_tracing_locked();
  flusher_running = false;
  flusher_idle = false;
}

// The flusher blocks every signal, so that none meant for the program is
// delivered to it; its stack is small.
static bool start_flusher_locked(void) {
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

// Opens the node socket and starts the flusher, on the first trace.
static void start_tracing(void) {
  const char* dir = getenv("ROOT_DIR");
  if (dir == NULL || dir[0] == '\0' || (node_dir = strdup(dir)) == NULL) {
    atomic_store(&state, STOPPED);
    return;
  }
  pthread_mutex_lock(&lock);
  node_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  batch[0] = NODE_SOCKET_MARK;  // the connection's first byte
  batch_used = 1;
  atomic_store(&state, node_fd >= 0 ? TRACING : STOPPED);
  if (node_fd >= 0) try_connect_locked();
  if (atomic_load(&state) == TRACING) {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    flusher_running = start_flusher_locked();
  }
  pthread_mutex_unlock(&lock);
}

static bool tracing(void) {
  int now = atomic_load_explicit(&state, memory_order_relaxed);
  if (now != NOT_STARTED) return now == TRACING;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, start_tracing);
  return atomic_load(&state) == TRACING;
}

// Sends what is left when the program exits without MPI_Finalize. A lock
// held (exit called from inside a wrapper's signal) gives up the flush.
__attribute__((destructor)) static void flush_at_exit(void) {
  if (atomic_load(&state) != TRACING || pthread_mutex_trylock(&lock) != 0) return;
  int saved_errno = errno;
  flush_locked();
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The table of known communicator sizes. Under `lock`.

static int known_size_locked(MPI_Comm comm) {
  if (world_known() && comm == world_comm) {
    return atomic_load_explicit(&world_size, memory_order_relaxed);
  }
  for (int i = 0; i < comm_count; ++i) {
    if (known_comm[i] == comm) return known_size[i];
  }
  return -1;
}

static void remember_size_locked(MPI_Comm comm, int size) {
  if (known_size_locked(comm) >= 0) return;
  int slot = comm_count < KNOWN_COMMS ? comm_count++ : comm_next++ % KNOWN_COMMS;
  known_comm[slot] = comm;
  known_size[slot] = size;
}

static void forget_comm(MPI_Comm comm) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < comm_count; ++i) {
    if (known_comm[i] != comm) continue;
    known_comm[i] = known_comm[--comm_count];
    known_size[i] = known_size[comm_count];
    break;
  }
  pthread_mutex_unlock(&lock);
}

// After a call on `comm` succeeded, when its size was not known.
static void learn_size(MPI_Comm comm) {
  int saved_errno = errno;
  int size = -1;
  if (PROFILING(MPI_Comm_size)(comm, &size) == MPI_SUCCESS) {
    pthread_mutex_lock(&lock);
    remember_size_locked(comm, size);
    pthread_mutex_unlock(&lock);
  }
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// Trace texts.

struct trace {
  char text[TRACE_CAPACITY];
  size_t length;
};

static void put_text(struct trace* t, const char* text) {
  size_t length = strlen(text);
  if (t->length + length > sizeof t->text) length = 0;  // cannot happen: names are short
  memcpy(t->text + t->length, text, length);
  t->length += length;
}

static void put_pair(struct trace* t, const char* key, long long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value
                                           : (unsigned long long)value;
  *--p = '\0';
  do {
    *--p = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  put_text(t, ";");
  put_text(t, key);
  put_text(t, ":");
  put_text(t, p);
}

// Starts a trace with the operation and the caller's rank.
static void begin_trace(struct trace* t, const char* operation) {
  t->length = 0;
  put_text(t, NODE_SOCKET_OPERATION ":");
  put_text(t, operation);
  if (!world_known()) learn_world();
  put_pair(t, "rank", atomic_load_explicit(&world_rank, memory_order_relaxed));
}

// Appends the trace to the batch, writing the batch first when it is full,
// and wakes an idle flusher. Without a flusher each trace is written at once.
// While the socket is full only the flusher tries again: a dropped trace
// costs no system call.
static void append_locked(const struct trace* t) {
  const size_t length = t->length + 1;  // and the mark
  if (batch_used + length > sizeof batch && (!socket_full || !flusher_running)) {
    flush_locked();
  }
  if (batch_used + length > sizeof batch) return;  // dropped
  memcpy(batch + batch_used, t->text, t->length);
  batch[batch_used + t->length] = NODE_SOCKET_MARK;
  batch_used += length;
  if (!flusher_running) {
    flush_locked();
  } else if (flusher_idle) {
    flusher_idle = false;
    pthread_cond_signal(&wake);
  }
}

static void commit(struct trace* t) {
  pthread_mutex_lock(&lock);
  if (atomic_load_explicit(&state, memory_order_relaxed) == TRACING) append_locked(t);
  pthread_mutex_unlock(&lock);
}

// Ends the trace with the size of `comm` and commits it; true when the size
// was not known (the caller learns it once the call has succeeded).
static bool commit_with_size(struct trace* t, MPI_Comm comm) {
  pthread_mutex_lock(&lock);
  int size = known_size_locked(comm);
  put_pair(t, "size", size);
  if (atomic_load_explicit(&state, memory_order_relaxed) == TRACING) append_locked(t);
  pthread_mutex_unlock(&lock);
  return size < 0;
}

// ---------------------------------------------------------------------------
// The wrappers, exported whatever the MPI header declares (the library is
// built with hidden visibility).

#define EXPORT __attribute__((visibility("default")))
//
// ENTER(name) looks up the real entry point `real`, and when tracing
// starts the trace `t` with the operation and the rank; the wrapper adds its
// pairs, then commits with or without a communicator. errno is kept around
// everything the library does.

#define ENTER(name)                                         \
  __typeof__(&P##name) real = REAL(name);                   \
  int saved_errno = errno;                                  \
  bool traced = tracing();                                  \
  struct trace t;                                           \
  if (traced) begin_trace(&t, #name)

#define CALL_ON(comm, ...)                                  \
  bool unknown = traced && commit_with_size(&t, comm);      \
  errno = saved_errno;                                      \
  int rc = real(__VA_ARGS__);                               \
  if (unknown && rc == MPI_SUCCESS) learn_size(comm);       \
  return rc

#define CALL(...)                                           \
  if (traced) commit(&t);                                   \
  errno = saved_errno;                                      \
  return real(__VA_ARGS__)

// Ends the trace with the size of MPI_COMM_WORLD and commits it.
static void commit_with_world_size(struct trace* t) {
  pthread_mutex_lock(&lock);
  put_pair(t, "size", atomic_load_explicit(&world_size, memory_order_relaxed));
  if (atomic_load_explicit(&state, memory_order_relaxed) == TRACING) append_locked(t);
  pthread_mutex_unlock(&lock);
}

// MPI_Init and MPI_Init_thread are traced when they return.
EXPORT int MPI_Init(int* argc, char*** argv) {
  __typeof__(&PMPI_Init) real = REAL(MPI_Init);
  int rc = real(argc, argv);
  int saved_errno = errno;
  if (tracing()) {
    struct trace t;
    begin_trace(&t, "MPI_Init");
    commit_with_world_size(&t);
  }
  errno = saved_errno;
  return rc;
}

EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  __typeof__(&PMPI_Init_thread) real = REAL(MPI_Init_thread);
  int rc = real(argc, argv, required, provided);
  int saved_errno = errno;
  if (tracing()) {
    struct trace t;
    begin_trace(&t, "MPI_Init_thread");
    put_pair(&t, "required", required);
    put_pair(&t, "provided", rc == MPI_SUCCESS ? *provided : -1);
    commit_with_world_size(&t);
  }
  errno = saved_errno;
  return rc;
}

// Its traces are sent before it returns; the communicators are forgotten.
EXPORT int MPI_Finalize(void) {
  ENTER(MPI_Finalize);
  if (traced) {
    commit_with_world_size(&t);
    pthread_mutex_lock(&lock);
    comm_count = 0;
    pthread_mutex_unlock(&lock);
  }
  errno = saved_errno;
  int rc = real();
  flush();
  return rc;
}

EXPORT int MPI_Comm_free(MPI_Comm* comm) {
  __typeof__(&PMPI_Comm_free) real = REAL(MPI_Comm_free);
  if (comm != NULL && atomic_load_explicit(&state, memory_order_relaxed) == TRACING) {
    forget_comm(*comm);
  }
  return real(comm);
}

EXPORT int MPI_Comm_disconnect(MPI_Comm* comm) {
  __typeof__(&PMPI_Comm_disconnect) real = REAL(MPI_Comm_disconnect);
  if (comm != NULL && atomic_load_explicit(&state, memory_order_relaxed) == TRACING) {
    forget_comm(*comm);
  }
  return real(comm);
}

EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
             MPI_Comm comm) {
  ENTER(MPI_Send);
  if (traced) {
    put_pair(&t, "dest", dest);
    put_pair(&t, "tag", tag);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, buf, count, datatype, dest, tag, comm);
}

EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag,
             MPI_Comm comm, MPI_Status* status) {
  ENTER(MPI_Recv);
  if (traced) {
    put_pair(&t, "source", source);
    put_pair(&t, "tag", tag);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, buf, count, datatype, source, tag, comm, status);
}

EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm, MPI_Request* request) {
  ENTER(MPI_Isend);
  if (traced) {
    put_pair(&t, "dest", dest);
    put_pair(&t, "tag", tag);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, buf, count, datatype, dest, tag, comm, request);
}

EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag,
              MPI_Comm comm, MPI_Request* request) {
  ENTER(MPI_Irecv);
  if (traced) {
    put_pair(&t, "source", source);
    put_pair(&t, "tag", tag);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, buf, count, datatype, source, tag, comm, request);
}

EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  ENTER(MPI_Wait);
  CALL(request, status);
}

EXPORT int MPI_Waitall(int count, MPI_Request array_of_requests[],
                MPI_Status array_of_statuses[]) {
  ENTER(MPI_Waitall);
  if (traced) put_pair(&t, "count", count);
  CALL(count, array_of_requests, array_of_statuses);
}

EXPORT int MPI_Barrier(MPI_Comm comm) {
  ENTER(MPI_Barrier);
  CALL_ON(comm, comm);
}

EXPORT int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  ENTER(MPI_Bcast);
  if (traced) {
    put_pair(&t, "root", root);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, buffer, count, datatype, root, comm);
}

EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
               MPI_Op op, int root, MPI_Comm comm) {
  ENTER(MPI_Reduce);
  if (traced) {
    put_pair(&t, "root", root);
    put_pair(&t, "count", count);
  }
  CALL_ON(comm, sendbuf, recvbuf, count, datatype, op, root, comm);
}

EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
                  MPI_Op op, MPI_Comm comm) {
  ENTER(MPI_Allreduce);
  if (traced) put_pair(&t, "count", count);
  CALL_ON(comm, sendbuf, recvbuf, count, datatype, op, comm);
}

// For the collectives that move blocks, "count" is the block one rank sends
// (gather, alltoall) or receives (scatter).
EXPORT int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  ENTER(MPI_Gather);
  if (traced) {
    put_pair(&t, "root", root);
    put_pair(&t, "count", sendcount);
  }
  CALL_ON(comm, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  ENTER(MPI_Scatter);
  if (traced) {
    put_pair(&t, "root", root);
    put_pair(&t, "count", recvcount);
  }
  CALL_ON(comm, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  ENTER(MPI_Alltoall);
  if (traced) put_pair(&t, "count", sendcount);
  CALL_ON(comm, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}
