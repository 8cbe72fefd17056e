// The communicators the tracing library knows (dravi/comms.c): what the
// wrappers and the formatting of traces use. Internal to the library;
// thread-safe.
#pragma once

#include <mpi.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "trace_stream.h"

// Identities of communicators, the same on every member: MPI_COMM_WORLD's
// is 0, MPI_COMM_SELF's ID_SELF; one that this library cannot name the same
// way on every member is ID_UNKNOWN. Derived ones are never any of these.
#define ID_SELF UINT64_MAX
#define ID_UNKNOWN (UINT64_MAX - 1)

#define NO_DESCRIPTION 0u

// The caller's rank in MPI_COMM_WORLD, -1 until it is known.
extern atomic_int world_rank;
// Asks the world rank and size when MPI runs and they are not known yet.
void learn_world(void);
int world_size_now(void);

MPI_Comm comm_null(void);
MPI_Request request_null(void);
// Whether the null handles are known. When they are not, the library asks
// nothing of the handles a call is given or makes: one of them may be null.
bool nulls_known(void);

// Keys of the tables of handles.
#define EMPTY_KEY 0
#define FREED_KEY UINT64_MAX

static inline uint64_t handle_bits(const void* handle, size_t size) {
  uint64_t bits = 0;
  memcpy(&bits, handle, size < sizeof bits ? size : sizeof bits);
  return bits;
}

static inline unsigned hash_slot(uint64_t key, unsigned slots) {
  return (unsigned)((key * 0x9E3779B97F4A7C15ULL) >> 40) % slots;
}

#define COMM_SLOTS 256
#define COMM_PROBES 16
#define UNKNOWN_ENTRY ((uint64_t)(uint32_t)-1)

// The table of known communicators (dravi/comms.c), read here without a lock
// on every traced call.
extern _Atomic uint64_t comm_key[COMM_SLOTS];
extern _Atomic uint64_t comm_entry_of[COMM_SLOTS];

static inline uint64_t comm_bits(MPI_Comm comm) { return handle_bits(&comm, sizeof comm); }

// The table entry of `comm`: size -1 and no description when it is not
// known.
static inline uint64_t comm_entry(MPI_Comm comm) {
  uint64_t key = comm_bits(comm);
  unsigned slot = hash_slot(key, COMM_SLOTS);
  for (int i = 0; i < COMM_PROBES; ++i, slot = (slot + 1) % COMM_SLOTS) {
    uint64_t found = atomic_load_explicit(&comm_key[slot], memory_order_acquire);
    if (found == key) return atomic_load_explicit(&comm_entry_of[slot], memory_order_relaxed);
    if (found == EMPTY_KEY) return UNKNOWN_ENTRY;
  }
  return UNKNOWN_ENTRY;
}

static inline int entry_size(uint64_t entry) { return (int32_t)(uint32_t)entry; }
static inline uint32_t entry_description(uint64_t entry) { return (uint32_t)(entry >> 32); }

// The caller's part of a trace of a call on `comm`.
static inline void record_comm(struct record* r, MPI_Comm comm) {
  uint64_t entry = comm_entry(comm);
  r->size = entry_size(entry);
  r->context = entry_description(entry);
}

struct comm_view {
  uint64_t id;
  int rank, remote_size;
};

// For the flusher: false when `number` names no description, or one
// written over since.
bool read_description(uint32_t number, struct comm_view* view);

// Before MPI_Comm_free and MPI_Comm_disconnect.
void forget_comm(MPI_Comm comm);
// After a call succeeded on a communicator the library did not see made.
void learn_comm(MPI_Comm comm);

// How a call makes a communicator, which decides its identity. A call
// collective over the parent: from the parent's identity and the number of
// communicators made on the parent before, counted when the call is entered
// (collective calls on one communicator are entered in the same order on
// every member, also from several threads, which must order them; they may
// return in any order) and, when members may get different ones, a colour
// that tells them apart. The calls that are not collective over one parent
// are named by their members: the world ranks of the new communicator's
// group (of both groups of an inter-communicator) and how many communicators
// were made before with the same members (and, for MPI_Comm_create_group,
// tag, which tells concurrent creations apart), so two of them alive at once
// never share an identity.
enum making {
  MADE_AS_DUPLICATE,  // nonblocking: the new handle may not be asked yet
  MADE_ONE,           // every member gets the same one
  MADE_BY_COLOUR,     // MPI_Comm_split: the colour tells
  MADE_BY_LEADER,     // the parent's rank of the new one's rank 0 tells
  MADE_BY_GROUP,      // not collective over the parent: members and tag
  MADE_BETWEEN,       // an inter-communicator: both groups' members
  MADE_ELSEWHERE,     // joins another job: no identity
};

// What a call that makes a communicator takes when it is entered.
struct parent_count {
  uint64_t id;      // the parent's identity
  uint32_t before;  // communicators made on it before, for calls collective over it
};

struct parent_count count_on_parent(MPI_Comm parent, enum making how);
struct parent_count no_parent(void);
void learn_made(MPI_Comm made, MPI_Comm parent, struct parent_count count, enum making how,
                int64_t colour);

#if defined(OPEN_MPI)
MPI_Comm fortran_comm(const void* handle);
#endif

// The fork handlers': the table's lock.
void lock_comms(void);
void unlock_comms(void);
