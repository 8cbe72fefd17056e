// The interposer library that the agent preloads into the debug server and
// the rank's program. It wraps the common MPI calls through the profiling
// interface and sends one trace text per call to the node socket, the Unix
// socket "server.sock" in the directory named by ROOT_DIR:
//
//   operation:MPI_Send;rank:0;dest:1;tag:7;count:4;size:2
//
// "rank" is the caller's rank in MPI_COMM_WORLD, "size" the size of the
// communicator of the call; keys and values are names and decimal integers
// only, never holding ":" or ";".
//
// It must never disturb the program it lives in:
// - Nothing happens before the first wrapped call: no constructor, no thread,
//   no socket. A process that never calls MPI (the debug server) is untouched.
// - The real entry points are looked up with dlsym at run time, so the library
//   links no MPI library; it is compiled against Open MPI's header, whose
//   handles are pointers to Open MPI's objects, and references none of its
//   data (MPI_COMM_WORLD is looked up by name as well).
// - Each trace is one non-blocking send: a full socket drops the trace, a
//   closed peer stops the tracing, and neither raises SIGPIPE.
// Thread-safe: the socket is connected once under pthread_once; concurrent
// sends on it each carry one whole trace.
// For RTLD_NEXT and O_PATH.
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mpi.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#define SOCKET_NAME "server.sock"
// The longest a connect may wait for room in the listener's queue; it happens
// once per process.
#define CONNECT_TIMEOUT_US 200000
#define TRACE_CAPACITY 256

// ---------------------------------------------------------------------------
// The node socket.

static pthread_once_t connect_once = PTHREAD_ONCE_INIT;
static int node_fd = -1;           // set once under connect_once
static atomic_bool node_gone;      // the peer closed: no more sends

// Connects `fd` to `path`; a blocking connect bounded by SO_SNDTIMEO.
static bool connect_path(int fd, const char* path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path, length + 1);
  for (;;) {
    if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) == 0) return true;
    if (errno == EISCONN) return true;
    if (errno != EINTR) return false;
  }
}

// Connects `fd` to the node socket in `dir`. A path too long for a socket
// address is reached through a descriptor of its directory, never truncated:
// a truncated path could name another socket.
static bool connect_node_socket(int fd, const char* dir) {
  char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
  int written = snprintf(path, sizeof path, "%s/" SOCKET_NAME, dir);
  if (written >= 0 && (size_t)written < sizeof path) return connect_path(fd, path);

  int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  snprintf(path, sizeof path, "/proc/self/fd/%d/" SOCKET_NAME, dir_fd);
  bool connected = connect_path(fd, path);
  close(dir_fd);
  return connected;
}

static void open_node_socket(void) {
  const char* dir = getenv("ROOT_DIR");
  if (dir == NULL || dir[0] == '\0') return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct timeval bound = {0, CONNECT_TIMEOUT_US};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (connect_node_socket(fd, dir)) {
    node_fd = fd;
  } else {
    close(fd);
  }
}

// True when traces can be sent; connects on the first call.
static bool tracing(void) {
  pthread_once(&connect_once, open_node_socket);
  return node_fd >= 0 && !atomic_load_explicit(&node_gone, memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Real entry points and the caller's rank.

// `symbol` looked up in `handle` once it is found; NULL until then.
static void* resolve(_Atomic(void*)* slot, void* handle, const char* symbol) {
  void* found = atomic_load_explicit(slot, memory_order_acquire);
  if (found == NULL) {
    found = dlsym(handle, symbol);
    atomic_store_explicit(slot, found, memory_order_release);
  }
  return found;
}

// The profiling entry point P<name> with its own type, looked up once.
#define REAL(name)                                                   \
  ({                                                                 \
    static _Atomic(void*) slot_;                                     \
    (__typeof__(&P##name))resolve(&slot_, RTLD_NEXT, "P" #name);     \
  })

static atomic_int world_rank = -1;  // fixed once MPI is initialized

// MPI_COMM_WORLD is the address of Open MPI's object. It is looked up in the
// global scope, not after this library: a program linked without PIE holds a
// copy of the object, and that copy is the one Open MPI uses.
static MPI_Comm comm_world(void) {
  static _Atomic(void*) slot;
  return (MPI_Comm)resolve(&slot, RTLD_DEFAULT, "ompi_mpi_comm_world");
}

static int comm_size(MPI_Comm comm) {
  int size = -1;
  __typeof__(&PMPI_Comm_size) real = REAL(MPI_Comm_size);
  if (real == NULL || comm == NULL) return -1;
  if (real(comm, &size) != MPI_SUCCESS) size = -1;
  return size;
}

// The caller's rank in MPI_COMM_WORLD, or -1. Only asked while MPI is
// initialized (after a call that succeeded).
static int caller_rank(void) {
  int rank = atomic_load_explicit(&world_rank, memory_order_relaxed);
  if (rank >= 0) return rank;
  __typeof__(&PMPI_Comm_rank) real = REAL(MPI_Comm_rank);
  MPI_Comm world = comm_world();
  if (real == NULL || world == NULL || real(world, &rank) != MPI_SUCCESS) return -1;
  atomic_store_explicit(&world_rank, rank, memory_order_relaxed);
  return rank;
}

// ---------------------------------------------------------------------------
// Trace texts.

struct trace {
  char text[TRACE_CAPACITY];
  size_t length;
  bool overflow;
};

static void put_text(struct trace* t, const char* text) {
  size_t length = strlen(text);
  if (t->length + length > sizeof t->text) {
    t->overflow = true;
    return;
  }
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

// Starts a trace with the operation and the caller's rank; `rank` is -1 when
// the call failed and the rank is not known yet.
static void begin_trace(struct trace* t, const char* operation, int rank) {
  t->length = 0;
  t->overflow = false;
  put_text(t, "operation:");
  put_text(t, operation);
  put_pair(t, "rank", rank);
}

// The rank to trace after a call that returned `rc`.
static int rank_after(int rc) {
  return rc == MPI_SUCCESS ? caller_rank() : atomic_load(&world_rank);
}

// The communicator's size, asked only after a call that succeeded (a bad
// communicator would raise the error handler a second time).
static void put_size(struct trace* t, MPI_Comm comm, int rc) {
  put_pair(t, "size", rc == MPI_SUCCESS ? comm_size(comm) : -1);
}

// Sends the trace with one non-blocking write; a full socket drops it.
static void send_trace(const struct trace* t) {
  if (t->overflow) return;
  int saved_errno = errno;
  ssize_t sent;
  do {
    sent = send(node_fd, t->text, t->length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    atomic_store_explicit(&node_gone, true, memory_order_relaxed);
  }
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The wrappers. Each makes the real call first and traces it afterwards,
// except MPI_Finalize, whose rank and size must be asked before.

#define CALL_REAL(name, ...)                               \
  __typeof__(&P##name) real = REAL(name);                  \
  if (real == NULL) return MPI_ERR_OTHER;                  \
  int rc = real(__VA_ARGS__);                              \
  if (!tracing()) return rc;                               \
  struct trace t;                                          \
  begin_trace(&t, #name, rank_after(rc))

int MPI_Init(int* argc, char*** argv) {
  CALL_REAL(MPI_Init, argc, argv);
  put_size(&t, comm_world(), rc);
  send_trace(&t);
  return rc;
}

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  CALL_REAL(MPI_Init_thread, argc, argv, required, provided);
  put_pair(&t, "required", required);
  put_pair(&t, "provided", rc == MPI_SUCCESS ? *provided : -1);
  put_size(&t, comm_world(), rc);
  send_trace(&t);
  return rc;
}

int MPI_Finalize(void) {
  __typeof__(&PMPI_Finalize) real = REAL(MPI_Finalize);
  if (real == NULL) return MPI_ERR_OTHER;
  if (!tracing()) return real();
  struct trace t;
  begin_trace(&t, "MPI_Finalize", caller_rank());
  put_size(&t, comm_world(), MPI_SUCCESS);
  int rc = real();
  send_trace(&t);
  return rc;
}

int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
             MPI_Comm comm) {
  CALL_REAL(MPI_Send, buf, count, datatype, dest, tag, comm);
  put_pair(&t, "dest", dest);
  put_pair(&t, "tag", tag);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag,
             MPI_Comm comm, MPI_Status* status) {
  CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, status);
  put_pair(&t, "source", source);
  put_pair(&t, "tag", tag);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm, MPI_Request* request) {
  CALL_REAL(MPI_Isend, buf, count, datatype, dest, tag, comm, request);
  put_pair(&t, "dest", dest);
  put_pair(&t, "tag", tag);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag,
              MPI_Comm comm, MPI_Request* request) {
  CALL_REAL(MPI_Irecv, buf, count, datatype, source, tag, comm, request);
  put_pair(&t, "source", source);
  put_pair(&t, "tag", tag);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  CALL_REAL(MPI_Wait, request, status);
  send_trace(&t);
  return rc;
}

int MPI_Waitall(int count, MPI_Request array_of_requests[],
                MPI_Status array_of_statuses[]) {
  CALL_REAL(MPI_Waitall, count, array_of_requests, array_of_statuses);
  put_pair(&t, "count", count);
  send_trace(&t);
  return rc;
}

int MPI_Barrier(MPI_Comm comm) {
  CALL_REAL(MPI_Barrier, comm);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  CALL_REAL(MPI_Bcast, buffer, count, datatype, root, comm);
  put_pair(&t, "root", root);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
               MPI_Op op, int root, MPI_Comm comm) {
  CALL_REAL(MPI_Reduce, sendbuf, recvbuf, count, datatype, op, root, comm);
  put_pair(&t, "root", root);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
                  MPI_Op op, MPI_Comm comm) {
  CALL_REAL(MPI_Allreduce, sendbuf, recvbuf, count, datatype, op, comm);
  put_pair(&t, "count", count);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

// For the collectives that move blocks, "count" is the block one rank sends
// (gather, alltoall) or receives (scatter).
int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  CALL_REAL(MPI_Gather, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root,
            comm);
  put_pair(&t, "root", root);
  put_pair(&t, "count", sendcount);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  CALL_REAL(MPI_Scatter, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root,
            comm);
  put_pair(&t, "root", root);
  put_pair(&t, "count", recvcount);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}

int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  CALL_REAL(MPI_Alltoall, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
            comm);
  put_pair(&t, "count", sendcount);
  put_size(&t, comm, rc);
  send_trace(&t);
  return rc;
}
